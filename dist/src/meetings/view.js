// The meeting view: a tile per member who has a stream, the info and
// protection lines, the bar and the statistics line. It draws; the session
// decides what it shows.
import { buildElement, buildIcon } from '../blocks.js';

const participant = (slot) => `Participant ${slot + 1}`;

function barButton(icon, label, attrs) {
  return buildElement('button', { type: 'button', class: 'cbtn', ...attrs }, buildIcon(icon), buildElement('span', { class: 'btn-label' }, label));
}

function setBarButton(button, icon, label) {
  button.replaceChildren(buildIcon(icon), buildElement('span', { class: 'btn-label' }, label));
}

export class MeetingView {
  // `actions`: {back, toggleMic, toggleCam, guestLink, leave}, each a function.
  constructor(actions, doc = document) {
    this.actions = actions;
    this.doc = doc;
    this.el = null;
    this.tiles = new Map();
    this.names = new Map();
  }

  open(session) {
    const a = this.actions;
    this.session = session;
    this.infoEl = buildElement('div', { class: 'meeting-info' });
    this.protectionEl = buildElement('div', { class: 'muted fine', id: 'meeting-protection', hidden: true });
    this.grid = buildElement('div', { class: 'meeting-grid', id: 'meeting-grid' });
    this.statsEl = buildElement('div', { class: 'muted fine', id: 'meeting-stats' });
    this.mic = barButton('mic', 'Mute', { id: 'btn-mic', 'aria-pressed': 'false', onclick: () => this.#toggled(this.mic, 'audio', a.toggleMic()) });
    this.cam = barButton('video', 'Camera off', { id: 'btn-cam', 'aria-pressed': 'false', hidden: !session.video, onclick: () => this.#toggled(this.cam, 'video', a.toggleCam()) });
    const leaveLabel = session.host ? (session.groupCall ? 'End call' : 'End meeting') : 'Leave';
    const bar = buildElement('div', { class: 'call-bar' },
      barButton('back', 'Back to chat', { title: 'Keep the call going and go back to your chats', onclick: () => a.back() }),
      this.mic, this.cam,
      session.host ? barButton('link', 'Invite a guest', { id: 'btn-guest-link', onclick: () => a.guestLink() }) : null,
      barButton('hangup', leaveLabel, { id: 'btn-leave-meeting', class: 'cbtn end', onclick: () => a.leave() }));
    this.el = buildElement('section', { class: 'meeting', id: 'meeting', role: 'region', 'aria-label': session.title },
      buildElement('div', { class: 'meeting-head' },
        buildElement('div', {},
          buildElement('h2', { class: 'chat-title' }, session.title),
          this.infoEl, this.protectionEl),
        buildElement('span', { class: 'e2e-chip' }, buildIcon('lock'), 'End-to-end encrypted')),
      this.grid, bar, this.statsEl);
    this.doc.body.append(this.el);
  }

  #toggled(button, kind, enabled) {
    if (enabled === null || enabled === undefined) return;
    const off = !enabled;
    if (kind === 'audio') setBarButton(button, off ? 'micOff' : 'mic', off ? 'Unmute' : 'Mute');
    else setBarButton(button, off ? 'videoOff' : 'video', off ? 'Camera on' : 'Camera off');
    button.classList.toggle('off', off);
    button.setAttribute('aria-pressed', String(off));
  }

  // Without the devices there is nothing to turn on: the buttons say so
  // rather than look live.
  deviceless() {
    for (const [button, kind] of [[this.mic, 'audio'], [this.cam, 'video']]) {
      this.#toggled(button, kind, false);
      button.disabled = true;
    }
  }

  tile(slot, stream, mine) {
    let tile = this.tiles.get(slot);
    if (!tile) {
      const video = buildElement('video', { autoplay: true, playsinline: true, muted: mine });
      video.muted = mine;
      const label = buildElement('span', { class: 'tile-name' });
      tile = { el: buildElement('div', { class: 'tile', 'data-idx': slot, 'data-mine': mine ? 'true' : null }, video, label), video, label, mine };
      this.tiles.set(slot, tile);
      this.grid.append(tile.el);
      this.#label(slot);
    }
    if (tile.video.srcObject !== stream) tile.video.srcObject = stream;
  }

  removeTile(slot) {
    const tile = this.tiles.get(slot);
    if (!tile) return;
    tile.el.remove();
    this.tiles.delete(slot);
  }

  tileCount() {
    return this.tiles.size;
  }

  name(slot, name) {
    if (name) this.names.set(slot, name);
    else this.names.delete(slot);
    this.#label(slot);
  }

  #label(slot) {
    const tile = this.tiles.get(slot);
    if (!tile) return;
    tile.label.textContent = tile.mine ? 'You' : this.names.get(slot) ?? participant(slot);
  }

  info(text, format) {
    this.infoEl.replaceChildren(buildIcon('lock'), text);
    this.infoEl.setAttribute('data-fv', String(format));
  }

  protection(text) {
    this.protectionEl.textContent = text;
    this.protectionEl.hidden = !text;
  }

  stats(text) {
    this.statsEl.textContent = text;
  }

  show() {
    if (this.el) this.el.hidden = false;
  }

  hide() {
    if (this.el) this.el.hidden = true;
  }

  hidden() {
    return !!this.el?.hidden;
  }

  remove() {
    for (const tile of this.tiles.values()) tile.video.srcObject = null;
    this.el?.remove();
    this.el = null;
    this.tiles.clear();
  }
}
