// The identity half of Settings: retiring this identity, making the one that
// follows it on this PC, switching to it, and opening the retired identities
// kept beside the profile. Each dialog reads what it shows afresh; the switch
// dialog's poll stops once its card has left the page.
import {
  buildElement, buildIcon, buildField, buildDialogActions, buildCaptureNote, invokeCommand, errorText, protectWindow,
  retireConfirmText,
} from './index.js';
import {
  RULE_TEXT, LINK_NOTE, retireConfirmed, switchProgressLine, forceSwitchWarning, retiredSummary, formatSettingsDate,
  identityRows,
} from './settings-state.js';
import { CONTACT_CODE_PLACEHOLDER } from './page-build.js';

const SWITCH_POLL_MS = 2000;
const START_INTRO = 'Your new identity gets new words. Once it is made, Qen Desktop restarts with it; this retired identity is kept to read its history.';
const RETIRE_INTRO = 'Your new identity gets new words. Its contact code is then named in the retirement, so your contacts are offered to add it. It reaches the server only after you switch to it.';

const protect = protectWindow;
const button = (label, attrs = {}) => buildElement('button', { type: 'button', ...attrs }, label);
const note = (text) => buildElement('span', { class: 'setting-note' }, text);
const alertLine = () => buildElement('p', { class: 'alert-line', role: 'alert' });

// What a command answers, or undefined after its failure went to the banner.
async function readOrSay(api, name) {
  try {
    return await invokeCommand(name);
  } catch (e) {
    api.showBanner(errorText(e));
    return undefined;
  }
}

// Makes `control` send one command at a time: disabled while it runs and
// otherwise while `usable` says no; a failure shows in `alert` and lets the
// person try again; `done` takes the answer. Answers the function that
// brings the button up to date.
function sendsOnce(control, alert, usable, send, done) {
  let busy = false;
  const follow = () => { control.disabled = busy || !usable(); };
  control.addEventListener('click', async () => {
    if (busy) return;
    busy = true;
    follow();
    alert.textContent = '';
    let answer;
    try {
      answer = await send();
    } catch (e) {
      alert.textContent = errorText(e);
      busy = false;
      follow();
      return;
    }
    done(answer);
  });
  return follow;
}

// The row of Settings that retires this identity, or says that it is retired.
export function retireRow(api, status, ni) {
  const text = (title, noteText) => buildElement('span', { class: 'setting-text' },
    buildElement('span', { class: 'setting-title' }, title), note(noteText));
  if (status.retired) {
    return buildElement('div', { class: 'setting-row static' },
      text('This identity is retired', 'Nothing is sent or fetched for it any more. Your history stays on this PC.'));
  }
  return buildElement('div', { class: 'setting-row static' },
    text('Retire this identity', 'For when your 24 recovery words or a device with this identity may be in someone else\'s hands. Your contacts\' apps stop sending to it and the server closes its mailbox. This cannot be undone.'),
    ni?.read_only ? null : button('Retire…', { class: 'small danger', id: 'btn-retire', onclick: () => showRetire(api, { ni }) }));
}

// The rows of the waiting new identity, of starting one and of the kept
// retired identities.
export function identityRowElements(api, status, ni) {
  const actions = {
    switch: () => button('Switch…', { class: 'small primary', id: 'btn-switch-identity', onclick: () => showSwitch(api) }),
    discard: () => button('Discard', {
      class: 'small', id: 'btn-discard-identity',
      onclick: async () => {
        try {
          await invokeCommand('discard_new_identity');
          api.openSettings();
        } catch (e) { api.showBanner(errorText(e)); }
      },
    }),
    start: () => button('Start…', {
      class: 'small', id: 'btn-start-identity',
      onclick: () => showNewIdentity(api, START_INTRO, () => showSwitch(api), () => api.openSettings()),
    }),
    'start-later': () => button('Start…', { class: 'small', id: 'btn-start-identity', disabled: true }),
  };
  return identityRows(status.retired, ni).map((r) => {
    const controls = r.buttons.map((name) => (name === 'open'
      ? button('Open', {
        class: 'small', 'data-archive': r.folder,
        onclick: () => invokeCommand('open_old_identity', { folder: r.folder }).catch((e) => api.showBanner(errorText(e))),
      })
      : actions[name]()));
    return buildElement('div', { class: 'setting-row static identity-row' },
      buildElement('span', { class: 'setting-text' }, buildElement('span', { class: 'setting-title' }, r.title), note(r.note)),
      ...controls);
  });
}

// The 24 words of a new identity with its name; `made` runs with the
// prepared identity, `back` when the person goes back instead.
export async function showNewIdentity(api, intro, made, back) {
  const words = await readOrSay(api, 'new_recovery_phrase');
  if (words === undefined) return;
  const hidden = protect(true);
  const name = buildElement('input', { type: 'text', id: 'new-identity-name', maxlength: '64', value: api.status()?.profile_name ?? '', autocomplete: 'off' });
  const check = buildElement('input', { type: 'checkbox', id: 'new-identity-written' });
  const alert = alertLine();
  const create = button('Create the new identity', { class: 'primary', id: 'btn-new-identity', disabled: true });
  check.addEventListener('change', sendsOnce(create, alert, () => check.checked,
    () => invokeCommand('prepare_new_identity', { phrase: words.join(' '), name: name.value }),
    async (view) => { await protect(false); made(view); }));
  api.openDialog(
    buildElement('h1', {}, 'Your new identity\'s recovery phrase'),
    buildElement('p', {}, intro),
    buildElement('ol', { class: 'phrase', 'aria-label': 'Recovery phrase of the new identity' }, ...words.map((w) => buildElement('li', {}, w))),
    buildCaptureNote(hidden),
    buildElement('div', { class: 'warn-box' }, buildIcon('alert'),
      buildElement('span', {}, 'Write these 24 words down, in order. They are shown only now and are not stored. They are not the words of your retired identity: keep the two apart.')),
    buildField('Your name', name, 'What your teams see next to your messages.'),
    buildElement('label', { class: 'check' }, check, 'I have written the 24 words down'),
    alert,
    buildDialogActions(
      button('Back', { id: 'btn-new-identity-back', onclick: async () => { await protect(false); back(); } }),
      create));
}

export async function showSwitch(api) {
  const s = await readOrSay(api, 'new_identity_status');
  if (s === undefined) return;
  if (!s?.prepared) {
    api.showBanner('No new identity is waiting.');
    return;
  }
  let progress = s.progress ?? {};
  const line = buildElement('p', { id: 'switch-progress', 'aria-live': 'polite' });
  const alert = alertLine();
  const go = button('Switch and restart', { class: 'primary', id: 'btn-switch-restart' });
  const anyway = button('Switch anyway…', { class: 'danger', id: 'btn-switch-anyway' });
  let warned = false;
  let busy = false;
  let restarting = false;
  const refresh = () => {
    line.textContent = restarting ? 'Restarting…' : switchProgressLine(progress);
    go.disabled = busy || !progress.done;
    anyway.hidden = !!progress.done && !warned;
    anyway.disabled = busy;
  };
  const send = async (force) => {
    busy = true;
    restarting = true;
    alert.textContent = '';
    refresh();
    try {
      await invokeCommand('switch_to_new_identity', { force });
    } catch (e) {
      restarting = false;
      alert.textContent = errorText(e);
    }
    busy = false;
    refresh();
  };
  go.addEventListener('click', () => send(false));
  anyway.addEventListener('click', () => {
    if (!warned) {
      warned = true;
      alert.textContent = forceSwitchWarning(progress);
      anyway.textContent = 'Switch anyway, they will not be told';
      refresh();
      return;
    }
    send(true);
  });
  const card = api.openDialog(
    buildElement('h1', {}, 'Switch to your new identity'),
    buildElement('p', {}, `Qen Desktop restarts with your new identity ${s.prepared.display_id}. The retired identity is kept on this PC without its keys: you can open it from Settings to read its history, but it can no longer send or receive.`),
    line,
    alert,
    buildDialogActions(button('Not now', { id: 'btn-switch-later', onclick: () => api.closeDialog() }), anyway, go));
  refresh();
  const poll = setInterval(async () => {
    if (!card?.isConnected || !line.isConnected) { clearInterval(poll); return; }
    try {
      const next = await invokeCommand('new_identity_status');
      progress = next?.progress ?? progress;
      refresh();
    } catch { /* the next round reads again */ }
  }, SWITCH_POLL_MS);
}

// `ni` is the new-identity status Settings read (absent when it could not);
// `prepared` the new identity made for this retirement, if any.
export function showRetire(api, { ni = null, prepared = null } = {}) {
  const status = api.status() ?? {};
  const confirmation = retireConfirmText(status.display_id ?? '');
  const successor = buildElement('textarea', {
    id: 'retire-successor', rows: '3', spellcheck: 'false', placeholder: `${CONTACT_CODE_PLACEHOLDER} (optional)`,
    readonly: !!prepared, value: prepared?.contact_link ?? '',
  });
  const hint = prepared
    ? `Your new identity ${prepared.display_id}, made on this PC. Your contacts are offered to add it; they see it as a new, not yet verified contact. ${LINK_NOTE}`
    : `Make one on this PC with the button below, or paste the contact code of a new identity made in the phone app. Your contacts are then offered to add it. They see it as a new, not yet verified contact. ${LINK_NOTE}`;
  let maker = null;
  if (!prepared && ni?.available) {
    const later = ni.allowed_at_ms > 0;
    maker = buildElement('p', { class: 'retire-maker' },
      button('Make a new identity on this PC…', {
        class: 'small', id: 'btn-retire-new-identity', disabled: later,
        onclick: () => showNewIdentity(api, RETIRE_INTRO, (view) => showRetire(api, { ni, prepared: view }), () => showRetire(api, { ni })),
      }),
      ' ', RULE_TEXT, later ? ` Possible again on ${formatSettingsDate(ni.allowed_at_ms)}.` : '');
  }
  const typed = buildElement('input', {
    type: 'text', id: 'retire-confirm', autocomplete: 'off', spellcheck: 'false', placeholder: confirmation,
    'aria-label': `Type ${confirmation} to confirm`,
  });
  const alert = alertLine();
  const retire = button('Retire this identity for good', { class: 'primary danger', id: 'btn-retire-go', disabled: true });
  typed.addEventListener('input', sendsOnce(retire, alert, () => retireConfirmed(typed.value, confirmation),
    () => invokeCommand('retire_identity', { confirmation: typed.value, successorLink: successor.value }),
    (answer) => {
      api.reloadAll().catch((e) => api.showBanner(errorText(e)));
      showRetired(api, answer, !!prepared);
    }));
  const cancel = button('Cancel', {
    id: 'btn-retire-cancel',
    onclick: async () => {
      if (prepared) await invokeCommand('discard_new_identity').catch(() => {});
      api.closeDialog();
    },
  });
  api.openDialog(
    buildElement('h1', {}, 'Retire this identity'),
    buildElement('div', { class: 'warn-box' }, buildIcon('alert'),
      buildElement('span', {}, 'This cannot be undone. After it, nobody can write to this identity any more, and neither you nor anyone who has its 24 recovery words or a device with it can use it to send or receive. Your message history stays on this PC.')),
    buildElement('p', {}, 'Do this when the recovery words or a device with this identity may be in someone else\'s hands. Your contacts\' apps are told and stop sending to it; the Qen server closes its mailbox and tells everyone who still tries to write.'),
    buildField('Your new identity\'s contact code (optional)', successor, hint),
    maker,
    buildField(`To confirm, type: ${confirmation}`, typed),
    alert,
    buildDialogActions(cancel, retire));
}

function showRetired(api, answer, withNewIdentity) {
  api.openDialog(
    buildElement('h1', {}, 'This identity is retired'),
    buildElement('p', { id: 'retired-summary' }, retiredSummary(answer)),
    buildElement('p', {}, withNewIdentity
      ? 'Nothing more is sent or received with it. When everyone has been told, switch to your new identity; this one is then kept on this PC to read its history.'
      : 'Nothing more is sent or received with it. Your history stays on this PC. You can start a new identity under Settings.'),
    withNewIdentity
      ? buildDialogActions(button('Close', { onclick: () => api.closeDialog() }),
        button('Switch to your new identity…', { class: 'primary', id: 'btn-retired-switch', onclick: () => showSwitch(api) }))
      : buildDialogActions(button('Close', { class: 'primary', onclick: () => api.closeDialog() })));
}
