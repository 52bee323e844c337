import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  MeetingSession, EpochGate, sfuAddress, trackSlot, videoCeiling, chooseMeetingRoute, testMeetingRoute, TCP_RECONNECT_WARNING,
} from '../src/meetings/session.js';
import {
  Clock, FakePeer, FakeSocket, HEX64, fakeEnv, fakeView, flush, joinedEvent,
} from './meeting-fakes.js';

const shared = () => ({ requests: new Map(), askedAgain: new Set(), routeCache: null, routeTest: null });

// A session started up to its open socket and sent offer.
async function started(over = {}, { answers, media, video = true, open = true } = {}) {
  const world = fakeEnv({ answers, media });
  const view = fakeView();
  const state = shared();
  const session = new MeetingSession(joinedEvent(over), { env: world.env, shared: state, view, video });
  const running = session.start();
  await flush();
  const socket = FakeSocket.all.at(-1);
  if (open) {
    socket.open();
    await flush();
  }
  return { ...world, view, state, session, socket, peer: FakePeer.all.at(-1), running };
}

const posted = (worker, type) => worker.posted.filter((m) => m.type === type);

beforeEach(() => {
  FakeSocket.all = [];
  FakePeer.all = [];
});

describe('key epochs', () => {
  it('installs a new epoch at once, sends with it after the delay and evicts the old one 30 s later', async () => {
    const s = await started();
    expect(posted(s.worker, 'init')).toEqual([{ type: 'init', myIdx: 2, staleMs: 10000, format: 2 }]);
    expect(posted(s.worker, 'install')).toEqual([{ type: 'install', epoch: 3, keys: { 0: 'key-3' }, use: true }]);
    s.session.rotate(4, 'BBBB', 800, 2);
    await flush();
    expect(posted(s.worker, 'install').at(-1)).toEqual({ type: 'install', epoch: 4, keys: { 0: 'key-4' }, use: false });
    await s.clock.step(799);
    expect(posted(s.worker, 'use')).toEqual([]);
    await s.clock.step(1);
    expect(posted(s.worker, 'use')).toEqual([{ type: 'use', epoch: 4 }]);
    await s.clock.step(29999);
    expect(posted(s.worker, 'evict')).toEqual([]);
    await s.clock.step(1);
    expect(posted(s.worker, 'evict')).toEqual([{ type: 'evict', epoch: 3 }]);
    expect(s.view.lines.info).toMatch(/ · key epoch 4$/);
  });

  it('keeps two quick rotations in order and lets the later one win the send', async () => {
    const s = await started();
    let release;
    const slow = new Promise((r) => { release = r; });
    s.env.deriveKeys.mockImplementationOnce(async () => { await slow; return { 0: 'key-5' }; });
    s.session.rotate(5, 'K5', 800, 2);
    s.session.rotate(6, 'K6', 100, 2);
    await flush();
    expect(posted(s.worker, 'install').map((m) => m.epoch)).toEqual([3]);
    release();
    await flush();
    expect(posted(s.worker, 'install').map((m) => m.epoch)).toEqual([3, 5, 6]);
    await s.clock.step(800);
    // The earlier switch came after the later one and must not take it back.
    expect(posted(s.worker, 'use')).toEqual([{ type: 'use', epoch: 6 }]);
    expect(s.session.gate.sending).toBe(6);
  });

  it.each([
    ['the same epoch', 3, 2],
    ['an older epoch', 2, 2],
    ['an epoch past a u16', 65536, 2],
    ['a fractional epoch', 4.5, 2],
    ['no frame format in a format-2 session', 4, undefined],
    ['an unknown frame format in a format-1 session', 4, 3, 1],
    ['format 2 in a format-1 session', 4, 2, 1],
  ])('ignores a rotation to %s', async (_, epoch, fv, format = 2) => {
    const s = await started({ fv: format === 2 ? 2 : null });
    expect(s.session.rotate(epoch, 'K', 800, fv)).toBeNull();
    await s.clock.step(60000);
    expect(posted(s.worker, 'install')).toHaveLength(1);
    expect(s.session.epoch).toBe(3);
    if (fv !== 2) expect(s.warnings).toContain('[meeting] a key change in another frame format; ignored');
  });

  it('takes the largest epoch and nothing after leaving', async () => {
    const gate = new EpochGate(10);
    expect([gate.take(65535), gate.take(65535)]).toEqual([true, false]);
    const s = await started();
    await s.session.leave(false);
    expect(s.session.rotate(4, 'K', 800, 2)).toBeNull();
  });

  it('uses 800 ms when the announced delay is not a positive number', async () => {
    const s = await started();
    s.session.rotate(4, 'K', -5, 2);
    await flush();
    await s.clock.step(799);
    expect(posted(s.worker, 'use')).toEqual([]);
    await s.clock.step(1);
    expect(posted(s.worker, 'use')).toEqual([{ type: 'use', epoch: 4 }]);
  });
});

describe('signalling with the media server', () => {
  it.each([
    ['a well-formed ticket', `1800000100.${HEX64}`, `wss://sfu.test/room/tok?member_idx=2&ticket=1800000100.${HEX64}`],
    ['upper-case hex', `1800000100.${HEX64.toUpperCase()}`, 'wss://sfu.test/room/tok?member_idx=2'],
    ['thirteen digits', `1800000100000.${HEX64}`, 'wss://sfu.test/room/tok?member_idx=2'],
    ['a ticket with something after it', `1800000100.${HEX64}&x=1`, 'wss://sfu.test/room/tok?member_idx=2'],
    ['no ticket', undefined, 'wss://sfu.test/room/tok?member_idx=2'],
  ])('puts %s into the address only when well formed', (_, ticket, url) => {
    expect(sfuAddress('wss://sfu.test/room/', 'tok', 2, ticket)).toBe(url);
  });

  it('offers after the socket opens, then sends queued candidates, pings and answers the server', async () => {
    const s = await started({}, { open: false });
    s.peer.onicecandidate({ candidate: { candidate: 'candidate:1 1 udp 1 10.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0, extra: 1 } });
    expect(s.socket.sent).toEqual([]);
    s.socket.open();
    await flush();
    expect(s.socket.sent.map((m) => m.type)).toEqual(['offer', 'ice']);
    expect(s.socket.sent[0].sdp).toContain('a=fmtp:111 cbr=1;usedtx=0');
    expect(s.socket.sent[1].candidate).toEqual({ candidate: 'candidate:1 1 udp 1 10.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 });
    expect(s.peer.transceivers.map((t) => [t.what.kind, t.init.direction])).toEqual([['audio', 'sendonly'], ['video', 'sendonly']]);
    expect(s.peer.transceivers.map((t) => t.sender.transform.options)).toEqual([{ kind: 'sender', mediaKind: 'audio' }, { kind: 'sender', mediaKind: 'video' }]);

    await s.clock.step(25000);
    expect(s.socket.ofType('ping')).toHaveLength(1);

    s.socket.receive({ type: 'answer', sdp: 'v=0\n' });
    s.socket.receive({ type: 'offer', sdp: 'v=0\na=rtpmap:111 opus/48000/2\n' });
    s.socket.receive({ type: 'ice', candidate: { candidate: 'c2', sdpMid: '0', sdpMLineIndex: 0 } });
    s.socket.receive('not json');
    await flush();
    expect(s.peer.remote.map((d) => d.type)).toEqual(['answer', 'offer']);
    expect(s.peer.remote[1].sdp).toContain('cbr=1;usedtx=0');
    expect(s.socket.ofType('answer')).toHaveLength(1);
    expect(s.peer.candidates).toEqual([{ candidate: 'c2', sdpMid: '0', sdpMLineIndex: 0 }]);
  });

  it('adds a receive-only audio transceiver when there is no microphone', async () => {
    const s = await started({}, { media: new Error('no device') });
    expect(s.banners).toContain('No microphone or camera: no device. You can still listen and watch.');
    expect(s.peer.transceivers.map((t) => [t.what, t.init.direction])).toEqual([['audio', 'recvonly']]);
    expect(s.view.noDevices).toBe(true);
  });

  it.each([
    ['NotFoundError', 'Requested device not found', 'none was found'],
    ['NotAllowedError', 'Permission denied', 'access to them was refused'],
    ['NotReadableError', 'Could not start video source', 'another program is using them'],
    ['SomethingNew', 'the engine said so', 'the engine said so'],
  ])('tells a device that did not open (%s) in words of its own', async (name, message, told) => {
    const refused = Object.assign(new Error(message), { name });
    const s = await started({}, { media: refused });
    expect(s.banners).toContain(`No microphone or camera: ${told}. You can still listen and watch.`);
  });

  it('shows each track the server names for another member and refuses every other', async () => {
    const s = await started();
    const refusal = '[meeting] a track the media server did not name for another member was refused';
    const cases = [['video-m4', 4], ['audio-m4', 4], ['video-m9', null], ['screen-m1', null], ['audio-m2', null], ['video-m04', null]];
    for (const [id, slot] of cases) {
      const before = s.warnings.length;
      const { track, receiver } = s.peer.track(id, id.startsWith('audio') ? 'audio' : 'video');
      if (slot === null) {
        expect([id, track.stopped, s.warnings.slice(before)]).toEqual([id, true, [refusal]]);
      } else {
        expect([id, track.stopped, receiver.transform.options]).toEqual([id, false, { kind: 'receiver', mediaKind: track.kind, slot }]);
      }
    }
    expect([...s.view.tiles.keys()]).toEqual([2, 4]);
    expect(s.view.tiles.get(4).getTracks().map((t) => t.id)).toEqual(['video-m4', 'audio-m4']);
    s.peer.track('video-m4');
    expect(s.view.tiles.get(4).getTracks().map((t) => t.id)).toEqual(['audio-m4', 'video-m4']);
    expect(trackSlot('audio-m0')).toBe(0);

    s.socket.receive({ type: 'member_left', idx: 4 });
    await flush();
    expect([...s.view.tiles.keys()]).toEqual([2]);
  });

  it('shows what the welcome says about admission', async () => {
    const s = await started();
    expect(s.view.lines.protection).toBe('Guest keys made on the host\'s device');
    s.socket.receive({ type: 'welcome', ticketed: true });
    await flush();
    expect(s.view.lines.protection).toBe('Guest keys made on the host\'s device · admission checked');
    const host = await started({ role: 'host', idx: 0, admission_asked: 'open' });
    host.socket.receive({ type: 'welcome', ticketed: false });
    await flush();
    expect(host.view.lines.protection).toBe('Guest keys made on this device · open admission (someone\'s app is older)');
    const older = await started({ g: 1 });
    expect(older.view.lines.protection).toBe('Older protection: the Qen server made this call\'s guest keys');
  });
});

describe('admission', () => {
  it('lets a refused member ask the host once, then gives up with the refusal', async () => {
    const ticket = `1800000100.${HEX64}`;
    const s = await started({ sfu_ticket: ticket });
    s.socket.shut(1008);
    await flush();
    expect(s.called('join_meeting')).toEqual([['join_meeting', { token: 'tok' }]]);
    expect(s.state.requests.get('tok').video).toBe(true);
    expect(s.banners.at(-1)).toBe('Asking the host for a new admission…');
    expect(s.session.closed).toBe(false);

    // The host's new key event would replace this session; a session that is
    // refused again has no retry left.
    const again = await started({ sfu_ticket: ticket });
    again.state.askedAgain.add('tok');
    again.socket.shut(1008);
    await flush();
    expect(again.banners.at(-1)).toBe('The media server did not admit this device.');
    expect(again.called('leave_meeting')).toEqual([['leave_meeting', { token: 'tok' }]]);
  });

  it('lets a refused host fetch a fresh ticket and connect with it', async () => {
    const fresh = `1800000900.${'cd'.repeat(32)}`;
    const s = await started({ role: 'host', idx: 0, sfu_ticket: `1800000100.${HEX64}` }, { answers: { meeting_sfu_ticket: fresh } });
    s.socket.shut(1008);
    await flush();
    const next = FakeSocket.all.at(-1);
    expect(next).not.toBe(s.socket);
    expect(next.url).toBe(`wss://sfu.test/room/tok?member_idx=0&ticket=${fresh}`);
    expect(s.peer.closed).toBe(true);
    next.open();
    await flush();
    expect(next.ofType('offer')).toHaveLength(1);
    // The old socket's late events count no more.
    s.socket.receive({ type: 'member_left', idx: 0 });
    s.socket.shut(1000);
    await flush();
    expect(s.banners).not.toContain('The connection to the media server closed.');
    next.shut(1008);
    await flush();
    expect(s.banners.at(-1)).toBe('The media server did not admit this device.');
    expect(s.session.closed).toBe(true);
  });

  it.each([
    ['29 s', 29, 1],
    ['31 s', 31, 0],
  ])('renews a host ticket with %s left only when under 30 s', async (_, left, asked) => {
    const clock = new Clock();
    const ticket = `${Math.floor(clock.now / 1000) + left}.${HEX64}`;
    const s = await started({ role: 'host', idx: 0, sfu_ticket: ticket }, { answers: { meeting_sfu_ticket: `9999999999.${'ef'.repeat(32)}` } });
    s.clock.now = clock.now;
    expect(s.called('meeting_sfu_ticket')).toHaveLength(asked);
    expect(s.socket.url.endsWith(asked ? `9999999999.${'ef'.repeat(32)}` : ticket)).toBe(true);
  });

  it.each([
    ['with a ticket, it is an admission failure that is retried', `1800000100.${HEX64}`, 'Asking the host for a new admission…'],
    ['without one, the join fails', undefined, 'The meeting could not be joined: the media server could not be reached'],
  ])('a socket closed with 1008 before it opened: %s', async (_, ticket, banner) => {
    const s = await started({ sfu_ticket: ticket }, { open: false });
    s.socket.shut(1008);
    await flush();
    expect(s.banners.at(-1)).toBe(banner);
    expect(s.called('leave_meeting')).toHaveLength(ticket ? 0 : 1);
  });

  it('a closed socket without a refusal only says so', async () => {
    const s = await started({ sfu_ticket: `1800000100.${HEX64}` });
    s.socket.shut(1006);
    await flush();
    expect(s.banners.at(-1)).toBe('The connection to the media server closed.');
    expect(s.session.closed).toBe(false);
  });
});

describe('staleness, ceilings and routes', () => {
  it('asks the host again after 20 s behind on the key, and not once the key came', async () => {
    const s = await started();
    s.worker.onmessage({ data: { type: 'stale', stale: true } });
    expect(s.banners.at(-1)).toBe('Reconnecting the call\'s encryption…');
    await s.clock.step(19999);
    s.worker.onmessage({ data: { type: 'stale', stale: false } });
    expect(s.env.hideBanner).toHaveBeenCalled();
    await s.clock.step(10000);
    expect(s.called('join_meeting')).toEqual([]);
    s.worker.onmessage({ data: { type: 'stale', stale: true } });
    await s.clock.step(20000);
    expect(s.called('join_meeting')).toHaveLength(1);
    s.worker.onmessage({ data: { type: 'stale', stale: false } });
    s.worker.onmessage({ data: { type: 'stale', stale: true } });
    await s.clock.step(20000);
    expect(s.called('join_meeting')).toHaveLength(1);
  });

  it.each([[0, 900000], [1, 1000000], [3, 1000000], [4, 700000], [5, 700000], [6, 450000], [9, 450000]])(
    'caps video for %i people at %i bit/s', (people, ceiling) => expect(videoCeiling(people)).toBe(ceiling));

  it('sets the ceiling on the video sender when people come, and tries again after a refusal', async () => {
    const s = await started();
    const video = s.peer.getSenders().find((x) => x.track?.kind === 'video');
    expect(video.params.encodings).toEqual([{ maxBitrate: 1000000 }]);
    video.refuse = true;
    for (const slot of [3, 4, 5, 6]) s.peer.track(`video-m${slot}`);
    await flush();
    expect(s.warnings.some((w) => w.startsWith('[meeting] video ceiling not set:'))).toBe(true);
    expect(video.params.encodings).toEqual([{ maxBitrate: 1000000 }]);
    // Still five people: only a forgotten ceiling is set again.
    video.refuse = false;
    s.session.participant('Grace', 6, true);
    await flush();
    expect(video.params.encodings).toEqual([{ maxBitrate: 700000 }]);
  });

  it('sets a ceiling the web engine refused before the first answer once the answer is in', async () => {
    const s = await started({}, { open: false });
    // Like the web engine: no encodings before negotiation, and adding one is refused.
    const add = s.peer.addTransceiver.bind(s.peer);
    s.peer.addTransceiver = (track, init) => {
      const t = add(track, init);
      t.sender.setParameters = async function set(p) {
        if (!this.negotiated) throw new Error('Read-only field modified in setParameters().');
        this.params = p;
      };
      return t;
    };
    s.socket.open();
    await flush();
    const sender = s.peer.getSenders().find((x) => x.track?.kind === 'video');
    expect(sender.params.encodings).toBeUndefined();
    sender.negotiated = true;
    s.socket.receive({ type: 'answer', sdp: 'v=0\n' });
    await flush();
    expect(sender.params.encodings).toEqual([{ maxBitrate: 1000000 }]);
  });

  it('connects directly without relay TCP servers and never tests the route', async () => {
    const s = await started();
    expect(s.peer.config).toMatchObject({ iceServers: [], iceTransportPolicy: 'all', bundlePolicy: 'max-bundle' });
    expect(s.env.testRoute).not.toHaveBeenCalled();
  });

  it('tests the route once for callers at the same time and keeps a TCP result', async () => {
    const w = fakeEnv();
    let answer;
    w.env.testRoute.mockImplementation(() => new Promise((r) => { answer = r; }));
    const state = shared();
    const ice = { servers: [{ urls: ['turn:r:3478?transport=udp', 'turn:r:443?transport=tcp'] }] };
    const both = Promise.all([chooseMeetingRoute(ice, state, w.env), chooseMeetingRoute(ice, state, w.env)]);
    await flush();
    answer('tcp');
    expect(await both).toEqual(['tcp', 'tcp']);
    expect(w.env.testRoute).toHaveBeenCalledTimes(1);
    expect(w.env.testRoute.mock.calls[0][0]).toEqual([{ urls: ['turn:r:3478?transport=udp'] }]);
    expect(w.env.routes.noteTcp).toHaveBeenCalledWith('net');
    expect(await chooseMeetingRoute(ice, state, w.env)).toBe('tcp');
    expect(w.env.testRoute).toHaveBeenCalledTimes(1);
  });

  it('moves to the relay TCP route once when checks pass but the connection stalls', async () => {
    const ice = { servers: [{ urls: ['turn:r:443?transport=tcp'], username: 'u', credential: 'c' }] };
    const s = await started({ ice });
    s.env.testRoute.mockResolvedValue('unknown');
    expect(s.peer.config.iceTransportPolicy).toBe('all');
    s.peer.ice('connected');
    await s.clock.step(5000);
    expect(s.warnings).toContain(TCP_RECONNECT_WARNING);
    const next = FakePeer.all.at(-1);
    expect(next).not.toBe(s.peer);
    expect(next.config).toMatchObject({ iceServers: ice.servers, iceTransportPolicy: 'relay' });
    expect(s.env.routes.noteTcp).toHaveBeenCalled();
  });
});

describe('the relay route test', () => {
  class RoutePeer {
    static made = [];

    constructor(config) {
      this.config = config;
      this.closed = false;
      this.localDescription = { type: 'offer', sdp: '' };
      RoutePeer.made.push(this);
    }

    createDataChannel(label) {
      this.channel = { label, send: vi.fn() };
      return this.channel;
    }

    async createOffer() { return this.localDescription; }

    async createAnswer() { return this.localDescription; }

    async setLocalDescription() {}

    async setRemoteDescription() {}

    async addIceCandidate() {}

    close() { this.closed = true; }
  }

  const relay = { candidate: 'candidate:1 1 udp 1 192.0.2.1 3478 typ relay raddr 0.0.0.0 rport 0' };
  const deliver = (b, data) => {
    const channel = {};
    b.ondatachannel({ channel });
    channel.onmessage({ data });
  };
  const ice = (a, state) => {
    a.iceConnectionState = state;
    a.oniceconnectionstatechange();
  };

  it.each([
    ['the whole message arrives', 'udp', (a, b) => { a.channel.onopen(); deliver(b, 'x'.repeat(1100)); }],
    ['a cut message arrives', 'tcp', (a, b) => deliver(b, 'x'.repeat(1000))],
    ['sending fails', 'tcp', (a) => { a.channel.send.mockImplementation(() => { throw new Error('closed'); }); a.channel.onopen(); }],
    ['the checks pass and nothing comes in 2.5 s', 'tcp', async (a, b, clock) => { ice(a, 'connected'); await clock.step(2500); }],
    ['gathering ends without a relay candidate', 'unknown', (a) => a.onicecandidate({ candidate: null })],
    ['the checks fail', 'unknown', (a) => ice(a, 'failed')],
    ['nothing happens for 5 s', 'unknown', async (a, b, clock) => { a.onicecandidate({ candidate: relay }); await clock.step(5000); }],
  ])('when %s the route is %s', async (_, route, happen) => {
    RoutePeer.made = [];
    const clock = new Clock();
    const servers = [{ urls: ['turn:r:3478?transport=udp'] }];
    const result = testMeetingRoute(servers, { Peer: RoutePeer, setTimeout: (fn, ms) => clock.set(fn, ms), clearTimeout: (id) => clock.clear(id) });
    const [a, b] = RoutePeer.made;
    expect(a.config).toEqual({ iceServers: servers, iceTransportPolicy: 'relay' });
    expect(a.channel.label).toBe('route-check');
    await happen(a, b, clock);
    expect(await result).toBe(route);
    expect([a.closed, b.closed, clock.timers.size]).toEqual([true, true, 0]);
  });

  it('learns nothing without UDP relay servers', async () => {
    expect(await testMeetingRoute([], { Peer: RoutePeer })).toBe('unknown');
  });
});

describe('leaving', () => {
  it('sends the last quality line, closes everything and tells the engine once', async () => {
    const s = await started();
    s.peer.state('connected');
    await s.clock.step(20000);
    expect(s.called('call_timing').map(([, a]) => a.marks.at)).toEqual(['20s']);
    const a = s.session.leave(true);
    const b = s.session.leave(true);
    await s.clock.step(500);
    await Promise.all([a, b]);
    expect(s.called('call_timing').map(([, x]) => x.marks.at)).toEqual(['20s', 'end']);
    expect(s.called('call_timing')[1][1].marks).toMatchObject({ kind: 'meeting-quality', people: 1 });
    expect(s.called('leave_meeting')).toHaveLength(1);
    expect([s.socket.closed, s.peer.closed, s.worker.terminate.mock.calls.length, s.view.removed]).toEqual([true, true, 1, true]);
    await s.clock.step(60000);
    expect(s.socket.ofType('ping')).toHaveLength(0);
  });
});
