// What the Settings dialog shows for a given connection view or update state,
// apart from the DOM.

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
    return 'The bridge program (qen-pt.exe) is missing from this installation, so bridges cannot be used. Reinstall Qen Desktop to get it back.';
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
