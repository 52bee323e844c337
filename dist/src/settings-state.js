// What the Settings dialog shows for a given connection view or update state,
// apart from the DOM.
import { words } from './page-build.js';

const BRIDGE_SENTENCE = 'Qen closes its direct Tor connections within seconds of the switch and never connects to Tor directly in this mode.';

export const MODES = [
  { mode: 'automatic', title: 'Automatic', summary: 'Direct Tor first; bridges only if Tor seems blocked here.',
    reveals: 'Your network sees direct Tor attempts: when Qen starts, and once a bridge was needed, again after a day, on another network, or when every bridge fails. If Tor seems blocked, Qen uses public bridges, and these see your IP address: obfs4 bridge operators, and CDN77 for meek. Choose a bridge yourself if even one direct attempt is a risk.' },
  { mode: 'direct', title: 'Direct', summary: 'Plain Tor, no bridges.',
    reveals: 'Your network sees that you connect to Tor. The first relay sees your IP address.' },
  { mode: 'obfs4', title: 'obfs4', summary: 'Fastest bridge. Traffic looks like random data.',
    reveals: `Your network sees random-looking traffic to a few fixed addresses. The built-in ones are public, so a censor may know them. The bridge sees your IP address. ${BRIDGE_SENTENCE}` },
  { mode: 'meek', title: 'meek', summary: 'Looks like visiting a big website. Very slow; last resort. On a slow line the first meek connection often fails unless Qen reached Tor in the last three days.',
    reveals: `CDN77 sees your IP address and that you use meek. Your network sees the DNS look-up and HTTPS to a well-known site. ${BRIDGE_SENTENCE}` },
  { mode: 'custom', title: 'Custom bridges', summary: 'Bridges you got yourself.',
    reveals: `The bridge's operator sees your IP address. Private bridges are unknown to censors. A line without a transport name (no obfs4, meek_lite or webtunnel in front) is plain Tor traffic to that bridge, which a censor can recognise. ${BRIDGE_SENTENCE}` },
];

const ROUTES = { obfs4: 'obfs4', snowflake: 'Snowflake', meek: 'meek', custom: 'your bridges', direct: 'a direct connection' };
export const routeName = (route) => ROUTES[route] ?? 'Tor';

export const modeTitle = (mode) => MODES.find((m) => m.mode === mode)?.title ?? 'Automatic';

export function statusTitle(mode, status) {
  const s = status ?? {};
  if ((s.state === 'connecting' || s.state === 'failed') && s.text) return s.text;
  const title = modeTitle(mode);
  if (s.state === 'connected') {
    if (mode === 'automatic' && s.route && s.route !== 'direct') return `Automatic · connected through ${routeName(s.route)}`;
    return `${title} · ${s.text || 'connected'}`;
  }
  return title;
}

export function stepsNote(view) {
  const s = view?.status ?? {};
  if (s.state === 'connecting' && s.steps > 1) return `Step ${s.step} of ${s.steps} · ${s.percent} %`;
  if (view && view.pt_ready === false) {
    return `The bridge program (${words.bridgeProgram}) is missing from this installation, so bridges cannot be used. Reinstall Qen Desktop to get it back.`;
  }
  return '';
}

export const cleanLines = (text) => String(text ?? '').split(/\r?\n/).map((l) => l.trim()).filter(Boolean);

export function useThisEnabled(view, selectedMode, text) {
  if (view?.unreadable) return true;
  const stored = view?.settings ?? {};
  if (selectedMode !== stored.mode) return true;
  if (selectedMode !== 'custom') return false;
  const a = cleanLines(text);
  const b = cleanLines((stored.custom_bridges ?? []).join('\n'));
  return a.length !== b.length || a.some((line, i) => line !== b[i]);
}

export const isBridgeMode = (mode) => mode !== 'automatic' && mode !== 'direct';

export function updateLine(u) {
  const state = u?.state ?? 'off';
  let text;
  switch (state) {
    case 'off': text = 'Updates are not available in this build.'; break;
    case 'idle': text = ''; break;
    case 'checking': text = 'Checking for updates…'; break;
    case 'up_to_date': text = 'Qen Desktop is up to date.'; break;
    case 'downloading': {
      const pct = u.total > 0 ? Math.min(100, Math.floor((u.done * 100) / u.total)) : 0;
      text = `Downloading Qen Desktop ${u.version}… ${pct} %`;
      break;
    }
    case 'ready': text = `Qen Desktop ${u.version} is ready. Restart to update.`; break;
    case 'failed': text = u.message ?? ''; break;
    case 'declined': text = `${u.message} Qen Desktop ${u.version} is still ready.`; break;
    default: text = '';
  }
  return {
    text,
    hidden: state === 'idle',
    restart: state === 'ready' || state === 'declined',
    check: state === 'idle' || state === 'up_to_date' || state === 'failed',
  };
}

// ---- the identity lifecycle ----

export const RULE_TEXT = 'To avoid mistakes, a new identity can be started once every 30 days.';
export const LINK_NOTE = 'The Qen server is not told which identity follows this one, but it may guess the link from the same people writing to both and from the timing.';

// Whether what was typed confirms the retirement: spacing and case do not count.
export function retireConfirmed(typed, confirmation) {
  const cleaned = String(typed ?? '').trim().replace(/\s+/g, ' ').toUpperCase();
  return cleaned === String(confirmation).toUpperCase();
}

// Who has still to hear of the retirement, in words ("" when nobody).
export function stillToTell(progress) {
  const p = progress ?? {};
  const parts = [];
  if (!p.mailbox_told) parts.push('the server');
  const left = Number(p.contacts_left) || 0;
  if (left > 0) parts.push(`${left} contact${left === 1 ? '' : 's'}`);
  return parts.join(' and ');
}

export function switchProgressLine(progress) {
  if (progress?.done) return 'Your contacts and the server have been told.';
  return `Still being told: ${stillToTell(progress)}. Qen Desktop keeps trying while it is open and connected.`;
}

export const forceSwitchWarning = (progress) => `If you switch now, ${stillToTell(progress)} will not be told: after the switch nothing sends these notices, and the retired identity's mailbox stays open with nobody reading it. Click again to switch anyway.`;

// The line under "This identity is retired", from the answer of the retirement.
export function retiredSummary(answer) {
  const a = answer ?? {};
  const n = Number(a.contacts_told) || 0;
  const successor = a.successor_id ? `, with your new identity ${a.successor_id}` : '';
  const mailbox = a.mailbox_told ? 'The server has closed its mailbox.' : (a.mailbox_detail ?? '');
  return `${n} contact${n === 1 ? ' is' : 's are'} being told${successor}. ${mailbox}`;
}

// A date as Settings shows it: the day as a number, the month's full name
// and the year, in the user's locale.
export function formatSettingsDate(ms) {
  return new Date(ms).toLocaleDateString(undefined, { day: 'numeric', month: 'long', year: 'numeric' });
}

// An archive's day of retirement, written yyyy-mm-dd in its name, shown as a
// date; a name of another form is shown as it is.
export function archiveDay(retiredOn) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(retiredOn ?? ''));
  if (!m) return String(retiredOn ?? '');
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (d.getMonth() !== Number(m[2]) - 1) return String(retiredOn);
  return formatSettingsDate(d.getTime());
}

// The identity rows of Settings from the profile's status and the
// new-identity status: each row a title, a note and its buttons by name.
export function identityRows(retired, s) {
  if (!s) return [];
  if (s.read_only) {
    return [{ title: 'A kept retired identity', note: 'Opened to read its history. It has no keys any more and does not connect.', buttons: [] }];
  }
  const rows = [];
  if (s.available && s.prepared) {
    rows.push(retired
      ? { title: `Your new identity ${s.prepared.display_id} is ready`, note: 'Switch to it when your contacts and the server have been told of the retirement.', buttons: ['switch', 'discard'] }
      : { title: `A new identity ${s.prepared.display_id} is waiting`, note: 'It was made for a retirement that did not happen. Discard it, or retire this identity and name it.', buttons: ['discard'] });
  } else if (s.available && retired) {
    const later = s.allowed_at_ms > 0;
    rows.push({
      title: 'Start a new identity',
      note: later ? `${RULE_TEXT} This PC can start the next one on ${formatSettingsDate(s.allowed_at_ms)}.`
        : `Make a new identity on this PC, with new words. This one is kept to read its history. ${RULE_TEXT}`,
      buttons: [later ? 'start-later' : 'start'],
    });
  }
  for (const a of s.archives ?? []) {
    rows.push({
      title: `Retired identity, set aside on ${archiveDay(a.retired_on)}`,
      note: 'Kept without its keys, to read its history. Opens in its own window and does not connect.',
      buttons: ['open'],
      folder: a.folder,
    });
  }
  return rows;
}
