// The dialog that adds a contact by a spoken phrase: make one or type one,
// follow the run through its phrase events, compare the six words, add. It
// holds at most one run; leaving a screen, or the dialog going away in any
// way, cancels it.
import {
  buildElement, buildIcon, buildIconLabel, buildField, buildDialogActions, invokeCommand, listenEvent, errorText,
} from './blocks.js';

export const PHRASE_UPDATE_HINT = 'If the other app says the phrase is wrong, ask them to update Qen.';
const UNSIGNED_KEYS = 'This computer has older, unsigned keys for this Qen ID. Add this person by their contact code instead (Add contact), then compare the safety number.';
const GETTING_READY = 'Getting ready…';
// A run sends a handful of stage events; more than this before its id is known are not its own.
const HELD_EVENTS = 32;

export function checkHint(answer) {
  if (!answer) return '';
  if (answer.ok) return `✓ ${answer.display}`;
  switch (answer.error) {
    case 'unknown_word': return `Word ${answer.position + 1} isn't one of Qen's words`;
    case 'word_count': return 'A phrase has five words (four from an older app)';
    case 'missing_number':
    case 'bad_number': return 'Add the two-digit number';
    case 'wrong_check': return 'A word or the number isn\'t right — ask them to read it again';
    case 'expired': return 'This phrase has expired (or a clock is wrong)';
    default: return '';
  }
}

const FAILURES = {
  wrong_phrase: ['The phrase didn\'t match', 'The two apps used different phrases. Check the words and the number with the other person, then try again with a new phrase.'],
  slot_used: ['This phrase was already used', 'Someone else used this phrase before you. If that wasn\'t the other person, someone may have overheard it: make a new phrase and don\'t add anyone from the old one.'],
  peer_gone: ['The other app stopped', 'Try again with a new phrase.'],
  not_available: ['Not available yet', 'Adding by phrase isn\'t available on the server yet. Use a contact code instead.'],
  busy: ['The server is busy', 'Try again in a minute.'],
  incompatible: ['Update both apps', 'The other phone or computer has a different version of Qen. Update both to the latest version, then try again with a new phrase.'],
  own_identity: ['That\'s you', 'Both sides of this phrase were this identity.'],
  bad_statement: ['Keys not signed correctly', 'The other app sent keys that are not signed correctly. Nothing was added.'],
  cancelled: ['Cancelled', ''],
};

export function explainFailure(code, maker) {
  if (code === 'nobody_came') {
    return maker
      ? { title: 'Nobody used the phrase', text: 'The phrase expired before the other person entered it. Make a new one.' }
      : { title: 'Nobody is waiting with this phrase', text: 'Check the words and the number with the other person. Their app must still show the phrase.' };
  }
  const [title, text] = Object.hasOwn(FAILURES, code) ? FAILURES[code]
    : ['It didn\'t work', 'Check the connection and try again with a new phrase.'];
  return { title, text };
}

const button = (label, attrs = {}) => buildElement('button', { type: 'button', ...attrs }, label);
const muted = (text, attrs = {}) => buildElement('p', { class: 'muted', ...attrs }, text);
const ignore = (p) => Promise.resolve(p).catch(() => {});

export function showAddByPhrase(api) {
  const flow = buildElement('div', { id: 'phrase-flow' });
  let runId = '';
  // While a start waits for its run's id: the events that come meanwhile
  // (the run may fail before the answer is here) and whether it was cancelled.
  let pending = null;
  let maker = false;
  let unlisten = null;
  let progress = null;

  const cancelRun = () => {
    if (pending) {
      pending.cancelled = true;
      pending = null;
    }
    if (!runId) return;
    const id = runId;
    runId = '';
    ignore(invokeCommand('phrase_cancel', { runId: id }));
  };
  const endSubscription = () => {
    if (unlisten) ignore(unlisten.then((stop) => stop?.()));
    unlisten = null;
  };
  const close = () => { cancelRun(); endSubscription(); api.closeDialog(); };
  const screen = (title, text, ...parts) => {
    flow.replaceChildren(
      buildElement('div', { class: 'dialog-lead' }, buildIcon('key'), buildElement('h1', {}, title)),
      text ? buildElement('p', {}, text) : null, ...parts);
  };
  const progressLine = () => {
    progress = buildElement('p', { id: 'phrase-progress', role: 'status' }, GETTING_READY);
    return progress;
  };

  const failureScreen = (code) => {
    const { title, text } = explainFailure(code, maker);
    screen(title, text,
      buildElement('p', { class: 'error', id: 'phrase-error', role: 'alert', 'data-code': code }),
      buildDialogActions(
        button('Try again', { class: 'primary', onclick: () => startScreen() }),
        button('Close', { onclick: close })));
  };

  const compareScreen = (event) => {
    const name = buildElement('input', { type: 'text', id: 'phrase-name', maxlength: '64', autocomplete: 'off' });
    name.value = event.peer_name ?? '';
    const error = buildElement('p', { class: 'error', role: 'alert' });
    const add = async () => {
      error.textContent = '';
      try {
        const contact = await invokeCommand('phrase_confirm', { runId, name: name.value });
        runId = '';
        endSubscription();
        api.closeDialog();
        await api.openConversation(contact?.conversation_id);
      } catch (e) {
        const text = errorText(e);
        error.textContent = text.includes('never signed') ? UNSIGNED_KEYS : text;
      }
    };
    screen('Read these six words to each other',
      'Their app shows six words too. Add them only if the words are exactly the same. Different words mean someone else used your phrase.',
      buildElement('ol', { id: 'phrase-words', class: 'phrase-words' }, ...(event.words ?? []).map((w) => buildElement('li', {}, w))),
      muted(`Qen ID ${event.peer_id}`, { id: 'phrase-peer-id' }),
      buildField('Name to show for them', name),
      error,
      buildDialogActions(
        button(buildIconLabel('check', 'They match — add'), { class: 'primary', id: 'phrase-add', onclick: add }),
        button('They\'re different', { id: 'phrase-different', onclick: () => { cancelRun(); startScreen(); } })));
  };

  const onStage = (event) => {
    if (!event || event.type !== 'phrase') return;
    if (pending) {
      if (pending.events.length < HELD_EVENTS) pending.events.push(event);
      return;
    }
    if (!runId || event.run_id !== runId) return;
    if (!flow.isConnected) { cancelRun(); endSubscription(); return; }
    switch (event.stage) {
      case 'joining': if (progress) progress.textContent = GETTING_READY; break;
      case 'waiting': if (progress) progress.textContent = maker ? 'Waiting for them to type it…' : 'Looking for them…'; break;
      case 'exchanging': if (progress) progress.textContent = 'Found them — checking…'; break;
      case 'done': compareScreen(event); break;
      case 'failed': runId = ''; failureScreen(event.failure); break;
      default: break;
    }
  };

  const startRun = async (phrase, asMaker) => {
    maker = asMaker;
    if (!unlisten) unlisten = listenEvent('qen://event', (e) => onStage(e.payload));
    const start = { events: [], cancelled: false };
    pending = start;
    let id;
    try {
      id = await invokeCommand('phrase_start', { phrase, maker: asMaker });
    } catch (e) {
      if (pending === start) pending = null;
      if (!start.cancelled) {
        screen('It didn\'t work', errorText(e), buildDialogActions(button('Back', { class: 'primary', onclick: () => startScreen() })));
      }
      return;
    }
    if (pending === start) pending = null;
    // Left before the run had its id: it is cancelled now that it has one.
    if (start.cancelled) {
      ignore(invokeCommand('phrase_cancel', { runId: id }));
      return;
    }
    runId = id;
    for (const event of start.events) onStage(event);
  };

  const makeScreen = async () => {
    let phrase;
    try {
      phrase = await invokeCommand('phrase_new');
    } catch (e) {
      api.showBanner(errorText(e));
      return;
    }
    const parts = String(phrase).split(' ');
    const number = parts.pop() ?? '';
    screen('Read this to them', 'Words first, then the number. The phrase lasts ten minutes.',
      buildElement('div', { class: 'phrase-card', id: 'phrase-shown', 'aria-label': phrase },
        ...parts.map((w) => buildElement('div', { class: 'phrase-word' }, w)),
        buildElement('div', { class: 'phrase-word' }, number.split('').join(' '))),
      progressLine(),
      muted(PHRASE_UPDATE_HINT, { id: 'phrase-update-hint' }),
      buildDialogActions(button('Cancel', { onclick: () => { cancelRun(); startScreen(); } })));
    await startRun(phrase, true);
  };

  const typeScreen = () => {
    const input = buildElement('input', {
      type: 'text', id: 'phrase-input', autocomplete: 'off', spellcheck: 'false', placeholder: 'the words and the number',
    });
    const hint = buildElement('p', { id: 'phrase-hint', 'aria-live': 'polite' });
    const go = button('Find them', { class: 'primary', id: 'phrase-go', disabled: true });
    let last = null;
    const find = () => {
      if (!last?.ok) return;
      const display = last.display;
      screen('Looking for them…', 'This takes a few seconds over Tor.', progressLine(),
        buildDialogActions(button('Cancel', { onclick: () => { cancelRun(); startScreen(); } })));
      startRun(display, false);
    };
    input.addEventListener('input', async () => {
      const text = input.value;
      last = null;
      go.disabled = true;
      if (!text.trim()) { hint.textContent = ''; return; }
      let answer = null;
      try { answer = await invokeCommand('phrase_check', { text }); } catch { answer = null; }
      // A late answer for older text must not speak for what is typed now.
      if (input.value !== text) return;
      last = answer;
      hint.textContent = checkHint(answer);
      go.disabled = !answer?.ok;
    });
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') find(); });
    go.addEventListener('click', find);
    screen('Type the phrase', 'The words and the number, as they read them to you.',
      buildField('Phrase', input), hint,
      buildDialogActions(go, button('Back', { onclick: () => startScreen() })));
    input.focus();
  };

  function startScreen() {
    screen('Add by phrase',
      'One of you makes a phrase and reads it to the other over a call, who types it. Both apps then find each other. Qen\'s server learns neither the phrase nor who you are.',
      muted('Read the phrase only to the person, on a call — not in a chat or a group. You\'ll compare six words at the end.'),
      buildDialogActions(
        button(buildIconLabel('key', 'Make a phrase'), { class: 'primary', id: 'phrase-make', onclick: makeScreen }),
        button(buildIconLabel('pen', 'I was given a phrase'), { id: 'phrase-type', onclick: typeScreen }),
        button('Cancel', { onclick: close })));
  }

  api.openDialog(flow);
  ignore(invokeCommand('protect_window', { on: true }));
  ignore(invokeCommand('phrase_warm'));
  startScreen();
  const watch = setInterval(() => {
    if (flow.isConnected) return;
    clearInterval(watch);
    ignore(invokeCommand('protect_window', { on: false }));
    cancelRun();
    endSubscription();
  }, 500);
}
