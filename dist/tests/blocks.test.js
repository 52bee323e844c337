import { describe, expect, it, vi, afterEach } from 'vitest';
import {
  avatarInitials, avatarHue, setContactKeys, buildElement, buildAvatar, buildIcon, buildIconButton, buildField,
  errorText, formatSize, formatListTime, formatDayLabel, loadModule, protectionText, retireConfirmText, buildSkeletonRows,
  whileBusy,
} from '../src/blocks.js';
import { ICONS } from '../src/icons.js';

describe('avatar initials', () => {
  it.each([
    ['Ada Lovelace', 'AL'],
    ['  ada   byron  lovelace ', 'AL'],
    ['ada', 'A'],
    ['CX-3f9a0c1d2e4b5a69', '3F'],
    ['cx-abcdef0123456789', 'AB'],
    ['   ', '?'],
    ['', '?'],
    ['CX-', '?'],
    ['😀 émile', '😀É'],
    ['𝒜lpha', '𝒜'],
    ['Ada (new)', 'A'],
    ['Ada Lovelace (new)', 'AL'],
    ['(new)', '('],
  ])('%j gives %j', (name, want) => {
    expect(avatarInitials(name)).toBe(want);
  });
});

// h = 7, then h = h*31 + unit (mod 2^32), hue = h mod 6; written out apart
// from the code under test with BigInt so an overflow slip shows.
function referenceHue(text) {
  let h = 7n;
  for (const ch of text) for (let i = 0; i < ch.length; i++) h = (h * 31n + BigInt(ch.charCodeAt(i))) % 4294967296n;
  return Number(h % 6n);
}

describe('avatar hue', () => {
  afterEach(() => setContactKeys(new Map()));

  it('follows the hash over UTF-16 units, also past 32 bits', () => {
    for (const key of ['a', 'contact-key-0123456789abcdef', 'CX-ffffffffffffffff', '😀 surrogate pair', 'x'.repeat(500)]) {
      expect(avatarHue(key, '')).toBe(referenceHue(key));
    }
  });

  it('gives a contact id the colour of its key and falls back to the name', () => {
    setContactKeys(new Map([['c1', 'key-of-c1']]));
    expect(avatarHue('c1', 'Zed')).toBe(avatarHue('key-of-c1', 'Other'));
    expect(avatarHue('', '  Sam Smith ')).toBe(referenceHue('sam smith'));
    expect(avatarHue('', 'Sam Smith')).toBe(avatarHue(undefined, 'sam smith'));
  });

  it('lands in the avatar element', () => {
    const el = buildAvatar('Ada Lovelace', 'k', 'l', true);
    expect(el.className).toBe('av av-l sq');
    expect(el.dataset.initials).toBe('AL');
    expect(el.dataset.hue).toBe(String(referenceHue('k')));
    expect(el.getAttribute('aria-hidden')).toBe('true');
  });
});

describe('element builder', () => {
  it('handles listeners, flags, values and skipped children', () => {
    const click = vi.fn();
    const input = buildElement('input', { value: 'typed', disabled: true, readonly: false });
    expect(input.value).toBe('typed');
    expect(input.hasAttribute('disabled')).toBe(true);
    expect(input.hasAttribute('readonly')).toBe(false);
    const button = buildElement('button', { onclick: click });
    button.click();
    expect(click).toHaveBeenCalledOnce();
    const div = buildElement('div', { 'data-x': 3 }, 'a', null, undefined, false, ['b', buildElement('i')]);
    expect(div.getAttribute('data-x')).toBe('3');
    expect(div.childNodes.length).toBe(3);
    expect(div.textContent).toBe('ab');
  });

  it('builds icon buttons and fields with their wiring', () => {
    const btn = buildIconButton('x', 'Close', { class: 'sm', id: 'b' });
    expect(btn.className).toBe('icon-btn sm');
    expect(btn.getAttribute('aria-label')).toBe('Close');
    expect(btn.title).toBe('Close');
    expect(btn.type).toBe('button');
    const control = buildElement('input');
    const field = buildField('Name', control, 'hint');
    expect(control.id).toMatch(/^f-[a-z0-9]{6}$/);
    expect(field.querySelector('label').getAttribute('for')).toBe(control.id);
    expect(field.querySelector('.field-hint').textContent).toBe('hint');
  });

  it('draws every icon of the table and nothing for an unknown name', () => {
    expect(Object.keys(ICONS)).toHaveLength(47);
    for (const [name, strokes] of Object.entries(ICONS)) {
      expect(strokes.length, name).toBeGreaterThanOrEqual(1);
      expect(strokes.length, name).toBeLessThanOrEqual(4);
      const svg = buildIcon(name, 'big');
      expect(svg.getAttribute('class')).toBe('ic big');
      expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
      expect(svg.children.length).toBe(strokes.length);
    }
  });

  it('lays out message placeholders by row', () => {
    const rows = buildSkeletonRows(4, 'msg');
    expect(rows.map((r) => r.classList.contains('out'))).toEqual([false, true, false, false]);
    expect(rows[2].firstChild.className).toBe('sk-bubble sk-b2');
  });
});

describe('error text', () => {
  it.each([
    ['plain text', 'plain text'],
    [new Error('boom'), 'boom'],
    [{ message: 'object message' }, 'object message'],
    [42, '42'],
    [null, 'null'],
  ])('%j', (value, want) => expect(errorText(value)).toBe(want));
});

describe('formats', () => {
  it.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '2 KB'], [1048575, '1024 KB'], [1572864, '1.5 MB'],
  ])('%d bytes', (n, want) => expect(formatSize(n)).toBe(want));

  const now = new Date(2026, 2, 30, 15, 0).getTime(); // a Monday, just after a daylight-saving change in Europe
  const at = (y, m, d, h = 10) => new Date(y, m, d, h).getTime();
  const weekday = (ms, style) => new Date(ms).toLocaleDateString(undefined, { weekday: style });

  it('labels days by the local calendar', () => {
    expect(formatDayLabel(at(2026, 2, 30, 0), now)).toBe('Today');
    expect(formatDayLabel(at(2026, 2, 29, 23), now)).toBe('Yesterday');
    expect(formatDayLabel(at(2026, 2, 24), now)).toBe(weekday(at(2026, 2, 24), 'long'));
    const sevenAgo = formatDayLabel(at(2026, 2, 23), now);
    expect(sevenAgo).toContain('23');
    expect(sevenAgo).not.toContain('2026');
    expect(formatDayLabel(at(2025, 11, 20), now)).toContain('2025');
  });

  it('shortens list times the same way', () => {
    expect(formatListTime(0, now)).toBe('');
    expect(formatListTime(undefined, now)).toBe('');
    expect(formatListTime(at(2026, 2, 24), now)).toBe(weekday(at(2026, 2, 24), 'short'));
    expect(formatListTime(at(2026, 2, 23), now)).toContain('23');
  });

  it('words protection and the retire confirmation', () => {
    expect(protectionText('full')).toBe('Protected against later key theft and future quantum computers');
    expect(protectionText('anything')).toBe('Older protection: this contact\'s app does not support the new one yet');
    expect(retireConfirmText('CX-12')).toBe('RETIRE CX-12');
  });
});

describe('module loading', () => {
  it('asks for a module once and fails whole when a style sheet fails', async () => {
    const importer = vi.fn(async () => ({ ok: true }));
    const [a, b] = await Promise.all([loadModule('m1', importer), loadModule('m1', importer)]);
    expect(a).toBe(b);
    expect(importer).toHaveBeenCalledOnce();

    // The test page loads no style sheet, so this one fails as a missing file would.
    await expect(loadModule('m2', importer, ['/assets/missing.css'])).rejects.toThrow('missing.css');
    expect(document.head.querySelector('link[href="/assets/missing.css"]')).toBeNull();
    expect(importer).toHaveBeenCalledOnce();
  });
});

describe('a busy button', () => {
  const deferred = () => {
    let resolve;
    let reject;
    const promise = new Promise((ok, no) => { resolve = ok; reject = no; });
    return { promise, resolve, reject };
  };

  it.each([
    ['success keeps it as the command left it', false, undefined, { disabled: true, text: 'Go' }],
    ['success with a busy label keeps that label', false, 'Going…', { disabled: true, text: 'Going…' }],
    ['a failure gives it back', true, undefined, { disabled: false, text: 'Go' }],
    ['a failure gives back its label', true, 'Going…', { disabled: false, text: 'Go' }],
  ])('%s', async (_, fails, busyLabel, after) => {
    const button = buildElement('button', {}, 'Go');
    const step = deferred();
    const failures = [];
    const done = whileBusy(button, () => step.promise, (e) => failures.push(e), busyLabel);
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe(busyLabel ?? 'Go');
    const failure = new Error('refused');
    if (fails) step.reject(failure); else step.resolve();
    await done;
    expect(button.disabled).toBe(after.disabled);
    expect(button.textContent).toBe(after.text);
    expect(failures).toEqual(fails ? [failure] : []);
  });
});
