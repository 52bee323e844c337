// The Settings dialog and the identity dialogs it opens, over a fake command
// channel and a stand-in of the shell.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeChannel } from './fake-channel.js';

const words = Array.from({ length: 24 }, (_, i) => `word${i}`);

async function openSettings(answers, status = {}) {
  vi.resetModules();
  document.body.innerHTML = '<div id="overlay"></div>';
  const { calls, listeners, push } = await fakeChannel(answers);
  const overlay = document.getElementById('overlay');
  const banners = [];
  const api = {
    status: () => ({ profile_name: 'Ada', display_id: 'CX-00AA', server_configured: true, connection: 'connected', ...status }),
    contacts: () => [],
    reloadAll: vi.fn(async () => {}),
    showBanner: (t) => banners.push(t),
    openDialog: (...nodes) => { const card = document.createElement('div'); card.append(...nodes); overlay.replaceChildren(card); return card; },
    closeDialog: () => overlay.replaceChildren(),
    showMyCode: () => {},
    openSettings: vi.fn(),
    notifyBlocked: () => false,
    refreshNotifyBlocked: () => {},
    applyTheme: () => {},
  };
  const settings = await import('../src/settings.js');
  await settings.showSettings(api);
  return { api, calls, banners, push, listeners, overlay, settings };
}

const named = (calls, name) => calls.filter(([n]) => n === name).map(([, a]) => a);
const byText = (text, sel = 'button') => [...document.querySelectorAll(sel)].find((b) => b.textContent === text);
const noIdentityNews = { available: true, read_only: false, allowed_at_ms: 0, progress: {}, prepared: null, archives: [] };

afterEach(() => vi.useRealTimers());

describe('what outlives a closed Settings', () => {
  it('stops listening to updates at the first state pushed after closing, though none came while open', async () => {
    const { push, listeners, api } = await openSettings({ update_status: { state: 'idle' }, new_identity_status: noIdentityNews });
    await vi.waitFor(() => expect(listeners.get('qen://update')?.size).toBe(1));
    api.closeDialog();
    push({ state: 'checking' }, 'qen://update');
    expect(listeners.get('qen://update').size).toBe(0);
  });

  it.each([
    ['with', 'https://example/downloads/src.tar.gz', 'version 3. Its complete source, as built into this app: https://example/downloads/src.tar.gz'],
    ['without', '', 'version 3.'],
  ])('names the bridge program\'s source only %s an address to name', async (_, url, ending) => {
    await openSettings({ bridge_program_licence: { name: 'lyrebird', source_url: url, licence: 'GPL' }, new_identity_status: noIdentityNews });
    const row = await vi.waitFor(() => {
      const found = [...document.querySelectorAll('.setting-row')].find((r) => r.textContent.includes('Bridge program: lyrebird'));
      if (!found) throw new Error('no bridge program row yet');
      return found;
    });
    expect(row.querySelector('.setting-note').textContent.endsWith(ending)).toBe(true);
  });

  it('keeps reading the connection status while the dialog opens slowly, and stops once it is closed', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
    let release;
    const slow = new Promise((r) => { release = r; });
    const answers = {
      connect_settings: { available: true, settings: { mode: 'automatic' }, status: { state: 'connecting', text: 'Starting Tor' } },
      connect_status: { state: 'connected', route: 'direct' },
      bridge_program_licence: () => slow,
      new_identity_status: noIdentityNews,
    };
    const opened = openSettings(answers);
    await vi.advanceTimersByTimeAsync(3000);
    release(null);
    const { calls, api } = await opened;
    await vi.advanceTimersByTimeAsync(1000);
    expect(named(calls, 'connect_status').length).toBe(1);
    expect(document.querySelector('.conn-status .setting-title').textContent).toBe('Automatic · connected');
    api.closeDialog();
    await vi.advanceTimersByTimeAsync(3000);
    expect(named(calls, 'connect_status').length).toBe(1);
  });
});

describe('retiring', () => {
  const ni = { ...noIdentityNews };
  const prepared = { display_id: 'CX-NEW', contact_link: 'https://example/c/add?pk=new' };

  it('makes the new identity from the retire dialog, names it, and discards it on Cancel', async () => {
    const { calls } = await openSettings({
      new_identity_status: ni, new_recovery_phrase: words, prepare_new_identity: prepared,
    });
    byText('Retire…').click();
    expect(byText('Retire this identity for good').disabled).toBe(true);
    byText('Make a new identity on this PC…').click();
    await vi.waitFor(() => expect(document.querySelectorAll('.phrase li').length).toBe(24));
    expect(named(calls, 'protect_window')).toEqual([{ on: true }]);
    // This fake answers null, as a window system without capture protection would not claim it.
    await vi.waitFor(() => expect(document.querySelector('.capture-note')?.hidden).toBe(false));
    expect(document.getElementById('new-identity-name').value).toBe('Ada');
    const create = document.getElementById('btn-new-identity');
    expect(create.disabled).toBe(true);
    const box = document.getElementById('new-identity-written');
    box.click();
    create.click();
    // The box goes off and on again while the command runs: nothing is sent twice.
    box.click();
    box.click();
    expect(create.disabled).toBe(true);
    create.click();
    await vi.waitFor(() => expect(document.getElementById('retire-successor')).not.toBeNull());
    expect(named(calls, 'prepare_new_identity')).toEqual([{ phrase: words.join(' '), name: 'Ada' }]);
    expect(named(calls, 'protect_window')).toEqual([{ on: true }, { on: false }]);
    const successor = document.getElementById('retire-successor');
    expect([successor.value, successor.readOnly]).toEqual([prepared.contact_link, true]);
    expect(byText('Make a new identity on this PC…')).toBeUndefined();
    byText('Cancel').click();
    await vi.waitFor(() => expect(named(calls, 'discard_new_identity').length).toBe(1));
  });

  it('retires once the confirmation is typed, and offers the switch to the identity made for it', async () => {
    const { calls, api } = await openSettings({
      new_identity_status: { ...ni, prepared, progress: { retired: true, mailbox_told: false, contacts_left: 2, done: false } },
      new_recovery_phrase: words, prepare_new_identity: prepared,
      retire_identity: { contacts_told: 2, mailbox_told: false, mailbox_detail: 'The server could not be reached.', successor_id: 'CX-NEW' },
    });
    byText('Retire…').click();
    byText('Make a new identity on this PC…').click();
    await vi.waitFor(() => expect(document.getElementById('new-identity-written')).not.toBeNull());
    document.getElementById('new-identity-written').click();
    document.getElementById('btn-new-identity').click();
    await vi.waitFor(() => expect(document.getElementById('retire-confirm')).not.toBeNull());
    const typed = document.getElementById('retire-confirm');
    typed.value = ' retire  cx-00aa ';
    typed.dispatchEvent(new Event('input'));
    byText('Retire this identity for good').click();
    await vi.waitFor(() => expect(document.getElementById('retired-summary')).not.toBeNull());
    expect(named(calls, 'retire_identity')).toEqual([{ confirmation: ' retire  cx-00aa ', successorLink: prepared.contact_link }]);
    expect(api.reloadAll).toHaveBeenCalled();
    expect(document.getElementById('retired-summary').textContent)
      .toBe('2 contacts are being told, with your new identity CX-NEW. The server could not be reached.');

    // Not everyone was told: the switch needs two clicks, and the first sends nothing.
    byText('Switch to your new identity…').click();
    await vi.waitFor(() => expect(document.getElementById('switch-progress')).not.toBeNull());
    expect(document.getElementById('switch-progress').textContent).toMatch(/^Still being told: the server and 2 contacts\./);
    expect(document.getElementById('btn-switch-restart').disabled).toBe(true);
    const anyway = document.getElementById('btn-switch-anyway');
    anyway.click();
    expect(named(calls, 'switch_to_new_identity')).toEqual([]);
    expect(anyway.textContent).toBe('Switch anyway, they will not be told');
    anyway.click();
    expect(named(calls, 'switch_to_new_identity')).toEqual([{ force: true }]);
    expect(document.getElementById('switch-progress').textContent).toBe('Restarting…');
  });

  it('shows a refused retirement in the dialog and lets the person try again', async () => {
    await openSettings({ new_identity_status: ni, retire_identity: new Error('To retire this identity, type exactly: RETIRE CX-00AA') });
    byText('Retire…').click();
    const typed = document.getElementById('retire-confirm');
    typed.value = 'RETIRE CX-00AA';
    typed.dispatchEvent(new Event('input'));
    const go = byText('Retire this identity for good');
    go.click();
    await vi.waitFor(() => expect(document.querySelector('.card .alert-line, #overlay .alert-line').textContent).toMatch(/^To retire/));
    expect(go.disabled).toBe(false);
  });
});

describe('identity rows', () => {
  it('shows only the kept-archive row, and no retire button, in a retired identity opened to read', async () => {
    await openSettings({ new_identity_status: { ...noIdentityNews, available: false, read_only: true, archives: [{ folder: 'x', retired_on: 'x' }] } }, { retired: true });
    expect([...document.querySelectorAll('.identity-row .setting-title')].map((e) => e.textContent)).toEqual(['A kept retired identity']);
    expect(document.getElementById('btn-retire')).toBeNull();
  });

  it('opens a kept archive, and shows a refusal in the banner', async () => {
    const { calls, banners } = await openSettings({
      new_identity_status: { ...noIdentityNews, archives: [{ folder: 'QenTeams.retired-2026-03-14-a7c2', retired_on: '2026-03-14' }] },
      open_old_identity: new Error('no such retired identity'),
    });
    document.querySelector('[data-archive]').click();
    await vi.waitFor(() => expect(banners).toEqual(['no such retired identity']));
    expect(named(calls, 'open_old_identity')).toEqual([{ folder: 'QenTeams.retired-2026-03-14-a7c2' }]);
  });

  it('leaves the rows out when the status cannot be read, and Settings still opens', async () => {
    await openSettings({ new_identity_status: new Error('no profile folder') });
    expect(document.querySelector('.identity-row')).toBeNull();
    expect(byText('Retire…')).not.toBeUndefined();
  });
});
