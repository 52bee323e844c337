// Tools the one-to-one call and the meeting screens share: which relay
// transport works on the current network (remembered per network id), the
// session-description rewrite every description passes, the quality line of
// a call's statistics, and the ringing tone.

// The frame format a payload's `fv` names: none for a value it does not know.
export function frameFormatMatches(format, fv) {
  return (fv === 2 ? 2 : fv === undefined || fv === null ? 1 : null) === format;
}

const UDP_KEEP_MS = 21600000;
const TCP_KEEP_MS = 43200000;
const NETWORKS_KEPT = 32;
const UNNAMED_NOTE_MS = 600000;
const ROUTE_KEY = 'qen.calls.routes.v1';
const CHECK_BYTES = 1100;
const CHECK_LIMIT_MS = 7000;
const CHECK_AFTER_CONNECTED_MS = 2500;
const CHECK_TOTAL_MS = 10500;

// The servers with only their URLs of one relay transport; servers left
// without URLs are dropped.
export function serversOfTransport(servers, transport) {
  const pattern = new RegExp(`[?&]transport=${transport}\\b`, 'i');
  const out = [];
  for (const server of servers ?? []) {
    const urls = (Array.isArray(server.urls) ? server.urls : [server.urls]).filter((u) => typeof u === 'string' && pattern.test(u));
    if (urls.length > 0) out.push({ ...server, urls });
  }
  return out;
}

export class RouteMemory {
  // `networkId()` answers the desktop's id of the current network; `selfTest(servers)`
  // answers whether a relay over UDP works.
  constructor({ storage = globalThis.localStorage, now = () => Date.now(), networkId = async () => '', selfTest = testUdpRelay } = {}) {
    this.storage = storage;
    this.now = now;
    this.networkId = networkId;
    this.selfTest = selfTest;
    this.unnamed = null;
    this.running = null;
  }

  async currentNetwork() {
    try {
      const id = await this.networkId();
      return typeof id === 'string' ? id : '';
    } catch {
      return '';
    }
  }

  #read() {
    try {
      const value = JSON.parse(this.storage?.getItem(ROUTE_KEY) ?? '{}');
      return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
    } catch {
      return {};
    }
  }

  #write(all) {
    const now = this.now();
    const kept = [];
    for (const [id, entry] of Object.entries(all)) {
      const fresh = {};
      for (const field of ['udp', 'tcp']) if (Number(entry?.[field]) > now) fresh[field] = entry[field];
      if (Object.keys(fresh).length > 0) kept.push([id, fresh, Math.max(fresh.udp ?? 0, fresh.tcp ?? 0)]);
    }
    kept.sort((a, b) => b[2] - a[2]);
    try {
      this.storage?.setItem(ROUTE_KEY, JSON.stringify(Object.fromEntries(kept.slice(0, NETWORKS_KEPT).map(([id, e]) => [id, e]))));
    } catch {
      // A full or blocked storage keeps the old memory; the next call tests again.
    }
  }

  remembered(network) {
    const now = this.now();
    const entry = this.#read()[network] ?? {};
    if (Number(entry.tcp) > now) return 'tcp';
    if (network === '') {
      if (this.unnamed && now - this.unnamed.at < UNNAMED_NOTE_MS) return this.unnamed.tcp ? 'tcp' : 'udp';
      return null;
    }
    if (Number(entry.udp) > now) return 'udp';
    return null;
  }

  noteTcp(network) {
    const now = this.now();
    if (network === '') this.unnamed = { tcp: true, at: now };
    const all = this.#read();
    all[network] = { tcp: now + TCP_KEEP_MS };
    this.#write(all);
  }

  noteUdp(network) {
    const now = this.now();
    if (network === '') {
      this.unnamed = { tcp: false, at: now };
      return;
    }
    const all = this.#read();
    if (Number(all[network]?.tcp) > now) return;
    all[network] = { udp: now + UDP_KEEP_MS };
    this.#write(all);
  }

  // One self test at a time; route choices that come meanwhile share its result.
  udpRouteWorks(servers) {
    if (!this.running) {
      this.running = Promise.resolve()
        .then(() => this.selfTest(servers))
        .catch(() => false)
        .finally(() => {
          this.running = null;
        });
    }
    return this.running;
  }
}

// Whether the call goes over the relay's TCP route, and why (for the timing marks).
export async function chooseCallRoute(ice, network, memory) {
  if (ice?.policy !== 'relay' || serversOfTransport(ice.servers, 'tcp').length === 0) return { tcp: false, how: 'no-tcp-relay' };
  const known = memory.remembered(network);
  if (known) return { tcp: known === 'tcp', how: `remembered-${known}${network === '' ? '-unnamed' : ''}` };
  const running = memory.running;
  const works = await memory.udpRouteWorks(serversOfTransport(ice.servers, 'udp'));
  if (!running) {
    if (works) memory.noteUdp(network);
    else memory.noteTcp(network);
  }
  return { tcp: !works, how: `self-test-${works ? 'udp' : 'tcp'}` };
}

// Two relay-only connections in the page try one data-channel message over
// the relay's UDP route: "udp" when it arrives whole, "tcp" when the checks
// passed but the message did not, "unknown" when nothing could be learnt.
// Each of `limitsMs` ends the check as "unknown" when it runs out first.
export function testRelayRoute(servers, {
  Peer = globalThis.RTCPeerConnection, setTimeout: later = globalThis.setTimeout, clearTimeout: cancel = globalThis.clearTimeout,
  limitsMs, afterConnectedMs, bytes,
}) {
  if (!servers?.length || !Peer) return Promise.resolve('unknown');
  return new Promise((resolve) => {
    const config = { iceServers: servers, iceTransportPolicy: 'relay' };
    const timers = [];
    let a;
    let b;
    let done = false;
    let relayCandidate = false;
    const finish = (result) => {
      if (done) return;
      done = true;
      timers.forEach(cancel);
      try {
        a?.close();
        b?.close();
      } catch {
        // A connection that never opened has nothing to close.
      }
      resolve(result);
    };
    try {
      a = new Peer(config);
      b = new Peer(config);
      a.onicecandidate = (e) => {
        if (!e.candidate) {
          // Relay-only: without a relay candidate nothing can connect.
          if (!relayCandidate) finish('unknown');
          return;
        }
        if (/ typ relay/.test(e.candidate.candidate ?? '')) relayCandidate = true;
        b.addIceCandidate(e.candidate).catch(() => finish('unknown'));
      };
      b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate).catch(() => finish('unknown'));
      a.oniceconnectionstatechange = () => {
        const s = a.iceConnectionState;
        if (s === 'failed') finish('unknown');
        if (s === 'connected' || s === 'completed') timers.push(later(() => finish('tcp'), afterConnectedMs));
      };
      b.ondatachannel = (e) => {
        e.channel.onmessage = (m) => finish(typeof m.data === 'string' && m.data.length === bytes ? 'udp' : 'tcp');
      };
      const channel = a.createDataChannel('route-check');
      channel.onopen = () => {
        try {
          channel.send('x'.repeat(bytes));
        } catch {
          finish('tcp');
        }
      };
      for (const ms of limitsMs) timers.push(later(() => finish('unknown'), ms));
      a.createOffer()
        .then((o) => a.setLocalDescription(o))
        .then(() => b.setRemoteDescription(a.localDescription))
        .then(() => b.createAnswer())
        .then((o) => b.setLocalDescription(o))
        .then(() => a.setRemoteDescription(b.localDescription))
        .catch(() => finish('unknown'));
    } catch {
      finish('unknown');
    }
  });
}

// Whether a relay over UDP works, for the one-to-one call's route memory.
export async function testUdpRelay(servers, Peer = globalThis.RTCPeerConnection) {
  const route = await testRelayRoute(servers, {
    Peer, limitsMs: [CHECK_LIMIT_MS, CHECK_TOTAL_MS], afterConnectedMs: CHECK_AFTER_CONNECTED_MS, bytes: CHECK_BYTES,
  });
  return route === 'udp';
}

const AUDIO_LEVEL = /^a=extmap:\d+(\/\w+)? urn:ietf:params:rtp-hdrext:(ssrc|csrc)-audio-level\s*$/i;

// Audio-level header extensions out; Opus at a constant bitrate without
// discontinuous transmission.
export function mungeSdp(sdp) {
  if (typeof sdp !== 'string') return sdp;
  const eol = sdp.includes('\r\n') ? '\r\n' : '\n';
  const lines = sdp.split(/\r?\n/);
  const opus = new Set();
  const withFmtp = new Set();
  for (const line of lines) {
    const map = /^a=rtpmap:(\d+) opus\/48000/i.exec(line);
    if (map) opus.add(map[1]);
  }
  for (const line of lines) {
    const fmtp = /^a=fmtp:(\d+) /.exec(line);
    if (fmtp && opus.has(fmtp[1])) withFmtp.add(fmtp[1]);
  }
  const out = [];
  for (const line of lines) {
    if (AUDIO_LEVEL.test(line)) continue;
    const fmtp = /^a=fmtp:(\d+) (.*)$/.exec(line);
    if (fmtp && opus.has(fmtp[1])) {
      const params = fmtp[2].split(';').map((p) => p.trim())
        .filter((p) => p && !/^(cbr|usedtx)$/i.test(p.split('=')[0].trim()));
      out.push(`a=fmtp:${fmtp[1]} ${[...params, 'cbr=1', 'usedtx=0'].join(';')}`);
      continue;
    }
    out.push(line);
    const map = /^a=rtpmap:(\d+) opus\/48000/i.exec(line);
    if (map && !withFmtp.has(map[1])) out.push(`a=fmtp:${map[1]} cbr=1;usedtx=0`);
  }
  return out.join(eol);
}

export function mungeDescription(description) {
  if (!description || typeof description.sdp !== 'string') return description;
  return { type: description.type, sdp: mungeSdp(description.sdp) };
}

const num = (v) => (Number.isFinite(v) ? v : 0);

function cleanWord(text) {
  const word = String(text ?? '').toLowerCase().replace(/[^a-z0-9_-]/g, '').slice(0, 24);
  return word || 'unknown';
}

function selectedPair(byId) {
  for (const s of byId.values()) {
    if (s.type === 'transport' && s.selectedCandidatePairId && byId.has(s.selectedCandidatePairId)) return byId.get(s.selectedCandidatePairId);
  }
  for (const s of byId.values()) {
    if (s.type === 'candidate-pair' && (s.selected || (s.nominated && s.state === 'succeeded'))) return s;
  }
  return null;
}

// What every incoming stream adds, of either kind.
function addStream(sum, s) {
  sum.streams++;
  sum.lost += num(s.packetsLost);
  sum.recv += num(s.packetsReceived);
  sum.jitter = Math.max(sum.jitter, num(s.jitter) * 1000);
}

// The summary of one call's or meeting's statistics that is logged and handed to the engine.
export function qualityLine(kind, at, report, rxStats = {}, txStats = {}, people) {
  const byId = new Map();
  report?.forEach?.((s) => byId.set(s.id, s));
  const line = { kind: kind === 'meeting' ? 'meeting-quality' : 'call-quality', at };
  const pair = selectedPair(byId);
  if (pair) {
    const local = byId.get(pair.localCandidateId) ?? {};
    const protocol = local.candidateType === 'relay' && local.relayProtocol ? local.relayProtocol : local.protocol;
    line.pair = `${cleanWord(local.candidateType)}-${cleanWord(protocol)}`;
  } else {
    line.pair = 'none';
  }
  const a = { streams: 0, lost: 0, recv: 0, jitter: 0, concealed: 0, samples: 0, events: 0, fec: 0 };
  const v = { streams: 0, lost: 0, recv: 0, jitter: 0, decoded: 0, dropped: 0, freezes: 0, freezeS: 0, width: 0, fps: 0 };
  let oWidth = 0;
  let oLimit = null;
  for (const s of byId.values()) {
    if (s.type === 'inbound-rtp' && s.kind === 'audio') {
      addStream(a, s);
      a.concealed += num(s.concealedSamples);
      a.samples += num(s.totalSamplesReceived);
      a.events += num(s.concealmentEvents);
      a.fec += num(s.fecPacketsReceived);
    } else if (s.type === 'inbound-rtp' && s.kind === 'video') {
      addStream(v, s);
      v.decoded += num(s.framesDecoded);
      v.dropped += num(s.framesDropped);
      v.freezes += num(s.freezeCount);
      v.freezeS += num(s.totalFreezesDuration);
      const w = num(s.frameWidth);
      if (w > 0 && (v.width === 0 || w < v.width)) v.width = w;
      const f = num(s.framesPerSecond);
      if (f > 0 && (v.fps === 0 || f < v.fps)) v.fps = f;
    } else if (s.type === 'outbound-rtp' && s.kind === 'video') {
      oWidth = Math.max(oWidth, num(s.frameWidth));
      if (oLimit === null && s.qualityLimitationReason !== undefined) oLimit = cleanWord(s.qualityLimitationReason);
    }
  }
  Object.assign(line, {
    a_streams: a.streams, v_streams: v.streams, a_lost: a.lost, a_recv: a.recv, v_lost: v.lost, v_recv: v.recv,
    a_jitter_ms: Math.round(a.jitter), v_jitter_ms: Math.round(v.jitter),
    a_conceal_pm: a.samples > 0 ? Math.round((a.concealed * 1000) / a.samples) : 0,
    a_conceal_ev: a.events, a_fec: a.fec,
    v_decoded: v.decoded, v_dropped: v.dropped, v_freezes: v.freezes, v_freeze_ms: Math.round(v.freezeS * 1000),
    v_width: v.width, v_fps: Math.round(v.fps), o_width: oWidth, o_limit: oLimit ?? 'none',
    rx_ok: num(rxStats.rxOk), rx_auth_fail: num(rxStats.rxAuthFail), rx_no_key: num(rxStats.rxNoKey),
    rx_bad: num(rxStats.rxBad), rx_wrong_sender: num(rxStats.rxWrongSender),
    rx_replay: num(rxStats.rxReplay) + num(rxStats.rxSaltLimit),
    tx: num(txStats.tx), tx_fail: num(txStats.txFail), tx_stale: num(txStats.txStale),
  });
  if (kind === 'meeting') line.people = num(people);
  return line;
}

let ringContext = null;
let ringTimer = null;

function ringOnce() {
  const start = ringContext.currentTime;
  for (const [hz, offset] of [[480, 0], [620, 0.45]]) {
    const osc = ringContext.createOscillator();
    const gain = ringContext.createGain();
    osc.type = 'sine';
    osc.frequency.value = hz;
    gain.gain.value = 0.06;
    osc.connect(gain).connect(ringContext.destination);
    osc.start(start + offset);
    osc.stop(start + offset + 0.35);
  }
}

export function startRingtone(Context = globalThis.AudioContext) {
  stopRingtone();
  try {
    ringContext ??= new Context();
    ringContext.resume?.().catch?.(() => {});
    ringOnce();
    ringTimer = setInterval(() => {
      try {
        ringOnce();
      } catch {
        // A lost audio device silences the tone; the call screen still rings.
      }
    }, 2500);
  } catch {
    // No audio: the ring is only seen.
  }
}

export function stopRingtone() {
  if (ringTimer !== null) clearInterval(ringTimer);
  ringTimer = null;
}

// The web engine's own words for a device that did not open ("Requested
// device not found") tell a person nothing they can act on.
const DEVICE_TROUBLE = {
  NotFoundError: 'none was found',
  NotAllowedError: 'access to them was refused',
  NotReadableError: 'another program is using them',
  OverconstrainedError: 'they cannot send what the call asks for',
};
export function deviceErrorText(e, otherwise) {
  return DEVICE_TROUBLE[e?.name] ?? otherwise(e);
}
