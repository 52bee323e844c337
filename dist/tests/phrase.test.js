// The pairing dialog: its hint and failure texts, and the dialog over a fake
// command channel, where typing races its own checks and events of other runs
// pass by.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../src/blocks.js';
import { checkHint, explainFailure, showAddByPhrase } from '../src/phrase.js';

describe('checkHint', () => {
  it.each([
    [null, ''],
    [{ ok: true, display: 'apple zoo 47' }, '✓ apple zoo 47'],
    [{ ok: false, error: 'unknown_word', position: 2 }, 'Word 3 isn\'t one of Qen\'s words'],
    [{ ok: false, error: 'word_count', position: 0 }, 'A phrase has five words (four from an older app)'],
    [{ ok: false, error: 'missing_number', position: 0 }, 'Add the two-digit number'],
    [{ ok: false, error: 'bad_number', position: 0 }, 'Add the two-digit number'],
    [{ ok: false, error: 'wrong_check', position: 0 }, 'A word or the number isn\'t right — ask them to read it again'],
    [{ ok: false, error: 'expired', position: 0 }, 'This phrase has expired (or a clock is wrong)'],
    [{ ok: false, error: 'empty', position: 0 }, ''],
  ])('%j', (answer, hint) => {
    expect(checkHint(answer)).toBe(hint);
  });
});

describe('explainFailure', () => {
  it.each([
    ['wrong_phrase', true, 'The phrase didn\'t match'],
    ['nobody_came', true, 'Nobody used the phrase'],
    ['nobody_came', false, 'Nobody is waiting with this phrase'],
    ['slot_used', false, 'This phrase was already used'],
    ['network', false, 'It didn\'t work'],
    ['protocol', true, 'It didn\'t work'],
    ['toString', true, 'It didn\'t work'],
  ])('%s (maker %s)', (code, maker, title) => {
    expect(explainFailure(code, maker).title).toBe(title);
  });

  it('says nothing more for a cancelled run', () => {
    expect(explainFailure('cancelled', true)).toEqual({ title: 'Cancelled', text: '' });
  });
});

describe('the dialog', () => {
  let calls;
  let handler;
  let checks;
  let api;

  beforeEach(() => {
    document.body.innerHTML = '';
    calls = [];
    checks = new Map();
    handler = null;
    setTransport({
      invoke: async (name, args) => {
        calls.push([name, args]);
        if (name === 'phrase_check') return new Promise((resolve) => checks.set(args.text, resolve));
        if (name === 'phrase_new') return 'apple baker cedar delta eagle 47';
        if (name === 'phrase_start') return 'run-1';
        if (name === 'phrase_confirm') return { conversation_id: 'conv-1' };
        return null;
      },
      // A dialog of an earlier case may stop listening late: that must not
      // take the current dialog's listener away.
      listen: async (event, h) => { handler = h; return () => { if (handler === h) handler = null; }; },
    });
    api = {
      openDialog: (...nodes) => { const card = document.createElement('div'); card.id = 'card'; card.append(...nodes); document.body.append(card); },
      closeDialog: vi.fn(() => document.getElementById('card')?.remove()),
      openConversation: vi.fn(async () => {}),
      showBanner: vi.fn(),
    };
  });
  afterEach(() => { vi.useRealTimers(); });

  const byId = (id) => document.getElementById(id);
  const type = (text) => {
    const input = byId('phrase-input');
    input.value = text;
    input.dispatchEvent(new Event('input'));
  };
  const event = (payload) => handler?.({ payload: { type: 'phrase', words: [], peer_id: '', peer_name: '', failure: '', ...payload } });

  it('shows only the answer for the text that stands in the box', async () => {
    showAddByPhrase(api);
    byId('phrase-type').click();
    type('apple');
    type('apple baker cedar delta eagle 47');
    checks.get('apple baker cedar delta eagle 47')({ ok: true, display: 'apple baker cedar delta eagle 47', error: '', position: 0 });
    await vi.waitFor(() => expect(byId('phrase-go').disabled).toBe(false));
    checks.get('apple')({ ok: false, display: '', error: 'word_count', position: 0 });
    await new Promise((r) => setTimeout(r, 0));
    expect(byId('phrase-hint').textContent).toBe('✓ apple baker cedar delta eagle 47');
    expect(byId('phrase-go').disabled).toBe(false);
  });

  it('follows its own run to the six words and adds the contact', async () => {
    showAddByPhrase(api);
    byId('phrase-make').click();
    await vi.waitFor(() => expect(calls.some(([n]) => n === 'phrase_start')).toBe(true));
    expect(calls.find(([n]) => n === 'phrase_start')[1]).toEqual({ phrase: 'apple baker cedar delta eagle 47', maker: true });
    expect(byId('phrase-shown').textContent).toContain('4 7');
    await vi.waitFor(() => expect(handler).not.toBeNull());
    await new Promise((r) => setTimeout(r, 0));
    event({ run_id: 'run-1', stage: 'waiting' });
    expect(byId('phrase-progress').textContent).toBe('Waiting for them to type it…');
    event({ run_id: 'run-0', stage: 'failed', failure: 'busy' });
    expect(byId('phrase-progress')).not.toBeNull();
    event({ run_id: 'run-1', stage: 'done', words: ['a', 'b', 'c', 'd', 'e', 'f'], peer_id: 'CX-1', peer_name: 'Ben' });
    expect(byId('phrase-words').children.length).toBe(6);
    expect(byId('phrase-name').value).toBe('Ben');
    byId('phrase-add').click();
    await vi.waitFor(() => expect(api.openConversation).toHaveBeenCalledWith('conv-1'));
    expect(calls.find(([n]) => n === 'phrase_confirm')[1]).toEqual({ runId: 'run-1', name: 'Ben' });
  });

  it('keeps the dialog with its error line when the contact cannot be added', async () => {
    // The back end's refusal when this PC holds never-signed keys for the same
    // Qen ID, then its answer to the same run asked again.
    const refusals = [
      'The keys in this contact code are signed. They differ from the keys this PC has for this Qen ID, which were never signed (they came with a message or a team list, or from an older app). If this code comes from the person themselves, replace the stored keys with it; messages they have not confirmed are then sent again.',
      'phrase run not found',
    ];
    const invoke = async (name, args) => {
      calls.push([name, args]);
      if (name === 'phrase_new') return 'apple baker cedar delta eagle 47';
      if (name === 'phrase_start') return 'run-1';
      if (name === 'phrase_confirm') throw refusals.shift();
      return null;
    };
    setTransport({ invoke, listen: async (e, h) => { handler = h; return () => { if (handler === h) handler = null; }; } });
    showAddByPhrase(api);
    byId('phrase-make').click();
    await vi.waitFor(() => expect(handler).not.toBeNull());
    await new Promise((r) => setTimeout(r, 0));
    event({ run_id: 'run-1', stage: 'done', words: ['a', 'b', 'c', 'd', 'e', 'f'], peer_id: 'CX-1', peer_name: 'Ben' });
    const errorLine = () => byId('phrase-add').closest('#phrase-flow').querySelector('p.error[role="alert"]').textContent;
    byId('phrase-add').click();
    await vi.waitFor(() => expect(errorLine()).not.toBe(''));
    expect(errorLine()).toBe('This computer has older, unsigned keys for this Qen ID. Add this person by their contact code instead (Add contact), then compare the safety number.');
    byId('phrase-add').click();
    await vi.waitFor(() => expect(errorLine()).toBe('phrase run not found'));
    expect(api.closeDialog).not.toHaveBeenCalled();
    expect(api.openConversation).not.toHaveBeenCalled();
    // The dialog still holds the run: leaving the words cancels it.
    byId('phrase-different').click();
    expect(calls).toContainEqual(['phrase_cancel', { runId: 'run-1' }]);
  });

  it('cancels the run and lifts the capture protection once the dialog is gone', async () => {
    vi.useFakeTimers();
    showAddByPhrase(api);
    byId('phrase-make').click();
    await vi.waitFor(() => expect(calls.some(([n]) => n === 'phrase_start')).toBe(true));
    await vi.advanceTimersByTimeAsync(0);
    document.getElementById('card').remove();
    await vi.advanceTimersByTimeAsync(500);
    expect(calls).toContainEqual(['phrase_cancel', { runId: 'run-1' }]);
    expect(calls).toContainEqual(['protect_window', { on: false }]);
  });

  // The start's answer held back, so that the run's events come before its id.
  const heldStart = () => {
    let answer;
    const started = new Promise((resolve) => { answer = resolve; });
    setTransport({
      invoke: async (name, args) => {
        calls.push([name, args]);
        if (name === 'phrase_new') return 'apple baker cedar delta eagle 47';
        if (name === 'phrase_start') return started;
        return null;
      },
      listen: async (e, h) => { handler = h; return () => { if (handler === h) handler = null; }; },
    });
    return answer;
  };

  it('shows the failure of its run by code, also when it comes before the run has its id', async () => {
    const answer = heldStart();
    showAddByPhrase(api);
    byId('phrase-make').click();
    await vi.waitFor(() => expect(calls.some(([n]) => n === 'phrase_start')).toBe(true));
    await vi.waitFor(() => expect(handler).not.toBeNull());
    event({ run_id: 'run-0', stage: 'done', words: ['a', 'b', 'c', 'd', 'e', 'f'] });
    event({ run_id: 'run-1', stage: 'failed', failure: 'nobody_came' });
    expect(byId('phrase-progress')).not.toBeNull();
    answer('run-1');
    await vi.waitFor(() => expect(document.querySelector('h1').textContent).toBe('Nobody used the phrase'));
    expect(byId('phrase-error').dataset.code).toBe('nobody_came');
    expect(byId('phrase-words')).toBeNull();
    expect(calls.some(([n]) => n === 'phrase_cancel')).toBe(false);
  });

  it('cancels a run left before its start answered, once it has its id', async () => {
    const answer = heldStart();
    showAddByPhrase(api);
    byId('phrase-make').click();
    await vi.waitFor(() => expect(calls.some(([n]) => n === 'phrase_start')).toBe(true));
    await vi.waitFor(() => expect(handler).not.toBeNull());
    [...document.querySelectorAll('button')].find((b) => b.textContent === 'Cancel').click();
    expect(byId('phrase-make')).not.toBeNull();
    event({ run_id: 'run-1', stage: 'done', words: ['a', 'b', 'c', 'd', 'e', 'f'] });
    answer('run-1');
    await vi.waitFor(() => expect(calls).toContainEqual(['phrase_cancel', { runId: 'run-1' }]));
    event({ run_id: 'run-1', stage: 'done', words: ['a', 'b', 'c', 'd', 'e', 'f'] });
    expect(byId('phrase-words')).toBeNull();
    expect(byId('phrase-make')).not.toBeNull();
  });
});
