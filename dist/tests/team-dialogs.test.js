// Team texts, the default channel, the QR scale rule and the safety number groups.
import { describe, expect, it } from 'vitest';
import { teamUpdateText, defaultChannel, missingText, replyCounts } from '../src/team.js';
import { qrScale, safetyGroups, undecryptableText, keysUnverifiedText } from '../src/dialogs.js';

describe('teamUpdateText', () => {
  const tail = ' to update Qen. This team\'s posts are kept for them until then, up to 200; later ones won\'t reach them.';
  it.each([
    [[], ''],
    [['Ada'], `Ada needs${tail}`],
    [['Ada', 'Bo'], `Ada and Bo need${tail}`],
    [['Ada', 'Bo', 'Cy'], `Ada, Bo and Cy need${tail}`],
    [['Ada', 'Bo', 'Cy', 'Di', 'Ed'], `Ada, Bo and 3 others need${tail}`],
  ])('%j', (names, text) => {
    expect(teamUpdateText(names)).toBe(text);
  });
});

describe('team panes', () => {
  it.each([
    ['keeps a selected channel the team still has', 'b', 'b'],
    ['falls back to the first channel not archived', 'gone', 'b'],
  ])('%s', (_, selected, want) => {
    expect(defaultChannel({ channels: [{ id: 'a', archived: true }, { id: 'b', archived: false }] }, selected)).toBe(want);
  });

  it('opens the first channel when all are archived, and none without channels', () => {
    expect(defaultChannel({ channels: [{ id: 'a', archived: true }, { id: 'b', archived: true }] }, null)).toBe('a');
    expect(defaultChannel({ channels: [] }, null)).toBeNull();
  });

  it('tells missing messages per member and counts replies per root', () => {
    expect(missingText([{ name: 'Ada', missing: 1 }, { name: 'Bo', missing: 0 }, { name: 'Cy', missing: 4 }]))
      .toBe('1 message from Ada did not arrive · 4 messages from Cy did not arrive');
    expect([...replyCounts([{ id: 'r', thread: '' }, { id: 'x', thread: 'r' }, { id: 'y', thread: 'r' }])]).toEqual([['r', 2]]);
  });
});

describe('qrScale', () => {
  // A version-10 symbol has 57 modules a side, 65 with the quiet zone.
  it.each([
    ['a tall window is held to 450 CSS px', 57, 1, 1200, 6, 390],
    ['a 700 px window leaves 340 CSS px', 57, 1, 700, 5, 325],
    ['a high-density screen scales in device pixels', 57, 2, 700, 10, 325],
    ['a short window still gets two device pixels a module', 57, 1, 380, 2, 130],
    ['no ratio counts as 1', 57, 0, 700, 5, 325],
  ])('%s', (_, modules, dpr, height, scale, css) => {
    expect(qrScale(modules, dpr, height)).toEqual({ scale, css });
  });

  it('never draws wider than the room at 700 px, nor below 2 device pixels a module', () => {
    for (const modules of [21, 41, 57, 77, 97]) {
      for (const dpr of [1, 1.25, 1.5, 2, 3]) {
        const { scale, css } = qrScale(modules, dpr, 700);
        expect(scale).toBeGreaterThanOrEqual(2);
        if (scale > 2) expect(css).toBeLessThanOrEqual(340);
      }
    }
  });
});

describe('contact details texts', () => {
  it.each([
    ['12345 67890 12345 6789', ['12345', '67890', '12345', '6789']],
    ['12-34567/890', ['12345', '67890']],
    ['Waiting for Ada\'s post-quantum key', []],
  ])('groups %j by five digits', (answer, groups) => {
    expect(safetyGroups(answer)).toEqual(groups);
  });

  it('tells one undecryptable message with "it" and several with "them"', () => {
    expect(undecryptableText(1, 'Ada')).toBe('1 message from Ada could not be opened. Nothing was done about it: if Ada wrote it, their app sends it again by itself.');
    expect(undecryptableText(3, 'Ada')).toBe('3 messages from Ada could not be opened. Nothing was done about them: if Ada wrote them, their app sends them again by itself.');
  });

  it('names where unverified keys came from, and unsigned ones', () => {
    expect(keysUnverifiedText({ from_team: true, keys_signed: true })).toContain('came from a team\'s member list, not from a contact code you added. ');
    expect(keysUnverifiedText({ from_team: false, keys_signed: false }))
      .toContain('came from a first message, not from a contact code you added, and they are not signed (an older app). ');
  });
});
