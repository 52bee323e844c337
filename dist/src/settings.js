// The Settings dialog. Everything is read afresh each time it opens; the
// timers and listeners that outlive it stop once their element has left the page.
import {
  buildElement, buildIcon, buildLogoMark, buildAvatar, buildField, buildDialogActions, buildSettingSwitch,
  invokeCommand, listenEvent, errorText, whileBusy,
} from './index.js';
import { MODES, routeName, statusTitle, stepsNote, useThisEnabled, cleanLines, isBridgeMode, updateLine } from './settings-state.js';
import { PREPARE_NOTE, prepareWhileRinging, setPrepareWhileRinging } from './calls/call.js';
import { words } from './page-build.js';
import { retireRow, identityRowElements } from './settings-identity.js';

const VERSION = '0.1.16';
const THEME_KEY = 'qen.ui.theme';
const LEAVES_TOR = 'Messages, and files up to 512 KB, reach the Qen server only through Tor. Calls, meetings and files over 512 KB do not travel through Tor: they go to Qen\'s call relay and media server, and to a file host (Pinata), directly from this PC, which shows them its IP address. Their content is end-to-end encrypted all the same.';

const section = (title, ...body) => [buildElement('h2', {}, title), ...body];
const group = (...rows) => buildElement('div', { class: 'group' }, ...rows);
const note = (text) => buildElement('span', { class: 'setting-note' }, text);
const row = (title, noteText, ...controls) => buildElement('div', { class: 'setting-row static' },
  buildElement('span', { class: 'setting-text' }, buildElement('span', { class: 'setting-title' }, title), noteText ? note(noteText) : null),
  ...controls);
const alertLine = () => buildElement('p', { class: 'alert-line', role: 'alert' });
const storageGet = (key) => { try { return localStorage.getItem(key); } catch { return null; } };

function plainConnectionRow(status) {
  let title = 'Offline';
  if (status?.server_configured === false) title = 'No server address configured';
  else if (status?.connection === 'connected') title = 'Connected over Tor';
  else if (status?.connection === 'connecting') title = 'Connecting to Tor…';
  return group(buildElement('div', { class: 'setting-row static' }, buildIcon('onion'),
    buildElement('span', { class: 'setting-text' }, buildElement('span', { class: 'setting-title' }, title), note(LEAVES_TOR))));
}

function noBridgesGroup() {
  const alert = alertLine();
  const text = note('This version of Qen Desktop cannot use bridges, but a bridge is chosen for this profile, so Qen does not connect. You can connect to Tor directly instead (your network then sees that you use Tor), or install a version of Qen Desktop with bridges.');
  const button = buildElement('button', { type: 'button', class: 'primary' }, 'Connect directly');
  button.addEventListener('click', () => {
    alert.textContent = '';
    return whileBusy(button, async () => {
      await invokeCommand('set_connect_settings', { mode: 'direct', customBridges: null, forgetBridgeNeeded: false });
      text.textContent = 'Direct connection chosen. Qen is connecting to Tor.';
      button.hidden = true;
    }, (e) => { alert.textContent = errorText(e); });
  });
  return group(buildElement('div', { class: 'conn-box' }, text, alert, button, note(LEAVES_TOR)));
}

async function connectionGroup(status) {
  let view = await invokeCommand('connect_settings');
  if (view.available === false) {
    return { el: view.unreadable || isBridgeMode(view.settings?.mode) ? noBridgesGroup() : plainConnectionRow(status), start: () => {} };
  }
  let selected = view.settings?.mode;
  const title = buildElement('span', { class: 'setting-title', 'aria-live': 'polite' });
  const steps = note('');
  const remembered = buildElement('div', { class: 'conn-box' });
  const restart = buildElement('div', { class: 'conn-box' },
    buildElement('button', { type: 'button', class: 'small', onclick: () => invokeCommand('restart_app').catch(() => {}) }, 'Restart Qen Desktop'));
  const lines = buildElement('textarea', { class: 'bridge-lines', rows: '5', spellcheck: 'false', placeholder: 'obfs4 192.0.2.10:443 FINGERPRINT cert=… iat-mode=0' });
  const customBox = buildElement('div', { class: 'conn-box' },
    note('Get bridges from the Tor Project\'s bridge page, by e-mail to its bridge address, or from its bridge bot on Telegram. Paste one per line. Use lines only from a source you trust: a bridge line decides which address Qen contacts. Remove lines that no longer work: Qen keeps trying every bridge listed here from time to time, and a network that blocks one can see those tries.'),
    buildField('Bridge lines, one per line', lines));
  const alert = alertLine();
  const use = buildElement('button', { type: 'button', class: 'primary', id: 'btn-use-connection' }, 'Use this');
  const tryDirect = buildElement('button', { type: 'button', class: 'small' }, 'Try a direct connection again');
  const radios = MODES.map((m) => {
    const input = buildElement('input', { type: 'radio', name: 'conn-mode', value: m.mode });
    const reveals = buildElement('div', { class: 'conn-reveals' }, m.reveals);
    input.addEventListener('change', () => { selected = m.mode; alert.textContent = ''; refresh(); });
    return { m, input, reveals, el: buildElement('label', { class: 'conn-choice' }, input,
      buildElement('span', { class: 'setting-text' }, buildElement('span', { class: 'setting-title' }, m.title), note(m.summary), reveals)) };
  });
  lines.addEventListener('input', () => { alert.textContent = ''; refresh(); });

  function reset() {
    selected = view.settings?.mode;
    lines.value = (view.settings?.custom_bridges ?? []).join('\n');
  }
  function refresh() {
    const s = view.status ?? {};
    title.textContent = statusTitle(view.settings?.mode, s);
    title.classList.toggle('failed', s.state === 'failed');
    steps.textContent = stepsNote(view);
    const last = view.settings?.last_bridge;
    remembered.hidden = !(view.settings?.mode === 'automatic' && last);
    if (!remembered.hidden) {
      remembered.replaceChildren(note(`A direct connection to Tor failed on a network you used, so Qen now starts with ${routeName(last)} and tries direct last.`), tryDirect);
    }
    restart.hidden = !s.restart_needed;
    for (const r of radios) {
      r.input.checked = r.m.mode === selected;
      r.reveals.hidden = r.m.mode !== selected;
    }
    customBox.hidden = selected !== 'custom';
    use.disabled = busy || !useThisEnabled(view, selected, lines.value);
    tryDirect.disabled = busy;
  }
  let busy = false;
  async function send(args) {
    busy = true;
    refresh();
    try {
      view = await invokeCommand('set_connect_settings', args);
      reset();
    } catch (e) {
      alert.textContent = errorText(e);
    }
    busy = false;
    refresh();
  }
  use.addEventListener('click', () => send({
    mode: selected, customBridges: selected === 'custom' ? cleanLines(lines.value) : null, forgetBridgeNeeded: false,
  }));
  tryDirect.addEventListener('click', () => send({ mode: 'automatic', customBridges: null, forgetBridgeNeeded: true }));

  const el = group(
    buildElement('div', { class: 'setting-row static conn-status' }, buildElement('span', { class: 'setting-text' }, title, steps)),
    remembered, restart,
    buildElement('div', { role: 'radiogroup', 'aria-label': 'How Qen reaches Tor' }, ...radios.map((r) => r.el)),
    customBox,
    buildElement('div', { class: 'conn-box' }, alert, use,
      note('Changing how Qen reaches Tor starts a new connection from scratch: allow about a minute (with meek, several minutes) before messages flow again.'),
      note('Bridges carry your messages. Calls, meetings, files over 512 KB and the call relay still connect directly from this PC and can be blocked or noticed.'),
      note(LEAVES_TOR)));
  reset();
  refresh();
  // The poll starts once the dialog is open: before that the group is not in
  // the page yet, which would stop it for good.
  const start = () => {
    const poll = setInterval(async () => {
      if (!el.isConnected) { clearInterval(poll); return; }
      try {
        const next = await invokeCommand('connect_status');
        if (JSON.stringify(next) !== JSON.stringify(view.status)) { view = { ...view, status: next }; refresh(); }
      } catch { /* the next second tries again */ }
    }, 1000);
  };
  return { el, start };
}


function themeRow(api) {
  const stored = storageGet(THEME_KEY);
  let current = stored === 'light' || stored === 'dark' ? stored : 'system';
  const buttons = [['system', 'System'], ['light', 'Light'], ['dark', 'Dark']].map(([value, label]) =>
    buildElement('button', { type: 'button', class: 'seg-btn', 'aria-pressed': String(value === current), onclick: () => choose(value) }, label));
  function choose(value) {
    current = value;
    let stored = true;
    try {
      if (value === 'system') localStorage.removeItem(THEME_KEY); else localStorage.setItem(THEME_KEY, value);
    } catch { stored = false; }
    if (stored) api.applyTheme();
    else if (value === 'system') document.documentElement.removeAttribute('data-theme');
    else document.documentElement.setAttribute('data-theme', value);
    buttons.forEach((b, i) => b.setAttribute('aria-pressed', String(['system', 'light', 'dark'][i] === value)));
  }
  return row('Theme', words.themeNote, buildElement('div', { class: 'seg', role: 'group', 'aria-label': 'Theme' }, ...buttons));
}

function updateGroup() {
  const text = buildElement('span', { class: 'setting-title' });
  const check = buildElement('button', { type: 'button', class: 'small' }, 'Check for updates');
  const restart = buildElement('button', { type: 'button', class: 'small primary' }, 'Restart to update');
  const el = group(buildElement('div', { class: 'setting-row static' }, buildElement('span', { class: 'setting-text' }, text), check, restart));
  let running = false;
  const show = (u) => {
    const look = updateLine(u);
    text.textContent = look.text;
    el.hidden = look.hidden;
    check.hidden = !look.check;
    restart.hidden = !look.restart;
  };
  const run = (name) => async () => {
    if (running) return;
    running = true;
    check.disabled = restart.disabled = true;
    try { show(await invokeCommand(name)); } catch { show({ state: 'failed', message: 'The update could not be started.' }); }
    running = false;
    check.disabled = restart.disabled = false;
  };
  check.addEventListener('click', run('update_check_now'));
  restart.addEventListener('click', run('update_restart'));
  // Called once the dialog is open, so the line has been in the page: the
  // first state pushed after Settings closed ends the listening.
  const start = () => {
    let unlisten = null;
    let ended = false;
    listenEvent('qen://update', (e) => {
      if (!el.isConnected) { ended = true; unlisten?.(); el.remove(); return; }
      show(e.payload);
    }).then((off) => { unlisten = off; if (ended) off(); }).catch(() => {});
    invokeCommand('update_status').then(show, () => show({ state: 'off' }));
  };
  return { el, start };
}

export async function showSettings(api) {
  const status = api.status() ?? {};
  const name = status.profile_name || 'Me';
  let previews = false;
  try { previews = (await invokeCommand('notification_previews')) === true; } catch { previews = false; }
  let connection = null;
  if (status.server_configured !== false) {
    try { connection = await connectionGroup(status); } catch { connection = null; }
  }
  let licence = null;
  try { licence = await invokeCommand('bridge_program_licence'); } catch { licence = null; }
  let ni = null;
  try { ni = await invokeCommand('new_identity_status'); } catch { ni = null; }

  const nameInput = buildElement('input', { type: 'text', maxlength: '64', value: status.profile_name ?? '', 'aria-label': 'Your name' });
  const saveName = buildElement('button', { type: 'button', class: 'small' }, 'Save');
  const nameAlert = alertLine();
  nameInput.addEventListener('input', () => { saveName.textContent = 'Save'; });
  saveName.addEventListener('click', async () => {
    nameAlert.textContent = '';
    try {
      await invokeCommand('set_profile_name', { name: nameInput.value });
      await api.reloadAll();
      saveName.textContent = 'Saved';
    } catch (e) { nameAlert.textContent = errorText(e); }
  });

  const previewSwitch = buildElement('input', { type: 'checkbox' });
  previewSwitch.checked = previews;
  previewSwitch.addEventListener('change', async () => {
    const on = previewSwitch.checked;
    try { await invokeCommand('set_notification_previews', { on }); } catch (e) { previewSwitch.checked = !on; api.showBanner(errorText(e)); }
  });
  const blocked = buildElement('div', { class: 'notify-blocked', id: 'notify-blocked', hidden: !api.notifyBlocked() }, buildIcon('alert'),
    words.notificationsOff);
  api.refreshNotifyBlocked();

  const prepare = buildElement('input', { type: 'checkbox' });
  prepare.checked = prepareWhileRinging();
  prepare.addEventListener('change', () => setPrepareWhileRinging(prepare.checked));

  const keys = [['Quick switcher: chats, teams, actions', [['Ctrl', 'K']]], ['Add a contact', [['Ctrl', 'N']]],
    ['Chat · Teams', [['Ctrl', '1'], ['Ctrl', '2']]], ['Search the list', [['Ctrl', 'F']]],
    ['Send · new line', [['Enter'], ['Shift', 'Enter']]], ['Close a panel or dialog', [['Esc']]], ['Settings', [['Ctrl', ',']]]];
  const shortcuts = buildElement('div', { class: 'shortcuts' }, ...keys.flatMap(([text, alts]) => [
    buildElement('span', {}, text),
    buildElement('span', {}, ...alts.flatMap((combo, i) => [i ? ' · ' : null, ...combo.map((k) => buildElement('kbd', { class: 'kbd' }, k))])),
  ]));

  const blockedContacts = (api.contacts() ?? []).filter((c) => c.blocked);
  const privacy = group(
    row('History stays until you delete it', 'Qen Desktop keeps your messages and files on this PC, encrypted, until the profile is deleted; nothing is erased by itself. What you send also stays on the other person\'s device for as long as their app keeps it. A file over 512 KB stays at the file host, encrypted, for about 8 days.'),
    row('People who write first', 'Someone who is not in your contacts and writes to you shows as a message request. Until you accept, they get no delivery receipts, cannot call you, and their pictures and files stay closed. You can block anyone under Details in their chat.'),
    blockedContacts.length ? row('Blocked contacts', 'What they send is dropped unread. They are not told.') : null,
    ...blockedContacts.map((c) => {
      const unblock = buildElement('button', { type: 'button', class: 'small' }, 'Unblock');
      unblock.addEventListener('click', async () => {
        try {
          await invokeCommand('block_contact', { contactId: c.id, blocked: false });
          unblock.textContent = 'Unblocked';
          unblock.disabled = true;
          api.reloadAll();
        } catch (e) { api.showBanner(errorText(e)); }
      });
      return buildElement('div', { class: 'setting-row static' }, buildAvatar(c.name, c.key, 's'),
        buildElement('span', { class: 'setting-text' }, buildElement('span', { class: 'setting-title' }, c.name), note(c.display_id)), unblock);
    }),
    retireRow(api, status, ni),
    ...identityRowElements(api, status, ni));

  const update = updateGroup();
  const body = buildElement('div', { class: 'settings' },
    buildElement('h1', {}, 'Settings'),
    ...section('You', group(
      buildElement('div', { class: 'setting-row static' }, buildAvatar(name, status.display_id, 'm'),
        buildElement('span', { class: 'setting-text' }, buildElement('span', { class: 'setting-title' }, name),
          buildElement('span', { class: 'setting-note', style: 'font-family:var(--mono)' }, status.display_id ?? '')),
        buildElement('button', { type: 'button', class: 'small', onclick: () => { api.closeDialog(); api.showMyCode(); } }, buildIcon('qr'), 'My contact code')),
      buildElement('div', { class: 'setting-row static stack' },
        buildElement('span', { class: 'setting-text' }, buildElement('span', { class: 'setting-title' }, 'Your name'),
          note('What your teams see next to your messages and status. Contacts choose their own name for you.')),
        buildElement('div', { style: 'display:flex;gap:8px' }, nameInput, saveName))), nameAlert),
    ...section('Notifications', group(buildSettingSwitch(previewSwitch, 'Names and text in notifications',
      `Off: notifications only say that something arrived. On: they show who it is from and the message text. ${words.notificationHistory}`), blocked)),
    ...section('Calls', group(buildSettingSwitch(prepare, 'Prepare calls while ringing', PREPARE_NOTE))),
    ...section('Appearance', group(themeRow(api))),
    ...section('Connection', connection?.el ?? plainConnectionRow(status)),
    ...section('Privacy', privacy),
    ...section('Keyboard', group(shortcuts)),
    ...section('About', group(buildElement('div', { class: 'about' }, buildLogoMark(),
      buildElement('div', {}, buildElement('strong', {}, `Qen Desktop ${VERSION}`),
        buildElement('div', { class: 'setting-note' }, 'Private chat, teams and calls. End-to-end encrypted, no account. Messages travel through Tor; calls, meetings and files over 512 KB do not.')))),
    update.el,
    licence ? group(buildElement('div', { class: 'setting-row static stack' },
      buildElement('span', { class: 'setting-text' }, buildElement('span', { class: 'setting-title' }, `Bridge program: ${licence.name} by the Tor Project`),
        // A build made without a source address has none to name, and a
        // sentence ending in a colon reads as broken.
        note(['To reach Tor through bridges Qen runs this separate program. It is free software under the GNU General Public License, version 3.',
          licence.source_url ? [' Its complete source, as built into this app: ', buildElement('code', {}, licence.source_url)] : null])),
      buildElement('details', {}, buildElement('summary', {}, 'Licence texts'), buildElement('pre', { class: 'licence' }, licence.licence)))) : null),
    buildDialogActions(buildElement('button', { type: 'button', class: 'primary', onclick: () => api.closeDialog() }, 'Done')));
  api.openDialog(body);
  connection?.start();
  update.start();
}
