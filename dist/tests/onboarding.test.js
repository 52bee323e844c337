// The first-run screens over a fake command channel.
import { describe, expect, it, vi } from 'vitest';
import { fakeChannel } from './fake-channel.js';

const words = Array.from({ length: 24 }, (_, i) => `w${i}`);

async function welcome(answers, done) {
  vi.resetModules();
  document.body.innerHTML = '';
  const { calls } = await fakeChannel(answers);
  const onboarding = await import('../src/onboarding.js');
  document.body.innerHTML = '<div id="root"></div>';
  onboarding.showWelcome({ showFatal: () => {}, done });
  document.querySelector('.choice').click();
  await vi.waitFor(() => expect(document.getElementById('words-written')).not.toBeNull());
  return calls;
}

describe('the note under the words', () => {
  const note = () => document.querySelector('.capture-note');
  // What the program answers for the window's protection: only a window that
  // is hidden from screen capture goes without the note.
  it.each([
    ['not hidden', false, true],
    ['hidden', true, false],
    ['refused', new Error('no window'), true],
  ])('on the create and restore screens, protection %s', async (_, answer, shown) => {
    await welcome({ new_recovery_phrase: words, protect_window: answer }, async () => {});
    await vi.waitFor(() => expect(note().hidden).toBe(!shown));
    expect(note().previousElementSibling.className).toBe('phrase');
    expect(note().textContent).toBe('This desktop cannot hide these words from screen capture: a program that records or shares the screen can read them.');
    [...document.querySelectorAll('.setup-actions button')].find((b) => b.textContent === 'Back').click();
    [...document.querySelectorAll('.choice')].find((b) => b.textContent.includes('I have a recovery phrase')).click();
    await vi.waitFor(() => expect(note()?.closest('.setup-card').querySelector('#restore-phrase')).toBeTruthy());
    await vi.waitFor(() => expect(note().hidden).toBe(!shown));
  });
});

describe('creating an identity', () => {
  it('sends it once, however the box is checked while it is being made', async () => {
    let made;
    const calls = await welcome({ new_recovery_phrase: words, create_identity: () => new Promise((r) => { made = r; }) }, async () => {});
    const box = document.getElementById('words-written');
    const create = document.getElementById('btn-create');
    box.click();
    create.click();
    expect(create.textContent).toBe('Creating…');
    box.click();
    box.click();
    expect(create.disabled).toBe(true);
    create.click();
    made(null);
    await vi.waitFor(() => expect(calls.filter(([n]) => n === 'protect_window').at(-1)).toEqual(['protect_window', { on: false }]));
    expect(calls.filter(([n]) => n === 'create_identity')).toHaveLength(1);
  });

  it('shows why the shell did not open, and the next click opens it without making another identity', async () => {
    let tries = 0;
    const calls = await welcome({ new_recovery_phrase: words }, async () => {
      tries += 1;
      if (tries === 1) throw new Error('the profile is locked');
    });
    document.getElementById('words-written').click();
    const create = document.getElementById('btn-create');
    create.click();
    await vi.waitFor(() => expect(document.querySelector('.alert-line').textContent).toBe('the profile is locked'));
    expect([create.textContent, create.disabled]).toEqual(['Create identity', false]);
    create.click();
    await vi.waitFor(() => expect(tries).toBe(2));
    expect(calls.filter(([n]) => n === 'create_identity')).toHaveLength(1);
  });
});
