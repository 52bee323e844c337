// The frame worker: holds a call's or meeting's frame keys and transforms every
// encoded frame of the streams handed to it, outgoing ones encrypted and
// incoming ones decrypted (see frame-cryptor.js). The page talks to it with
// "init", "install", "use", "evict" and "stream" messages, or attaches
// streams as script transforms; it answers "stats" every period and "stale"
// whenever its sending stops or resumes for a key it is behind on.

import { FrameCryptor, clearHeaderLength, mediaClass } from './frame-cryptor.js';

const FIRST_LINES = 20;
const SUMMARY_EVERY_S = 30;
const DEFAULT_STATS_MS = 2000;

// Bad frames go to the console: the first twenty one by one, then one summary
// at most every 30 s, so a broken stream cannot flood it.
export class BadFrameLog {
  constructor({ warn, now = () => Date.now(), prefix = '' }) {
    this.warn = warn;
    this.now = now;
    this.prefix = prefix;
    this.total = 0;
    this.lastOk = {};
    this.counts = new Map();
    this.since = now();
    this.pending = 0;
    this.min = Infinity;
    this.max = 0;
  }

  #line(text) {
    this.warn(this.prefix ? `${this.prefix} ${text}` : text);
  }

  noteOk(cls, length) {
    this.lastOk[cls] = length;
  }

  bad(cls, reason, length, rx) {
    this.total++;
    if (this.total <= FIRST_LINES) {
      this.#line(`[frame-bad] ${this.total}/${FIRST_LINES} · ${cls} · reason=${reason} · len=${length} · last_ok_len=${this.lastOk[cls] ?? 'none'} · rx=${rx}`);
      if (this.total === FIRST_LINES) this.#line(`[frame-bad] further bad frames: one summary at most every ${SUMMARY_EVERY_S} s`);
      return;
    }
    const key = `${cls}/${reason}`;
    this.counts.set(key, (this.counts.get(key) ?? 0) + 1);
    this.pending++;
    this.min = Math.min(this.min, length);
    this.max = Math.max(this.max, length);
  }

  tick(rx) {
    const now = this.now();
    if (this.counts.size === 0 || now - this.since < SUMMARY_EVERY_S * 1000) return;
    const counts = [...this.counts.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([k, n]) => `${k}=${n}`).join(' ');
    const ok = Object.entries(this.lastOk).map(([c, n]) => `${c}:${n}`).join(',') || 'none';
    this.#line(`[frame-bad] summary · ${Math.round((now - this.since) / 1000)} s · ${this.pending} more · ${counts} · len ${this.min}..${this.max} · last_ok_len ${ok} · total_bad=${this.total} of rx=${rx}`);
    this.counts.clear();
    this.pending = 0;
    this.min = Infinity;
    this.max = 0;
    this.since = now;
  }
}

// Wires a cryptor to a worker scope (`self` in the worker; a stand-in in tests).
export function startFrameWorker(scope, { now = () => Date.now(), console: out = globalThis.console, setInterval: every = globalThis.setInterval, clearInterval: stop = globalThis.clearInterval } = {}) {
  let tag = null;
  let lastKind = 'other';
  let firstRx = true;
  let reportedStale = false;
  const log = new BadFrameLog({ warn: (line) => out.warn(line), now });
  const cryptor = new FrameCryptor({ now, onBad: (reason, length) => log.bad(mediaClass(lastKind), reason, length, cryptor.stats.rx) });
  const info = (line) => {
    if (tag !== null) out.log(`${tag} ${line}`);
  };
  const post = (message) => {
    try {
      scope.postMessage(message);
    } catch {
      // The page may be gone; nothing here depends on it hearing.
    }
  };
  const reportStale = () => {
    if (cryptor.stopped === reportedStale) return;
    reportedStale = cryptor.stopped;
    post({ type: 'stale', stale: reportedStale });
    info(reportedStale ? "behind on the call's key: sending stopped" : "has the call's key again: sending");
  };
  let timer = null;
  const startStats = (ms) => {
    if (timer !== null) stop(timer);
    timer = every(() => {
      info(`stats ${JSON.stringify(cryptor.stats)}`);
      log.tick(cryptor.stats.rx);
      post({ type: 'stats', stats: cryptor.stats });
    }, ms);
  };
  startStats(DEFAULT_STATS_MS);

  const transform = (readable, writable, options = {}) => {
    const mediaKind = options.mediaKind === 'video' ? 'video' : options.mediaKind === 'audio' ? 'audio' : String(options.mediaKind ?? '');
    const sender = options.kind === 'sender';
    const track = sender ? cryptor.sendingTrack(mediaKind) : cryptor.receivingTrack(mediaKind);
    const slot = Number.isInteger(options.slot) && options.slot >= 0 && options.slot <= 8 ? options.slot : null;
    const pipe = new TransformStream({
      async transform(frame, controller) {
        const data = new Uint8Array(frame.data);
        const header = clearHeaderLength(mediaKind, frame.type);
        if (sender) {
          const out = await cryptor.encrypt(track, data, header);
          if (out) {
            frame.data = out.buffer;
            controller.enqueue(frame);
          }
          return;
        }
        lastKind = mediaKind;
        if (firstRx) {
          firstRx = false;
          info(`first rx · aad_len=${header} raw_len=${data.length}`);
        }
        const out = await cryptor.decrypt(track, data, header, slot);
        if (out) {
          log.noteOk(mediaClass(mediaKind), data.length);
          frame.data = out.buffer;
          controller.enqueue(frame);
        }
        reportStale();
      },
    });
    readable.pipeThrough(pipe).pipeTo(writable).catch(() => {});
  };

  const onMessage = (event) => {
    const m = event?.data;
    if (m === null || typeof m !== 'object') return;
    switch (m.type) {
      case 'init': {
        cryptor.init(m);
        tag = typeof m.logTag === 'string' ? m.logTag : null;
        if (m.statsMs !== undefined) startStats(typeof m.statsMs === 'number' && m.statsMs >= 500 ? m.statsMs : DEFAULT_STATS_MS);
        log.prefix = tag ?? '';
        info(`init · myIdx=${cryptor.myIdx} · format ${cryptor.format}`);
        break;
      }
      case 'install': {
        const installed = cryptor.install(Number(m.epoch) || 0, m.keys, m.use === true);
        reportStale();
        info(`installed epoch_rolling=${(Number(m.epoch) || 0) % 16} keys=${installed} keyring=${cryptor.keyring.size}${m.use === true ? ' (sending)' : ''}`);
        break;
      }
      case 'use':
        cryptor.use(Number(m.epoch) || 0);
        reportStale();
        break;
      case 'evict':
        cryptor.evict(Number(m.epoch) || 0);
        break;
      case 'stream':
        transform(m.readable, m.writable, m);
        break;
      default:
        break;
    }
  };
  scope.addEventListener('message', onMessage);
  scope.addEventListener('rtctransform', (event) => {
    const t = event.transformer;
    transform(t.readable, t.writable, t.options ?? {});
  });
  return { cryptor, onMessage, stop: () => stop(timer) };
}

/* global WorkerGlobalScope */
if (typeof WorkerGlobalScope !== 'undefined' && globalThis instanceof WorkerGlobalScope) startFrameWorker(globalThis);
