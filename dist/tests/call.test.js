// The one-to-one call screen over a fake command channel, a fake peer
// connection and fake frame workers: what it tells the engine, what it shows,
// and what it refuses.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const FRAME_KEY = btoa(String.fromCharCode(...Array.from({ length: 32 }, (_, i) => i + 1)));
const UNAVAILABLE = 'Calls are not available on this server yet.';

function fakeTrack(kind) {
  return { kind, enabled: true, stop: vi.fn(), applyConstraints: vi.fn(async () => {}) };
}

function fakeStream(kinds) {
  const tracks = kinds.map(fakeTrack);
  // The page's video elements take only the engine's own stream type.
  return Object.assign(Object.create(MediaStream.prototype), {
    tracks, getTracks: () => tracks, getVideoTracks: () => tracks.filter((t) => t.kind === 'video'),
  });
}

function fakeEnd(kind) {
  return {
    track: kind ? { kind } : null,
    createEncodedStreams: () => ({ readable: { kind }, writable: { kind } }),
    async replaceTrack(t) { this.track = t; },
    setStreams: vi.fn(),
    getParameters: () => ({ encodings: [] }),
    setParameters: vi.fn(async () => {}),
  };
}

function fakeTransceiver(kind, sending) {
  return { sender: { ...fakeEnd(null), track: sending ?? null }, receiver: fakeEnd(kind), direction: sending ? 'sendrecv' : 'recvonly', stopped: false, setCodecPreferences: vi.fn() };
}

function fakeChannel(label) {
  const listeners = [];
  return {
    label, readyState: 'open', sent: [],
    send(text) { this.sent.push(text); },
    addEventListener: (type, f) => { if (type === 'message') listeners.push(f); },
    receive: (data) => { for (const f of listeners) f({ data }); },
  };
}

// A description with one line per media section, the peer's DTLS identity and
// role, and a relay candidate once it is set as the local one.
function describe_(peer, type, role) {
  const kinds = peer.transceivers.map((t) => t.receiver.track.kind);
  return { type, sdp: `v=0\r\na=fingerprint:sha-256 ${peer.fingerprint}\r\na=setup:${role}\r\n${kinds.map((k) => `m=${k} 9 UDP/TLS/RTP/SAVPF 111\r\n`).join('')}` };
}

class FakePeer {
  static made = [];
  static noRelay = false;

  constructor(config) {
    this.config = config;
    this.listeners = {};
    this.transceivers = [];
    this.channels = [];
    this.localDescription = null;
    this.remoteDescription = null;
    this.signalingState = 'stable';
    this.iceGatheringState = 'new';
    this.connectionState = 'new';
    this.iceConnectionState = 'new';
    this.fingerprint = `AA:${FakePeer.made.length}`;
    this.stats = new Map();
    this.closed = false;
    FakePeer.made.push(this);
  }

  addEventListener(type, f) { (this.listeners[type] ??= []).push(f); }
  removeEventListener(type, f) { this.listeners[type] = (this.listeners[type] ?? []).filter((x) => x !== f); }
  emit(type, event = {}) { for (const f of [...(this.listeners[type] ?? [])]) f(event); }
  getTransceivers() { return this.transceivers; }
  getSenders() { return this.transceivers.map((t) => t.sender); }
  getConfiguration() { return this.config; }
  setConfiguration(config) { this.config = config; }
  restartIce() {}
  close() { this.closed = true; }
  async getStats() { return this.stats; }

  addTrack(track) {
    const t = fakeTransceiver(track.kind, track);
    this.transceivers.push(t);
    return t.sender;
  }

  createDataChannel(label) {
    const channel = fakeChannel(label);
    this.channels.push(channel);
    return channel;
  }

  async createOffer() { return describe_(this, 'offer', 'actpass'); }
  async createAnswer() { return describe_(this, 'answer', 'active'); }

  // Gathering finds one relay candidate at once, or with `noRelay` nothing ever.
  async setLocalDescription(d) {
    const candidate = FakePeer.noRelay ? '' : 'a=candidate:1 1 udp 1 192.0.2.1 5000 typ relay raddr 0.0.0.0 rport 0\r\n';
    this.localDescription = { type: d.type, sdp: `${d.sdp}${candidate}` };
    this.signalingState = d.type === 'offer' ? 'have-local-offer' : 'stable';
    this.iceGatheringState = FakePeer.noRelay ? 'gathering' : 'complete';
  }

  async setRemoteDescription(d) {
    this.remoteDescription = d;
    if (d.type === 'offer') {
      this.signalingState = 'have-remote-offer';
      for (const [, kind] of d.sdp.matchAll(/^m=(audio|video) /gm)) {
        if (!this.transceivers.some((t) => t.receiver.track.kind === kind)) this.transceivers.push(fakeTransceiver(kind));
      }
    } else {
      this.signalingState = 'stable';
    }
  }

  connect() {
    this.connectionState = 'connected';
    this.emit('connectionstatechange');
  }
}

class FakeWorker {
  constructor() {
    this.messages = [];
    this.listeners = [];
    this.terminated = false;
  }

  postMessage(m) { this.messages.push(m); }
  addEventListener(type, f) { if (type === 'message') this.listeners.push(f); }
  report(stats) { for (const f of this.listeners) f({ data: { type: 'stats', stats } }); }
  terminate() { this.terminated = true; }
}

const tcpAndUdp = {
  servers: [{ urls: ['turn:192.0.2.1:3478?transport=udp', 'turn:192.0.2.1:3478?transport=tcp'], username: 'u', credential: 'c' }],
  policy: 'relay', turn_configured: true,
};
const incoming = (over = {}) => ({
  kind: 'call_incoming', call_id: 'call-1', contact_id: 'grace', name: 'Grace', video: false, frame_key: FRAME_KEY,
  ice: tcpAndUdp, relay_error: '', bound: true, fv: 2, sdp: 'v=0\r\na=fingerprint:sha-256 BB:01\r\na=setup:actpass\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n', ...over,
});

let calls;
let host;
let workers;
let answers;
let mod;
let remembered;

async function load({ route = 'udp', media = ['audio'] } = {}) {
  vi.resetModules();
  FakePeer.made = [];
  FakePeer.noRelay = false;
  workers = [];
  calls = [];
  answers = {
    calls_available: true, network_id: 'net-1',
    start_call: (a) => ({ kind: 'call_outgoing', call_id: 'out-1', contact_id: a.contactId, name: 'Grace', video: a.video, frame_key: FRAME_KEY, ice: tcpAndUdp, bound: false, fv: null }),
  };
  const blocks = await import('../src/blocks.js');
  blocks.setTransport({
    invoke: async (name, args) => {
      calls.push([name, args]);
      const a = answers[name];
      if (a instanceof Error) throw a.message;
      return typeof a === 'function' ? a(args) : a ?? null;
    },
    listen: async () => () => {},
  });
  mod = await import('../src/calls/call.js');
  remembered = {};
  const storage = new Map([['qen.calls.routes.v1', JSON.stringify({ 'net-1': { [route]: Date.now() + 3600000 } })]]);
  const store = { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v), removeItem: (k) => storage.delete(k) };
  mod.setCallEnvironment({
    Peer: () => FakePeer,
    getUserMedia: async (c) => { remembered.constraints = c; return fakeStream(media.filter((k) => k === 'audio' || c.video)); },
    makeWorker: () => { const w = new FakeWorker(); workers.push(w); return w; },
    now: () => Date.now(),
    storage: () => store,
    uuid: () => `restart-${calls.length}`,
  });
  host = { showBanner: vi.fn(), hideBanner: vi.fn(), openDialog: vi.fn((...nodes) => { document.body.append(...nodes); }), closeDialog: vi.fn(), reload: vi.fn(), viewChanged: vi.fn(), busy: false };
  mod.initCalls(host);
  await vi.waitFor(() => expect(calls.some(([n]) => n === 'calls_available')).toBe(true));
}

const sent = (name) => calls.filter(([n]) => n === name).map(([, a]) => a);
const banners = () => host.showBanner.mock.calls.map(([t]) => t);

beforeEach(() => {
  document.body.innerHTML = '';
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('incoming calls', () => {
  it.each([
    ['a relay error', { relay_error: 'The call relay refused this computer.' }, false, 'Grace tried to call you. The call relay refused this computer.', false],
    ['no relay pass', { ice: { servers: [], policy: 'relay', turn_configured: false } }, false, `Grace tried to call you. ${UNAVAILABLE}`, true],
    ['a meeting joined', {}, true, 'Grace tried to call you.', false],
  ])('refuses a call with %s: ended without notice, only a banner', async (_, over, busy, banner, unavailable) => {
    await load();
    host.busy = busy;
    expect(mod.handleCallEvent(incoming(over))).toBe(true);
    expect(sent('end_call')).toEqual([{ callId: 'call-1', decline: false, notify: false }]);
    expect(banners()).toEqual([banner]);
    expect(document.getElementById('incoming-call')).toBeNull();
    const buttons = mod.callButtons('grace', 'Grace');
    expect(buttons.querySelector('#btn-call').disabled).toBe(unavailable);
    if (unavailable) {
      expect(buttons.querySelector('#btn-video-call').title).toBe(UNAVAILABLE);
      expect(host.reload).toHaveBeenCalled();
    }
  });

  it('calls turned off by a call without a relay pass come back once the server says they are available', async () => {
    vi.useFakeTimers();
    await load();
    // The answer to the first question is in before the call comes.
    await vi.advanceTimersByTimeAsync(0);
    mod.handleCallEvent(incoming({ ice: { servers: [], policy: 'relay', turn_configured: false } }));
    expect(mod.callButtons('grace', 'Grace').querySelector('#btn-call').disabled).toBe(true);
    host.reload.mockClear();
    await vi.advanceTimersByTimeAsync(299000);
    expect(host.reload).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.reload).toHaveBeenCalledTimes(1);
    expect(mod.callButtons('grace', 'Grace').querySelector('#btn-call').disabled).toBe(false);
  });

  it('rings with the card, answers over the relay and shows the bound, replay-protected state', async () => {
    await load();
    mod.handleCallEvent(incoming());
    expect(document.getElementById('incoming-call').textContent).toBe('Grace is calling');
    expect(document.body.textContent).toContain('Voice call · end-to-end encrypted');
    document.getElementById('btn-answer').click();
    await vi.waitFor(() => expect(sent('answer_call')).toHaveLength(1));
    expect(remembered.constraints.video).toBe(false);
    const [pc] = FakePeer.made;
    expect(pc.config).toMatchObject({ iceTransportPolicy: 'relay', bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require', encodedInsertableStreams: true });
    expect(pc.config.iceServers).toEqual([{ ...tcpAndUdp.servers[0], urls: ['turn:192.0.2.1:3478?transport=udp'] }]);
    const { sdp } = sent('answer_call')[0];
    expect(sdp).toContain(' typ relay');
    expect(sdp).toContain('a=setup:active');
    // Both workers: the callee's own slot in format 2, the call's keys, and every sender and receiver once.
    expect(workers).toHaveLength(2);
    for (const w of workers) {
      expect(w.messages[0]).toEqual({ type: 'init', myIdx: 1, shared: true, format: 2 });
      expect(w.messages[1]).toMatchObject({ type: 'install', epoch: 0, use: true });
      expect(Object.keys(w.messages[1].keys)).toEqual(['0', '1']);
    }
    expect(workers[0].messages.filter((m) => m.type === 'stream').map((m) => [m.kind, m.mediaKind])).toEqual([['receiver', 'audio']]);
    expect(workers[1].messages.filter((m) => m.type === 'stream').map((m) => [m.kind, m.mediaKind])).toEqual([['sender', 'audio']]);
    expect(document.getElementById('call-state').textContent).toBe('Connecting…');
    pc.connect();
    const line = document.getElementById('call-state');
    expect(line.textContent).toBe('Connected · end-to-end encrypted, post-quantum key exchange, tied to your chat session · Replay-protected call');
    expect([line.dataset.bound, line.dataset.fv]).toEqual(['true', '2']);
    expect(sent('call_connected')).toHaveLength(1);
    expect(document.getElementById('btn-call-cam')).toBeNull();
  });

  it('on the TCP route makes the callee the DTLS server', async () => {
    await load({ route: 'tcp' });
    mod.handleCallEvent(incoming());
    document.getElementById('btn-answer').click();
    await vi.waitFor(() => expect(sent('answer_call')).toHaveLength(1));
    expect(sent('answer_call')[0].sdp).toContain('a=setup:passive');
    expect(sent('answer_call')[0].sdp).not.toContain('a=setup:active');
    expect(FakePeer.made[0].config.iceServers[0].urls).toEqual(['turn:192.0.2.1:3478?transport=tcp']);
  });

  it('declines, and a ring that runs out ends quietly with a banner', async () => {
    await load();
    vi.useFakeTimers();
    mod.handleCallEvent(incoming());
    document.getElementById('btn-decline-call').click();
    expect(sent('end_call')).toEqual([{ callId: 'call-1', decline: true }]);
    expect(host.closeDialog).toHaveBeenCalled();
    document.body.innerHTML = '';

    mod.handleCallEvent(incoming({ call_id: 'call-2' }));
    vi.advanceTimersByTime(64999);
    expect(sent('end_call')).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sent('end_call')[1]).toEqual({ callId: 'call-2', decline: false, notify: false });
    expect(banners()).toEqual(['Grace tried to call you.']);
  });

  it('with the setting on, prepares the answer while it rings and hands over the tracks on Answer', async () => {
    await load();
    mod.setPrepareWhileRinging(true);
    mod.handleCallEvent(incoming());
    await vi.waitFor(() => expect(FakePeer.made[0]?.localDescription).toBeTruthy());
    const [pc] = FakePeer.made;
    const [audio] = pc.transceivers;
    expect(audio.direction).toBe('sendrecv');
    expect(audio.sender.track).toBeNull();
    expect(sent('answer_call')).toEqual([]);
    document.getElementById('btn-answer').click();
    await vi.waitFor(() => expect(sent('answer_call')).toHaveLength(1));
    expect(sent('answer_call')[0].sdp).toBe(pc.localDescription.sdp);
    expect(audio.sender.track.kind).toBe('audio');
    expect(FakePeer.made).toHaveLength(1);
    expect(Object.keys(globalThis.__qenCallTiming)).toEqual(expect.arrayContaining(['prepared', 'answer_pressed', 'answer_sent']));
  });

  it('a prepared call the caller gives up on is closed with the ringing', async () => {
    await load();
    mod.setPrepareWhileRinging(true);
    mod.handleCallEvent(incoming());
    await vi.waitFor(() => expect(FakePeer.made[0]?.localDescription).toBeTruthy());
    mod.handleCallEvent({ kind: 'call_ended', call_id: 'call-1', reason: 'HANGUP' });
    await vi.waitFor(() => expect(FakePeer.made[0].closed).toBe(true));
    expect(host.closeDialog).toHaveBeenCalled();
    expect(mod.isCallActive()).toBe(false);
    expect(sent('end_call')).toEqual([]);
  });

  it('a second call while one rings is refused', async () => {
    await load();
    mod.handleCallEvent(incoming());
    mod.handleCallEvent(incoming({ call_id: 'call-2', name: 'Alan' }));
    expect(sent('end_call')).toEqual([{ callId: 'call-2', decline: false, notify: false }]);
    expect(banners()).toEqual(['Alan tried to call you.']);
  });
});

async function outgoingCall(video = true) {
  mod.callButtons('grace', 'Grace').querySelector(video ? '#btn-video-call' : '#btn-call').click();
  await vi.waitFor(() => expect(sent('send_call_offer')).toHaveLength(1));
  const pc = FakePeer.made[0];
  mod.handleCallEvent({ kind: 'call_answer', call_id: 'out-1', sdp: 'v=0\r\na=fingerprint:sha-256 BB:01\r\na=setup:active\r\n' });
  await vi.waitFor(() => expect(pc.remoteDescription).not.toBeNull());
  return pc;
}

describe('outgoing calls', () => {
  it('starts, offers with a relay candidate, rings, connects and hangs up with a goodbye', async () => {
    await load({ media: ['audio', 'video'] });
    mod.callButtons('grace', 'Grace').querySelector('#btn-video-call').click();
    await vi.waitFor(() => expect(sent('send_call_offer')).toHaveLength(1));
    expect(sent('start_call')).toEqual([{ contactId: 'grace', video: true }]);
    expect(remembered.constraints.video).toEqual({ width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } });
    expect(sent('send_call_offer')[0]).toMatchObject({ callId: 'out-1' });
    expect(sent('send_call_offer')[0].sdp).toContain(' typ relay');
    expect(document.getElementById('call-state').textContent).toBe('Ringing…');
    expect(document.getElementById('call').getAttribute('aria-label')).toBe('Call with Grace');
    // The format-1 call shares slot 0 in both directions.
    expect(workers[0].messages[0]).toEqual({ type: 'init', myIdx: 0, shared: true });
    // A call exists: no second one from the buttons.
    expect(mod.callButtons('grace', 'Grace').querySelector('#btn-call').disabled).toBe(true);

    const pc = FakePeer.made[0];
    mod.handleCallEvent({ kind: 'call_answer', call_id: 'out-1', sdp: 'v=0\r\na=fingerprint:sha-256 BB:01\r\n' });
    expect(document.getElementById('call-state').textContent).toBe('Connecting…');
    pc.connect();
    expect(document.getElementById('call-state').textContent).toBe('Connected · end-to-end encrypted, post-quantum key exchange');
    expect(document.getElementById('call-state').dataset.fv).toBe('1');

    const cam = document.getElementById('btn-call-cam');
    cam.click();
    expect([cam.textContent, cam.getAttribute('aria-pressed'), cam.classList.contains('off')]).toEqual(['Camera on', 'true', true]);
    document.getElementById('btn-hangup').click();
    expect(pc.channels[0].sent).toEqual(['bye:out-1']);
    expect(sent('end_call')).toEqual([{ callId: 'out-1', decline: false }]);
    expect(document.getElementById('call')).toBeNull();
    expect(mod.isCallActive()).toBe(false);
    await vi.waitFor(() => expect(pc.closed).toBe(true));
    expect(workers.every((w) => w.terminated)).toBe(true);
  });

  it('a refused start names the contact, and an unavailable server turns calls off', async () => {
    await load();
    answers.start_call = new Error('Grace needs to update Qen');
    mod.callButtons('grace', 'Grace').querySelector('#btn-call').click();
    await vi.waitFor(() => expect(banners()).toEqual(['The call to Grace could not be started: Grace needs to update Qen']));
    answers.start_call = new Error(`relay: ${UNAVAILABLE}`);
    mod.callButtons('grace', 'Grace').querySelector('#btn-call').click();
    await vi.waitFor(() => expect(banners()[1]).toBe(UNAVAILABLE));
    expect(mod.callButtons('grace', 'Grace').querySelector('#btn-call').disabled).toBe(true);
    expect(FakePeer.made).toHaveLength(0);
  });

  it.each([
    ['while another call is set up', 'another call is being set up'],
    ['in a meeting', 'leave the meeting or group call first'],
  ])('a call that cannot start %s says why, on screen and in the log', async (when, reason) => {
    await load();
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => {});
    if (when === 'in a meeting') {
      host.busy = () => true;
    } else {
      answers.start_call = () => new Promise(() => {});
      mod.callButtons('grace', 'Grace').querySelector('#btn-call').click();
      await vi.waitFor(() => expect(sent('start_call')).toHaveLength(1));
    }
    mod.callButtons('grace', 'Grace').querySelector('#btn-video-call').click();
    expect(banners()).toContain(`The call to Grace could not be started: ${reason}`);
    expect(warned).toHaveBeenCalledWith(`call: the call to Grace could not be started: ${reason}`);
    expect(sent('start_call')).toHaveLength(when === 'in a meeting' ? 0 : 1);
  });

  const longId = 'c'.repeat(125);
  it.each([
    ['another call id is ignored', 'out-1', 'bye:other', false],
    ['the call\'s own id ends the call', 'out-1', 'bye:out-1', true],
    ['the call\'s own id but 129 characters is ignored', longId, `bye:${longId}`, false],
  ])('a goodbye with %s', async (_, callId, text, ends) => {
    await load();
    const start = answers.start_call;
    answers.start_call = (a) => ({ ...start(a), call_id: callId });
    mod.callButtons('grace', 'Grace').querySelector('#btn-call').click();
    await vi.waitFor(() => expect(sent('send_call_offer')).toHaveLength(1));
    const [pc] = FakePeer.made;
    pc.connect();
    pc.channels[0].receive(text);
    expect(mod.isCallActive()).toBe(!ends);
    if (ends) {
      expect(banners()).toContain('The call ended.');
      expect(sent('end_call')).toEqual([{ callId, decline: false, notify: false }]);
    } else {
      expect(sent('end_call')).toEqual([]);
    }
  });

  it('without devices tells why in plain words and shows the microphone and camera off', async () => {
    await load();
    mod.setCallEnvironment({ getUserMedia: async () => { throw Object.assign(new Error('Requested device not found'), { name: 'NotFoundError' }); } });
    await outgoingCall(true);
    expect(banners()).toContain('No microphone or camera: none was found');
    for (const id of ['#btn-call-mic', '#btn-call-cam']) {
      const b = document.querySelector(id);
      expect([b.disabled, b.classList.contains('off'), b.getAttribute('aria-pressed')]).toEqual([true, true, 'true']);
    }
  });

  it('after a goodbye draws the own status again only once the engine has ended the call', async () => {
    await load();
    let ended;
    answers.end_call = () => new Promise((r) => { ended = r; });
    mod.callButtons('grace', 'Grace').querySelector('#btn-call').click();
    await vi.waitFor(() => expect(sent('send_call_offer')).toHaveLength(1));
    const [pc] = FakePeer.made;
    pc.connect();
    host.reload.mockClear();
    pc.channels[0].receive('bye:out-1');
    await vi.waitFor(() => expect(sent('end_call')).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 20));
    expect(host.reload).not.toHaveBeenCalled();
    ended(null);
    await vi.waitFor(() => expect(host.reload).toHaveBeenCalledTimes(1));
  });

  it.each([['DECLINE', 'The call was declined.'], ['HANGUP', 'The call ended.']])('the engine\'s ending %s closes without notice', async (reason, banner) => {
    await load();
    await outgoingCall(false);
    mod.handleCallEvent({ kind: 'call_ended', call_id: 'out-1', reason });
    expect(banners()).toEqual([banner]);
    expect(mod.isCallActive()).toBe(false);
    expect(sent('end_call')).toEqual([]);
  });

  it('ends a connected call whose media flows without being encrypted', async () => {
    await load();
    const pc = await outgoingCall(false);
    vi.useFakeTimers();
    pc.connect();
    pc.stats.set('o', { id: 'o', type: 'outbound-rtp', kind: 'audio', packetsSent: 51 });
    workers[1].report({ tx: 0, txFail: 0 });
    await vi.advanceTimersByTimeAsync(6000);
    expect(banners()).toEqual(['The call was ended: its media could not be end-to-end encrypted.']);
    expect(sent('end_call')).toEqual([{ callId: 'out-1', decline: false }]);
  });

  it('keeps a connected call whose send worker encrypted its frames', async () => {
    await load();
    const pc = await outgoingCall(false);
    vi.useFakeTimers();
    pc.connect();
    pc.stats.set('o', { id: 'o', type: 'outbound-rtp', kind: 'audio', packetsSent: 500 });
    workers[1].report({ tx: 480, txFail: 0 });
    await vi.advanceTimersByTimeAsync(6000);
    expect(mod.isCallActive()).toBe(true);
    expect(globalThis.__qenCallTiming).toMatchObject({ dir: 'outgoing', route_how: 'remembered-udp' });
    expect(Object.keys(globalThis.__qenCallTiming)).toEqual(expect.arrayContaining(['setup', 'key', 'route', 'route_how', 'gathered', 'offer_sent', 'connected']));
  });

  it('an unanswered call ends after 45 s with notice', async () => {
    await load();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    mod.callButtons('grace', 'Grace').querySelector('#btn-call').click();
    await vi.waitFor(() => expect(sent('send_call_offer')).toHaveLength(1));
    await vi.advanceTimersByTimeAsync(45000);
    expect(banners()).toContain('Grace did not answer.');
    expect(sent('end_call')).toEqual([{ callId: 'out-1', decline: false }]);
  });
});

describe('restarts', () => {
  it('the callee refuses a restart offer from another DTLS identity and answers one from the same', async () => {
    await load();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    mod.handleCallEvent(incoming());
    document.getElementById('btn-answer').click();
    await vi.waitFor(() => expect(sent('answer_call')).toHaveLength(1));
    FakePeer.made[0].connect();
    const offer = (fp) => `v=0\r\na=fingerprint:sha-256 ${fp}\r\na=setup:actpass\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n`;
    mod.handleCallEvent({ kind: 'call_restart', call_id: 'call-1', restart: 'offer', restart_id: 'r1', sdp: offer('CC:99') });
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith('call restart offer refused: another DTLS identity'));
    expect(sent('send_call_restart')).toEqual([]);
    mod.handleCallEvent({ kind: 'call_restart', call_id: 'call-1', restart: 'offer', restart_id: 'r2', sdp: offer('bb:01') });
    await vi.waitFor(() => expect(sent('send_call_restart')).toHaveLength(1));
    const [restart] = sent('send_call_restart');
    expect(restart).toMatchObject({ callId: 'call-1', kind: 'ICE_RESTART_ANSWER', restartId: 'r2' });
    // The answer keeps the DTLS role the call was set up with.
    expect(restart.sdp).toContain('a=setup:active');
  });

  it('a restart before the call ever connected moves it to the TCP route first', async () => {
    await load();
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const pc = await outgoingCall(false);
    expect(pc.config.iceServers[0].urls).toEqual(['turn:192.0.2.1:3478?transport=udp']);
    mod.handleCallEvent({ kind: 'call_restart', call_id: 'out-1', restart: 'request', restart_id: '', sdp: '' });
    expect(pc.config.iceServers[0].urls).toEqual(['turn:192.0.2.1:3478?transport=tcp']);
    await vi.waitFor(() => expect(sent('send_call_restart')).toHaveLength(1));
    expect(sent('send_call_restart')[0]).toMatchObject({ callId: 'out-1', kind: 'ICE_RESTART_OFFER' });
  });
});

describe('routes, recovery and time limits', () => {
  it('sends the offer with what it has once gathering finds no relay candidate in 8 s', async () => {
    await load();
    FakePeer.noRelay = true;
    vi.useFakeTimers();
    mod.callButtons('grace', 'Grace').querySelector('#btn-call').click();
    await vi.waitFor(() => expect(FakePeer.made[0]?.localDescription).toBeTruthy());
    await vi.advanceTimersByTimeAsync(7900);
    expect(sent('send_call_offer')).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    expect(sent('send_call_offer')).toHaveLength(1);
    expect(sent('send_call_offer')[0].sdp).not.toContain(' typ relay');
  });

  it('a call stalled on the UDP route moves to TCP and offers a restart; failing then names the route', async () => {
    await load();
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const pc = await outgoingCall(false);
    vi.useFakeTimers();
    pc.iceConnectionState = 'connected';
    pc.emit('iceconnectionstatechange');
    await vi.advanceTimersByTimeAsync(4999);
    expect(pc.config.iceServers[0].urls).toEqual(['turn:192.0.2.1:3478?transport=udp']);
    await vi.advanceTimersByTimeAsync(1);
    expect(pc.config.iceServers[0].urls).toEqual(['turn:192.0.2.1:3478?transport=tcp']);
    await vi.waitFor(() => expect(sent('send_call_restart')).toHaveLength(1));
    expect(sent('send_call_restart')[0]).toMatchObject({ kind: 'ICE_RESTART_OFFER' });
    pc.connectionState = 'failed';
    pc.emit('connectionstatechange');
    expect(banners()).toEqual(['The call could not connect on this network. Calling again will use a route that works on more networks.']);
    expect(sent('end_call')).toEqual([{ callId: 'out-1', decline: false }]);
  });

  it('a connection lost after connecting reconnects with restarts and ends after 45 s of trouble', async () => {
    await load();
    const pc = await outgoingCall(false);
    vi.useFakeTimers();
    pc.connect();
    pc.connectionState = 'disconnected';
    pc.emit('connectionstatechange');
    expect(document.getElementById('call-state').textContent).toBe('Reconnecting…');
    await vi.advanceTimersByTimeAsync(3000);
    expect(sent('send_call_restart')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent('send_call_restart').map((r) => r.kind)).toEqual(['ICE_RESTART_OFFER']);
    // The restart is answered, from the call's own DTLS identity; the call stays in trouble.
    const { restartId } = sent('send_call_restart')[0];
    mod.handleCallEvent({ kind: 'call_restart', call_id: 'out-1', restart: 'answer', restart_id: restartId, sdp: 'v=0\r\na=fingerprint:sha-256 BB:01\r\na=setup:active\r\n' });
    await vi.advanceTimersByTimeAsync(0);
    expect(pc.remoteDescription.sdp).toContain('a=setup:active');
    await vi.advanceTimersByTimeAsync(40000);
    expect(banners()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(banners()).toEqual(['The connection of the call was lost.']);
    expect(sent('end_call')).toEqual([{ callId: 'out-1', decline: false }]);
  });

  it('the caller refuses a restart answer from another DTLS identity', async () => {
    await load();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const pc = await outgoingCall(false);
    mod.handleCallEvent({ kind: 'call_restart', call_id: 'out-1', restart: 'request', restart_id: '', sdp: '' });
    await vi.waitFor(() => expect(sent('send_call_restart')).toHaveLength(1));
    const before = pc.remoteDescription;
    mod.handleCallEvent({ kind: 'call_restart', call_id: 'out-1', restart: 'answer', restart_id: sent('send_call_restart')[0].restartId, sdp: 'v=0\r\na=fingerprint:sha-256 EE:77\r\n' });
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith('call restart answer refused: another DTLS identity'));
    expect(pc.remoteDescription).toBe(before);
  });
});

describe('call tools of the module', () => {
  it('reads the DTLS identities of a description as one sorted, lower-case set', async () => {
    await load();
    expect(mod.dtlsFingerprints('a=fingerprint:sha-256 BB:02\r\n  A=FINGERPRINT:sha-256 aa:01 \r\na=fingerprint:sha-256 bb:02\r\n')).toBe('sha-256 aa:01|sha-256 bb:02');
    expect(mod.dtlsFingerprints('v=0\r\n')).toBe('');
  });

  it.each([[2, 2, true], [1, null, true], [1, undefined, true], [2, 1, false], [1, 2, false], [1, 3, false]])(
    'format %s matches fv %s: %s', async (format, fv, want) => {
      await load();
      expect(mod.frameFormatMatches(format, fv)).toBe(want);
    },
  );

  it('stores the prepare-while-ringing setting as "1" or nothing', async () => {
    await load();
    expect(mod.prepareWhileRinging()).toBe(false);
    mod.setPrepareWhileRinging(true);
    expect(mod.prepareWhileRinging()).toBe(true);
    mod.setPrepareWhileRinging(false);
    expect(mod.prepareWhileRinging()).toBe(false);
  });
});
