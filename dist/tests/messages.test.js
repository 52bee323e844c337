// The message list: signatures, grouping with day separators, the render
// cache, one message element and the reconciler.
import { describe, expect, it } from 'vitest';
import {
  messageSignature, groupMessages, buildMessage, reconcileChildren, RenderCache, dayKey, markTail,
} from '../src/messages.js';

const T0 = new Date(2026, 4, 14, 10, 0, 0).getTime();
const msg = (id, over = {}) => ({
  id, conversation_id: 'c1', outgoing: false, timestamp_ms: T0, status: 'received', kind: 'text', text: id,
  author_key: '', author_name: '', author_id: '', thread: '', late: false, failed_copies: 0, attachment: null,
  from_request: false, sent_earlier: false, older_format: false, ...over,
});
const hooks = { attachment: () => null };

function render(messages, { cache = new RenderCache(), contextOf = () => ({ channel: false }), startDay } = {}) {
  const used = new Set();
  const els = groupMessages({
    prefix: 'main', messages, contextOf, used, cache, startDay, now: T0,
    build: (m, ctx) => buildMessage(m, ctx, hooks),
  });
  return { els, used, cache, msgs: els.filter((e) => e.classList.contains('msg')) };
}

describe('messageSignature', () => {
  const base = msg('a', { attachment: { mime: 'image/png', name: 'p.png', size: 5, available: false, preview: false, remote: true, locked: false } });
  it.each([
    ['status', { status: 'delivered' }],
    ['failed copies', { failed_copies: 2 }],
    ['text', { text: 'edited' }],
    ['the attachment becoming available', { attachment: { ...base.attachment, available: true } }],
    ['thread', { thread: 'root' }],
  ])('changes with %s', (_, change) => {
    expect(messageSignature({ ...base, ...change })).not.toBe(messageSignature(base));
  });

  it('changes with the context: channel flag and reply count', () => {
    const chat = messageSignature(base, { channel: false });
    expect(messageSignature(base, { channel: true })).not.toBe(chat);
    expect(messageSignature(base, { channel: true, replies: 1 })).not.toBe(messageSignature(base, { channel: true, replies: 0 }));
  });

  it('is the stated JSON list', () => {
    expect(JSON.parse(messageSignature(base, { channel: true, replies: 3 }))).toEqual([
      'received', 0, false, 'text', 'a', '', '', T0, '', ['image/png', 'p.png', 5, false, false, true, false], true, 3]);
    expect(JSON.parse(messageSignature(msg('b'), {})).slice(9)).toEqual([null, false, null]);
  });
});

describe('groupMessages', () => {
  it.each([
    ['4 min 59 s later joins', 299999, {}, true],
    ['5 min later starts a group', 300000, {}, false],
    ['the other side starts a group', 1000, { outgoing: true }, false],
    ['another author starts a group', 1000, { author_key: 'k2' }, false],
    ['another thread starts a group', 1000, { thread: 'r' }, false],
  ])('%s', (_, gap, change, joins) => {
    const { msgs } = render([msg('a'), msg('b', { timestamp_ms: T0 + gap, ...change })]);
    expect(msgs[1].classList.contains('cont')).toBe(joins);
    expect(msgs[0].classList.contains('g-last')).toBe(!joins);
    expect(msgs[1].classList.contains('g-last')).toBe(true);
  });

  it('ends a group after a root that has replies', () => {
    const { msgs } = render([msg('a'), msg('b', { timestamp_ms: T0 + 1000 })],
      { contextOf: (m) => ({ channel: true, replies: m.id === 'a' ? 2 : 0 }) });
    expect(msgs[1].classList.contains('cont')).toBe(false);
  });

  it('puts a separator before each new day, which also ends the group', () => {
    const midnight = new Date(2026, 4, 15, 0, 1).getTime();
    const { els } = render([msg('a', { timestamp_ms: midnight - 120000 }), msg('b', { timestamp_ms: midnight })]);
    expect(els.map((e) => (e.classList.contains('day') ? `day:${e.getAttribute('role')}` : e.getAttribute('data-message'))))
      .toEqual(['day:separator', 'a', 'day:separator', 'b']);
    expect(els[3].classList.contains('cont')).toBe(false);
    expect(dayKey(midnight)).toBe('2026-5-15');
  });

  it('skips the separator for the starting day', () => {
    const { els } = render([msg('a')], { startDay: dayKey(T0) });
    expect(els).toHaveLength(1);
  });

  it('reuses an element while its signature holds and moves g-last when a message joins', () => {
    const cache = new RenderCache();
    const first = render([msg('a')], { cache });
    const a = first.msgs[0];
    expect(a.classList.contains('g-last')).toBe(true);
    const second = render([msg('a'), msg('b', { timestamp_ms: T0 + 1000 })], { cache });
    expect(second.msgs[0]).toBe(a);
    expect(a.classList.contains('g-last')).toBe(false);
    const third = render([msg('a', { status: 'delivered' }), msg('b', { timestamp_ms: T0 + 1000 })], { cache });
    expect(third.msgs[0]).not.toBe(a);
    expect(third.msgs[1]).toBe(second.msgs[1]);
  });

  it('drops cache entries a render did not use', () => {
    const cache = new RenderCache();
    render([msg('a'), msg('b')], { cache });
    const { used } = render([msg('b')], { cache });
    cache.prune(used);
    expect([...cache.entries.keys()].sort()).toEqual(['main:b', `main:day:${dayKey(T0)}`]);
  });
});

describe('buildMessage', () => {
  const mark = (m, ctx = {}) => buildMessage(m, ctx, hooks).querySelector('.st');

  it.each([
    ['sending', 'Sending…'],
    ['sent', 'Sent'],
    ['delivered', 'Delivered'],
  ])('marks an outgoing %s message with its label', (status, label) => {
    const st = mark(msg('a', { outgoing: true, status }));
    expect(st.getAttribute('title')).toBe(label);
    expect(st.querySelector('.sr-only').textContent).toBe(label);
    expect(st.querySelector('svg')).not.toBeNull();
  });

  it('never shows Delivered on a channel post, and counts the copies that failed', () => {
    expect(mark(msg('a', { outgoing: true, status: 'delivered' }), { channel: true }).getAttribute('title')).toBe('Sent');
    expect(mark(msg('a', { outgoing: true, status: 'sent', failed_copies: 2 }), { channel: true }).textContent).toBe('Not sent to 2');
  });

  it('retries a failed chat message on a click on its bubble, and only there', () => {
    const retried = [];
    const m = msg('a', { outgoing: true, status: 'failed' });
    const el = buildMessage(m, { channel: false }, { retry: (x) => retried.push(x.id) });
    expect(el.classList.contains('failed')).toBe(true);
    expect(el.querySelector('.st.warn').textContent).toBe('Not sent — click to retry');
    el.querySelector('.bubble').click();
    expect(retried).toEqual(['a']);
    const post = buildMessage(m, { channel: true }, { retry: (x) => retried.push(x.id) });
    post.querySelector('.bubble').click();
    expect(post.classList.contains('failed')).toBe(false);
    expect(retried).toEqual(['a']);
  });

  it('gives a channel root its reply link and an incoming post its author', () => {
    const opened = [];
    const el = buildMessage(msg('r', { author_name: 'Ada', author_id: 'CX-1234567890ABCDEF', author_key: 'k' }),
      { channel: true, replies: 1 }, { openThread: (id) => opened.push(id) });
    expect(el.querySelector('.author').textContent).toBe('Ada CX-123456');
    expect(el.querySelector('.author-id').title).toBe('Qen ID CX-1234567890ABCDEF');
    expect(el.querySelector('.msg > .av')).not.toBeNull();
    const link = el.querySelector('[data-thread="r"]');
    expect(link.textContent).toBe('1 reply');
    link.click();
    expect(opened).toEqual(['r']);
    expect(buildMessage(msg('r'), { channel: true, replies: 0 }, hooks).querySelector('[data-thread]').textContent).toBe('Reply');
    expect(buildMessage(msg('x', { thread: 'r' }), { channel: true, replies: 0 }, hooks).querySelector('[data-thread]')).toBeNull();
  });

  it('says late, sent earlier and the older format', () => {
    const el = buildMessage(msg('a', { late: true, sent_earlier: true, older_format: true }), {}, hooks);
    expect(el.querySelector('.meta').textContent).toContain('· arrived late');
    expect(el.querySelector('.meta').textContent).toContain('· sent earlier');
    expect(el.querySelector('.older-format').textContent).toBe('Arrived in the older format, without the newer protection.');
    expect(el.getAttribute('data-author')).toBe('');
    expect(buildMessage(msg('b', { outgoing: true }), {}, hooks).getAttribute('data-author')).toBe('me');
  });
});

describe('reconcileChildren', () => {
  const el = (id) => Object.assign(document.createElement('div'), { id });

  it('inserts new elements, moves misplaced ones, drops the rest and leaves the others alone', () => {
    const box = document.createElement('div');
    const [a, b, c, d] = ['a', 'b', 'c', 'd'].map(el);
    box.append(a, b, c, d);
    const n = el('n');
    reconcileChildren(box, [a, c, b, n]);
    expect([...box.childNodes].map((x) => x.id)).toEqual(['a', 'c', 'b', 'n']);
    expect(d.parentNode).toBeNull();
  });

  it('touches nothing when the children already match', () => {
    const box = document.createElement('div');
    const kids = ['a', 'b'].map(el);
    box.append(...kids);
    let mutations = 0;
    const obs = new MutationObserver((list) => { mutations += list.length; });
    obs.observe(box, { childList: true });
    reconcileChildren(box, kids);
    return new Promise((resolve) => setTimeout(() => { obs.disconnect(); expect(mutations).toBe(0); resolve(); }, 0));
  });

  it('marks only the last 40 messages as the tail', () => {
    const box = document.createElement('div');
    for (let i = 0; i < 45; i++) box.append(Object.assign(document.createElement('div'), { className: 'msg' }));
    markTail(box);
    const tails = [...box.children].map((x) => x.classList.contains('tail'));
    expect(tails.indexOf(true)).toBe(5);
    expect(tails.slice(5).every(Boolean)).toBe(true);
  });
});
