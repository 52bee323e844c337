import { describe, expect, it } from 'vitest';
import {
  statusTitle, stepsNote, useThisEnabled, updateLine, MODES, retireConfirmed, switchProgressLine, forceSwitchWarning,
  retiredSummary, identityRows, archiveDay,
} from '../src/settings-state.js';
import { PLATFORM, PLATFORM_WORDS, words } from '../src/page-build.js';

describe('connection status title', () => {
  it.each([
    ['automatic', { state: 'connecting', text: 'Starting Tor' }, 'Starting Tor'],
    ['direct', { state: 'failed', text: 'Tor could not start' }, 'Tor could not start'],
    ['direct', { state: 'failed', text: '' }, 'Direct'],
    ['automatic', { state: 'connected', route: 'snowflake' }, 'Automatic · connected through Snowflake'],
    ['automatic', { state: 'connected', route: 'custom' }, 'Automatic · connected through your bridges'],
    ['automatic', { state: 'connected', route: 'strange' }, 'Automatic · connected through Tor'],
    ['automatic', { state: 'connected', route: 'direct', text: '' }, 'Automatic · connected'],
    ['obfs4', { state: 'connected', route: 'obfs4', text: 'via 2 bridges' }, 'obfs4 · via 2 bridges'],
    ['sideways', { state: 'offline' }, 'Automatic'],
  ])('%s %j', (mode, status, want) => expect(statusTitle(mode, status)).toBe(want));

  it('notes steps while connecting, else a missing bridge program', () => {
    expect(stepsNote({ status: { state: 'connecting', step: 2, steps: 5, percent: 40 }, pt_ready: false })).toBe('Step 2 of 5 · 40 %');
    expect(stepsNote({ status: { state: 'connecting', step: 1, steps: 1, percent: 0 }, pt_ready: true })).toBe('');
    expect(stepsNote({ status: { state: 'connected' }, pt_ready: false })).toContain('(qen-pt) is missing');
  });

  it('lists the five modes in order', () => {
    expect(MODES.map((m) => m.mode)).toEqual(['automatic', 'direct', 'obfs4', 'meek', 'custom']);
    for (const m of MODES.slice(2)) expect(m.reveals).toMatch(/never connects to Tor directly in this mode\.$/);
  });
});

describe('"Use this"', () => {
  const view = { settings: { mode: 'custom', custom_bridges: ['obfs4 192.0.2.1:443 A', 'obfs4 192.0.2.2:443 B'] } };
  it.each([
    ['custom', 'obfs4 192.0.2.1:443 A\nobfs4 192.0.2.2:443 B', false],
    ['custom', '\r\n  obfs4 192.0.2.1:443 A  \r\n\n obfs4 192.0.2.2:443 B\n\n', false],
    ['custom', 'obfs4 192.0.2.2:443 B\nobfs4 192.0.2.1:443 A', true],
    ['custom', 'obfs4 192.0.2.1:443 A', true],
    ['direct', '', true],
  ])('%s %j', (mode, text, want) => expect(useThisEnabled(view, mode, text)).toBe(want));

  it('is enabled without a change when the stored settings were unreadable', () => {
    expect(useThisEnabled({ unreadable: true, settings: { mode: 'automatic' } }, 'automatic', '')).toBe(true);
    expect(useThisEnabled({ settings: { mode: 'automatic' } }, 'automatic', 'junk')).toBe(false);
  });
});

describe('update line', () => {
  it.each([
    [{ state: 'off' }, 'Updates are not available in this build.', { check: false, restart: false }],
    [{ state: 'idle' }, '', { hidden: true, check: true }],
    [{ state: 'downloading', version: '0.2', done: 5, total: 0 }, 'Downloading Qen Desktop 0.2… 0 %', {}],
    [{ state: 'downloading', version: '0.2', done: 9, total: 4 }, 'Downloading Qen Desktop 0.2… 100 %', {}],
    [{ state: 'downloading', version: '0.2', done: 2, total: 3 }, 'Downloading Qen Desktop 0.2… 66 %', {}],
    [{ state: 'ready', version: '0.2' }, 'Qen Desktop 0.2 is ready. Restart to update.', { restart: true, check: false }],
    [{ state: 'declined', version: '0.2', message: 'Busy.' }, 'Busy. Qen Desktop 0.2 is still ready.', { restart: true }],
    [{ state: 'failed', message: 'No route.' }, 'No route.', { check: true, restart: false }],
    [{ state: 'up_to_date' }, 'Qen Desktop is up to date.', { check: true }],
  ])('%j', (u, text, look) => {
    const got = updateLine(u);
    expect(got.text).toBe(text);
    expect(got).toMatchObject(look);
  });
});

describe('identity lifecycle texts', () => {
  it.each([
    ['retire cx-00aa', true],
    ['  RETIRE   CX-00AA \t', true],
    ['RETIRE\nCX-00AA', true],
    ['RETIRE CX-00AB', false],
    ['RETIRECX-00AA', false],
    ['', false],
  ])('the confirmation %j enables the retire button: %s', (typed, want) => {
    expect(retireConfirmed(typed, 'RETIRE CX-00AA')).toBe(want);
  });

  it.each([
    [{ done: true, mailbox_told: true, contacts_left: 0 }, 'Your contacts and the server have been told.'],
    [{ done: false, mailbox_told: false, contacts_left: 0 }, 'Still being told: the server. Qen Desktop keeps trying while it is open and connected.'],
    [{ done: false, mailbox_told: true, contacts_left: 1 }, 'Still being told: 1 contact. Qen Desktop keeps trying while it is open and connected.'],
    [{ done: false, mailbox_told: false, contacts_left: 3 }, 'Still being told: the server and 3 contacts. Qen Desktop keeps trying while it is open and connected.'],
  ])('switch progress %j', (progress, want) => expect(switchProgressLine(progress)).toBe(want));

  it('names who will not be told in the warning of a forced switch', () => {
    expect(forceSwitchWarning({ mailbox_told: false, contacts_left: 2 })).toMatch(/^If you switch now, the server and 2 contacts will not be told: /);
  });

  it.each([
    [{ contacts_told: 1, mailbox_told: true, successor_id: '' }, '1 contact is being told. The server has closed its mailbox.'],
    [{ contacts_told: 0, mailbox_told: false, mailbox_detail: 'The server could not be reached.', successor_id: 'CX-NEW' },
      '0 contacts are being told, with your new identity CX-NEW. The server could not be reached.'],
  ])('the retired summary of %j', (answer, want) => expect(retiredSummary(answer)).toBe(want));
});

describe('identity rows', () => {
  const base = { available: true, read_only: false, allowed_at_ms: 0, prepared: null, archives: [] };
  const prepared = { display_id: 'CX-NEW', contact_link: 'https://example/c/add?x' };
  const titles = (retired, s) => identityRows(retired, s).map((r) => [r.title, r.buttons.join()]);

  it.each([
    ['a status that could not be read', false, null, []],
    ['an identity in use, nothing prepared', false, base, []],
    ['a retired identity, nothing prepared', true, base, [['Start a new identity', 'start']]],
    ['a retired identity within the 30 days', true, { ...base, allowed_at_ms: Date.UTC(2031, 0, 15, 12) }, [['Start a new identity', 'start-later']]],
    ['a retired identity with one prepared', true, { ...base, prepared }, [['Your new identity CX-NEW is ready', 'switch,discard']]],
    ['a prepared identity without a retirement', false, { ...base, prepared }, [['A new identity CX-NEW is waiting', 'discard']]],
    ['no new identities here', true, { ...base, available: false, prepared }, []],
    ['a kept archive opened to read', true, { ...base, read_only: true, archives: [{ folder: 'Q.retired-x', retired_on: 'x' }] },
      [['A kept retired identity', '']]],
  ])('%s', (_, retired, s, want) => expect(titles(retired, s)).toEqual(want));

  it('lists every kept archive with its folder, after the row of a new identity', () => {
    const rows = identityRows(true, { ...base, archives: [{ folder: 'Q.retired-2026-03-14-a7c2', retired_on: '2026-03-14' }, { folder: 'Q.retired-x', retired_on: 'x' }] });
    expect(rows.map((r) => r.folder ?? r.title)).toEqual(['Start a new identity', 'Q.retired-2026-03-14-a7c2', 'Q.retired-x']);
    expect(rows[1].title).toBe(`Retired identity, set aside on ${archiveDay('2026-03-14')}`);
    expect(archiveDay('2026-03-14')).toMatch(/2026/);
    expect(archiveDay('x')).toBe('x');
    expect(archiveDay('2026-02-31')).toBe('2026-02-31');
  });

  it('names the day a new identity may be started, and the rule', () => {
    const [row] = identityRows(true, { ...base, allowed_at_ms: Date.UTC(2031, 0, 15, 12) });
    expect(row.note).toMatch(/^To avoid mistakes, a new identity can be started once every 30 days\. This PC can start the next one on .*2031\.$/);
  });
});

describe('platform words', () => {
  it('are chosen once for the whole page, with the same words for every system', () => {
    expect(PLATFORM).toBe('linux');
    expect(words).toBe(PLATFORM_WORDS.linux);
    expect(Object.keys(PLATFORM_WORDS.linux).sort()).toEqual(Object.keys(PLATFORM_WORDS.windows).sort());
    for (const text of Object.values(PLATFORM_WORDS.linux)) expect(text).not.toMatch(/Windows|\.exe/);
  });
});
