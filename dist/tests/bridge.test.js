// The page's end of the command channel, over a stand-in of the program's object.
import { afterEach, describe, expect, it, vi } from 'vitest';

async function channel() {
  vi.resetModules();
  const answered = [];
  const pushed = [];
  const sent = [];
  const qen = {
    answered: { connect: (fn) => answered.push(fn) },
    pushed: { connect: (fn) => pushed.push(fn) },
    invoke: (id, name, json) => sent.push([id, name, json]),
  };
  globalThis.qt = { webChannelTransport: {} };
  globalThis.QWebChannel = class { constructor(transport, done) { done({ objects: { qen } }); } };
  const bridge = await import('../src/bridge.js');
  const answer = (...a) => { for (const fn of answered) fn(...a); };
  const push = (...a) => { for (const fn of pushed) fn(...a); };
  return { bridge, answer, push, sent };
}

afterEach(() => {
  delete globalThis.qt;
  delete globalThis.QWebChannel;
  vi.restoreAllMocks();
});

describe('the command channel', () => {
  it.each([
    ['a JSON answer', true, false, '{"a":1}', { ok: { a: 1 } }],
    ['an empty answer', true, false, '', { ok: null }],
    ['raw bytes', true, true, btoa('\x01\x02'), { ok: new Uint8Array([1, 2]) }],
    ['a failure text', false, false, 'the contact is blocked', { failed: 'the contact is blocked' }],
    ['an answer that is not JSON', true, false, '{"a":', { failed: 'The program\'s answer could not be read.' }],
    ['raw bytes that are not base64', true, true, '%%%', { failed: 'The program\'s answer could not be read.' }],
  ])('settles the call on %s', async (_, ok, bytes, payload, want) => {
    const { bridge, answer, sent } = await channel();
    const call = bridge.channelInvoke('status', {});
    await vi.waitFor(() => expect(sent).toHaveLength(1));
    answer(sent[0][0], ok, bytes, payload);
    const got = await call.then((v) => ({ ok: v }), (e) => ({ failed: e }));
    expect(got).toEqual(want);
  });

  it('hands a pushed event to every listener, though one of them throws', async () => {
    const { bridge, push } = await channel();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const heard = [];
    await bridge.channelListen('qen://event', () => { throw new Error('broken'); });
    await bridge.channelListen('qen://event', (e) => heard.push(e.payload));
    push('qen://event', '{"type":"notice"}');
    push('qen://event', 'not json');
    expect(heard).toEqual([{ type: 'notice' }]);
  });
});
