// The shell in a page of its own, over a fake command channel.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeChannel } from './fake-channel.js';

const statusWithIdentity = {
  has_identity: true, server_configured: true, connection: 'connecting', connection_detail: null, long_poll: true,
  profile_name: '', display_id: 'CX-0011223344556677', presence: 'available',
};

async function startPage(answers) {
  vi.resetModules();
  document.body.innerHTML = '<div id="root"></div>';
  document.title = '';
  const { calls, push } = await fakeChannel(answers);
  const shell = await import('../src/index.js');
  await vi.waitFor(() => expect(document.querySelector('#fatal-reason, #rail-chat, .setup-card')).not.toBeNull());
  // The shell counts as started once its first reload is done; it asks for
  // the identity switch note right after.
  if (document.getElementById('rail-chat')) await vi.waitFor(() => expect(calls.some(([n]) => n === 'new_identity_status')).toBe(true));
  return { shell, calls, push };
}

const lists = { conversations: [{ id: 'c1', name: 'Grace' }, { id: 'c2', name: 'Alan' }], teams: [], contacts: [], notifications_blocked: false, new_identity_status: {} };

afterEach(() => vi.useRealTimers());

describe('page start', () => {
  it('shows only the start-up error screen when the status fails', async () => {
    const { calls } = await startPage({ status: new Error('cannot open the profile: locked') });
    expect(document.getElementById('fatal-reason').textContent).toBe('cannot open the profile: locked');
    expect(document.querySelector('h1').textContent).toBe('Qen Desktop cannot open this profile');
    expect(calls.map(([n]) => n)).toEqual(['status']);
  });

  it('starts the shell with the connection line, badges and title from events', async () => {
    const { push } = await startPage({ status: statusWithIdentity, ...lists });
    await vi.waitFor(() => expect(document.getElementById('me-name').textContent).toBe('Me'));
    expect(document.querySelector('#connection span').textContent).toBe('Connecting to Tor…');
    push({ type: 'connection', state: 'connected', detail: null });
    expect(document.getElementById('connection').dataset.state).toBe('connected');
    expect(document.getElementById('side-foot').classList.contains('warn')).toBe(false);

    // The first chat opens by itself: its message shows there and is not unread.
    push({ type: 'message', message: { id: 'm1', conversation_id: 'c1', outgoing: false, timestamp_ms: 1, status: 'received', kind: 'text', text: 'hi' } });
    push({ type: 'message', message: { id: 'm2', conversation_id: 'c2', outgoing: false } });
    push({ type: 'message', message: { id: 'm3', conversation_id: 'c3', outgoing: false } });
    expect(document.querySelector('#messages [data-message="m1"]')).not.toBeNull();
    await vi.waitFor(() => expect(document.title).toBe('(2) Qen Desktop'));
    expect(document.querySelector('#rail-chat .badge').hidden).toBe(false);
    expect(document.getElementById('rail-chat').title).toBe('Chat — 2 unread (Ctrl+1)');
  });
});

describe('banner and dialog', () => {
  it('hides the banner 9 seconds after its latest text', async () => {
    const { push } = await startPage({ status: statusWithIdentity, ...lists });
    await vi.waitFor(() => expect(document.getElementById('rail-chat')).not.toBeNull());
    vi.useFakeTimers();
    push({ type: 'notice', text: 'first' });
    vi.advanceTimersByTime(5000);
    push({ type: 'missed_call', name: 'Bo' });
    const banner = document.getElementById('banner');
    expect(document.getElementById('banner-text').textContent).toBe('Bo tried to call you.');
    vi.advanceTimersByTime(8999);
    expect(banner.hidden).toBe(false);
    vi.advanceTimersByTime(1);
    expect(banner.hidden).toBe(true);
  });

  it('closes a card with Escape and gives the focus back, but not a ringing one', async () => {
    const { shell } = await startPage({ status: statusWithIdentity, ...lists });
    await vi.waitFor(() => expect(document.getElementById('rail-chat')).not.toBeNull());
    const opener = document.getElementById('rail-settings');
    opener.focus();
    const card = shell.openDialog(shell.buildElement('h2', {}, 'Question'), shell.buildElement('button', { class: 'primary' }, 'Yes'));
    expect(card.getAttribute('aria-labelledby')).toBe('dialog-title');
    expect(card.querySelector('.dialog-close')).not.toBeNull();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(document.getElementById('overlay').hidden).toBe(true);
    expect(document.activeElement).toBe(opener);

    const ring = shell.openDialog(shell.buildElement('div', { id: 'incoming-call' }, 'Call'));
    expect(ring.classList.contains('ring')).toBe(true);
    expect(ring.querySelector('.dialog-close')).toBeNull();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(document.getElementById('overlay').hidden).toBe(false);
    shell.closeDialog();
  });
});

describe('soft reload', () => {
  it('folds a burst of events into one reload of the lists', async () => {
    const { push, calls } = await startPage({ status: statusWithIdentity, ...lists });
    await vi.waitFor(() => expect(document.getElementById('rail-chat')).not.toBeNull());
    await vi.waitFor(() => expect(calls.some(([n]) => n === 'new_identity_status')).toBe(true));
    vi.useFakeTimers();
    const before = calls.filter(([n]) => n === 'conversations').length;
    for (const type of ['contact', 'presence', 'team']) {
      push({ type });
      vi.advanceTimersByTime(40);
    }
    vi.advanceTimersByTime(149);
    expect(calls.filter(([n]) => n === 'conversations').length).toBe(before);
    vi.advanceTimersByTime(1);
    vi.useRealTimers();
    await vi.waitFor(() => expect(calls.filter(([n]) => n === 'conversations').length).toBe(before + 1));
  });
});

describe('calls before the shell has started', () => {
  it('keeps a call that comes during onboarding, and rings it once the shell has started', async () => {
    // Style sheets load at once in this page, so the meeting module arrives.
    const loads = new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.tagName === 'LINK') setTimeout(() => n.dispatchEvent(new Event('load')), 0);
    });
    loads.observe(document.head, { childList: true });
    let created = false;
    const words = Array.from({ length: 24 }, (_, i) => `w${i}`);
    const { push } = await startPage({
      status: () => (created ? statusWithIdentity : { ...statusWithIdentity, has_identity: false }),
      new_recovery_phrase: words, create_identity: () => { created = true; return null; }, calls_available: true, ...lists,
    });
    await vi.waitFor(() => expect(document.querySelector('.setup-card .choice')).not.toBeNull());
    push({
      type: 'call',
      payload: {
        kind: 'call_incoming', call_id: 'c0ffee00-0000-4000-8000-000000000001', contact_id: 'grace', name: 'Grace', video: false, sdp: 'v=0',
        frame_key: btoa('k'.repeat(32)), relay_error: '', bound: true, fv: 2, ice: { servers: [], policy: 'relay', turn_configured: true },
      },
    });
    // The meeting module is at hand at once: nothing of the call may draw
    // while the first-run screen is up.
    await Promise.all([import('../src/meetings/meeting.js'), import('../src/calls/call.js')]);
    await new Promise((r) => setTimeout(r, 100));
    expect(document.querySelector('.setup-card .choice')).not.toBeNull();
    document.querySelector('.setup-card .choice').click();
    await vi.waitFor(() => expect(document.getElementById('words-written')).not.toBeNull());
    document.getElementById('words-written').click();
    document.getElementById('btn-create').click();
    await vi.waitFor(() => expect(document.getElementById('incoming-call')?.textContent).toBe('Grace is calling'));
    expect(document.getElementById('rail-chat')).not.toBeNull();
    loads.disconnect();
  });
});
