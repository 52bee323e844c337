// First-run screens: welcome, create a new identity from 24 fresh words, or
// restore one from typed words. The words live only in this page while the
// create screen is open.
import { buildElement, buildIcon, buildLogoMark, buildField, buildCaptureNote, invokeCommand, errorText, protectWindow, showRoot } from './index.js';
import { words } from './page-build.js';

const protect = protectWindow;

function frame(...card) {
  const hero = buildElement('section', { class: 'setup-hero' },
    buildElement('div', {},
      buildElement('div', { class: 'brand' }, buildLogoMark(), 'QEN'),
      buildElement('h1', { style: 'margin-top:48px' }, 'Private by ', buildElement('em', {}, 'design'), '.'),
      buildElement('p', { class: 'sub' }, 'Chat, teams and calls on your PC, with no account and no phone number. Messages are end-to-end encrypted and reach the server only through Tor.'),
      buildElement('ul', { class: 'promises' },
        ...[['key', 'Your identity is a set of keys on this PC'],
          ['lock', 'End-to-end encrypted messages, files and calls'],
          ['onion', 'Messages travel through Tor; calls, meetings and large files do not']].map(([icon, text]) =>
          buildElement('li', {}, buildElement('span', { class: 'tile' }, buildIcon(icon)), text)))),
    buildElement('div', { class: 'setup-foot' }, words.setupFoot));
  showRoot(buildElement('div', { class: 'setup' }, hero,
    buildElement('section', { class: 'setup-main' }, buildElement('div', { class: 'setup-card' }, ...card))));
}

function choice(icon, title, line, onclick, primary) {
  return buildElement('button', { type: 'button', class: primary ? 'choice primary' : 'choice', onclick },
    buildElement('span', { class: 'tile' }, buildIcon(icon)),
    buildElement('span', { class: 'choice-text' }, buildElement('span', { class: 'choice-title' }, title), buildElement('span', { class: 'choice-line' }, line)),
    buildIcon('chev'));
}

function nameInput() {
  return buildElement('input', { type: 'text', maxlength: '64', autocomplete: 'off', placeholder: 'Your name, as your teams will see it' });
}

export function showWelcome(shell) {
  protect(false);
  const first = choice('plus', 'Create a new identity', 'Start fresh. You will write down 24 words.', () => showCreate(shell), true);
  frame(buildElement('div', { class: 'eyebrow' }, 'Welcome'),
    buildElement('h1', {}, 'Set up Qen Desktop'),
    buildElement('p', {}, 'This PC gets its own Qen identity. There is no account and no password: the identity is a set of keys, and 24 words are the only way to get it back.'),
    first,
    choice('key', 'I have a recovery phrase', 'Bring back an identity from its 24 words.', () => showRestore(shell)));
  first.focus();
}

// One submit path for both screens: the button shows its busy label while
// the command runs and comes back with the error in the alert line. Once the
// identity exists, a failure to open the shell is shown the same way, and the
// next click only tries to open it again.
function submitter(button, alert, idleLabel, busyLabel, send, shell, enabledAfter = () => true) {
  let sent = false;
  const run = async () => {
    if (run.busy) return;
    run.busy = true;
    button.disabled = true;
    button.textContent = busyLabel;
    alert.textContent = '';
    try {
      if (!sent) {
        await send();
        sent = true;
        await protect(false);
      }
      await shell.done();
    } catch (e) {
      alert.textContent = errorText(e);
      button.textContent = idleLabel;
      run.busy = false;
      button.disabled = !sent && !enabledAfter();
    }
  };
  run.busy = false;
  return run;
}

async function showCreate(shell) {
  let words;
  try {
    words = await invokeCommand('new_recovery_phrase');
  } catch (e) {
    shell.showFatal(errorText(e));
    return;
  }
  const hidden = protect(true);
  const name = nameInput();
  const check = buildElement('input', { type: 'checkbox', id: 'words-written' });
  const alert = buildElement('p', { class: 'alert-line', role: 'alert' });
  const create = buildElement('button', { type: 'button', class: 'primary', id: 'btn-create', disabled: true }, 'Create identity');
  const submit = submitter(create, alert, 'Create identity', 'Creating…',
    () => invokeCommand('create_identity', { phrase: words.join(' '), name: name.value }), shell, () => check.checked);
  check.addEventListener('change', () => { create.disabled = submit.busy || !check.checked; });
  create.addEventListener('click', submit);
  frame(buildElement('div', { class: 'eyebrow' }, 'New identity'),
    buildElement('h1', {}, 'Your recovery phrase'),
    buildElement('p', {}, 'Write these 24 words down, in order, and keep them somewhere safe. Anyone who has them is you; without them a lost PC means a lost identity.'),
    buildElement('ol', { class: 'phrase', 'aria-label': 'Recovery phrase' }, ...words.map((w) => buildElement('li', {}, w))),
    buildCaptureNote(hidden),
    buildElement('div', { class: 'warn-box' }, buildIcon('alert'), buildElement('span', {}, 'They are shown only now and are not stored. Do not photograph them or keep them on this PC.')),
    buildField('Your name', name, 'Your teams see it next to your messages. Contacts choose their own name for you.'),
    buildElement('label', { class: 'check' }, check, 'I have written the 24 words down'),
    alert,
    buildElement('div', { class: 'setup-actions' }, create,
      buildElement('button', { type: 'button', class: 'quiet', onclick: () => showWelcome(shell) }, 'Back')));
}

function showRestore(shell) {
  const hidden = protect(true);
  const phrase = buildElement('textarea', { rows: '4', id: 'restore-phrase', placeholder: 'The 24 words, separated by spaces', spellcheck: 'false', autocomplete: 'off' });
  const name = nameInput();
  const alert = buildElement('p', { class: 'alert-line', role: 'alert' });
  const restore = buildElement('button', { type: 'button', class: 'primary', id: 'btn-restore' }, 'Restore identity');
  restore.addEventListener('click', submitter(restore, alert, 'Restore identity', 'Restoring…',
    () => invokeCommand('create_identity', { phrase: phrase.value, name: name.value, restored: true }), shell));
  frame(buildElement('div', { class: 'eyebrow' }, 'Restore'),
    buildElement('h1', {}, 'Restore an identity'),
    buildElement('p', {}, 'Type the 24 words of a Qen identity. Contacts and teams are not restored; your contacts\' apps start a new session with you when you write.'),
    buildElement('div', { class: 'warn-box' }, buildIcon('alert'), buildElement('span', {}, 'Use an identity on one device only: a phone and this PC running the same identity would take each other\'s messages.')),
    buildField('Recovery phrase', phrase),
    buildCaptureNote(hidden),
    buildField('Your name', name),
    alert,
    buildElement('div', { class: 'setup-actions' }, restore,
      buildElement('button', { type: 'button', class: 'quiet', onclick: () => showWelcome(shell) }, 'Back')));
  phrase.focus();
}
