import { describe, expect, it } from 'vitest';
import { RouteMemory, chooseCallRoute, mungeSdp, qualityLine, serversOfTransport } from '../src/calls/call-tools.js';

const H = 3600000;

function memoryStore() {
  const map = new Map();
  return { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => map.set(k, v), map };
}

function routes({ selfTest = async () => true } = {}) {
  let now = 1_000_000_000_000;
  const storage = memoryStore();
  const memory = new RouteMemory({ storage, now: () => now, selfTest });
  return { memory, storage, step: (ms) => (now += ms), stored: () => JSON.parse(storage.getItem('qen.calls.routes.v1') ?? '{}') };
}

const ice = {
  policy: 'relay',
  servers: [{ urls: ['turn:r:3478?transport=udp', 'turns:r:5349?Transport=TCP', 'turn:r:1?transport=tcpx'], username: 'u', credential: 'c' }],
};

describe('route memory', () => {
  it('a TCP note outlives a later UDP success until it expires', () => {
    const r = routes();
    r.memory.noteTcp('net-a');
    r.memory.noteUdp('net-a');
    expect(r.memory.remembered('net-a')).toBe('tcp');
    r.step(12 * H);
    expect(r.memory.remembered('net-a')).toBeNull();
    r.memory.noteUdp('net-a');
    expect(r.memory.remembered('net-a')).toBe('udp');
    expect(Object.keys(r.stored()['net-a'])).toEqual(['udp']);
    r.step(6 * H);
    expect(r.memory.remembered('net-a')).toBeNull();
  });

  it('keeps the 32 entries that last longest and drops what expired', () => {
    const r = routes();
    r.memory.noteUdp('old');
    r.step(6 * H); // "old" has just expired
    for (let i = 0; i < 33; i++) {
      r.memory.noteTcp(`n${i}`);
      r.step(1);
    }
    const kept = Object.keys(r.stored());
    expect(kept).toHaveLength(32);
    expect(kept).not.toContain('n0');
    expect(kept).not.toContain('old');
    expect(kept[0]).toBe('n32');
  });

  it('an unnamed network stores TCP for 12 h but keeps UDP 10 minutes in memory only', () => {
    const r = routes();
    r.memory.noteUdp('');
    expect(r.stored()).toEqual({});
    expect(r.memory.remembered('')).toBe('udp');
    r.step(600000);
    expect(r.memory.remembered('')).toBeNull();
    r.memory.noteTcp('');
    r.step(11 * H);
    expect(r.memory.remembered('')).toBe('tcp');
  });

  it('an unreadable stored value counts as empty', () => {
    const r = routes();
    r.storage.setItem('qen.calls.routes.v1', '{not json');
    expect(r.memory.remembered('net-a')).toBeNull();
    r.memory.noteTcp('net-a');
    expect(r.memory.remembered('net-a')).toBe('tcp');
  });
});

describe('route choice', () => {
  it('takes UDP without a TCP relay and tests nothing', async () => {
    let tests = 0;
    const r = routes({ selfTest: async () => (tests++, true) });
    const udpOnly = { policy: 'relay', servers: serversOfTransport(ice.servers, 'udp') };
    expect(await chooseCallRoute(udpOnly, 'n', r.memory)).toEqual({ tcp: false, how: 'no-tcp-relay' });
    expect(tests).toBe(0);
  });

  it('two choices at once share one self test, whose result is remembered', async () => {
    let tests = 0;
    let release;
    const result = new Promise((resolve) => {
      release = resolve;
    });
    const r = routes({ selfTest: () => (tests++, result) });
    const both = Promise.all([chooseCallRoute(ice, 'n', r.memory), chooseCallRoute(ice, 'n', r.memory)]);
    release(false);
    expect(await both).toEqual([{ tcp: true, how: 'self-test-tcp' }, { tcp: true, how: 'self-test-tcp' }]);
    expect(tests).toBe(1);
    expect(await chooseCallRoute(ice, 'n', r.memory)).toEqual({ tcp: true, how: 'remembered-tcp' });
    expect(await chooseCallRoute(ice, '', r.memory)).toEqual({ tcp: true, how: 'self-test-tcp' });
    expect(await chooseCallRoute(ice, '', r.memory)).toEqual({ tcp: true, how: 'remembered-tcp-unnamed' });
  });

  it('keeps of each server only the URLs of one transport', () => {
    expect(serversOfTransport(ice.servers, 'tcp')).toEqual([{ ...ice.servers[0], urls: ['turns:r:5349?Transport=TCP'] }]);
    expect(serversOfTransport([{ urls: 'turn:x' }], 'udp')).toEqual([]);
  });
});

describe('session description rewrite', () => {
  const offer = [
    'v=0',
    'm=audio 9 UDP/TLS/RTP/SAVPF 111 63 0',
    'a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level',
    'a=extmap:2/sendrecv urn:ietf:params:rtp-hdrext:csrc-audio-level ',
    'a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid',
    'a=rtpmap:111 opus/48000/2',
    'a=fmtp:111 minptime=10; useinbandfec=1;cbr=0',
    'a=rtpmap:63 OPUS/48000/2',
    'a=rtpmap:0 PCMU/8000',
    'a=fmtp:0 something=1',
    '',
  ];
  const want = [
    'v=0',
    'm=audio 9 UDP/TLS/RTP/SAVPF 111 63 0',
    'a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid',
    'a=rtpmap:111 opus/48000/2',
    'a=fmtp:111 minptime=10;useinbandfec=1;cbr=1;usedtx=0',
    'a=rtpmap:63 OPUS/48000/2',
    'a=fmtp:63 cbr=1;usedtx=0',
    'a=rtpmap:0 PCMU/8000',
    'a=fmtp:0 something=1',
    '',
  ];
  it.each([['CR LF', '\r\n'], ['LF', '\n']])('keeps %s line ends', (_, eol) => {
    expect(mungeSdp(offer.join(eol))).toBe(want.join(eol));
  });
});

describe('quality line', () => {
  const report = new Map(
    [
      { id: 'T', type: 'transport', selectedCandidatePairId: 'P' },
      { id: 'P', type: 'candidate-pair', localCandidateId: 'L' },
      { id: 'L', type: 'candidate', candidateType: 'relay', protocol: 'udp', relayProtocol: 'TLS!' },
      { id: 'A1', type: 'inbound-rtp', kind: 'audio', packetsLost: 2, packetsReceived: 98, jitter: 0.0124, concealedSamples: 30, totalSamplesReceived: 10000, concealmentEvents: 1, fecPacketsReceived: 4 },
      { id: 'V1', type: 'inbound-rtp', kind: 'video', packetsLost: NaN, packetsReceived: 500, jitter: 0.02, framesDecoded: 300, framesDropped: 3, freezeCount: 1, totalFreezesDuration: 0.4, frameWidth: 640, framesPerSecond: 29.6 },
      { id: 'V2', type: 'inbound-rtp', kind: 'video', frameWidth: 320, framesPerSecond: 0 },
      { id: 'O1', type: 'outbound-rtp', kind: 'video', frameWidth: 1280, qualityLimitationReason: 'Bandwidth' },
    ].map((s) => [s.id, s]),
  );
  it('sums the streams and takes the workers counts', () => {
    const line = qualityLine('one_to_one', '20s', report, { rxOk: 10, rxReplay: 1, rxSaltLimit: 2 }, { tx: 9, txStale: 1 });
    expect(line).toEqual({
      kind: 'call-quality', at: '20s', pair: 'relay-tls',
      a_streams: 1, v_streams: 2, a_lost: 2, a_recv: 98, v_lost: 0, v_recv: 500, a_jitter_ms: 12, v_jitter_ms: 20,
      a_conceal_pm: 3, a_conceal_ev: 1, a_fec: 4, v_decoded: 300, v_dropped: 3, v_freezes: 1, v_freeze_ms: 400,
      v_width: 320, v_fps: 30, o_width: 1280, o_limit: 'bandwidth',
      rx_ok: 10, rx_auth_fail: 0, rx_no_key: 0, rx_bad: 0, rx_wrong_sender: 0, rx_replay: 3, tx: 9, tx_fail: 0, tx_stale: 1,
    });
    expect(qualityLine('meeting', 'end', new Map(), {}, {}, 4)).toMatchObject({ kind: 'meeting-quality', pair: 'none', people: 4, o_limit: 'none' });
  });
});
