import { describe, expect, it } from 'vitest';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { FrameCryptor, ReplayWindow, clearHeaderLength } from '../src/calls/frame-cryptor.js';
import { callSecretV2, deriveCallKeys, groupSecretV2, meetingSlotSecret } from '../src/calls/media-keys.js';

const b64 = (bytes) => btoa(String.fromCharCode(...bytes));
const frameKey = Uint8Array.from({ length: 32 }, (_, i) => i + 1);
const call = (fv, key = frameKey) => ({ frame_key: b64(key), fv, call_id: '5d0c7f3e-1a2b-4c3d-8e9f-0a1b2c3d4e5f' });
const audio = (n = 40) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + 3) & 0xff);

// The caller's and the callee's workers of one call, as the call screen sets them up.
async function pair(fv, calleeKey = frameKey) {
  const a = new FrameCryptor();
  const b = new FrameCryptor();
  a.init({ myIdx: 0, shared: true, format: fv });
  b.init({ myIdx: fv === 2 ? 1 : 0, shared: true, format: fv });
  a.install(0, await deriveCallKeys(call(fv)), true);
  b.install(0, await deriveCallKeys(call(fv, calleeKey)), true);
  return { a, b, tx: a.sendingTrack('audio'), rx: b.receivingTrack('audio') };
}

describe('frames of both formats', () => {
  it.each([1, 2])('format %i: the other side gets the frame back, 30 bytes longer on the wire', async (fv) => {
    const { a, b, tx, rx } = await pair(fv);
    const plain = audio();
    const sent = await a.encrypt(tx, plain, 1);
    expect(sent.length).toBe(plain.length + 30);
    expect(sent[0]).toBe(plain[0]);
    expect(Array.from(sent.subarray(1, plain.length))).not.toEqual(Array.from(plain.subarray(1)));
    expect(sent[sent.length - 2]).toBe(fv === 2 ? 130 : 12);
    expect(await b.decrypt(rx, sent, 1)).toEqual(plain);
    expect(b.stats).toMatchObject({ rx: 1, rxOk: 1, rxBySender: { 0: 1 } });
    expect(a.stats.tx).toBe(1);
  });

  it.each([1, 2])('format %i: a frame under another call key fails authentication', async (fv) => {
    const { a, b, tx, rx } = await pair(fv, frameKey.map((x) => x ^ 0x55));
    expect(await b.decrypt(rx, await a.encrypt(tx, audio(), 1), 1)).toBeNull();
    expect(b.stats.rxAuthFail).toBe(1);
  });

  it('format 2 binds the media kind: a video track cannot take an audio frame', async () => {
    const { a, b, tx } = await pair(2);
    const video = b.receivingTrack('video');
    expect(await b.decrypt(video, await a.encrypt(tx, audio(), 1), 1)).toBeNull();
    expect(b.stats.rxAuthFail).toBe(1);
  });

  it('format 2 refuses a replayed frame and passes two copies in flight only once', async () => {
    const { a, b, tx, rx } = await pair(2);
    const sent = await a.encrypt(tx, audio(), 1);
    const [first, second] = await Promise.all([b.decrypt(rx, sent, 1), b.decrypt(rx, sent, 1)]);
    expect([first, second].filter(Boolean)).toHaveLength(1);
    expect(await b.decrypt(rx, sent, 1)).toBeNull();
    expect(b.stats.rxReplay).toBe(2);
  });

  it('format 2 takes at most eight salts per receiving track under one key', async () => {
    const { a, b, rx } = await pair(2);
    for (let i = 0; i < 8; i++) expect(await b.decrypt(rx, await a.encrypt(a.sendingTrack('audio'), audio(), 1), 1)).not.toBeNull();
    expect(await b.decrypt(rx, await a.encrypt(a.sendingTrack('audio'), audio(), 1), 1)).toBeNull();
    expect(b.stats.rxSaltLimit).toBe(1);
    // Another epoch's key under the same key id brings fresh windows.
    b.install(16, await deriveCallKeys(call(2)), true);
    a.install(16, await deriveCallKeys(call(2)), true);
    expect(await b.decrypt(rx, await a.encrypt(a.sendingTrack('audio'), audio(), 1), 1)).not.toBeNull();
    expect(b.stats.rxSaltLimit).toBe(1);
  });
});

describe('receive checks', () => {
  const bad = async (fv, mutate, myIdx = fv === 2 ? 1 : 0) => {
    const { a, tx } = await pair(fv);
    const b = new FrameCryptor();
    const reasons = [];
    b.onBad = (reason) => reasons.push(reason);
    b.init({ myIdx, shared: true, format: fv });
    b.install(0, await deriveCallKeys(call(fv)), true);
    const sent = mutate(await a.encrypt(tx, audio(), 1));
    expect(await b.decrypt(b.receivingTrack('audio'), sent, 1)).toBeNull();
    return reasons[0] ?? null;
  };
  const trailer = (mark) => (f) => {
    f[f.length - 2] = mark;
    return f;
  };
  const keyId = (id) => (f) => {
    f[f.length - 1] = id;
    return f;
  };
  it.each([
    ['a format-1 frame at a format-2 worker', 2, trailer(12), 'trailer-is-format-1'],
    ['a format-2 frame at a format-1 worker', 1, trailer(130), 'trailer-is-format-2'],
    ['another mark at a format-2 worker', 2, trailer(7), 'trailer-not-format-2'],
    ['another mark at a format-1 worker', 1, trailer(7), 'trailer-not-format-1'],
    ['a zero-length frame', 1, () => new Uint8Array(0), 'empty'],
    ['one byte short of the trailer', 1, (f) => f.slice(0, 30), 'too-short'],
    ['slot 9', 1, keyId(9), 'slot-out-of-range'],
    ['its own slot in format 2', 2, keyId(1), 'own-slot'],
  ])('%s', async (_, fv, mutate, reason) => expect(await bad(fv, mutate)).toBe(reason));

  it('a format-1 call in shared mode takes the peer on the own slot 0', async () => {
    const { a, b, tx, rx } = await pair(1);
    expect(await b.decrypt(rx, await a.encrypt(tx, audio(), 1), 1)).not.toBeNull();
  });

  it('a frame of header plus 30 bytes is an empty payload, not a short frame', async () => {
    const { a, b, tx, rx } = await pair(1);
    const sent = await a.encrypt(tx, audio(1), 1);
    expect(sent.length).toBe(31);
    expect(await b.decrypt(rx, sent, 1)).toEqual(audio(1));
  });

  it('a shared format-2 worker on slot 2 or more neither sends nor expects anyone', async () => {
    const c = new FrameCryptor();
    c.init({ myIdx: 2, shared: true, format: 2 });
    c.install(0, await deriveCallKeys(call(2)), true);
    expect(c.myIdx).toBeNull();
    expect(await c.encrypt(c.sendingTrack('audio'), audio(), 1)).toBeNull();
    const { a, tx } = await pair(2);
    expect(await c.decrypt(c.receivingTrack('audio'), await a.encrypt(tx, audio(), 1), 1)).toBeNull();
    expect(c.stats.rxWrongSender).toBe(1);
  });

  it('clear header lengths follow the media kind and frame type', () => {
    expect([clearHeaderLength('video', 'key'), clearHeaderLength('video', 'delta'), clearHeaderLength('audio', 'key'),
      clearHeaderLength('data', undefined)]).toEqual([10, 3, 1, 1]);
  });
});

describe('replay window', () => {
  it('refuses what it marked and what fell 1024 behind, and clears on a long jump', () => {
    const w = new ReplayWindow();
    expect(w.check(5)).toBe(true);
    w.mark(5);
    expect(w.check(5)).toBe(false);
    expect(w.check(4)).toBe(true);
    w.mark(2000);
    expect(w.check(976)).toBe(false); // 2000 - 1024
    expect(w.check(977)).toBe(true);
    w.mark(977);
    expect(w.check(977)).toBe(false);
    w.mark(1999);
    w.mark(5000);
    expect(w.check(4999)).toBe(true);
    expect(w.check(1999 + 3072)).toBe(true);
  });

  it('clears the bits it skips over on a short jump', () => {
    const w = new ReplayWindow();
    w.mark(1);
    w.mark(1025); // 1025 and 1 share a bit
    expect(w.check(1025)).toBe(false);
    w.mark(1030);
    expect(w.check(1027)).toBe(true);
  });

  // Each skipped counter shares its bit with one a whole window older, still
  // inside the window and marked; after the jump that old mark must not
  // refuse the new counter.
  it.each([
    ['the first skipped counter', 1],
    ['one in the middle', 3],
    ['the last one, just below the new highest', 4],
  ])('a short jump frees %s', (_, step) => {
    const w = new ReplayWindow();
    const highest = 2000;
    const to = highest + 5;
    const skipped = highest + step;
    w.mark(highest);
    w.mark(skipped - 1024);
    expect(w.check(skipped - 1024)).toBe(false);
    w.mark(to);
    expect(w.check(skipped)).toBe(true);
    expect(w.check(to)).toBe(false);
    expect(w.check(highest)).toBe(false);
  });
});

describe('rings and staleness', () => {
  it('evicting the sending ring does nothing; another ring goes with its windows', async () => {
    const c = new FrameCryptor();
    const keys = await deriveCallKeys(call(1));
    c.install(0, keys, true);
    c.install(1, keys, false);
    c.evict(0);
    expect(c.keyring.size).toBe(2);
    c.evict(1);
    expect(c.keyring.size).toBe(1);
    c.install(2, {}, true);
    expect(c.sendRing).toBe(2);
  });

  it('stops sending after frames of a newer ring keep coming without its key', async () => {
    let now = 0;
    const c = new FrameCryptor({ now: () => now });
    c.init({ myIdx: 3, staleMs: 10000, format: 1 });
    c.install(0, await deriveCallKeys(call(1)).then((k) => ({ 3: k[0] })), true);
    const newer = audio();
    newer[newer.length - 2] = 12;
    newer[newer.length - 1] = 0x15; // ring 1, slot 5
    const older = Uint8Array.from(newer);
    older[older.length - 1] = 0xa5; // ring 10: taken as older
    for (; now <= 9000; now += 1000) await c.decrypt(null, older, 1);
    expect(c.stopped).toBe(false);
    for (now = 0; now < 10000; now += 2000) await c.decrypt(null, newer, 1);
    expect(c.stopped).toBe(false);
    // A gap of more than 3 s starts the wait again.
    for (now = 14000; now < 24000; now += 2000) await c.decrypt(null, newer, 1);
    expect(c.stopped).toBe(false);
    now = 24000;
    await c.decrypt(null, newer, 1);
    expect(c.stopped).toBe(true);
    expect(await c.encrypt(null, audio(), 1)).toBeNull();
    expect(c.stats.txStale).toBe(1);
    c.install(1, { 3: (await deriveCallKeys(call(1)))[0] }, false);
    expect([c.stopped, c.sendRing]).toEqual([false, 1]);
  });
});

describe('key derivations', () => {
  const enc = new TextEncoder();
  it('a format-2 call secret is HKDF-SHA-256 with the direction and call id in its info', async () => {
    const id = call(2).call_id;
    const info = new Uint8Array([...enc.encode('1:1|'), 1, ...enc.encode(id)]);
    expect(await callSecretV2(frameKey, 1, id)).toEqual(hkdf(sha256, frameKey, enc.encode('qen-call-frame-v2'), info, 32));
  });

  it('meeting slot and group secrets follow their salts and infos', async () => {
    const emk = Uint8Array.from({ length: 32 }, (_, i) => 200 - i);
    const slot = await meetingSlotSecret(emk, 0x1234, 3);
    expect(slot).toEqual(hkdf(sha256, emk, Uint8Array.of(0x34, 0x12), enc.encode('corvane-media-m3-v1'), 32));
    const info = new Uint8Array([...enc.encode('group|'), 0x12, 0x34, 3]);
    expect(await groupSecretV2(slot, 0x1234, 3)).toEqual(hkdf(sha256, slot, enc.encode('qen-call-frame-v2'), info, 32));
  });

  it.each([
    [() => callSecretV2(new Uint8Array(31), 0, 'c'), 'the call key is 32 bytes'],
    [() => callSecretV2(frameKey, 0, ''), 'the call id is 1..255 bytes'],
    [() => callSecretV2(frameKey, 0, 'x'.repeat(256)), 'the call id is 1..255 bytes'],
    [() => callSecretV2(frameKey, 2, 'c'), 'dir is 0 (caller) or 1 (callee)'],
    [() => groupSecretV2(frameKey, 65536, 0), 'epoch is a u16'],
    [() => groupSecretV2(frameKey, 0, 256), 'slot is a u8'],
  ])('refuses bad input: %s', async (f, text) => expect(f()).rejects.toThrow(text));
});
