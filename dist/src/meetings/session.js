// One joined meeting or group call: the key of every epoch in the frame
// worker, the microphone and camera, the route to the media server, the
// WebSocket that signals with it and the one peer connection that carries
// every member's media.
//
// Everything runs on the page's event loop. The outside world (commands,
// sockets, peer connections, media devices, the worker, timers) comes in
// through `env`, so the rules here can be stepped without a browser.

import { attachFrameTransform } from '../calls/attach.js';
import { deviceErrorText, frameFormatMatches, mungeDescription, qualityLine, serversOfTransport, testRelayRoute } from '../calls/call-tools.js';
import { deriveMeetingKeys } from '../calls/media-keys.js';

export const STALE_MS = 10000;
export const ASK_AGAIN_MS = 20000;
export const DEFAULT_SWITCH_MS = 800;
export const EVICT_AFTER_MS = 30000;
export const PING_MS = 25000;
export const STALL_MS = 5000;
export const ROUTE_TEST_MS = 5000;
export const ROUTE_TEST_AFTER_CONNECTED_MS = 2500;
export const ROUTE_CACHE_MS = 600000;
export const TICKET_FRESH_MS = 30000;
export const FIRST_QUALITY_MS = 20000;
export const LAST_QUALITY_WAIT_MS = 500;
export const JOIN_REQUEST_MS = 120000;
const ROUTE_TEST_BYTES = 1100;
const EPOCH_MAX = 65535;

export const REFUSED_TEXT = 'The media server did not admit this device';
export const UNREACHED_TICKET_TEXT = 'The media server could not be reached, or did not admit this device';
export const UNREACHED_TEXT = 'the media server could not be reached';
export const TCP_RECONNECT_WARNING = 'meeting: checks to the media server passed but DTLS did not complete — reconnecting over the relay\'s TCP route';

const TICKET = /^\d{1,12}\.[0-9a-f]{64}$/;
const TRACK_NAME = /^(audio|video)-m([0-8])$/;

export const wellFormedTicket = (ticket) => typeof ticket === 'string' && TICKET.test(ticket);
export const ticketExpiryMs = (ticket) => Number(ticket.slice(0, ticket.indexOf('.'))) * 1000;

// The member slot a track named by the media server belongs to, or null.
export function trackSlot(id) {
  const m = TRACK_NAME.exec(String(id ?? ''));
  return m ? Number(m[2]) : null;
}

export function sfuAddress(sfuUrl, token, idx, ticket) {
  const base = `${sfuUrl}${token}?member_idx=${idx}`;
  return wellFormedTicket(ticket) ? `${base}&ticket=${ticket}` : base;
}

export function videoCeiling(people) {
  if (!(people > 0)) return 900000;
  if (people <= 3) return 1000000;
  if (people <= 5) return 700000;
  return 450000;
}

export function iceSettings(route, tcpServers) {
  if (tcpServers.length === 0) return { iceServers: [], iceTransportPolicy: 'all' };
  if (route === 'tcp') return { iceServers: tcpServers, iceTransportPolicy: 'relay' };
  if (route === 'unknown') return { iceServers: tcpServers, iceTransportPolicy: 'all' };
  return { iceServers: [], iceTransportPolicy: 'all' };
}

// Which epochs a session receives and sends: a new epoch is taken only when
// it is newer than every one seen and still a u16.
export class EpochGate {
  constructor(epoch) {
    this.newest = epoch;
    this.sending = epoch;
  }

  take(epoch) {
    if (!Number.isInteger(epoch) || epoch <= this.newest || epoch > EPOCH_MAX) return false;
    this.newest = epoch;
    return true;
  }
}

// A failure of admission at the media server, as opposed to any other
// failure of connecting: only these lead to the one retry.
export class AdmissionError extends Error {}

// The relay route check with the meeting's limits.
export function testMeetingRoute(servers, { Peer = globalThis.RTCPeerConnection, setTimeout = globalThis.setTimeout, clearTimeout = globalThis.clearTimeout } = {}) {
  return testRelayRoute(servers, {
    Peer, setTimeout, clearTimeout, limitsMs: [ROUTE_TEST_MS], afterConnectedMs: ROUTE_TEST_AFTER_CONNECTED_MS, bytes: ROUTE_TEST_BYTES,
  });
}

// The route to the media server: "udp" (direct), "tcp" (over the relay's TCP
// route) or "unknown". `shared` is the module-wide {routeCache, routeTest}.
export async function chooseMeetingRoute(ice, shared, env) {
  const tcp = serversOfTransport(ice?.servers, 'tcp');
  if (tcp.length === 0) return 'udp';
  const network = await env.routes.currentNetwork();
  if (env.routes.remembered(network) === 'tcp') return 'tcp';
  const cache = shared.routeCache;
  if (cache && env.now() - cache.at < ROUTE_CACHE_MS) return cache.route;
  if (!shared.routeTest) {
    const started = env.now();
    shared.routeTest = Promise.resolve()
      .then(() => env.testRoute(serversOfTransport(ice?.servers, 'udp')))
      .catch(() => 'unknown')
      .then((result) => {
        env.console.log(`meeting relay route test: ${result} (${Math.round(env.now() - started)} ms)`);
        if (result === 'tcp') {
          shared.routeCache = { route: 'tcp', at: env.now() };
          env.routes.noteTcp(network);
        } else if (result === 'udp') {
          shared.routeCache = { route: 'udp', at: env.now() };
        }
        return result;
      })
      .finally(() => {
        shared.routeTest = null;
      });
  }
  return shared.routeTest;
}

export class MeetingSession {
  // `joined` is the engine's "meeting_joined" payload; `video` whether this
  // is a video session; `view` the drawn meeting view (see view.js);
  // `shared` the module-wide state; `onGone` is told once the session ended.
  constructor(joined, { env, shared, view, video, onGone = () => {} }) {
    this.joined = joined;
    this.env = env;
    this.shared = shared;
    this.view = view;
    this.onGone = onGone;
    this.token = joined.token;
    this.groupCall = joined.group_call === true;
    this.title = joined.title || (this.groupCall ? 'Group call' : 'Meeting');
    this.host = joined.role === 'host';
    this.idx = Number(joined.idx) || 0;
    this.video = video;
    this.epoch = Number(joined.epoch) || 0;
    this.firstEpoch = this.epoch;
    this.gate = new EpochGate(this.epoch);
    this.format = joined.fv === 2 ? 2 : 1;
    this.ticket = wellFormedTicket(joined.sfu_ticket) ? joined.sfu_ticket : null;
    this.ticketed = null;
    this.admissionRetried = false;
    this.movedToTcp = false;
    this.pc = null;
    this.ws = null;
    this.pingTimer = null;
    this.queued = [];
    this.localStream = null;
    this.memberStreams = new Map();
    this.names = new Map([[this.idx, 'You']]);
    this.stats = {};
    this.ceiling = null;
    this.staleTimer = null;
    this.qualityTimer = null;
    this.connectedOnce = false;
    this.closed = false;
    this.leaving = null;
    this.installs = Promise.resolve();
    this.worker = env.makeWorker();
    this.worker.onmessage = (e) => this.#workerMessage(e.data);
  }

  // ---- start -----------------------------------------------------------------

  async start() {
    try {
      this.worker.postMessage({ type: 'init', myIdx: this.idx, staleMs: STALE_MS, ...(this.format === 2 ? { format: 2 } : {}) });
      this.view.open(this);
      this.view.name(this.idx, 'You');
      this.#refreshInfo();
      this.#refreshProtection();
      await this.#install(this.epoch, this.joined.emk, true);
      await this.#openMedia();
      if (this.closed) return;
      await this.#connectWithAdmission();
    } catch (e) {
      if (this.closed) return;
      this.env.showBanner(`The meeting could not be joined: ${this.env.errorText(e)}`);
      await this.leave(true);
    }
  }

  #install(epoch, emk, use) {
    const step = this.installs.then(async () => {
      const keys = await this.env.deriveKeys(emk, epoch, this.format);
      if (this.closed) return false;
      this.worker.postMessage({ type: 'install', epoch, keys, use });
      return true;
    });
    // A failed install must not stop the later ones from going in.
    this.installs = step.catch(() => false);
    return step;
  }

  async #openMedia() {
    try {
      this.localStream = await this.env.getUserMedia({ audio: true, video: this.video ? { width: 640, height: 360 } : false });
    } catch (e) {
      this.env.showBanner(`No microphone or camera: ${deviceErrorText(e, this.env.errorText)}. You can still listen and watch.`);
      this.localStream = null;
      this.view.deviceless();
      return;
    }
    if (this.closed) {
      this.localStream.getTracks().forEach((t) => t.stop());
      return;
    }
    this.view.tile(this.idx, this.localStream, true);
    this.#refreshInfo();
  }

  // ---- admission ---------------------------------------------------------------

  async #renewTicket() {
    if (!this.host || !this.ticket) return;
    if (ticketExpiryMs(this.ticket) - this.env.now() >= TICKET_FRESH_MS) return;
    await this.#freshTicket();
  }

  // Whether a fresh ticket came.
  async #freshTicket() {
    try {
      const next = await this.env.invoke('meeting_sfu_ticket', { token: this.token });
      if (wellFormedTicket(next)) {
        this.ticket = next;
        return true;
      }
    } catch (e) {
      this.env.console.warn('[meeting] no fresh admission ticket:', this.env.errorText(e));
    }
    return false;
  }

  async #connectWithAdmission() {
    await this.#renewTicket();
    try {
      await this.connect(this.movedToTcp);
    } catch (e) {
      if (!(e instanceof AdmissionError)) throw e;
      await this.#admissionFailed(e);
    }
  }

  async #admissionFailed(error) {
    if (this.closed) return;
    if (this.admissionRetried) {
      await this.#admissionGivenUp(error);
      return;
    }
    this.admissionRetried = true;
    this.drop();
    if (this.host) {
      if (!(await this.#freshTicket()) || this.closed) {
        await this.#admissionGivenUp(error);
        return;
      }
      try {
        await this.connect(this.movedToTcp);
      } catch (e) {
        if (e instanceof AdmissionError) {
          await this.#admissionGivenUp(e);
          return;
        }
        if (this.closed) return;
        this.env.showBanner(`The meeting could not be joined: ${this.env.errorText(e)}`);
        await this.leave(true);
      }
      return;
    }
    if (await this.askHostAgain()) {
      this.env.showBanner('Asking the host for a new admission…');
      return;
    }
    await this.#admissionGivenUp(error);
  }

  async #admissionGivenUp(error) {
    this.env.showBanner(`${error.message}.`);
    await this.leave(true);
  }

  // At most once per meeting: the engine's answer is a new "meeting_joined"
  // that replaces this session with one on the current key.
  async askHostAgain() {
    if (this.closed || this.shared.askedAgain.has(this.token)) return false;
    this.shared.askedAgain.add(this.token);
    this.shared.requests.set(this.token, { until: this.env.now() + JOIN_REQUEST_MS, video: this.video });
    try {
      await this.env.invoke('join_meeting', { token: this.token });
      return true;
    } catch (e) {
      this.shared.requests.delete(this.token);
      this.env.console.warn('[meeting] could not ask the host again:', this.env.errorText(e));
      return false;
    }
  }

  // ---- connecting ------------------------------------------------------------------

  async connect(forceTcp = false) {
    const env = this.env;
    const route = forceTcp ? 'tcp' : await chooseMeetingRoute(this.joined.ice, this.shared, env);
    if (this.closed) return;
    const tcpServers = serversOfTransport(this.joined.ice?.servers, 'tcp');
    const settings = iceSettings(route, tcpServers);
    const config = { ...settings, bundlePolicy: 'max-bundle' };
    if (typeof env.ScriptTransform !== 'function') config.encodedInsertableStreams = true;
    const pc = new env.RTCPeerConnection(config);
    this.pc = pc;
    this.queued = [];
    if (settings.iceTransportPolicy !== 'relay' && tcpServers.length > 0) this.#watchStall(pc);
    pc.onicecandidate = (e) => {
      if (!e.candidate || pc !== this.pc) return;
      const c = e.candidate;
      const message = { type: 'ice', candidate: { candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex } };
      if (this.ws && this.wsOpen) this.#send(message);
      else this.queued.push(message);
    };
    pc.ontrack = (e) => {
      if (pc !== this.pc) return;
      this.#remoteTrack(e);
    };
    pc.onconnectionstatechange = () => {
      if (pc !== this.pc) return;
      if (pc.connectionState === 'failed') env.showBanner('The media connection failed.');
      if (pc.connectionState === 'connected' && !this.connectedOnce) {
        this.connectedOnce = true;
        this.qualityTimer = env.setTimeout(() => {
          this.qualityTimer = null;
          this.#quality('20s').catch(() => {});
        }, FIRST_QUALITY_MS);
      }
    };

    await this.#openSocket(pc);
    if (this.closed || pc !== this.pc) return;

    for (const track of this.localStream?.getTracks() ?? []) {
      const transceiver = pc.addTransceiver(track, { direction: 'sendonly', streams: [this.localStream] });
      attachFrameTransform(transceiver.sender, this.worker, { kind: 'sender', mediaKind: track.kind }, { meeting: true, ScriptTransform: env.ScriptTransform });
    }
    if (!(this.localStream?.getAudioTracks().length > 0)) pc.addTransceiver('audio', { direction: 'recvonly' });
    this.ceiling = null;
    await this.applyCeiling();
    const offer = mungeDescription(await pc.createOffer());
    await pc.setLocalDescription(offer);
    if (pc !== this.pc) return;
    this.#send({ type: 'offer', sdp: offer.sdp });
    const queued = this.queued;
    this.queued = [];
    queued.forEach((m) => this.#send(m));
  }

  #openSocket(pc) {
    const env = this.env;
    const withTicket = this.ticket !== null;
    const ws = new env.WebSocket(sfuAddress(this.joined.sfu_url, this.token, this.idx, this.ticket));
    this.ws = ws;
    this.wsOpen = false;
    this.usedTicket = withTicket;
    return new Promise((resolve, reject) => {
      let opened = false;
      const unreached = () => (withTicket ? new AdmissionError(UNREACHED_TICKET_TEXT) : new Error(UNREACHED_TEXT));
      ws.onopen = () => {
        if (ws !== this.ws) return;
        opened = true;
        this.wsOpen = true;
        this.pingTimer = env.setInterval(() => this.#send({ type: 'ping' }), PING_MS);
        resolve();
      };
      ws.onerror = () => {
        if (!opened) reject(unreached());
      };
      ws.onclose = (e) => {
        if (ws !== this.ws) return;
        if (!opened) {
          // Closed before it ever opened: the server was not reached, whatever the code.
          reject(unreached());
          return;
        }
        this.wsOpen = false;
        if (this.closed) return;
        if (e?.code === 1008 && withTicket) {
          this.#admissionFailed(new AdmissionError(REFUSED_TEXT)).catch(() => {});
          return;
        }
        env.showBanner('The connection to the media server closed.');
      };
      ws.onmessage = (e) => {
        if (ws !== this.ws || pc !== this.pc) return;
        this.#signal(pc, e.data).catch((err) => env.console.warn('meeting signalling', err));
      };
    });
  }

  #send(message) {
    try {
      if (this.ws && this.wsOpen) this.ws.send(JSON.stringify(message));
    } catch (e) {
      this.env.console.warn('meeting signalling', e);
    }
  }

  async #signal(pc, data) {
    let m;
    try {
      m = JSON.parse(data);
    } catch {
      return;
    }
    if (!m || typeof m !== 'object') return;
    switch (m.type) {
      case 'welcome':
        this.ticketed = m.ticketed === true;
        this.#refreshProtection();
        this.#publishStats();
        break;
      case 'answer':
        if (typeof m.sdp !== 'string') break;
        await pc.setRemoteDescription(mungeDescription({ type: 'answer', sdp: m.sdp }));
        // The web engine has no encodings to cap before the first answer, so
        // a ceiling refused then is set now.
        await this.applyCeiling();
        break;
      case 'offer': {
        if (typeof m.sdp !== 'string') break;
        await pc.setRemoteDescription(mungeDescription({ type: 'offer', sdp: m.sdp }));
        const answer = mungeDescription(await pc.createAnswer());
        await pc.setLocalDescription(answer);
        if (pc === this.pc) this.#send({ type: 'answer', sdp: answer.sdp });
        break;
      }
      case 'ice':
        if (m.candidate) await pc.addIceCandidate(m.candidate);
        break;
      case 'member_left':
        if (typeof m.idx === 'number') this.#memberGone(m.idx);
        break;
      default:
        break;
    }
  }

  #remoteTrack(e) {
    const track = e.track;
    const slot = trackSlot(track.id);
    if (slot === null || slot === this.idx) {
      this.env.console.warn('[meeting] a track the media server did not name for another member was refused');
      track.stop();
      return;
    }
    attachFrameTransform(e.receiver, this.worker, { kind: 'receiver', mediaKind: track.kind, slot }, { meeting: true, ScriptTransform: this.env.ScriptTransform });
    let stream = this.memberStreams.get(slot);
    if (!stream) {
      stream = this.env.makeStream();
      this.memberStreams.set(slot, stream);
    }
    for (const old of stream.getTracks()) if (old.kind === track.kind && old !== track) stream.removeTrack(old);
    stream.addTrack(track);
    track.addEventListener?.('ended', () => stream.removeTrack(track));
    this.view.tile(slot, stream, false);
    this.#refreshInfo();
  }

  #memberGone(slot) {
    this.memberStreams.get(slot)?.getTracks().forEach((t) => t.stop());
    this.memberStreams.delete(slot);
    this.view.removeTile(slot);
    this.#refreshInfo();
  }

  #watchStall(pc) {
    let started = false;
    const watch = () => {
      if (started || pc !== this.pc) return;
      const s = pc.iceConnectionState;
      if ((s === 'connected' || s === 'completed') && pc.connectionState !== 'connected') {
        started = true;
        this.env.setTimeout(() => this.#stalled(pc), STALL_MS);
      }
    };
    pc.oniceconnectionstatechange = watch;
  }

  async #stalled(pc) {
    if (this.closed || pc !== this.pc || pc.connectionState === 'connected' || this.movedToTcp) return;
    this.movedToTcp = true;
    this.shared.routeCache = { route: 'tcp', at: this.env.now() };
    this.env.routes.noteTcp(await this.env.routes.currentNetwork());
    if (this.closed || pc !== this.pc) return;
    this.env.console.warn(TCP_RECONNECT_WARNING);
    this.drop();
    try {
      await this.connect(true);
    } catch (e) {
      if (!this.closed) this.env.showBanner(`The meeting could not be reconnected: ${this.env.errorText(e)}`);
    }
  }

  drop() {
    const { ws, pc } = this;
    this.ws = null;
    this.pc = null;
    this.wsOpen = false;
    if (this.pingTimer !== null) this.env.clearInterval(this.pingTimer);
    this.pingTimer = null;
    this.queued = [];
    try {
      ws?.close();
    } catch {
      // Already closed.
    }
    try {
      pc?.close();
    } catch {
      // Already closed.
    }
  }

  // ---- keys ----------------------------------------------------------------------

  rotate(epoch, emk, switchMs, fv) {
    if (!frameFormatMatches(this.format, fv)) {
      this.env.console.warn('[meeting] a key change in another frame format; ignored');
      return null;
    }
    if (this.closed || !this.gate.take(epoch)) return null;
    const previous = this.epoch;
    this.epoch = epoch;
    const delay = Number.isFinite(switchMs) && switchMs > 0 ? switchMs : DEFAULT_SWITCH_MS;
    return this.#install(epoch, emk, false).then((installed) => {
      if (!installed || this.closed) return;
      this.env.setTimeout(() => {
        if (this.closed || epoch <= this.gate.sending) return;
        this.gate.sending = epoch;
        this.worker.postMessage({ type: 'use', epoch });
      }, delay);
      this.env.setTimeout(() => {
        if (!this.closed) this.worker.postMessage({ type: 'evict', epoch: previous });
      }, delay + EVICT_AFTER_MS);
      this.#refreshInfo();
      this.#publishStats();
    }, () => {});
  }

  #workerMessage(m) {
    if (!m || typeof m !== 'object') return;
    if (m.type === 'stats') {
      this.stats = m.stats ?? {};
      this.#publishStats();
    } else if (m.type === 'stale') {
      this.#stale(m.stale === true);
    }
  }

  #publishStats() {
    const s = this.stats;
    this.env.publish('__qenMeetingStats', {
      ...s, epoch: this.epoch, firstEpoch: this.firstEpoch, idx: this.idx, token: this.token, g: this.joined.g,
      admission: this.joined.admission, admissionAsked: this.joined.admission_asked, withTicket: this.usedTicket === true, ticketed: this.ticketed,
    });
    const rejected = Number(s.rxAuthFail) || 0;
    this.view.stats(`encrypted frames sent ${Number(s.tx) || 0} · received ${Number(s.rxOk) || 0}${rejected ? ` · rejected ${rejected}` : ''}`);
  }

  #stale(stale) {
    if (this.closed) return;
    if (stale) {
      this.env.showBanner('Reconnecting the call\'s encryption…');
      if (!this.host && this.staleTimer === null) {
        this.staleTimer = this.env.setTimeout(() => {
          this.staleTimer = null;
          this.askHostAgain().catch(() => {});
        }, ASK_AGAIN_MS);
      }
      return;
    }
    if (this.staleTimer !== null) this.env.clearTimeout(this.staleTimer);
    this.staleTimer = null;
    this.env.hideBanner();
  }

  // ---- members and lines ------------------------------------------------------------

  participant(name, idx, joined) {
    if (!Number.isInteger(idx) || idx === this.idx) return;
    if (joined && name) this.names.set(idx, name);
    else this.names.delete(idx);
    this.view.name(idx, this.names.get(idx) ?? null);
    this.#refreshInfo();
  }

  people() {
    return Math.max(this.names.size, this.view.tileCount());
  }

  #refreshInfo() {
    const kind = this.groupCall ? 'call' : 'meeting';
    const replay = this.format === 2 ? ' · Replay-protected call' : '';
    this.view.info(`${this.people()} in the ${kind} · ${this.video ? 'video' : 'voice'} · end-to-end encrypted${replay} · key epoch ${this.epoch}`, this.format);
    this.applyCeiling().catch(() => {});
  }

  protectionText() {
    if (this.joined.g !== 2) return 'Older protection: the Qen server made this call\'s guest keys';
    let text = this.host ? 'Guest keys made on this device' : 'Guest keys made on the host\'s device';
    if (this.ticketed === true) text += ' · admission checked';
    else if (this.ticketed === false) text += ` · open admission${this.host && this.joined.admission_asked === 'open' ? ' (someone\'s app is older)' : ''}`;
    return text;
  }

  #refreshProtection() {
    this.view.protection(this.protectionText());
  }

  async applyCeiling() {
    const pc = this.pc;
    if (!pc) return;
    const ceiling = videoCeiling(this.people());
    if (ceiling === this.ceiling) return;
    this.ceiling = ceiling;
    for (const sender of pc.getSenders?.() ?? []) {
      if (sender.track?.kind !== 'video') continue;
      try {
        const params = sender.getParameters();
        if (!params.encodings?.length) params.encodings = [{}];
        params.encodings[0].maxBitrate = ceiling;
        await sender.setParameters(params);
      } catch (e) {
        this.env.console.warn('[meeting] video ceiling not set:', this.env.errorText(e));
        this.ceiling = null;
      }
    }
  }

  async #quality(at) {
    try {
      const pc = this.pc;
      if (!pc) return;
      const report = await pc.getStats();
      const line = qualityLine('meeting', at, report, this.stats, this.stats, this.people());
      this.env.publish('__qenMeetingQuality', line);
      this.env.console.log('[call-quality]', JSON.stringify(line));
      await this.env.invoke('call_timing', { marks: line });
    } catch (e) {
      this.env.console.warn('[meeting] no quality line:', this.env.errorText(e));
    }
  }

  // ---- view and leaving -------------------------------------------------------------

  show() {
    this.view.show();
    this.env.viewChanged();
  }

  hide() {
    this.view.hide();
    this.env.viewChanged();
  }

  hidden() {
    return this.view.hidden();
  }

  toggleTrack(kind) {
    const track = this.localStream?.getTracks().find((t) => t.kind === kind);
    if (!track) return null;
    track.enabled = !track.enabled;
    return track.enabled;
  }

  leave(notice = false) {
    if (!this.leaving) this.leaving = this.#leave(notice);
    return this.leaving;
  }

  async #leave(notice) {
    const env = this.env;
    const last = this.connectedOnce && this.pc ? this.#quality('end') : Promise.resolve();
    this.closed = true;
    if (this.pingTimer !== null) env.clearInterval(this.pingTimer);
    this.pingTimer = null;
    for (const t of [this.staleTimer, this.qualityTimer]) if (t !== null) env.clearTimeout(t);
    this.staleTimer = null;
    this.qualityTimer = null;
    const ws = this.ws;
    this.ws = null;
    try {
      ws?.close();
    } catch {
      // Already closed.
    }
    await Promise.race([last, new Promise((r) => env.setTimeout(r, LAST_QUALITY_WAIT_MS))]);
    const pc = this.pc;
    this.pc = null;
    try {
      pc?.close();
    } catch {
      // Already closed.
    }
    this.worker.terminate();
    this.localStream?.getTracks().forEach((t) => t.stop());
    this.view.remove();
    this.onGone(this);
    env.viewChanged();
    if (notice) {
      try {
        await env.invoke('leave_meeting', { token: this.token });
      } catch (e) {
        env.showBanner(env.errorText(e));
      }
    }
    env.reload();
  }
}

export { deriveMeetingKeys };
