// The shell's rules that decide what to show, kept apart from the DOM so
// they can be checked on their own.

export function connectionText(status) {
  if (!status) return '';
  if (status.server_configured === false) return 'No server address configured';
  const detail = status.connection_detail ?? '';
  let text;
  if (status.connection === 'connected') {
    if (detail === 'Can\'t reach the Qen server securely') text = detail;
    else if (detail) text = `Connected over Tor · ${detail}`;
    else if (status.long_poll === false) text = 'Connected over Tor · checking every few seconds';
    else text = 'Connected over Tor';
  } else if (status.connection === 'connecting') {
    text = 'Connecting to Tor…';
  } else {
    text = detail ? `Offline — ${detail}` : 'Offline';
  }
  if (status.server_link === 'debug-plain') text += ' · DEBUG BUILD: server link not post-quantum (no pinned keys)';
  return text;
}

// The attributes of the connection line and whether its foot warns.
export function connectionLook(status) {
  if (!status) return { state: 'offline', degraded: false, warn: false };
  const configured = status.server_configured !== false;
  const state = configured ? status.connection : 'offline';
  const degraded = configured && status.connection === 'connected' && !!status.connection_detail;
  return { state, degraded, warn: degraded || !configured || state === 'offline' };
}

export function badgeCounts(unreadChats, teams) {
  let teamCount = 0;
  for (const team of teams ?? []) {
    for (const ch of team.channels ?? []) teamCount += ch.unread ?? 0;
    if (team.state === 'invited' && team.my_role !== null && team.my_role !== undefined) teamCount += 1;
  }
  const chat = unreadChats.size;
  return {
    chat,
    teams: teamCount,
    chatTitle: chat > 0 ? `Chat — ${chat} unread (Ctrl+1)` : 'Chat (Ctrl+1)',
    teamsTitle: teamCount > 0 ? `Teams — ${teamCount} new (Ctrl+2)` : 'Teams (Ctrl+2)',
    windowTitle: chat + teamCount > 0 ? `(${chat + teamCount}) Qen Desktop` : 'Qen Desktop',
  };
}

export const PRESENCE_LABELS = { available: 'Available', busy: 'Busy', away: 'Away', meeting: 'In a meeting' };

export function readHint(storage) {
  try {
    const v = JSON.parse(storage.getItem('qen.ui.v1') ?? 'null');
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

export function writeHint(storage, hasIdentity, rows) {
  try {
    storage.setItem('qen.ui.v1', JSON.stringify({ identity: !!hasIdentity, rows: Math.min(rows, 14) }));
  } catch { /* a full or closed storage only loses the hint */ }
}

export function skeletonRowCount(hint) {
  return typeof hint.rows === 'number' ? Math.max(3, hint.rows) : 4;
}

export function storedTheme(storage) {
  try {
    const v = storage.getItem('qen.ui.theme');
    return v === 'light' || v === 'dark' ? v : null;
  } catch {
    return null;
  }
}

// Where a message belongs: the open chat, or the open channel of a team.
export function messageInOpenView(state, conversationId) {
  if (state.section === 'chat') return !!state.selectedConversation && conversationId === state.selectedConversation;
  if (!state.selectedTeam || !state.selectedChannel) return false;
  return conversationId === `ch:${state.selectedTeam}:${state.selectedChannel}`;
}

// Applies one engine event to the state and says what the shell must do next:
// { redraw: [...parts], soft: null | {messages: bool}, banner, markRead, call }.
export function applyEngineEvent(state, ev) {
  const out = { redraw: [], soft: null, banner: null, markRead: null, call: null, patch: false };
  switch (ev?.type) {
    case 'connection':
      if (state.status) {
        state.status.connection = ev.state;
        state.status.connection_detail = ev.detail;
        out.redraw.push('connection', 'presence');
      }
      break;
    case 'long_poll':
      if (state.status) {
        state.status.long_poll = ev.active;
        out.redraw.push('connection');
      }
      break;
    case 'message': {
      const m = ev.message ?? {};
      if (messageInOpenView(state, m.conversation_id)) {
        if (!state.messages.some((x) => x.id === m.id)) state.messages.push(m);
        out.patch = true;
        if (state.section === 'teams' && !m.outgoing) out.markRead = { teamId: state.selectedTeam, channelId: state.selectedChannel };
      } else if (!m.outgoing && typeof m.conversation_id === 'string' && m.conversation_id && !m.conversation_id.startsWith('ch:')) {
        state.unreadChats.add(m.conversation_id);
      }
      out.soft = { messages: false };
      break;
    }
    case 'message_status': {
      const m = state.messages.find((x) => x.id === ev.message_id);
      if (m) { m.status = ev.status; out.patch = true; }
      break;
    }
    case 'message_changed': {
      const i = state.messages.findIndex((x) => x.id === ev.message?.id);
      if (i >= 0) { state.messages[i] = ev.message; out.patch = true; }
      break;
    }
    case 'contact': case 'team': case 'presence':
      out.soft = { messages: true };
      break;
    case 'missed_call':
      out.banner = `${ev.name} tried to call you.`;
      break;
    case 'missed_call_older_format': case 'notice':
      out.banner = ev.text;
      break;
    case 'call':
      out.call = ev.payload;
      break;
    default:
      break;
  }
  return out;
}

// Folds bursts of events into one soft reload after the last of them; the
// message flag sticks once any event in the burst asked for it.
export function makeDebouncer(run, delay = 150, timers = globalThis) {
  let timer = null;
  let messages = false;
  return (wantMessages) => {
    messages = messages || wantMessages;
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(() => {
      const flag = messages;
      timer = null;
      messages = false;
      run(flag);
    }, delay);
  };
}
