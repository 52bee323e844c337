// The chat and team panes and the dialogs inside the real shell, over a fake
// command channel.
import { describe, expect, it, vi } from 'vitest';
import { fakeChannel } from './fake-channel.js';

const status = { has_identity: true, server_configured: true, connection: 'connected', connection_detail: '', long_poll: true, profile_name: 'Ada', display_id: 'CX-ADA', presence: 'available', retired: false };
const T = new Date(2026, 4, 14, 12).getTime();
const contact = (id, over = {}) => ({ id, name: id.toUpperCase(), display_id: `CX-${id}`, conversation_id: `c-${id}`, key: `key-${id}`, verified: false, request: false, blocked: false, retired: false, successor_id: '', protection: 'full', undecryptable: 0, ...over });
const conv = (id, over = {}) => ({ id: `c-${id}`, contact_id: id, name: id.toUpperCase(), display_id: `CX-${id}`, last_text: '', last_outgoing: false, last_activity_ms: T, protection: 'full', ...over });
const msg = (cid, i) => ({ id: `${cid}-${i}`, conversation_id: cid, outgoing: false, timestamp_ms: T + i * 1000, status: 'received', kind: 'text', text: `m${i}`, author_key: '', thread: '', attachment: null });

async function startShell(answers) {
  vi.resetModules();
  document.body.innerHTML = '<div id="root"></div>';
  const { calls, push } = await fakeChannel(answers);
  const shell = await import('../src/index.js');
  await vi.waitFor(() => expect(calls.some(([n]) => n === 'new_identity_status')).toBe(true));
  // The page loads the dialogs with a style sheet this test page cannot fetch,
  // so the tests call the module itself with the shell's operations.
  const dialogs = await import('../src/dialogs.js');
  return { shell, calls, push, dialogs };
}

const pagesOf = (all) => ({ before }) => {
  const end = before ? all.findIndex((m) => m.id === before) : all.length;
  return all.slice(Math.max(0, end - 200), end);
};
const base = (over = {}) => ({ status, teams: [], notifications_blocked: false, new_identity_status: {}, contacts: [contact('bo')], conversations: [conv('bo')], ...over });

describe('chat pane', () => {
  it('offers older messages after a full page, and an empty older page ends with the intro', async () => {
    const page = Array.from({ length: 200 }, (_, i) => msg('c-bo', i));
    const { calls } = await startShell(base({ messages: ({ before }) => (before ? [] : page) }));
    expect(calls.find(([n]) => n === 'messages')[1]).toEqual({ conversationId: 'c-bo', before: null, limit: 200 });
    expect(document.querySelector('#messages .intro')).toBeNull();
    document.getElementById('btn-older').click();
    await vi.waitFor(() => expect(document.querySelector('#messages .intro')).not.toBeNull());
    expect(calls.filter(([n]) => n === 'messages').at(-1)[1]).toEqual({ conversationId: 'c-bo', before: 'c-bo-0', limit: 200 });
    expect(document.getElementById('btn-older')).toBeNull();
    expect(document.querySelectorAll('#messages .msg')).toHaveLength(200);
  });

  // Three pages: the newest on a day of its own, a full older one on the day
  // before, and one message more on that same day; a message a minute, so
  // each day is one group.
  const history = () => Array.from({ length: 401 }, (_, i) => ({
    ...msg('c-bo', i), timestamp_ms: (i <= 200 ? T - 86400000 : T) + (i <= 200 ? i : i - 201) * 60000,
  }));
  // Day separators and messages in reading order, whether they stand in page
  // blocks or not.
  const shownRows = () => [...document.querySelectorAll('#messages .day, #messages .msg')].map((el) => (el.classList.contains('day')
    ? ['day', el.textContent] : [el.dataset.message, el.classList.contains('cont'), el.classList.contains('g-last')]));
  async function drawnAtOnce(all, contextOf = () => ({ channel: false })) {
    const { groupMessages, RenderCache } = await import('../src/messages.js');
    const rows = groupMessages({
      prefix: 'main', messages: all, contextOf, used: new Set(), cache: new RenderCache(),
      build: () => Object.assign(document.createElement('div'), { className: 'msg' }),
    });
    const ids = all.map((m) => m.id);
    let n = 0;
    return rows.map((el) => (el.classList.contains('day') ? ['day', el.textContent] : [ids[n++], el.classList.contains('cont'), el.classList.contains('g-last')]));
  }

  it('puts older pages in front with the separators and groups a single drawing of all of them would have', async () => {
    const all = history();
    await startShell(base({ messages: pagesOf(all) }));
    for (const total of [400, 401]) {
      document.getElementById('btn-older').click();
      await vi.waitFor(() => expect(document.querySelectorAll('#messages .msg')).toHaveLength(total));
    }
    await vi.waitFor(() => expect(document.querySelector('#messages .intro')).not.toBeNull());
    expect(document.getElementById('btn-older')).toBeNull();
    expect(shownRows()).toEqual(await drawnAtOnce(all));
    expect(document.querySelectorAll('#messages > .page')).toHaveLength(3);
    const tail = [...document.querySelectorAll('#messages .msg.tail')].map((el) => el.dataset.message);
    expect(tail).toEqual(all.slice(-40).map((m) => m.id));
  });

  it('shows every message once when one arrives while an older page is still being put in', async () => {
    const all = history();
    const { calls, push } = await startShell(base({ messages: pagesOf(all.slice(0, 400)) }));
    document.getElementById('btn-older').click();
    await vi.waitFor(() => expect(calls.filter(([n]) => n === 'messages')).toHaveLength(2));
    await Promise.resolve();
    push({ type: 'message', message: all[400] });
    await vi.waitFor(() => expect(document.getElementById('btn-older').disabled).toBe(false));
    await new Promise((r) => setTimeout(r, 50));
    expect(shownRows()).toEqual(await drawnAtOnce(all));
  });

  it('puts an older channel page in front with its roots only, their reply counts and the groups a single drawing would have', async () => {
    // Every tenth post answers the one five before it; the oldest answers a
    // root that was never loaded, so the page's first shown post is its second.
    const all = Array.from({ length: 300 }, (_, i) => ({
      ...msg('ch:t1:h1', i), author_key: 'k-Bo', thread: i === 0 ? 'gone' : i % 10 === 5 ? `ch:t1:h1-${i - 5}` : '',
    }));
    const t = { id: 't1', name: 'Design', state: 'active', my_role: 'member', invited_by: '', accepted: true, members: [], needs_update: [],
      channels: [{ id: 'h1', name: 'general', archived: false, unread: 0 }] };
    const { shell } = await startShell(base({ teams: [t], messages: [], channel_messages: pagesOf(all) }));
    await shell.shellApi.openTeam('t1');
    document.getElementById('btn-older').click();
    await vi.waitFor(() => expect(document.getElementById('btn-older')).toBeNull());
    const roots = all.filter((m) => !m.thread);
    const counts = new Map(roots.map((m) => [m.id, all.filter((x) => x.thread === m.id).length]));
    expect(shownRows()).toEqual(await drawnAtOnce(roots, (m) => ({ channel: true, replies: counts.get(m.id) })));
    expect(document.querySelector('[data-message="ch:t1:h1-10"] [data-thread]').textContent).toBe('1 reply');
    expect(document.querySelector('#messages [data-message="ch:t1:h1-0"]')).toBeNull();
  });

  it('patches a new message in place, touching no other element', async () => {
    const { push } = await startShell(base({ messages: [msg('c-bo', 1), msg('c-bo', 2)] }));
    const first = document.querySelector('[data-message="c-bo-1"]');
    const list = document.getElementById('messages');
    push({ type: 'message', message: msg('c-bo', 3) });
    expect(document.getElementById('messages')).toBe(list);
    expect(document.querySelector('[data-message="c-bo-1"]')).toBe(first);
    expect(document.querySelector('[data-message="c-bo-3"]').classList.contains('cont')).toBe(true);
    push({ type: 'message_status', message_id: 'c-bo-3', status: 'failed' });
    expect(document.querySelector('[data-message="c-bo-3"]').dataset.status).toBe('failed');
  });

  it('shows a retired contact the retired bar instead of the composer and no send-again bar', async () => {
    await startShell(base({ conversations: [conv('bo', { retired: true, send_again: true })], messages: [] }));
    expect(document.getElementById('retired-bar').textContent).toContain('BO retired this identity.');
    expect(document.getElementById('send-again-bar')).toBeNull();
    expect(document.getElementById('composer-input')).toBeNull();
  });

  it('shows the request bar and accepts with a full reload, a failure going to the banner', async () => {
    let accept = new Error('the contact is gone');
    const answers = base({ conversations: [conv('bo', { request: true })], messages: [], accept_contact: () => { if (accept instanceof Error) throw accept.message; return accept; } });
    const { calls } = await startShell(answers);
    document.getElementById('btn-accept-request').click();
    await vi.waitFor(() => expect(document.getElementById('banner-text').textContent).toBe('the contact is gone'));
    expect(document.getElementById('btn-accept-request').disabled).toBe(false);
    accept = contact('bo');
    const reloads = calls.filter(([n]) => n === 'conversations').length;
    document.getElementById('btn-accept-request').click();
    await vi.waitFor(() => expect(calls.filter(([n]) => n === 'conversations').length).toBe(reloads + 1));
    expect(calls.find(([n]) => n === 'accept_contact')[1]).toEqual({ contactId: 'bo' });
  });

  it('clears the changed-words note with its OK after a full reload', async () => {
    const answers = base({ contacts: [contact('bo', { words_changed: true })], messages: [] });
    const { calls } = await startShell(answers);
    answers.contacts = [contact('bo')];
    document.getElementById('words-changed-ok').click();
    await vi.waitFor(() => expect(document.getElementById('words-changed')).toBeNull());
    expect(calls.find(([n]) => n === 'words_note_seen')[1]).toEqual({ contactId: 'bo' });
  });
});

describe('dialogs', () => {
  const signedText = 'The keys in this contact code are signed. They differ from the keys this PC has for this Qen ID, which were never signed (they came with a message or a team list, or from an older app). If this code comes from the person themselves, replace the stored keys with it; messages they have not confirmed are then sent again.';

  it('offers to replace never-signed keys, hides the offer when the code changes, and opens the new chat', async () => {
    const answers = base({ messages: [], add_contact: new Error(signedText), add_contact_replacing: contact('cy') });
    const { shell, calls, dialogs } = await startShell(answers);
    dialogs.showAddContact(shell.shellApi);
    await vi.waitFor(() => expect(document.getElementById('add-link')).not.toBeNull());
    const link = document.getElementById('add-link');
    link.value = 'https://x/c/add?pk=1';
    document.getElementById('add-go').click();
    await vi.waitFor(() => expect(document.getElementById('add-error').textContent).toBe(signedText));
    expect(document.getElementById('add-replace').hidden).toBe(false);
    link.dispatchEvent(new Event('input'));
    expect(document.getElementById('add-replace').hidden).toBe(true);
    document.getElementById('add-go').click();
    await vi.waitFor(() => expect(document.getElementById('add-replace').hidden).toBe(false));
    answers.conversations = [conv('bo'), conv('cy')];
    document.getElementById('add-replace').click();
    await vi.waitFor(() => expect(document.getElementById('chat-title')?.textContent).toBe('CY'));
    expect(calls.find(([n]) => n === 'add_contact_replacing')[1]).toEqual({ link: 'https://x/c/add?pk=1', name: '' });
    expect(document.getElementById('overlay').hidden).toBe(true);
  });

  it.each([
    ['waits without a confirm button when the number is not ready', false, 'Waiting for BO\'s post-quantum key', null],
    ['still lets a verified contact be marked not confirmed', true, 'Waiting for BO\'s post-quantum key', 'Mark as not confirmed'],
    ['shows a ready number in groups of five', false, '12345 67890 1', 'The numbers match'],
  ])('contact details %s', async (_, verified, answer, verifyLabel) => {
    const { shell, dialogs } = await startShell(base({ contacts: [contact('bo', { verified })], messages: [], safety_number: answer }));
    dialogs.showContactDetails(shell.shellApi, 'bo');
    await vi.waitFor(() => expect(document.getElementById('contact-verify')).not.toBeNull());
    const verify = document.getElementById('contact-verify');
    expect(verify.hidden ? null : verify.textContent).toBe(verifyLabel);
    const groups = [...document.querySelectorAll('#safety-number span')].map((s) => s.textContent);
    if (/\d/.test(answer)) expect(groups).toEqual(['12345', '67890', '1']);
    else expect(document.getElementById('safety-number-waiting').textContent).toBe(answer);
  });

  it('opens no details when the safety number fails, and tells why in the banner', async () => {
    const { shell, dialogs } = await startShell(base({ messages: [], safety_number: new Error('contact not found') }));
    await dialogs.showContactDetails(shell.shellApi, 'bo');
    expect(document.getElementById('overlay').hidden).toBe(true);
    expect(document.getElementById('banner-text').textContent).toBe('contact not found');
  });

  it('keeps the invite dialog open and marks an invited row', async () => {
    const team = { id: 't1', name: 'Design', state: 'active', my_role: 'owner', members: [{ key: 'key-me', name: 'Ada', role: 'owner' }], channels: [], needs_update: [] };
    const contacts = [contact('bo'), contact('me', { key: 'key-me' }), contact('old', { retired: true })];
    const { shell, calls, dialogs } = await startShell(base({ contacts, messages: [], teams: [team] }));
    dialogs.showInvite(shell.shellApi, team);
    await vi.waitFor(() => expect(document.querySelector('[data-invite]')).not.toBeNull());
    // Neither a member nor a retired contact, who can be sent nothing.
    expect([...document.querySelectorAll('[data-invite]')].map((b) => b.dataset.invite)).toEqual(['bo']);
    const b = document.querySelector('[data-invite="bo"]');
    b.click();
    await vi.waitFor(() => expect(b.textContent).toBe('Invited'));
    expect(b.disabled).toBe(true);
    expect(b.classList.contains('primary')).toBe(false);
    expect(document.getElementById('overlay').hidden).toBe(false);
    expect(calls.find(([n]) => n === 'invite_to_team')[1]).toEqual({ teamId: 't1', contactId: 'bo' });
  });
});

describe('team pane', () => {
  const member = (name, over = {}) => ({ key: `k-${name}`, name, display_id: `CX-${name}`, role: 'member', is_me: false, status: 'available', status_since_ms: 0, missing: 0, ...over });
  const team = (over = {}) => ({
    id: 't1', name: 'Design', state: 'active', my_role: 'owner', invited_by: '', accepted: false,
    members: [member('Ada', { role: 'owner', is_me: true }), member('Bo')],
    channels: [{ id: 'h1', name: 'general', archived: true, unread: 0 }, { id: 'h2', name: 'ideas', archived: true, unread: 3 }], needs_update: [], ...over,
  });

  it('opens the first channel when all are archived and says so in place of the composer', async () => {
    const { shell, calls } = await startShell(base({ teams: [team()], messages: [], channel_messages: [] }));
    await shell.shellApi.openTeam('t1');
    expect(calls.find(([n]) => n === 'channel_messages')[1]).toEqual({ teamId: 't1', channelId: 'h1', before: null, limit: 200 });
    expect(document.querySelector('.archived-note').textContent).toBe('This channel is archived.');
    expect(document.getElementById('composer-input')).toBeNull();
  });

  it('writes a member\'s status time in the clock format of the messages', async () => {
    const since = new Date(2026, 4, 10, 18, 32).getTime();
    const { shell } = await startShell(base({ teams: [team({ members: [member('Ada', { role: 'owner', is_me: true }), member('Bo', { status_since_ms: since })] })], messages: [], channel_messages: [] }));
    await shell.shellApi.openTeam('t1');
    document.getElementById('btn-members').click();
    const day = new Date(since).toLocaleDateString(undefined, { weekday: 'short' });
    expect(document.querySelector('[data-member="k-Bo"]').textContent).toContain(` · since ${day} ${shell.formatClockTime(since)}`);
  });

  it('gives an owner Step down on their own row and Remove only on others', async () => {
    const { shell } = await startShell(base({ teams: [team()], messages: [], channel_messages: [] }));
    await shell.shellApi.openTeam('t1');
    document.getElementById('btn-members').click();
    const labels = (key) => [...document.querySelectorAll(`[data-member="${key}"] .member-actions button`)].map((b) => b.textContent);
    expect(labels('k-Ada')).toEqual(['Step down']);
    expect(labels('k-Bo')).toEqual(['Make owner', 'Remove']);
  });

  it.each([
    ['a profile name', 'Ada', 'Ada (you) owner'],
    ['no profile name, so the engine calls the row You', 'You', 'You owner'],
  ])('names the own row once with %s', async (_, name, shown) => {
    const t = team({ members: [member(name, { role: 'owner', is_me: true }), member('Bo')] });
    const { shell } = await startShell(base({ teams: [t], messages: [], channel_messages: [] }));
    await shell.shellApi.openTeam('t1');
    document.getElementById('btn-members').click();
    expect(document.querySelector(`[data-member="k-${name}"] .member-name`).textContent).toBe(shown);
  });

  it('shows a reply for an open thread in the thread pane and raises the root\'s count', async () => {
    const root = { ...msg('ch:t1:h1', 1), thread: '' };
    const t = team({ channels: [{ id: 'h1', name: 'general', archived: false, unread: 0 }] });
    const { shell, push } = await startShell(base({ teams: [t], messages: [], channel_messages: [root] }));
    await shell.shellApi.openTeam('t1');
    document.querySelector('[data-thread="ch:t1:h1-1"]').click();
    expect(document.querySelector('#thread-messages .thread-divider').textContent).toBe('No replies yet');
    push({ type: 'message', message: { ...msg('ch:t1:h1', 2), thread: root.id } });
    expect(document.querySelector('#thread-messages [data-message="ch:t1:h1-2"]')).not.toBeNull();
    expect(document.querySelector('#messages [data-message="ch:t1:h1-2"]')).toBeNull();
    expect(document.querySelector('#messages [data-thread]').textContent).toBe('1 reply');
    expect(document.querySelector('#thread-messages .thread-divider').textContent).toBe('1 reply');
  });
});
