// The quick switcher's ranking, its lists and its keys.
import { afterEach, describe, expect, it } from 'vitest';
import { matchScore, paletteItems, visibleItems, showPalette, close } from '../src/palette.js';

const api = (over = {}) => {
  const ran = [];
  return {
    ran,
    contacts: () => [{ id: 'k1', key: 'aa' }],
    conversations: () => over.conversations ?? [
      { id: 'c1', contact_id: 'k1', name: 'Design', display_id: 'CX-AAAA' },
      { id: 'c2', contact_id: 'k2', name: 'Grace Hopper', display_id: 'CX-DEAD' },
    ],
    teams: () => over.teams ?? [
      { id: 't1', name: 'Code review', state: 'active', channels: [{ id: 'h1', name: 'ideas', archived: false }, { id: 'h2', name: 'old', archived: true }] },
      { id: 't2', name: 'Gone', state: 'left', channels: [{ id: 'h3', name: 'hidden' }] },
    ],
    openConversation: (id) => ran.push(['chat', id]),
    openTeam: (id, ch) => ran.push(['team', id, ch]),
    showAddContact: () => ran.push(['add']),
    showMyCode: () => ran.push(['code']),
    startGroupCall: () => ran.push(['call']),
    showCreateTeam: () => ran.push(['new team']),
    openSettings: () => ran.push(['settings']),
  };
};

describe('matchScore', () => {
  it.each([
    ['Design', 'de', 100],
    ['ideas', 'de', 19],
    ['Code review', 'de', 18],
    ['Grace Hopper', 'hop', 54],
    ['Grace Hopper', 'xyz', null],
    ['ÉCOLE Nord', 'nord', 54],
  ])('%s for %s is %s', (text, query, score) => {
    expect(matchScore(text, query)).toBe(score);
  });
});

describe('the list for a query', () => {
  const labels = (items) => items.map((i) => `${i.group}:${i.label}`);

  it('ranks by score and keeps the build order among equals', () => {
    expect(labels(visibleItems(paletteItems(api()), 'de')).slice(0, 3)).toEqual(['Chats:Design', 'Channels:ideas', 'Teams:Code review']);
  });

  it('puts items that match only by their hint below every label match', () => {
    const got = labels(visibleItems(paletteItems(api()), 'code'));
    expect(got[0]).toBe('Teams:Code review');
    expect(got).toContain('Channels:ideas');
    expect(got.indexOf('Channels:ideas')).toBeGreaterThan(got.indexOf('Actions:My contact code'));
  });

  it('finds a chat by the start of a later word and shows its best 30', () => {
    expect(labels(visibleItems(paletteItems(api()), 'hop'))).toEqual(['Chats:Grace Hopper']);
    const many = Array.from({ length: 40 }, (_, i) => ({ id: `c${i}`, name: `Ann ${i}`, display_id: '' }));
    expect(visibleItems(paletteItems(api({ conversations: many })), 'ann')).toHaveLength(30);
  });

  it('shows 6 chats, 4 teams and every action for an empty query, and no channels', () => {
    const conversations = Array.from({ length: 8 }, (_, i) => ({ id: `c${i}`, name: `P${i}` }));
    const teams = Array.from({ length: 5 }, (_, i) => ({ id: `t${i}`, name: `T${i}`, state: 'active', channels: [{ id: 'x', name: 'x' }] }));
    const shown = visibleItems(paletteItems(api({ conversations, teams })), '');
    const count = (g) => shown.filter((i) => i.group === g).length;
    expect([count('Chats'), count('Teams'), count('Channels'), count('Actions')]).toEqual([6, 4, 0, 5]);
    expect(shown.find((i) => i.label === 'Settings').hint).toBe('Ctrl+,');
  });

  it('lists no channels of a team that is not active, and gives its state as the hint', () => {
    const items = paletteItems(api());
    expect(items.some((i) => i.label === 'hidden')).toBe(false);
    expect(items.find((i) => i.label === 'Gone').hint).toBe('left');
    expect(items.find((i) => i.label === 'Code review').hint).toBe('2 channels');
  });
});

describe('the switcher box', () => {
  afterEach(() => { close(false); document.body.innerHTML = ''; });
  const key = (el, k) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));

  it('moves with the arrows without wrapping and runs the chosen item after closing', () => {
    const a = api();
    showPalette(a);
    const input = document.querySelector('#palette input');
    input.value = 'g';
    input.dispatchEvent(new Event('input'));
    const options = () => [...document.querySelectorAll('[role="option"]')];
    expect(options()[0].getAttribute('aria-selected')).toBe('true');
    key(input, 'ArrowUp');
    expect(input.getAttribute('aria-activedescendant')).toBe('pal-0');
    key(input, 'ArrowDown');
    expect(input.getAttribute('aria-activedescendant')).toBe('pal-1');
    for (let i = 0; i < 10; i++) key(input, 'ArrowDown');
    expect(input.getAttribute('aria-activedescendant')).toBe(`pal-${options().length - 1}`);
    key(input, 'ArrowUp');
    key(input, 'Enter');
    expect(document.getElementById('palette')).toBeNull();
    expect(a.ran).toHaveLength(1);
  });

  it('closes on Enter over "Nothing matches." and on Escape, giving the focus back, and keeps Escape from the page', () => {
    const opener = Object.assign(document.createElement('button'), { id: 'opener' });
    document.body.append(opener);
    opener.focus();
    const a = api();
    showPalette(a);
    const input = document.querySelector('#palette input');
    input.value = 'zzz';
    input.dispatchEvent(new Event('input'));
    expect(document.querySelector('.palette-empty').textContent).toBe('Nothing matches.');
    key(input, 'Enter');
    expect(document.getElementById('palette')).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(a.ran).toEqual([]);

    let reached = false;
    document.addEventListener('keydown', () => { reached = true; }, { once: true });
    showPalette(a);
    showPalette(a);
    expect(document.querySelectorAll('#palette')).toHaveLength(1);
    key(document.querySelector('#palette input'), 'Escape');
    expect(document.getElementById('palette')).toBeNull();
    expect(reached).toBe(false);
    expect(document.activeElement).toBe(opener);
  });
});
