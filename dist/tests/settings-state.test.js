import { describe, expect, it } from 'vitest';
import { statusTitle, stepsNote, useThisEnabled, updateLine, MODES } from '../src/settings-state.js';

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
    expect(stepsNote({ status: { state: 'connected' }, pt_ready: false })).toContain('qen-pt.exe');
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
