import { describe, expect, it } from 'vitest';
import { BadFrameLog, startFrameWorker } from '../src/calls/frame-worker.js';
import { deriveCallKeys } from '../src/calls/media-keys.js';

const b64 = (bytes) => btoa(String.fromCharCode(...bytes));
const call = { frame_key: b64(Uint8Array.from({ length: 32 }, (_, i) => 90 + i)), fv: 2, call_id: 'c-1' };

// A worker scope the test drives: messages in, posts out, a stats timer it fires.
function fakeScope() {
  const listeners = {};
  const posted = [];
  let tick = null;
  const scope = {
    addEventListener: (type, f) => {
      listeners[type] = f;
    },
    postMessage: (m) => posted.push(structuredClone(m)),
  };
  const deps = {
    console: { log: () => {}, warn: () => {} },
    setInterval: (f) => {
      tick = f;
      return 1;
    },
    clearInterval: () => {},
  };
  const worker = startFrameWorker(scope, deps);
  return { send: (data) => listeners.message({ data }), posted, tick: () => tick(), worker, listeners };
}

// Runs frames through a worker's stream transform and gives what came out.
async function through(w, kind, frames) {
  const out = [];
  let done;
  const finished = new Promise((r) => {
    done = r;
  });
  const readable = new ReadableStream({
    start(c) {
      for (const f of frames) c.enqueue(f);
      c.close();
    },
  });
  const writable = new WritableStream({ write: (f) => out.push(f), close: () => done() });
  w.send({ type: 'stream', readable, writable, kind, mediaKind: 'audio' });
  await finished;
  return out;
}

describe('frame worker', () => {
  it('a caller worker and a callee worker pass audio frames through end to end', async () => {
    const caller = fakeScope();
    const callee = fakeScope();
    const keys = await deriveCallKeys(call);
    caller.send({ type: 'init', myIdx: 0, shared: true, format: 2 });
    callee.send({ type: 'init', myIdx: 1, shared: true, format: 2 });
    caller.send({ type: 'install', epoch: 0, keys, use: true });
    callee.send({ type: 'install', epoch: 0, keys, use: true });
    const frames = [1, 2, 3].map((n) => ({ type: 'key', data: Uint8Array.from({ length: 20 }, (_, i) => n * i).buffer }));
    const plain = frames.map((f) => new Uint8Array(f.data.slice(0)));
    const sent = await through(caller, 'sender', frames);
    expect(sent).toHaveLength(3);
    expect(sent.map((f) => f.data.byteLength)).toEqual([50, 50, 50]);
    const replayed = sent.map((f) => ({ type: f.type, data: f.data.slice(0) }));
    const got = await through(callee, 'receiver', [...sent, ...replayed]);
    expect(got.map((f) => new Uint8Array(f.data))).toEqual(plain);
    callee.tick();
    const stats = callee.posted.find((m) => m.type === 'stats').stats;
    expect(stats).toMatchObject({ rx: 6, rxOk: 3, rxReplay: 3, keyring: 2 });
  });

  it('ignores messages that are not objects or of an unknown type', () => {
    const w = fakeScope();
    for (const data of [null, 7, 'install', { type: 'nothing' }]) w.send(data);
    expect(w.worker.cryptor.keyring.size).toBe(0);
    expect(w.posted).toEqual([]);
  });
});

describe('bad-frame log', () => {
  it('writes the first twenty, then one summary at most every 30 s', () => {
    let now = 0;
    const lines = [];
    const log = new BadFrameLog({ warn: (l) => lines.push(l), now: () => now });
    log.noteOk('audio', 61);
    for (let i = 0; i < 25; i++) log.bad('audio', i < 23 ? 'too-short' : 'own-slot', 10 + i, 100 + i);
    expect(lines).toHaveLength(21);
    expect(lines[0]).toBe('[frame-bad] 1/20 · audio · reason=too-short · len=10 · last_ok_len=61 · rx=100');
    expect(lines[20]).toBe('[frame-bad] further bad frames: one summary at most every 30 s');
    now = 29999;
    log.tick(200);
    expect(lines).toHaveLength(21);
    now = 30000;
    log.tick(200);
    expect(lines[21]).toBe(
      '[frame-bad] summary · 30 s · 5 more · audio/own-slot=2 audio/too-short=3 · len 30..34 · last_ok_len audio:61 · total_bad=25 of rx=200',
    );
    now = 90000;
    log.tick(300);
    expect(lines).toHaveLength(22);
  });
});

describe('attaching a transform', () => {
  it('posts the encoded streams where no script transform exists, and refuses without either', async () => {
    const { attachFrameTransform } = await import('../src/calls/attach.js');
    const posted = [];
    const worker = { postMessage: (m, transfer) => posted.push([m, transfer]) };
    const streams = { readable: {}, writable: {} };
    attachFrameTransform({ createEncodedStreams: () => streams }, worker, { kind: 'sender', mediaKind: 'audio' }, { ScriptTransform: undefined });
    expect(posted[0][0]).toEqual({ type: 'stream', ...streams, kind: 'sender', mediaKind: 'audio' });
    expect(posted[0][1]).toEqual([streams.readable, streams.writable]);
    expect(() => attachFrameTransform({}, worker, {}, { ScriptTransform: undefined })).toThrow('this browser engine cannot encrypt call media');
    expect(() => attachFrameTransform({}, worker, {}, { meeting: true, ScriptTransform: undefined })).toThrow('this browser engine cannot encrypt meeting media');
  });
});
