// One-to-one voice and video calls: the engine signals (start, offer, answer,
// restarts, end) over the contact's end-to-end encrypted chat, the media run
// relay-only through the servers the engine hands out, and every encoded
// frame passes a frame worker that encrypts it end to end. At most one call,
// one ringing card and one prepared call exist at a time; everything runs on
// the page's event loop, and the restart work of one call runs one step after
// another through its chain.
import { buildElement, buildIcon, buildAvatar, buildIconButton, buildIconLabel, invokeCommand, errorText } from '../blocks.js';
import { deriveCallKeys } from './media-keys.js';
import { attachFrameTransform } from './attach.js';
import {
  RouteMemory, chooseCallRoute, serversOfTransport, mungeSdp, mungeDescription, qualityLine, startRingtone, stopRingtone,
  frameFormatMatches, deviceErrorText,
} from './call-tools.js';

export { RouteMemory, mungeSdp, mungeDescription, qualityLine, startRingtone, stopRingtone, frameFormatMatches };
export { deriveMeetingKeys, format1Key, meetingSlotSecret, groupSecretV2 } from './media-keys.js';

export const REPLAY_PROTECTED = 'Replay-protected call';
export const PREPARE_NOTE = 'Connects sooner after Answer, but the call relay then learns this computer\'s IP address even for calls you do not answer.';
export const UNAVAILABLE = 'Calls are not available on this server yet.';
const STALLED = 'The call could not connect on this network. Calling again will use a route that works on more networks.';
const PREPARE_KEY = 'qen.calls.prepareWhileRinging';

const AVAILABLE_POLL_MS = 300000;
const MEDIA_LIMIT_MS = 20000;
const SETUP_BANNER_MS = 2000;
const SLOW_START_MS = 20000;
const OUTGOING_RING_MS = 45000;
const CONNECT_MS = 45000;
const INCOMING_RING_MS = 65000;
const GATHER_GRACE_MS = 250;
const GATHER_SOFT_MS = 1500;
const GATHER_HARD_MS = 8000;
const STALL_MS = 5000;
const RECOVERY_TICK_MS = 1000;
const DISCONNECTED_MS = 4000;
const LOST_MS = 45000;
const RESTART_OFFER_GAP_MS = 15000;
const RESTART_REQUEST_GAP_MS = 10000;
const CHECK_MS = 6000;
const CHECK_PACKETS = 50;
const FIRST_QUALITY_MS = 20000;
const GOODBYE_MAX = 128;
const QUALITY_WAIT_MS = 500;
const GOODBYE_WAIT_MS = 300;

// A frame worker of the page's own build; the meeting screens make theirs here too.
export function makeFrameWorker() {
  return new Worker(new URL('./frame-worker.js', import.meta.url), { type: 'module' });
}

// What the module reaches outside the page's own code; tests put stand-ins here.
const env = {
  Peer: () => globalThis.RTCPeerConnection,
  getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
  makeWorker: makeFrameWorker,
  now: () => performance.now(),
  storage: () => {
    try {
      return globalThis.localStorage ?? null;
    } catch {
      return null;
    }
  },
  uuid: () => crypto.randomUUID(),
};

let routes = new RouteMemory({ storage: env.storage(), networkId: () => invokeCommand('network_id') });

export function setCallEnvironment(overrides) {
  Object.assign(env, overrides);
  routes = overrides.routes ?? new RouteMemory({ storage: env.storage(), networkId: () => invokeCommand('network_id') });
}

let host = null;
let available = true;
let pollTimer = null;
let active = null;
let pending = null;
let ringing = null;
let prepared = null;

// ---- settings and small exports ---------------------------------------------

export function prepareWhileRinging() {
  try {
    return env.storage()?.getItem(PREPARE_KEY) === '1';
  } catch {
    return false;
  }
}

export function setPrepareWhileRinging(on) {
  try {
    if (on) env.storage()?.setItem(PREPARE_KEY, '1');
    else env.storage()?.removeItem(PREPARE_KEY);
  } catch {
    // A blocked storage leaves the setting off.
  }
}


export const isCallActive = () => active !== null;

// The set of DTLS identities a description names, so that a restart can be
// held to the identities the call was set up with.
export function dtlsFingerprints(sdp) {
  const seen = new Set();
  for (const line of String(sdp ?? '').split(/\r?\n/)) {
    const t = line.trim();
    if (/^a=fingerprint:/i.test(t)) seen.add(t.slice(t.indexOf(':') + 1).trim().toLowerCase());
  }
  return [...seen].sort().join('|');
}

// On the relay's TCP route the callee takes the DTLS server's part.
export function tcpRole(sdp) {
  return String(sdp).replace(/^a=setup:active(?=\r?$)/gm, 'a=setup:passive');
}

function withSetupRole(sdp, localSdp) {
  const role = /^a=setup:(\w+)/m.exec(String(localSdp ?? ''))?.[1];
  return role ? String(sdp).replace(/^a=setup:\w+/gm, `a=setup:${role}`) : sdp;
}

export class CallTiming {
  constructor(dir, now = env.now) {
    this.dir = dir;
    this.now = now;
    this.start = now();
    this.marks = {};
  }

  mark(name, how) {
    if (!(name in this.marks)) this.marks[name] = Math.floor(this.now() - this.start);
    if (how !== undefined) this.marks[`${name}_how`] = how;
  }

  object() {
    return { dir: this.dir, ...this.marks };
  }
}

function logTiming(timing, name) {
  timing.mark(name);
  const marks = timing.object();
  globalThis.__qenCallTiming = marks;
  console.info('[call-timing]', JSON.stringify(marks));
  invokeCommand('call_timing', { marks }).catch(() => {});
}

const delay = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

function stopStream(stream) {
  for (const track of stream?.getTracks?.() ?? []) track.stop();
}

// ---- start-up and the header buttons -----------------------------------------

export function initCalls(given) {
  host = given;
  const ask = () => invokeCommand('calls_available').then((answer) => {
    const now = answer === true;
    if (now !== available) {
      available = now;
      host?.reload();
    }
  }).catch(() => {});
  ask();
  clearInterval(pollTimer);
  pollTimer = setInterval(ask, AVAILABLE_POLL_MS);
}

// The meeting module adds `busy` to the host, true while its session is joined.
const hostBusy = () => (typeof host?.busy === 'function' ? host.busy() : host?.busy === true);

function becomeUnavailable() {
  const was = available;
  available = false;
  return was;
}

export function callButtons(contactId, name, updateLine) {
  const button = (id, icon, label, video) => {
    const b = buildIconButton(icon, `${label} with ${name}`, { id, class: 'sm', title: label });
    if (!available) {
      b.disabled = true;
      b.title = UNAVAILABLE;
    } else if (updateLine) {
      b.disabled = true;
      b.title = updateLine;
      b.dataset.needsUpdate = 'true';
    } else {
      b.disabled = active !== null;
      b.addEventListener('click', () => { startOutgoing(contactId, name, video); });
    }
    return b;
  };
  return buildElement('span', { class: 'call-btns' },
    button('btn-call', 'phone', 'Voice call', false), button('btn-video-call', 'video', 'Video call', true));
}

// ---- media, route and keys -------------------------------------------------------

function openMedia(video) {
  return new Promise((resolve, reject) => {
    let settled = false;
    const timer = setTimeout(() => {
      settled = true;
      reject(new Error('the microphone or camera did not open in time'));
    }, MEDIA_LIMIT_MS);
    const constraints = { audio: true, video: video ? { width: { ideal: 1280 }, height: { ideal: 720 }, frameRate: { ideal: 30 } } : false };
    Promise.resolve().then(() => env.getUserMedia(constraints)).then((stream) => {
      if (settled) {
        stopStream(stream);
        return;
      }
      settled = true;
      clearTimeout(timer);
      resolve(stream);
    }, (e) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(e);
    });
  });
}

// A call goes on without local media when the devices do not open.
function openMediaOrNone(video) {
  return openMedia(video).catch((e) => {
    host.showBanner(`No microphone or camera: ${deviceErrorText(e, errorText)}`);
    return null;
  });
}

async function askNetwork() {
  return routes.currentNetwork();
}

async function chooseRoute(ice, network) {
  try {
    return await chooseCallRoute(ice, network, routes);
  } catch {
    return { tcp: false, how: 'error' };
  }
}

// ---- building a call ------------------------------------------------------------

function buildSession(payload, outgoing, keys, stream, network, timing) {
  const ice = payload.ice ?? {};
  const s = {
    id: payload.call_id, payload, outgoing, keys, stream, network, timing, name: payload.name ?? '',
    closed: false, established: false, stalled: false, stallArmed: false, timers: {}, transformed: new Set(),
    rxStats: null, txStats: null, channel: null, preparedAnswer: null,
    rec: { since: null, disconnectedSince: null, failed: false, tick: null },
    re: { id: null, retried: false, lastOffer: null, lastRequest: null, chain: Promise.resolve() },
    v2: payload.fv === 2, tcp: ice.policy === 'relay' && payload.tcp_route === true,
  };
  const init = s.v2 ? { type: 'init', myIdx: outgoing ? 0 : 1, shared: true, format: 2 } : { type: 'init', myIdx: 0, shared: true };
  s.rx = env.makeWorker();
  s.tx = env.makeWorker();
  s.rx.postMessage(init);
  s.tx.postMessage(init);
  s.rx.addEventListener('message', (e) => {
    if (e.data?.type !== 'stats') return;
    s.rxStats = e.data.stats;
    globalThis.__qenCallStats = { ...e.data.stats, tx: s.txStats?.tx ?? 0, txFail: s.txStats?.txFail ?? 0, send: s.txStats, callId: s.id };
  });
  s.tx.addEventListener('message', (e) => {
    if (e.data?.type === 'stats') s.txStats = e.data.stats;
  });

  let servers = serversOfTransport(ice.servers, s.tcp ? 'tcp' : 'udp');
  if (servers.length === 0) servers = ice.servers ?? [];
  const config = { iceServers: servers, iceTransportPolicy: ice.policy, bundlePolicy: 'max-bundle', rtcpMuxPolicy: 'require' };
  if (typeof globalThis.RTCRtpScriptTransform !== 'function') config.encodedInsertableStreams = true;
  const Peer = env.Peer();
  s.pc = new Peer(config);
  s.view = buildView(s);
  globalThis.__qenCallPc = s.pc;
  s.pc.addEventListener('track', (e) => {
    attachTransforms(s);
    s.view.remote.srcObject = e.streams?.[0] ?? new MediaStream([e.track]);
  });
  s.pc.addEventListener('datachannel', (e) => {
    if (e.channel?.label === 'corvane-data') watchGoodbye(s, e.channel);
  });
  s.pc.addEventListener('connectionstatechange', () => onConnectionState(s));
  s.pc.addEventListener('iceconnectionstatechange', () => onIceState(s));
  return s;
}

function attachTransforms(s) {
  try {
    for (const t of s.pc.getTransceivers()) {
      const mediaKind = t.receiver?.track?.kind;
      for (const [end, worker, kind] of [[t.sender, s.tx, 'sender'], [t.receiver, s.rx, 'receiver']]) {
        if (!end || s.transformed.has(end)) continue;
        attachFrameTransform(end, worker, { kind, mediaKind });
        s.transformed.add(end);
      }
    }
  } catch (e) {
    host.showBanner(errorText(e));
  }
}

function installKeys(s) {
  for (const worker of [s.rx, s.tx]) worker.postMessage({ type: 'install', epoch: 0, keys: s.keys, use: true });
}

function preferVp8(s) {
  const codecs = globalThis.RTCRtpReceiver?.getCapabilities?.('video')?.codecs ?? [];
  const vp8 = codecs.filter((c) => /^video\/vp8$/i.test(c.mimeType));
  if (vp8.length === 0) return;
  const rtx = codecs.filter((c) => /^video\/rtx$/i.test(c.mimeType));
  for (const t of s.pc.getTransceivers()) {
    if (t.receiver?.track?.kind !== 'video' || typeof t.setCodecPreferences !== 'function') continue;
    try {
      t.setCodecPreferences([...vp8, ...rtx]);
    } catch {
      try {
        t.setCodecPreferences(vp8);
      } catch {
        // The engine keeps its own codec order.
      }
    }
  }
}

async function fitVideo(s) {
  const track = s.stream?.getVideoTracks?.()[0];
  if (!track || s.closed) return;
  if (s.tcp) {
    try {
      await track.applyConstraints({ width: { ideal: 640 }, height: { ideal: 360 }, frameRate: { ideal: 30 } });
    } catch {
      console.warn('call: the camera kept its size');
    }
    return;
  }
  try {
    const sender = s.pc.getSenders().find((x) => x.track === track);
    const params = sender.getParameters();
    if (!params.encodings?.length) params.encodings = [{}];
    params.encodings[0].maxBitrate = 2000000;
    params.encodings[0].maxFramerate = 30;
    await sender.setParameters(params);
  } catch {
    console.warn('call: video ceiling not set');
  }
}

async function mediaSetup(s) {
  installKeys(s);
  if (s.stream) s.view.local.srcObject = s.stream;
  const tracks = s.stream?.getTracks?.() ?? [];
  if (s.pc.remoteDescription) {
    attachTransforms(s);
    const taken = new Set();
    for (const track of tracks) {
      const t = s.pc.getTransceivers().find((x) => !x.stopped && !taken.has(x) && !x.sender.track && x.receiver?.track?.kind === track.kind);
      if (t) {
        taken.add(t);
        await t.sender.replaceTrack(track);
        t.sender.setStreams?.(s.stream);
        t.direction = 'sendrecv';
      } else {
        s.pc.addTrack(track, s.stream);
      }
    }
  } else {
    for (const track of tracks) s.pc.addTrack(track, s.stream);
  }
  attachTransforms(s);
  preferVp8(s);
  await fitVideo(s);
}

// The description sent holds its candidates: it waits for a relay candidate,
// then a short grace, within a soft and a hard limit.
function gather(s) {
  return new Promise((resolve) => {
    const began = env.now();
    let firstRelay = null;
    let grace = null;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(grace);
      clearTimeout(hard);
      s.pc.removeEventListener('icecandidate', look);
      s.pc.removeEventListener('icegatheringstatechange', look);
      s.timing.mark('gathered');
      resolve(s.pc.localDescription?.sdp ?? '');
    };
    const hard = setTimeout(finish, GATHER_HARD_MS);
    function look() {
      if (done || !/ typ relay/.test(s.pc.localDescription?.sdp ?? '')) return;
      const now = env.now();
      if (firstRelay === null) firstRelay = now;
      if (s.pc.iceGatheringState === 'complete' || now - began >= GATHER_SOFT_MS) {
        finish();
        return;
      }
      clearTimeout(grace);
      grace = setTimeout(finish, Math.max(0, Math.min(firstRelay + GATHER_GRACE_MS, began + GATHER_SOFT_MS) - now));
    }
    s.pc.addEventListener('icecandidate', look);
    s.pc.addEventListener('icegatheringstatechange', look);
    look();
  });
}

// ---- the view -------------------------------------------------------------------

function toggleButton(id, icon, offIcon, onLabel, offLabel, kind, s) {
  const b = buildElement('button', { type: 'button', class: 'cbtn', id, 'aria-pressed': 'false' }, ...buildIconLabel(icon, onLabel));
  b.addEventListener('click', () => {
    const track = s.stream?.getTracks?.().find((t) => t.kind === kind);
    if (!track) return;
    track.enabled = !track.enabled;
    look(!track.enabled);
  });
  const look = (off) => {
    b.classList.toggle('off', off);
    b.setAttribute('aria-pressed', off ? 'true' : 'false');
    b.replaceChildren(...buildIconLabel(off ? offIcon : icon, off ? offLabel : onLabel));
  };
  // Without the device there is nothing to turn on: the button says so
  // rather than look live.
  b.deviceless = () => {
    look(true);
    b.disabled = true;
  };
  return b;
}

function buildView(s) {
  const p = s.payload;
  const name = s.name;
  const state = buildElement('div', { class: 'meeting-info', id: 'call-state', role: 'status' }, s.outgoing ? 'Calling…' : 'Connecting…');
  const remote = buildElement('video', { id: 'call-remote', class: 'call-remote', autoplay: true, playsinline: true });
  const local = buildElement('video', { class: 'call-local', autoplay: true, playsinline: true, muted: true, hidden: !p.video });
  local.muted = true;
  const root = buildElement('section', {
    class: `meeting call-view ${p.video ? 'video' : 'voice'}`, id: 'call', role: 'region', 'aria-label': `Call with ${name}`,
  },
  buildElement('div', { class: 'meeting-head' }, buildAvatar(name, p.contact_id, 's'),
    buildElement('div', {}, buildElement('div', { class: 'chat-title' }, name), state),
    buildElement('span', { class: 'e2e-chip' }, buildIcon('lock'), 'End-to-end encrypted')),
  buildElement('div', { class: 'call-stage' },
    buildElement('div', { class: 'call-who' }, buildAvatar(name, p.contact_id, 'xl'), buildElement('strong', {}, name)),
    remote, local),
  buildElement('div', { class: 'call-bar' },
    toggleButton('btn-call-mic', 'mic', 'micOff', 'Mute', 'Unmute', 'audio', s),
    p.video ? toggleButton('btn-call-cam', 'video', 'videoOff', 'Camera off', 'Camera on', 'video', s) : null,
    buildElement('button', { type: 'button', class: 'cbtn end', id: 'btn-hangup', onclick: () => closeCall(s, true) },
      ...buildIconLabel('hangup', 'Hang up'))));
  return { root, remote, local, state };
}

function showView(s) {
  if (!s.stream) for (const id of ['btn-call-mic', 'btn-call-cam']) s.view.root.querySelector(`#${id}`)?.deviceless();
  if (!s.view.root.isConnected) document.body.append(s.view.root);
  host.viewChanged?.();
}

function setStateLine(s, text) {
  s.view.state.textContent = text;
}

// ---- dialling and answering ------------------------------------------------------

// Why a call cannot be started now, or null when it can.
function busyReason() {
  if (active) return 'another call is in progress';
  if (pending !== null) return 'another call is being set up';
  if (hostBusy()) return 'leave the meeting or group call first';
  return null;
}

// A call that does not start says why, on the screen and in the program's log.
function notStarted(name, text) {
  console.warn(`call: the call to ${name} could not be started: ${text}`);
  host.showBanner(`The call to ${name} could not be started: ${text}`);
}

async function startOutgoing(contactId, name, video) {
  const busy = busyReason();
  if (busy) {
    notStarted(name, busy);
    return;
  }
  pending = 'outgoing';
  const timing = new CallTiming('outgoing');
  const slow = setTimeout(() => logTiming(timing, 'slow_start'), SLOW_START_MS);
  let bannerShown = false;
  const bannerTimer = setTimeout(() => {
    bannerShown = true;
    host.showBanner(`Setting up the call to ${name}…`);
  }, SETUP_BANNER_MS);
  let media = null;
  let built = null;
  try {
    const network = askNetwork().then((n) => { timing.mark('net'); return n; });
    const opened = openMediaOrNone(video).then((m) => { media = m; timing.mark('media'); return m; });
    const result = await invokeCommand('start_call', { contactId, video });
    timing.mark('setup');
    const keys = deriveCallKeys(result).then((k) => { timing.mark('key'); return k; });
    const route = network.then((n) => chooseRoute(result.ice, n)).then((r) => { timing.mark('route', r.how); return r; });
    const [k, r, n] = await Promise.all([keys, route, network, opened]);
    result.tcp_route = r.tcp;
    pending = null;
    built = buildSession(result, true, k, media, n, timing);
    active = built;
    clearTimeout(bannerTimer);
    if (bannerShown) host.hideBanner();
    await dial(built);
  } catch (e) {
    logTiming(timing, 'failed');
    if (!built) stopStream(media);
    const text = errorText(e);
    if (text.includes(UNAVAILABLE)) {
      console.warn(`call: the call to ${name} could not be started: ${UNAVAILABLE}`);
      becomeUnavailable();
      host.showBanner(UNAVAILABLE);
      host.reload();
    } else {
      notStarted(name, text);
    }
    if (built) closeCall(built, true);
  } finally {
    clearTimeout(slow);
    clearTimeout(bannerTimer);
    if (pending === 'outgoing') pending = null;
  }
}

async function dial(s) {
  showView(s);
  await mediaSetup(s);
  watchGoodbye(s, s.pc.createDataChannel('corvane-data', { ordered: true }));
  await s.pc.setLocalDescription(mungeDescription(await s.pc.createOffer()));
  const sdp = await gather(s);
  if (s.closed) return;
  await invokeCommand('send_call_offer', { callId: s.id, sdp });
  logTiming(s.timing, 'offer_sent');
  if (s.closed) return;
  setStateLine(s, 'Ringing…');
  s.timers.wait = setTimeout(() => {
    host.showBanner(`${s.name} did not answer.`);
    closeCall(s, true);
  }, OUTGOING_RING_MS);
}

function onAnswer(s, p) {
  clearTimeout(s.timers.wait);
  s.timers.wait = setTimeout(() => {
    if (s.established || s.closed) return;
    host.showBanner(`The call to ${s.name} could not connect.`);
    closeCall(s, true);
  }, CONNECT_MS);
  // A description the engine refuses leaves the connect timer to end the call.
  s.pc.setRemoteDescription({ type: 'answer', sdp: mungeSdp(p.sdp) }).catch(() => {});
  setStateLine(s, 'Connecting…');
}

async function makeAnswer(s) {
  const answer = mungeDescription(await s.pc.createAnswer());
  if (s.tcp) answer.sdp = tcpRole(answer.sdp);
  await s.pc.setLocalDescription(answer);
  return gather(s);
}

async function answer(s) {
  showView(s);
  await s.pc.setRemoteDescription({ type: 'offer', sdp: mungeSdp(s.payload.sdp) });
  await mediaSetup(s);
  const sdp = await makeAnswer(s);
  if (s.closed) return;
  await invokeCommand('answer_call', { callId: s.id, sdp });
  logTiming(s.timing, 'answer_sent');
}

// ---- ringing -----------------------------------------------------------------------

function endQuietly(id) {
  invokeCommand('end_call', { callId: id, decline: false, notify: false }).catch(() => {});
}

function onIncoming(p) {
  const name = p.name ?? '';
  if (p.relay_error || !available || p.ice?.turn_configured !== true) {
    endQuietly(p.call_id);
    const reason = p.relay_error || UNAVAILABLE;
    if (!p.relay_error && becomeUnavailable()) host.reload();
    host.showBanner(`${name} tried to call you. ${reason}`);
    return;
  }
  if (active || hostBusy() || ringing || document.getElementById('incoming-group-call')) {
    endQuietly(p.call_id);
    host.showBanner(`${name} tried to call you.`);
    return;
  }
  const keys = deriveCallKeys(p);
  // A failure shows once the keys are used.
  keys.catch(() => {});
  const card = [
    buildElement('div', { class: 'ring-av' }, buildAvatar(name, p.contact_id, 'xl')),
    buildElement('h1', { id: 'incoming-call' }, `${name} is calling`),
    buildElement('p', {}, p.video ? 'Video call · end-to-end encrypted' : 'Voice call · end-to-end encrypted'),
    buildElement('div', { class: 'ring-actions' },
      buildElement('button', { type: 'button', class: 'danger', id: 'btn-decline-call', onclick: () => decline(p) }, ...buildIconLabel('hangup', 'Decline')),
      buildElement('button', { type: 'button', class: 'primary', id: 'btn-answer', onclick: () => { answerIncoming(p, keys); } },
        ...buildIconLabel(p.video ? 'video' : 'phone', 'Answer'))),
  ];
  ringing = {
    id: p.call_id,
    timer: setTimeout(() => {
      stopRinging();
      cancelPrepared(p.call_id);
      endQuietly(p.call_id);
      host.showBanner(`${name} tried to call you.`);
    }, INCOMING_RING_MS),
  };
  host.openDialog(...card);
  startRingtone();
  if (prepareWhileRinging()) prepare(p, keys);
}

function stopRinging() {
  stopRingtone();
  if (!ringing) return;
  clearTimeout(ringing.timer);
  ringing = null;
  if (document.getElementById('incoming-call')) host.closeDialog();
}

function decline(p) {
  stopRinging();
  cancelPrepared(p.call_id);
  invokeCommand('end_call', { callId: p.call_id, decline: true }).catch(() => {});
}

async function answerIncoming(p, keys) {
  stopRinging();
  pending = p.call_id;
  const media = openMediaOrNone(p.video);
  const prep = prepared?.id === p.call_id ? prepared : null;
  if (prep) prepared = null;
  let s = null;
  try {
    const ready = prep ? await prep.ready : null;
    if (ready) {
      await finishPrepared(ready, media);
      return;
    }
    const timing = new CallTiming('incoming');
    const stream = await media;
    timing.mark('media');
    const { network, route, k } = await answerParts(p, keys, timing);
    if (pending !== p.call_id) {
      stopStream(stream);
      return;
    }
    pending = null;
    s = buildSession({ ...p, tcp_route: route.tcp }, false, k, stream, network, timing);
    active = s;
    await answer(s);
  } catch (e) {
    if (!s) {
      stopStream(await media);
      if (pending === p.call_id) pending = null;
      invokeCommand('end_call', { callId: p.call_id, decline: false }).catch(() => {});
    }
    host.showBanner(`The call could not be answered: ${errorText(e)}`);
    if (s) closeCall(s, true);
  }
}

// What answering a call waits for besides the local media, each step marked
// in the call's timing: the network, the route through the relay, the key.
async function answerParts(p, keys, timing) {
  const network = await askNetwork();
  timing.mark('net');
  const route = await chooseRoute(p.ice, network);
  timing.mark('route', route.how);
  const k = await keys;
  timing.mark('key');
  return { network, route, k };
}

// While it rings, everything but the local media is made ready, so that
// Answer only has to hand over the tracks.
function prepare(p, keys) {
  const entry = { id: p.call_id, cancelled: false, call: null, ready: null };
  prepared = entry;
  entry.ready = (async () => {
    const timing = new CallTiming('incoming');
    try {
      const { network, route, k } = await answerParts(p, keys, timing);
      if (entry.cancelled) return null;
      const s = buildSession({ ...p, tcp_route: route.tcp }, false, k, null, network, timing);
      entry.call = s;
      await s.pc.setRemoteDescription({ type: 'offer', sdp: mungeSdp(p.sdp) });
      installKeys(s);
      attachTransforms(s);
      for (const t of s.pc.getTransceivers()) {
        const kind = t.receiver?.track?.kind;
        if (t.stopped || !(kind === 'audio' || (kind === 'video' && p.video))) continue;
        t.direction = 'sendrecv';
        t.sender.setStreams?.(new MediaStream());
      }
      preferVp8(s);
      s.preparedAnswer = await makeAnswer(s);
      if (entry.cancelled || s.closed) return null;
      timing.mark('prepared');
      return s;
    } catch (e) {
      console.warn('preparing the call while it rings failed', e);
      if (entry.call) closeCall(entry.call, false);
      return null;
    }
  })();
}

function cancelPrepared(id) {
  if (!prepared || prepared.id !== id) return;
  prepared.cancelled = true;
  if (prepared.call) closeCall(prepared.call, false);
  prepared = null;
}

async function finishPrepared(s, media) {
  s.timing.mark('answer_pressed');
  const stream = await media;
  if (pending !== s.id) {
    stopStream(stream);
    closeCall(s, false);
    return;
  }
  pending = null;
  active = s;
  s.stream = stream;
  try {
    showView(s);
    if (stream) {
      s.view.local.srcObject = stream;
      for (const track of stream.getTracks()) {
        const t = s.pc.getTransceivers().find((x) => !x.stopped && x.direction === 'sendrecv' && !x.sender.track && x.receiver?.track?.kind === track.kind);
        if (!t) continue;
        await t.sender.replaceTrack(track);
        t.sender.setStreams?.(stream);
      }
    }
    await fitVideo(s);
    s.timing.mark('media');
    await invokeCommand('answer_call', { callId: s.id, sdp: s.preparedAnswer });
    logTiming(s.timing, 'answer_sent');
  } catch (e) {
    host.showBanner(`The call could not be answered: ${errorText(e)}`);
    closeCall(s, true);
  }
}

// ---- connection, stall and recovery ---------------------------------------------------

function onConnectionState(s) {
  if (s.closed) return;
  const state = s.pc.connectionState;
  if (state === 'connected') {
    connected(s);
  } else if (state === 'disconnected' && s.established) {
    trouble(s, false);
  } else if (state === 'failed') {
    if (s.established) {
      trouble(s, true);
      return;
    }
    host.showBanner(s.stalled ? STALLED : 'The connection of the call failed.');
    closeCall(s, true);
  }
}

function connected(s) {
  clearTimeout(s.timers.wait);
  const v = s.payload;
  setStateLine(s, `Connected · end-to-end encrypted, post-quantum key exchange${v.bound ? ', tied to your chat session' : ''}${s.v2 ? ` · ${REPLAY_PROTECTED}` : ''}`);
  s.view.state.dataset.bound = v.bound ? 'true' : 'false';
  s.view.state.dataset.fv = s.v2 ? '2' : '1';
  clearInterval(s.rec.tick);
  s.rec = { since: null, disconnectedSince: null, failed: false, tick: null };
  if (s.established) return;
  s.established = true;
  invokeCommand('call_connected').catch((e) => host.showBanner(errorText(e)));
  logTiming(s.timing, 'connected');
  fitVideo(s);
  s.timers.quality = setTimeout(() => takeQuality(s, '20s'), FIRST_QUALITY_MS);
  if (!s.tcp && v.ice?.policy === 'relay') routes.noteUdp(s.network);
  s.timers.check = setTimeout(() => checkEncrypted(s), CHECK_MS);
}

// Media that flows while the send worker encrypted nothing has bypassed it.
async function checkEncrypted(s) {
  if (s.closed) return;
  let sent = 0;
  try {
    (await s.pc.getStats()).forEach((r) => {
      if (r.type === 'outbound-rtp') sent = Math.max(sent, Number(r.packetsSent) || 0);
    });
  } catch {
    return;
  }
  if (s.closed || sent <= CHECK_PACKETS || (s.txStats?.tx ?? 0) > 0) return;
  host.showBanner('The call was ended: its media could not be end-to-end encrypted.');
  closeCall(s, true);
}

function onIceState(s) {
  const state = s.pc.iceConnectionState;
  if (s.closed || s.established || s.tcp || s.stallArmed || (state !== 'connected' && state !== 'completed')) return;
  s.stallArmed = true;
  s.timers.stall = setTimeout(() => {
    if (s.established || s.closed || s.pc.connectionState === 'connected') return;
    s.stalled = true;
    routes.noteTcp(s.network);
    if (!moveToTcp(s)) return;
    if (s.outgoing) restartOffer(s);
    else restartRequest(s);
  }, STALL_MS);
}

function moveToTcp(s) {
  const ice = s.payload.ice ?? {};
  if (s.established || s.closed || ice.policy !== 'relay' || s.tcp) return false;
  const servers = serversOfTransport(ice.servers, 'tcp');
  if (servers.length === 0) return false;
  try {
    s.pc.setConfiguration({ ...s.pc.getConfiguration(), iceServers: servers });
  } catch {
    console.warn('call: switching to the TCP route was refused');
    return false;
  }
  s.tcp = true;
  routes.noteTcp(s.network);
  console.info("call: this call moves to the relay's TCP route");
  fitVideo(s);
  return true;
}

function trouble(s, failed) {
  const now = env.now();
  s.rec.since ??= now;
  if (failed) s.rec.failed = true;
  else s.rec.disconnectedSince ??= now;
  setStateLine(s, 'Reconnecting…');
  if (s.rec.tick === null) s.rec.tick = setInterval(() => recoveryTick(s), RECOVERY_TICK_MS);
}

function recoveryTick(s) {
  if (s.closed || s.rec.since === null) {
    clearInterval(s.rec.tick);
    s.rec.tick = null;
    return;
  }
  const now = env.now();
  if (now - s.rec.since >= LOST_MS) {
    host.showBanner('The connection of the call was lost.');
    closeCall(s, true);
    return;
  }
  if (s.rec.failed || (s.rec.disconnectedSince !== null && now - s.rec.disconnectedSince >= DISCONNECTED_MS)) {
    if (s.outgoing) restartOffer(s);
    else restartRequest(s);
  }
}

// ---- restarts -------------------------------------------------------------------------

function chain(s, work) {
  s.re.chain = s.re.chain.then(work).catch((e) => console.warn('call restart', e));
}

function restartOffer(s) {
  if (!s.outgoing || s.closed) return;
  const now = env.now();
  if (s.re.lastOffer !== null && now - s.re.lastOffer < RESTART_OFFER_GAP_MS) return;
  if (s.re.id !== null) {
    if (s.re.retried) return;
    s.re.retried = true;
  }
  const id = env.uuid();
  s.re.id = id;
  s.re.lastOffer = now;
  const current = () => s.re.id === id && !s.closed;
  chain(s, async () => {
    if (!current()) return;
    try {
      if (s.pc.signalingState === 'have-local-offer') await s.pc.setLocalDescription({ type: 'rollback' });
      if (!current()) return;
      s.pc.restartIce();
      const offer = mungeDescription(await s.pc.createOffer({ iceRestart: true }));
      if (!current()) return;
      await s.pc.setLocalDescription(offer);
      const sdp = await gather(s);
      if (!current()) return;
      await invokeCommand('send_call_restart', { callId: s.id, kind: 'ICE_RESTART_OFFER', sdp, restartId: id });
      s.re.lastOffer = env.now();
    } catch (e) {
      console.warn('call restart offer', e);
      if (s.re.id === id) {
        s.re.id = null;
        s.re.retried = false;
      }
    }
  });
}

function restartRequest(s) {
  if (s.outgoing || s.closed) return;
  const now = env.now();
  if (s.re.lastRequest !== null && now - s.re.lastRequest < RESTART_REQUEST_GAP_MS) return;
  s.re.lastRequest = now;
  invokeCommand('send_call_restart', { callId: s.id, kind: 'ICE_RESTART_REQUEST', sdp: '', restartId: '' })
    .catch((e) => console.warn('call restart request', e));
}

function onRestart(s, p) {
  if (s.closed) return;
  if (!s.established) {
    if (!s.pc.localDescription || !s.pc.remoteDescription) return;
    moveToTcp(s);
  }
  if (p.restart === 'request') {
    if (s.outgoing) restartOffer(s);
  } else if (p.restart === 'offer' && !s.outgoing) {
    chain(s, () => answerRestart(s, p));
  } else if (p.restart === 'answer' && s.outgoing) {
    chain(s, () => applyRestartAnswer(s, p));
  }
}

async function answerRestart(s, p) {
  if (s.closed || s.pc.signalingState !== 'stable') return;
  const known = dtlsFingerprints(s.pc.remoteDescription?.sdp);
  if (!p.restart_id || known === '' || known !== dtlsFingerprints(p.sdp)) {
    console.warn('call restart offer refused: another DTLS identity');
    return;
  }
  try {
    await s.pc.setRemoteDescription({ type: 'offer', sdp: mungeSdp(p.sdp) });
    const answerDescription = mungeDescription(await s.pc.createAnswer());
    answerDescription.sdp = withSetupRole(answerDescription.sdp, s.pc.localDescription?.sdp);
    await s.pc.setLocalDescription(answerDescription);
    const sdp = await gather(s);
    await invokeCommand('send_call_restart', { callId: s.id, kind: 'ICE_RESTART_ANSWER', sdp, restartId: p.restart_id });
    s.re.lastRequest = env.now();
  } catch (e) {
    console.warn('call restart answer', e);
    if (s.pc.signalingState === 'have-remote-offer') await s.pc.setRemoteDescription({ type: 'rollback' }).catch(() => {});
  }
}

async function applyRestartAnswer(s, p) {
  if (s.closed || !p.restart_id || p.restart_id !== s.re.id || s.pc.signalingState !== 'have-local-offer') return;
  const offered = dtlsFingerprints(p.sdp);
  if (offered === '' || offered !== dtlsFingerprints(s.pc.remoteDescription?.sdp)) {
    console.warn('call restart answer refused: another DTLS identity');
    return;
  }
  try {
    await s.pc.setRemoteDescription({ type: 'answer', sdp: mungeSdp(p.sdp) });
    s.re.id = null;
    s.re.retried = false;
  } catch {
    console.warn('call restart answer not applied');
  }
}

// ---- goodbye, quality and closing --------------------------------------------------------

function watchGoodbye(s, channel) {
  s.channel = channel;
  channel.addEventListener('message', (e) => {
    if (s.closed || typeof e.data !== 'string' || e.data.length > GOODBYE_MAX || e.data !== `bye:${s.id}`) return;
    host.showBanner('The call ended.');
    closeCall(s, false, { quietEnd: true });
  });
}

async function takeQuality(s, at) {
  try {
    const line = qualityLine('one_to_one', at, await s.pc.getStats(), s.rxStats ?? {}, s.txStats ?? {});
    globalThis.__qenCallQuality = line;
    console.info('[call-quality]', JSON.stringify(line));
    invokeCommand('call_timing', { marks: line }).catch(() => {});
  } catch (e) {
    console.warn('call: no quality line', e);
  }
}

// `notice` tells the contact through the engine; `quietEnd` only ends the
// engine's state of a call the contact already ended.
function closeCall(s, notice, { quietEnd = false } = {}) {
  if (s.closed) return;
  const quality = s.established ? takeQuality(s, 'end') : Promise.resolve();
  s.closed = true;
  for (const t of Object.values(s.timers)) clearTimeout(t);
  clearInterval(s.rec.tick);
  s.rec.tick = null;
  let saidBye = false;
  if (notice && s.channel?.readyState === 'open') {
    try {
      s.channel.send(`bye:${s.id}`);
      saidBye = true;
    } catch {
      // The other side still hears the engine's ending.
    }
  }
  stopStream(s.stream);
  s.view.root.remove();
  const waits = [Promise.race([quality, delay(QUALITY_WAIT_MS)])];
  if (saidBye) waits.push(delay(GOODBYE_WAIT_MS));
  Promise.all(waits).then(() => {
    try {
      s.pc.close();
    } catch {
      // Already closed.
    }
    s.rx.terminate();
    s.tx.terminate();
  });
  if (active === s) active = null;
  const ending = notice || quietEnd
    ? invokeCommand('end_call', { callId: s.id, decline: false, ...(notice ? {} : { notify: false }) }).catch(() => {})
    : null;
  host.viewChanged?.();
  // The engine shows this person in a call until it has ended the call: a
  // reload before that would draw the own status as still in a meeting.
  if (ending) ending.then(() => host.reload());
  else host.reload();
}

function onEnded(p) {
  if (active?.id === p.call_id) {
    host.showBanner(p.reason === 'DECLINE' ? 'The call was declined.' : 'The call ended.');
    closeCall(active, false);
  }
  if (ringing?.id === p.call_id) stopRinging();
  cancelPrepared(p.call_id);
  if (pending === p.call_id) {
    pending = null;
    host.showBanner('The call ended.');
  }
}

// What the meeting module asks of one-to-one calls.
export const callsForMeetings = {
  initCalls: (given) => initCalls(given),
  onCallEvent: (p) => handleCallEvent(p),
  callExists: () => active !== null,
  ringing: () => ringing !== null,
  callButtons: ({ contactId, name, updateLine }) => callButtons(contactId, name, updateLine),
};

export function handleCallEvent(p) {
  const call = active && active.id === p?.call_id ? active : null;
  switch (p?.kind) {
    case 'call_incoming':
      onIncoming(p);
      return true;
    case 'call_answer':
      if (call && !call.closed) onAnswer(call, p);
      return true;
    case 'call_restart':
      if (call) onRestart(call, p);
      return true;
    case 'call_ended':
      onEnded(p);
      return true;
    default:
      return false;
  }
}
