import { describe, expect, it, vi } from 'vitest';
import {
  connectionText, connectionLook, badgeCounts, applyEngineEvent, makeDebouncer, readHint, storedTheme, skeletonRowCount,
} from '../src/shell-state.js';

const connected = { server_configured: true, connection: 'connected', connection_detail: null, long_poll: true };

describe('connection line', () => {
  it.each([
    [null, ''],
    [{ ...connected, server_configured: false }, 'No server address configured'],
    [{ ...connected, connection_detail: 'Can\'t reach the Qen server securely' }, 'Can\'t reach the Qen server securely'],
    [{ ...connected, connection_detail: 'slow' }, 'Connected over Tor · slow'],
    [{ ...connected, long_poll: false }, 'Connected over Tor · checking every few seconds'],
    [{ ...connected, long_poll: undefined }, 'Connected over Tor'],
    [{ ...connected, connection: 'connecting' }, 'Connecting to Tor…'],
    [{ ...connected, connection: 'offline' }, 'Offline'],
    [{ ...connected, connection: 'offline', connection_detail: 'no network' }, 'Offline — no network'],
    [{ ...connected, server_link: 'debug-plain' }, 'Connected over Tor · DEBUG BUILD: server link not post-quantum (no pinned keys)'],
  ])('%j', (status, want) => expect(connectionText(status)).toBe(want));

  it('marks the line degraded and the foot warning', () => {
    expect(connectionLook({ ...connected, connection_detail: 'slow' })).toEqual({ state: 'connected', degraded: true, warn: true });
    expect(connectionLook(connected)).toEqual({ state: 'connected', degraded: false, warn: false });
    expect(connectionLook({ ...connected, server_configured: false })).toMatchObject({ state: 'offline', warn: true });
    expect(connectionLook({ ...connected, connection: 'connecting' })).toMatchObject({ warn: false });
  });
});

describe('badges and title', () => {
  it('counts unread chats, channel unread and waiting invitations', () => {
    const teams = [
      { state: 'active', my_role: 'member', channels: [{ unread: 0 }, { unread: 0 }] },
      { state: 'invited', my_role: 'member', channels: [] },
      { state: 'invited', my_role: null, channels: [] },
    ];
    const c = badgeCounts(new Set(['a', 'b']), teams);
    expect([c.chat, c.teams, c.windowTitle]).toEqual([2, 1, '(3) Qen Desktop']);
    expect(c.chatTitle).toBe('Chat — 2 unread (Ctrl+1)');
    expect(c.teamsTitle).toBe('Teams — 1 new (Ctrl+2)');
    const none = badgeCounts(new Set(), [{ state: 'active', channels: [{ unread: 0 }] }]);
    expect([none.windowTitle, none.chatTitle, none.teamsTitle]).toEqual(['Qen Desktop', 'Chat (Ctrl+1)', 'Teams (Ctrl+2)']);
    expect(badgeCounts(new Set(), [{ channels: [{ unread: 4 }, { unread: 3 }] }]).teams).toBe(7);
  });
});

function freshState(extra = {}) {
  return {
    status: { connection: 'offline', connection_detail: null, long_poll: true },
    section: 'chat', selectedConversation: 'c1', selectedTeam: null, selectedChannel: null,
    messages: [{ id: 'm1', status: 'sent' }], unreadChats: new Set(), ...extra,
  };
}

describe('engine events', () => {
  it('appends a message of the open chat once and marks others unread', () => {
    const s = freshState();
    const msg = { id: 'm2', conversation_id: 'c1', outgoing: false };
    expect(applyEngineEvent(s, { type: 'message', message: msg })).toMatchObject({ patch: true, soft: { messages: false }, markRead: null });
    applyEngineEvent(s, { type: 'message', message: msg });
    expect(s.messages.map((m) => m.id)).toEqual(['m1', 'm2']);

    applyEngineEvent(s, { type: 'message', message: { id: 'm3', conversation_id: 'c2', outgoing: false } });
    applyEngineEvent(s, { type: 'message', message: { id: 'm4', conversation_id: 'c3', outgoing: true } });
    applyEngineEvent(s, { type: 'message', message: { id: 'm5', conversation_id: 'ch:t1:g', outgoing: false } });
    // A message that names no conversation counts for no chat.
    for (const conversation_id of [undefined, null, '', 7]) applyEngineEvent(s, { type: 'message', message: { id: 'm6', conversation_id, outgoing: false } });
    applyEngineEvent(s, { type: 'message' });
    expect([...s.unreadChats]).toEqual(['c2']);
  });

  it('marks the open channel read for incoming messages only', () => {
    const s = freshState({ section: 'teams', selectedTeam: 't1', selectedChannel: 'g' });
    const incoming = applyEngineEvent(s, { type: 'message', message: { id: 'x', conversation_id: 'ch:t1:g', outgoing: false } });
    expect(incoming.markRead).toEqual({ teamId: 't1', channelId: 'g' });
    const own = applyEngineEvent(s, { type: 'message', message: { id: 'y', conversation_id: 'ch:t1:g', outgoing: true } });
    expect(own.markRead).toBeNull();
    const other = applyEngineEvent(s, { type: 'message', message: { id: 'z', conversation_id: 'ch:t1:h', outgoing: false } });
    expect([other.patch, s.unreadChats.size]).toEqual([false, 0]);
  });

  it('updates status, statuses and changed messages in place', () => {
    const s = freshState();
    applyEngineEvent(s, { type: 'connection', state: 'connected', detail: 'slow' });
    applyEngineEvent(s, { type: 'long_poll', active: false });
    expect(s.status).toMatchObject({ connection: 'connected', connection_detail: 'slow', long_poll: false });
    expect(applyEngineEvent(s, { type: 'message_status', message_id: 'm1', status: 'delivered' }).patch).toBe(true);
    expect(s.messages[0].status).toBe('delivered');
    expect(applyEngineEvent(s, { type: 'message_status', message_id: 'gone', status: 'failed' }).patch).toBe(false);
    applyEngineEvent(s, { type: 'message_changed', message: { id: 'm1', text: 'edited' } });
    expect(s.messages[0]).toEqual({ id: 'm1', text: 'edited' });
    const noStatus = freshState({ status: null });
    expect(applyEngineEvent(noStatus, { type: 'connection', state: 'connected' }).redraw).toEqual([]);
  });

  it.each([
    [{ type: 'contact' }, { soft: { messages: true } }],
    [{ type: 'team' }, { soft: { messages: true } }],
    [{ type: 'presence' }, { soft: { messages: true } }],
    [{ type: 'missed_call', name: 'Bo' }, { banner: 'Bo tried to call you.' }],
    [{ type: 'missed_call_older_format', text: 'old' }, { banner: 'old' }],
    [{ type: 'notice', text: 'hi' }, { banner: 'hi' }],
    [{ type: 'call', payload: { k: 1 } }, { call: { k: 1 } }],
    [{ type: 'phrase' }, { soft: null, banner: null, call: null }],
  ])('%j', (ev, want) => expect(applyEngineEvent(freshState(), ev)).toMatchObject(want));
});

describe('soft reload debounce', () => {
  it('runs once after the last event of a burst, with the message flag sticking', () => {
    vi.useFakeTimers();
    const run = vi.fn();
    const schedule = makeDebouncer(run);
    schedule(false);
    vi.advanceTimersByTime(50);
    schedule(true);
    vi.advanceTimersByTime(50);
    schedule(false);
    vi.advanceTimersByTime(149);
    expect(run).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledExactlyOnceWith(true);
    schedule(false);
    vi.advanceTimersByTime(150);
    expect(run).toHaveBeenLastCalledWith(false);
    vi.useRealTimers();
  });
});

describe('stored values', () => {
  const store = (v) => ({ getItem: () => v });
  const broken = { getItem: () => { throw new Error('denied'); } };
  it('reads theme and hint defensively', () => {
    expect(storedTheme(store('dark'))).toBe('dark');
    expect(storedTheme(store('blue'))).toBeNull();
    expect(storedTheme(broken)).toBeNull();
    expect(readHint(store('{"identity":true,"rows":9}'))).toEqual({ identity: true, rows: 9 });
    expect(readHint(store('not json'))).toEqual({});
    expect(readHint(broken)).toEqual({});
    expect([skeletonRowCount({}), skeletonRowCount({ rows: 1 }), skeletonRowCount({ rows: 9 })]).toEqual([4, 3, 9]);
  });
});
