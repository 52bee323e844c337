// A small media server for tests: members of a room connect over a WebSocket
// at /<room path>/<token>?member_idx=<n>[&ticket=<ticket>], signal with JSON
// messages (ping, offer, answer, ice; welcome, member_left from here) and
// send their media over one peer connection each. Every member's incoming
// track is forwarded to every other member as a track named
// "<audio|video>-m<n>". Frames stay end-to-end encrypted: only RTP packets
// are copied, never opened.
//
//   startSfu({ port, admit, tls }) -> { url, port, close, rooms }
//   admit(token, idx, ticket) -> 'open' | 'ticketed' | 'refused'
//   tls: { key, cert } (PEM) makes it a secure WebSocket server at
//   wss://<host>:<port>/sfu/, the address form the program itself builds;
//   without it ws://<host>:<port>/room/.
//
// Run as a program it listens on 127.0.0.1 and prints its address; with
// --double-tickets it checks the server double's admission tickets:
//   node sfu.mjs [port] [--tls-key FILE --tls-cert FILE] [--double-tickets]
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { WebSocketServer } from 'ws';
import { MediaStreamTrack, RTCPeerConnection, RTCRtpCodecParameters } from 'werift';

const codecs = () => ({
  audio: [new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2 })],
  video: [new RTCRtpCodecParameters({
    mimeType: 'video/VP8', clockRate: 90000,
    rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }, { type: 'ccm', parameter: 'fir' }],
  })],
});

// Keyframes are asked for this often so that a member who joins late, or
// whose first keyframe was lost, soon has a picture.
const KEYFRAME_EVERY_MS = 1000;

class Member {
  constructor(room, idx, socket) {
    this.room = room;
    this.idx = idx;
    this.socket = socket;
    this.pc = new RTCPeerConnection({ codecs: codecs(), iceServers: [], iceUseIpv6: false });
    // Forwarded tracks to this member, by "<kind>-m<n>": {track, transceiver}.
    this.out = new Map();
    // Tracks this member sends, by kind: {track, ssrc, receiver}.
    this.incoming = new Map();
    this.negotiating = false;
    this.wantOffer = false;
    this.ready = false;
    // This side's candidates travel inside its descriptions, which are sent
    // once gathered, so none can reach a member before the description does.
    this.pc.onTrack.subscribe((track) => {
      const transceiver = this.pc.getTransceivers().find((t) => t.receiver.tracks.includes(track));
      this.#published(track, transceiver);
    });
  }

  send(message) {
    if (this.socket.readyState === 1) this.socket.send(JSON.stringify(message));
  }

  #published(track, transceiver) {
    const kind = track.kind;
    const entry = { track, transceiver, ssrc: null };
    this.incoming.set(kind, entry);
    track.onReceiveRtp.subscribe((rtp) => {
      entry.ssrc = rtp.header.ssrc;
      for (const other of this.room.members.values()) {
        if (other !== this) other.out.get(`${kind}-m${this.idx}`)?.track.writeRtp(rtp);
      }
    });
    for (const other of this.room.members.values()) if (other !== this) other.subscribe(this, kind);
  }

  // Adds the publisher's track of one kind to this member's connection.
  subscribe(publisher, kind) {
    const name = `${kind}-m${publisher.idx}`;
    if (this.out.has(name) || !this.ready) return;
    const track = new MediaStreamTrack({ kind });
    const transceiver = this.pc.addTransceiver(track, { direction: 'sendonly' });
    transceiver.sender.trackId = name;
    transceiver.sender.streamIds = [`m${publisher.idx}`];
    this.out.set(name, { track, transceiver });
    this.renegotiate();
  }

  // Stops forwarding a member who left, so that a member coming back to the
  // same slot is offered as a new track rather than beside a dead one.
  unsubscribe(idx) {
    let changed = false;
    for (const kind of ['audio', 'video']) {
      const name = `${kind}-m${idx}`;
      const out = this.out.get(name);
      if (!out) continue;
      this.out.delete(name);
      out.track.stop();
      this.pc.removeTrack(out.transceiver.sender);
      changed = true;
    }
    if (changed) this.renegotiate();
  }

  async renegotiate() {
    if (this.negotiating) {
      this.wantOffer = true;
      return;
    }
    this.negotiating = true;
    this.wantOffer = false;
    try {
      const offer = await this.pc.createOffer();
      await this.pc.setLocalDescription(offer);
      this.send({ type: 'offer', sdp: this.pc.localDescription.sdp });
    } catch (e) {
      this.negotiating = false;
      console.warn(`sfu: offer to m${this.idx} failed: ${e.message}`);
    }
  }

  async message(text) {
    let m;
    try {
      m = JSON.parse(String(text));
    } catch {
      return;
    }
    switch (m.type) {
      case 'ping':
        break;
      case 'offer': {
        await this.pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
        await this.pc.setLocalDescription(await this.pc.createAnswer());
        this.send({ type: 'answer', sdp: this.pc.localDescription.sdp });
        if (!this.ready) {
          this.ready = true;
          for (const other of this.room.members.values()) {
            if (other === this) continue;
            for (const kind of other.incoming.keys()) this.subscribe(other, kind);
          }
        }
        break;
      }
      case 'answer':
        await this.pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
        this.negotiating = false;
        if (this.wantOffer) this.renegotiate();
        break;
      case 'ice':
        if (m.candidate?.candidate) await this.pc.addIceCandidate(m.candidate).catch(() => {});
        break;
      default:
        break;
    }
  }

  askKeyframe() {
    const video = this.incoming.get('video');
    if (video?.ssrc != null && video.transceiver) video.transceiver.receiver.sendRtcpPLI(video.ssrc).catch(() => {});
  }

  async close() {
    await this.pc.close().catch(() => {});
  }
}

class Room {
  constructor(token) {
    this.token = token;
    this.members = new Map();
  }

  async leave(member) {
    if (this.members.get(member.idx) !== member) return;
    this.members.delete(member.idx);
    await member.close();
    for (const other of this.members.values()) {
      other.send({ type: 'member_left', idx: member.idx });
      other.unsubscribe(member.idx);
    }
  }
}

// Admission by the server double's tickets, "<expiry>.<hex>": the expiry in
// seconds since the epoch, the hex the SHA-256 of "<token>|<slot>|<expiry>".
// A room that admitted someone by ticket takes nobody without one, as the
// media server of a call with admission tickets does; a wrong, stale or
// another slot's ticket is refused.
export function doubleTicketAdmission(now = () => Date.now()) {
  const ticketed = new Set();
  return (token, idx, ticket) => {
    if (ticket === null) return ticketed.has(token) ? 'refused' : 'open';
    const m = /^(\d{1,12})\.([0-9a-f]{64})$/.exec(ticket);
    if (!m || Number(m[1]) * 1000 <= now()) return 'refused';
    if (createHash('sha256').update(`${token}|${idx}|${m[1]}`).digest('hex') !== m[2]) return 'refused';
    ticketed.add(token);
    return 'ticketed';
  };
}

export async function startSfu({ port = 0, host = '127.0.0.1', admit = () => 'open', log = () => {}, tls = null } = {}) {
  const rooms = new Map();
  const secure = tls ? createServer({ key: tls.key, cert: tls.cert }) : null;
  const server = secure ? new WebSocketServer({ server: secure }) : new WebSocketServer({ port, host });
  const listening = secure ?? server;
  await new Promise((resolve, reject) => {
    listening.once('listening', resolve);
    listening.once('error', reject);
    secure?.listen(port, host);
  });
  const keyframes = setInterval(() => {
    for (const room of rooms.values()) for (const m of room.members.values()) m.askKeyframe();
  }, KEYFRAME_EVERY_MS);
  server.on('connection', (socket, request) => {
    const url = new URL(request.url, 'ws://sfu');
    const token = decodeURIComponent(url.pathname.split('/').filter(Boolean).at(-1) ?? '');
    const idx = Number(url.searchParams.get('member_idx'));
    const ticket = url.searchParams.get('ticket');
    if (!token || !Number.isInteger(idx) || idx < 0 || idx > 8) {
      socket.close(1008, 'bad address');
      return;
    }
    const verdict = admit(token, idx, ticket);
    if (verdict === 'refused') {
      log(`refused m${idx} of ${token}`);
      socket.close(1008, 'not admitted');
      return;
    }
    let room = rooms.get(token);
    if (!room) {
      room = new Room(token);
      rooms.set(token, room);
    }
    const old = room.members.get(idx);
    if (old) room.leave(old).catch(() => {});
    const member = new Member(room, idx, socket);
    room.members.set(idx, member);
    log(`m${idx} joined ${token}`);
    member.send({ type: 'welcome', ticketed: verdict === 'ticketed' });
    let chain = Promise.resolve();
    socket.on('message', (data) => {
      chain = chain.then(() => member.message(data)).catch((e) => log(`m${idx}: ${e.message}`));
    });
    socket.on('close', () => {
      log(`m${idx} left ${token}`);
      room.leave(member).catch(() => {});
    });
  });
  const address = listening.address();
  return {
    port: address.port,
    url: secure ? `wss://${host}:${address.port}/sfu/` : `ws://${host}:${address.port}/room/`,
    rooms,
    close: async () => {
      clearInterval(keyframes);
      for (const room of rooms.values()) for (const m of [...room.members.values()]) await room.leave(m);
      await new Promise((r) => server.close(r));
      if (secure) await new Promise((r) => secure.close(r));
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const args = process.argv.slice(2);
  const option = (name) => {
    const at = args.indexOf(name);
    return at >= 0 ? args.splice(at, 2)[1] : null;
  };
  const key = option('--tls-key');
  const cert = option('--tls-cert');
  const tls = key && cert ? { key: readFileSync(key), cert: readFileSync(cert) } : null;
  const tickets = args.indexOf('--double-tickets');
  if (tickets >= 0) args.splice(tickets, 1);
  const admit = tickets >= 0 ? doubleTicketAdmission() : undefined;
  const sfu = await startSfu({ port: Number(args[0] ?? 0), tls, admit, log: (line) => console.log(`sfu: ${line}`) });
  console.log(sfu.url);
}
