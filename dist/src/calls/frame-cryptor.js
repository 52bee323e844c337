// End-to-end encryption of encoded media frames, shared by the one-to-one
// call and the meeting workers. Each frame keeps a few header bytes in clear
// (the packetizer needs them) and carries its IV or nonce and the key id in a
// trailer, so a receiver finds the key without any side channel.
//
// Format 1 authenticates only the clear header; format 2 also binds the key
// id, the media kind, the key's epoch and the per-track salt and counter, and
// refuses replays with a window of 1024 counters per salt.
//
// Runs on one worker thread; several frames may await WebCrypto at once, so
// counters are taken before every await and replay windows are checked again
// after decryption.

export const FORMAT1_MARK = 12;
export const FORMAT2_MARK = 130;
export const FRAME_OVERHEAD = 30;
export const SLOTS = 9;
const REPLAY_SPAN = 1024;
const SALTS_PER_TRACK = 8;
const COUNTER_MAX = 0xffffffff;
const NEWER_RING_GAP_MS = 3000;
const AAD_LABEL = [0x51, 0x4e, 0x46, 0x32]; // "QNF2"

export function clearHeaderLength(mediaKind, frameType) {
  if (mediaKind === 'video') return frameType === 'key' ? 10 : 3;
  return 1;
}

export function mediaCode(mediaKind) {
  return mediaKind === 'video' ? 2 : 1;
}

export function mediaClass(mediaKind) {
  return mediaKind === 'audio' || mediaKind === 'video' ? mediaKind : 'other';
}

function hex(bytes) {
  let out = '';
  for (const b of bytes) out += b.toString(16).padStart(2, '0');
  return out;
}

function isSlot(n) {
  return Number.isInteger(n) && n >= 0 && n < SLOTS;
}

export class ReplayWindow {
  constructor() {
    this.highest = null;
    this.bits = new Uint32Array(REPLAY_SPAN / 32);
  }

  #bit(c) {
    const i = c % REPLAY_SPAN;
    return [i >>> 5, 1 << (i & 31)];
  }

  check(c) {
    if (this.highest === null || c > this.highest) return true;
    if (c <= this.highest - REPLAY_SPAN) return false;
    const [word, mask] = this.#bit(c);
    return (this.bits[word] & mask) === 0;
  }

  mark(c) {
    if (this.highest === null || c > this.highest) {
      if (this.highest === null || c - this.highest >= REPLAY_SPAN) {
        this.bits.fill(0);
      } else {
        for (let k = this.highest + 1; k < c; k++) {
          const [word, mask] = this.#bit(k);
          this.bits[word] &= ~mask;
        }
      }
      this.highest = c;
    }
    const [word, mask] = this.#bit(c);
    this.bits[word] |= mask;
  }
}

export function emptyStats() {
  return {
    tx: 0, txFail: 0, txStale: 0, rx: 0, rxOk: 0, rxAuthFail: 0, rxNoKey: 0, rxBad: 0,
    rxWrongSender: 0, rxReplay: 0, rxSaltLimit: 0, keyring: 0, rxBySender: {},
  };
}

export class FrameCryptor {
  // `random(n)` gives n random bytes; `now()` milliseconds; `onBad(reason, length)`
  // hears every malformed frame.
  constructor({ subtle = globalThis.crypto.subtle, random, now = () => Date.now(), onBad = () => {} } = {}) {
    this.subtle = subtle;
    this.random = random ?? ((n) => globalThis.crypto.getRandomValues(new Uint8Array(n)));
    this.now = now;
    this.onBad = onBad;
    this.keyring = new Map();
    this.keyState = new Map();
    this.myIdx = null;
    this.shared = false;
    this.format = 1;
    this.sendRing = 0;
    this.ivPrefix = this.random(8);
    this.ivCounter = 0;
    this.staleMs = 0;
    this.newerSince = null;
    this.newerLast = null;
    this.stopped = false;
    this.nextTrackId = 1;
    this.stats = emptyStats();
  }

  init({ myIdx, shared, staleMs, format } = {}) {
    this.format = format === 2 ? 2 : 1;
    this.shared = shared === true;
    let own = isSlot(myIdx) ? myIdx : null;
    // Two parties, slots 0 and 1: anything else could never be told apart.
    if (this.format === 2 && this.shared && own !== null && own > 1) own = null;
    this.myIdx = own;
    this.staleMs = typeof staleMs === 'number' && staleMs > 0 ? staleMs : 0;
    this.#resetDetector();
  }

  install(epoch, keys, use) {
    const ring = epoch % 16;
    let installed = 0;
    for (const [name, key] of Object.entries(keys ?? {})) {
      if (!/^[0-8]$/.test(name) || !key) continue;
      const id = ring * 16 + Number(name);
      this.keyring.set(id, key);
      const state = this.keyState.get(id);
      if (!state || state.epoch !== epoch % 65536) this.keyState.set(id, { epoch: epoch % 65536, windows: new Map() });
      installed++;
    }
    if (use) this.sendRing = ring;
    if (installed > 0 && this.staleMs > 0) {
      const ahead = (ring - this.sendRing + 16) % 16;
      if (this.stopped && ahead >= 1 && ahead <= 8) this.sendRing = ring;
      if (use || (ahead >= 1 && ahead <= 8)) this.#resetDetector();
    }
    this.stats.keyring = this.keyring.size;
    return installed;
  }

  use(epoch) {
    this.sendRing = epoch % 16;
    if (this.staleMs > 0) this.#resetDetector();
  }

  evict(epoch) {
    const ring = epoch % 16;
    if (ring === this.sendRing) return;
    for (const id of [...this.keyring.keys()]) if (id >> 4 === ring) this.keyring.delete(id);
    for (const id of [...this.keyState.keys()]) if (id >> 4 === ring) this.keyState.delete(id);
    this.stats.keyring = this.keyring.size;
  }

  sendingTrack(mediaKind) {
    return { media: mediaCode(mediaKind), salt: null, counter: 0 };
  }

  receivingTrack(mediaKind) {
    return { id: this.nextTrackId++, media: mediaCode(mediaKind) };
  }

  #resetDetector() {
    this.newerSince = null;
    this.newerLast = null;
    this.stopped = false;
  }

  #noteMissingKey(keyId) {
    if (this.staleMs <= 0) return;
    const ahead = ((keyId >> 4) - this.sendRing + 16) % 16;
    if (ahead < 1 || ahead > 8) return;
    const now = this.now();
    if (this.newerSince === null || now - this.newerLast > NEWER_RING_GAP_MS) this.newerSince = now;
    this.newerLast = now;
    if (now - this.newerSince >= this.staleMs) this.stopped = true;
  }

  #bad(reason, length) {
    this.stats.rxBad++;
    try {
      this.onBad(reason, length);
    } catch {
      // The log is the page's; its failure must not reach the media pipeline.
    }
    return null;
  }

  #aad(keyId, media, epoch, salt, counter, header) {
    const aad = new Uint8Array(20 + header.length);
    aad.set(AAD_LABEL, 0);
    aad[4] = keyId;
    aad[5] = media;
    aad[6] = (epoch >> 8) & 0xff;
    aad[7] = epoch & 0xff;
    aad.set(salt, 8);
    new DataView(aad.buffer).setUint32(16, counter);
    aad.set(header, 20);
    return aad;
  }

  // The frame to send, or null when it is not sent.
  async encrypt(track, data, headerLength) {
    if (this.myIdx === null) return null;
    if (this.stopped) {
      this.stats.txStale++;
      return null;
    }
    const keyId = this.sendRing * 16 + this.myIdx;
    const key = this.keyring.get(keyId);
    if (!key) {
      this.stats.txFail++;
      return null;
    }
    if (data.length < headerLength) return null;
    const header = data.subarray(0, headerLength);
    const iv = new Uint8Array(12);
    let aad = header;
    let mark = FORMAT1_MARK;
    if (this.format === 1) {
      if (this.ivCounter > COUNTER_MAX) {
        this.ivPrefix = this.random(8);
        this.ivCounter = 0;
      }
      iv.set(this.ivPrefix, 0);
      new DataView(iv.buffer).setUint32(8, this.ivCounter++);
    } else {
      const state = this.keyState.get(keyId);
      if (!track || !state) {
        this.stats.txFail++;
        return null;
      }
      if (track.salt === null || track.counter > COUNTER_MAX) {
        track.salt = this.random(8);
        track.counter = 0;
      }
      const counter = track.counter++;
      iv.set(track.salt, 0);
      new DataView(iv.buffer).setUint32(8, counter);
      aad = this.#aad(keyId, track.media, state.epoch, track.salt, counter, header);
      mark = FORMAT2_MARK;
    }
    let sealed;
    try {
      sealed = new Uint8Array(
        await this.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: aad, tagLength: 128 }, key,
          data.subarray(headerLength)),
      );
    } catch {
      this.stats.txFail++;
      return null;
    }
    const out = new Uint8Array(headerLength + sealed.length + 14);
    out.set(header, 0);
    out.set(sealed, headerLength);
    out.set(iv, headerLength + sealed.length);
    out[out.length - 2] = mark;
    out[out.length - 1] = keyId;
    this.stats.tx++;
    return out;
  }

  // The plain frame, or null when it is refused. `expectedSlot` is the sender
  // the stream belongs to, when it names one.
  async decrypt(track, data, headerLength, expectedSlot = null) {
    this.stats.rx++;
    const format2 = this.format === 2;
    if (format2 && !track) return this.#bad('no-track', data.length);
    if (data.length < headerLength + FRAME_OVERHEAD) return this.#bad(data.length === 0 ? 'empty' : 'too-short', data.length);
    const mark = data[data.length - 2];
    const want = format2 ? FORMAT2_MARK : FORMAT1_MARK;
    if (mark !== want) {
      const other = format2 ? FORMAT1_MARK : FORMAT2_MARK;
      const reason = mark === other ? `trailer-is-format-${format2 ? 1 : 2}` : `trailer-not-format-${format2 ? 2 : 1}`;
      return this.#bad(reason, data.length);
    }
    const keyId = data[data.length - 1];
    const slot = keyId & 15;
    if (slot >= SLOTS) return this.#bad('slot-out-of-range', data.length);
    if ((format2 || !this.shared) && slot === this.myIdx) return this.#bad('own-slot', data.length);
    let expected = isSlot(expectedSlot) ? expectedSlot : null;
    if (format2 && expected === null && this.shared && this.myIdx !== null) expected = 1 - this.myIdx;
    if ((format2 && expected === null) || (expected !== null && slot !== expected)) {
      this.stats.rxWrongSender++;
      return null;
    }
    const key = this.keyring.get(keyId);
    const state = this.keyState.get(keyId);
    if (!key || (format2 && !state)) {
      this.stats.rxNoKey++;
      this.#noteMissingKey(keyId);
      return null;
    }
    const header = data.subarray(0, headerLength);
    const ivAt = data.length - 14;
    const iv = data.slice(ivAt, ivAt + 12);
    const sealed = data.subarray(headerLength, ivAt);
    let aad = header;
    let windows;
    let saltText;
    let counter;
    if (format2) {
      const salt = iv.subarray(0, 8);
      counter = new DataView(iv.buffer).getUint32(8);
      saltText = hex(salt);
      windows = state.windows.get(track.id);
      if (!windows) {
        windows = new Map();
        state.windows.set(track.id, windows);
      }
      const window = windows.get(saltText);
      if (!window && windows.size >= SALTS_PER_TRACK) {
        this.stats.rxSaltLimit++;
        return null;
      }
      if (window && !window.check(counter)) {
        this.stats.rxReplay++;
        return null;
      }
      aad = this.#aad(keyId, track.media, state.epoch, salt, counter, header);
    }
    let plain;
    try {
      plain = new Uint8Array(
        await this.subtle.decrypt({ name: 'AES-GCM', iv, additionalData: aad, tagLength: 128 }, key, sealed),
      );
    } catch {
      this.stats.rxAuthFail++;
      return null;
    }
    if (format2) {
      let window = windows.get(saltText);
      if (!window) {
        if (windows.size >= SALTS_PER_TRACK) {
          this.stats.rxSaltLimit++;
          return null;
        }
        window = new ReplayWindow();
        windows.set(saltText, window);
      }
      // Another copy of this frame may have been taken while this one decrypted.
      if (!window.check(counter)) {
        this.stats.rxReplay++;
        return null;
      }
      window.mark(counter);
    }
    const out = new Uint8Array(headerLength + plain.length);
    out.set(header, 0);
    out.set(plain, headerLength);
    this.stats.rxOk++;
    this.stats.rxBySender[slot] = (this.stats.rxBySender[slot] ?? 0) + 1;
    return out;
  }
}
