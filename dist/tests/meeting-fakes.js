// Stand-ins for what a meeting session reaches outside the page's own code:
// a stepped clock, the media server's socket, the peer connection, the
// worker, the media devices and the drawn view.
import { vi } from 'vitest';

export const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

export class Clock {
  constructor(now = 1_800_000_000_000) {
    this.now = now;
    this.timers = new Map();
    this.next = 1;
  }

  set(fn, ms, every = false) {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, fn, every: every ? ms : 0 });
    return id;
  }

  clear(id) {
    this.timers.delete(id);
  }

  // Runs every timer due within `ms`, in time order, then settles promises.
  async step(ms) {
    const end = this.now + ms;
    for (;;) {
      let due = null;
      for (const [id, t] of this.timers) if (t.at <= end && (!due || t.at < due[1].at)) due = [id, t];
      if (!due) break;
      const [id, t] = due;
      this.now = t.at;
      if (t.every) t.at += t.every;
      else this.timers.delete(id);
      t.fn();
      await flush();
    }
    this.now = end;
    await flush();
  }
}

export class FakeSocket {
  static all = [];

  constructor(url) {
    this.url = url;
    this.sent = [];
    this.closed = false;
    FakeSocket.all.push(this);
  }

  send(text) {
    this.sent.push(JSON.parse(text));
  }

  close() {
    this.closed = true;
  }

  open() {
    this.onopen?.();
  }

  receive(message) {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }

  fail() {
    this.onerror?.({});
  }

  shut(code) {
    this.onclose?.({ code });
  }

  ofType(type) {
    return this.sent.filter((m) => m.type === type);
  }
}

export class FakePeer {
  static all = [];

  constructor(config) {
    this.config = config;
    this.transceivers = [];
    this.remote = [];
    this.local = [];
    this.candidates = [];
    this.connectionState = 'new';
    this.iceConnectionState = 'new';
    this.closed = false;
    FakePeer.all.push(this);
  }

  addTransceiver(trackOrKind, init) {
    const sender = {
      track: typeof trackOrKind === 'string' ? null : trackOrKind,
      params: {},
      refuse: false,
      getParameters() { return structuredClone(this.params); },
      async setParameters(p) {
        if (this.refuse) throw new Error('not now');
        this.params = p;
      },
    };
    const t = { what: trackOrKind, init, sender };
    this.transceivers.push(t);
    return t;
  }

  getSenders() {
    return this.transceivers.map((t) => t.sender);
  }

  async createOffer() {
    return { type: 'offer', sdp: 'v=0\na=rtpmap:111 opus/48000/2\n' };
  }

  async createAnswer() {
    return { type: 'answer', sdp: 'v=0\na=rtpmap:111 opus/48000/2\n' };
  }

  async setLocalDescription(d) {
    this.local.push(d);
  }

  async setRemoteDescription(d) {
    this.remote.push(d);
  }

  async addIceCandidate(c) {
    this.candidates.push(c);
  }

  async getStats() {
    return new Map();
  }

  close() {
    this.closed = true;
  }

  state(connection) {
    this.connectionState = connection;
    this.onconnectionstatechange?.();
  }

  ice(state) {
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.();
  }

  track(id, kind = id.split('-')[0]) {
    const track = { id, kind, stopped: false, stop() { this.stopped = true; }, addEventListener() {} };
    const receiver = {};
    this.ontrack?.({ track, receiver });
    return { track, receiver };
  }
}

export class FakeTransform {
  constructor(worker, options) {
    this.options = options;
  }
}

export function fakeTrack(kind) {
  return { kind, enabled: true, stopped: false, stop() { this.stopped = true; } };
}

export function fakeStream(tracks = []) {
  const list = [...tracks];
  return {
    getTracks: () => [...list],
    getAudioTracks: () => list.filter((t) => t.kind === 'audio'),
    addTrack: (t) => list.push(t),
    removeTrack: (t) => list.splice(list.indexOf(t), 1),
  };
}

export function fakeView() {
  const view = {
    tiles: new Map(), names: new Map(), lines: {}, removed: false, isHidden: false, noDevices: false,
    open: vi.fn(),
    deviceless: () => { view.noDevices = true; },
    tile: (slot, stream) => view.tiles.set(slot, stream),
    removeTile: (slot) => view.tiles.delete(slot),
    tileCount: () => view.tiles.size,
    name: (slot, name) => view.names.set(slot, name),
    info: (text) => { view.lines.info = text; },
    protection: (text) => { view.lines.protection = text; },
    stats: (text) => { view.lines.stats = text; },
    show: () => { view.isHidden = false; },
    hide: () => { view.isHidden = true; },
    hidden: () => view.isHidden,
    remove: () => { view.removed = true; },
  };
  return view;
}

// The outside world of one session; `answers` holds command answers (a
// function or a value; an Error is thrown).
export function fakeEnv({ clock = new Clock(), answers = {}, media = [fakeTrack('audio'), fakeTrack('video')] } = {}) {
  const worker = { posted: [], postMessage(m) { this.posted.push(m); }, terminate: vi.fn(), onmessage: null };
  const calls = [];
  const banners = [];
  const warnings = [];
  const env = {
    invoke: vi.fn(async (name, args) => {
      calls.push([name, args]);
      const a = answers[name];
      const value = typeof a === 'function' ? a(args) : a;
      if (value instanceof Error) throw value;
      return value ?? null;
    }),
    errorText: (e) => (e instanceof Error ? e.message : String(e)),
    showBanner: (t) => banners.push(t),
    hideBanner: vi.fn(),
    viewChanged: vi.fn(),
    reload: vi.fn(),
    WebSocket: FakeSocket,
    RTCPeerConnection: FakePeer,
    ScriptTransform: FakeTransform,
    getUserMedia: vi.fn(async () => {
      if (media instanceof Error) throw media;
      return fakeStream(media);
    }),
    makeWorker: () => worker,
    makeStream: () => fakeStream(),
    makeView: () => fakeView(),
    deriveKeys: vi.fn(async (emk, epoch) => ({ 0: `key-${epoch}` })),
    routes: { currentNetwork: async () => 'net', remembered: () => null, noteTcp: vi.fn() },
    testRoute: vi.fn(async () => 'udp'),
    now: () => clock.now,
    setTimeout: (fn, ms) => clock.set(fn, ms),
    clearTimeout: (id) => clock.clear(id),
    setInterval: (fn, ms) => clock.set(fn, ms, true),
    clearInterval: (id) => clock.clear(id),
    console: { log: vi.fn(), warn: (...a) => warnings.push(a.join(' ')) },
    publish: vi.fn(),
  };
  return { env, clock, worker, calls, banners, warnings, called: (name) => calls.filter(([n]) => n === name) };
}

export const HEX64 = 'ab'.repeat(32);

export function joinedEvent(over = {}) {
  return {
    kind: 'meeting_joined', role: 'member', token: 'tok', team: 't1', channel: 'c1', group_call: false, title: 'Design review',
    idx: 2, epoch: 3, emk: 'AAAA', video: true, max_members: 9, sfu_url: 'wss://sfu.test/room/', g: 2,
    admission: 'ticket', admission_asked: 'ticket', fv: 2, ice: { servers: [], policy: 'all', turn_configured: false }, ...over,
  };
}
