// The message list shared by chats, channels and threads: the day key, the
// signature that decides when a cached element can be reused, grouping of
// consecutive messages, one message element, and the in-place reconciler that
// keeps unchanged elements (and so their scroll position and loaded pictures).
import { buildElement, buildIcon, buildAvatar, formatClockTime, formatFullTime, formatDayLabel } from './blocks.js';

export const PAGE_SIZE = 200;
export const GROUP_GAP_MS = 300000;
export const TAIL_COUNT = 40;
export const STUCK_PX = 40;

export function dayKey(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

export function messageSignature(m, ctx = {}) {
  const a = m.attachment;
  return JSON.stringify([
    m.status, m.failed_copies, m.late, m.kind, m.text, m.author_name, m.author_id, m.timestamp_ms, m.thread,
    a ? [a.mime, a.name, a.size, a.available, a.preview, a.remote, a.locked] : null,
    !!ctx.channel, ctx.replies ?? null,
  ]);
}

// Element key to {signature, element}; a render notes every key it used and
// drops the rest afterwards, so the cache never outgrows what is shown.
export class RenderCache {
  constructor() { this.entries = new Map(); }

  clear() { this.entries.clear(); }

  take(key, signature, build, used) {
    used.add(key);
    const hit = this.entries.get(key);
    if (hit && hit.signature === signature) return hit.element;
    const element = build();
    this.entries.set(key, { signature, element });
    return element;
  }

  prune(used) {
    for (const key of [...this.entries.keys()]) if (!used.has(key)) this.entries.delete(key);
  }

  get size() { return this.entries.size; }
}

function continues(prev, m, prevCtx) {
  if (!prev) return false;
  const gap = m.timestamp_ms - prev.timestamp_ms;
  return prev.outgoing === m.outgoing && prev.author_key === m.author_key && gap >= 0 && gap < GROUP_GAP_MS
    && prev.thread === m.thread && !prevCtx?.replies;
}

// Returns the elements in order: day separators and messages. `build` makes a
// message element for (message, context); `now` fixes what "Today" means.
export function groupMessages({ prefix, messages, contextOf, used, cache, build, startDay = '', now = Date.now() }) {
  const out = [];
  let day = startDay;
  let prev = null;
  let prevCtx = null;
  let prevEl = null;
  for (const m of messages) {
    const ctx = contextOf(m);
    const key = dayKey(m.timestamp_ms);
    let newDay = false;
    if (key !== day) {
      newDay = true;
      day = key;
      const label = formatDayLabel(m.timestamp_ms, now);
      out.push(cache.take(`${prefix}:day:${key}`, label,
        () => buildElement('div', { class: 'day', role: 'separator' }, label), used));
    }
    const el = cache.take(`${prefix}:${m.id}`, messageSignature(m, ctx), () => build(m, ctx), used);
    const cont = !newDay && continues(prev, m, prevCtx);
    el.classList.toggle('cont', cont);
    el.classList.add('g-last');
    if (cont && prevEl) prevEl.classList.remove('g-last');
    out.push(el);
    prev = m;
    prevCtx = ctx;
    prevEl = el;
  }
  return out;
}

const CHAT_MARKS = {
  sending: ['Sending…', 'clock'],
  sent: ['Sent', 'check'],
  delivered: ['Delivered', 'checks'],
  received: ['', 'alert'],
};
export const FAILED_LABEL = 'Not sent — click to retry';

function statusMark(m, channel) {
  let status = m.status;
  if (channel && status === 'delivered') status = 'sent';
  if (channel && status === 'sent' && m.failed_copies > 0) {
    return buildElement('span', { class: 'st warn', 'data-status': status }, `Not sent to ${m.failed_copies}`);
  }
  if (status === 'failed') {
    // Channel posts offer no retry, so their label does not promise one.
    const label = channel ? 'Not sent' : FAILED_LABEL;
    return buildElement('span', { class: 'st warn', 'data-status': status, title: label }, label);
  }
  const [label, icon] = CHAT_MARKS[status] ?? CHAT_MARKS.received;
  return buildElement('span', { class: `st ${status}`, 'data-status': status, title: label },
    buildIcon(icon), label ? buildElement('span', { class: 'sr-only' }, label) : null);
}

function metaLine(m, channel) {
  const when = new Date(m.timestamp_ms);
  const valid = Number.isFinite(when.getTime());
  return buildElement('div', { class: 'meta' },
    buildElement('time', { datetime: valid ? when.toISOString() : false, title: valid ? formatFullTime(m.timestamp_ms) : false },
      valid ? formatClockTime(m.timestamp_ms) : ''),
    m.outgoing ? [' ', statusMark(m, channel)] : null,
    m.late ? buildElement('span', { class: 'late' }, ' · arrived late') : null,
    m.sent_earlier ? buildElement('span', { title: 'Written more than a week before it reached this PC.' }, ' · sent earlier') : null);
}

export const replyLabel = (n) => (n === 0 ? 'Reply' : `${n} ${n === 1 ? 'reply' : 'replies'}`);

// hooks: attachment(m) → element or null, retry(m), openThread(id).
export function buildMessage(m, ctx, hooks) {
  const channel = !!ctx.channel;
  const incomingChannel = channel && !m.outgoing;
  const failedChat = !channel && m.outgoing && m.status === 'failed';
  const bubble = buildElement('div', { class: 'bubble', title: failedChat ? 'Not sent — click to send it again' : false },
    incomingChannel ? buildElement('div', { class: 'author' },
      buildElement('span', { class: 'author-name' }, m.author_name ?? ''),
      m.author_id ? buildElement('span', { class: 'author-id', title: `Qen ID ${m.author_id}` }, ` ${m.author_id.slice(0, 9)}`) : null) : null,
    m.text ? buildElement('div', { class: 'text' }, m.text) : null,
    m.attachment ? hooks.attachment?.(m) : null,
    metaLine(m, channel));
  if (failedChat) bubble.addEventListener('click', () => hooks.retry?.(m));
  const el = buildElement('div', {
    class: `msg ${m.outgoing ? 'out' : 'in'} ${m.kind}${failedChat ? ' failed' : ''}`,
    'data-message': m.id, 'data-status': m.status, 'data-author': m.outgoing ? 'me' : m.author_key, 'data-ts': m.timestamp_ms,
  },
  incomingChannel ? buildAvatar(m.author_name, m.author_key, 's') : null,
  buildElement('div', { class: 'msg-body' },
    bubble,
    m.older_format ? buildElement('div', { class: 'older-format' }, 'Arrived in the older format, without the newer protection.') : null,
    channel && !m.thread && ctx.replies !== undefined && ctx.replies !== null
      ? buildElement('button', { type: 'button', class: 'link reply-link', 'data-thread': m.id, onclick: () => hooks.openThread?.(m.id) },
        buildIcon('reply'), replyLabel(ctx.replies))
      : null));
  return el;
}

// Makes the container's children the wanted elements in order, moving only
// those that are out of place.
export function reconcileChildren(container, wanted) {
  let i = 0;
  for (const el of wanted) {
    const current = container.childNodes[i] ?? null;
    if (current !== el) container.insertBefore(el, current);
    i++;
  }
  while (container.childNodes.length > wanted.length) container.lastChild.remove();
}

// Loaded messages stand in blocks of the pages they came in (`starts` holds
// the id of each page's first shown message), so the browser can skip a page
// far from the view as one box instead of visiting each of its rows in every
// frame. Each block's children are made equal to its rows here.
export const PAGE_ROW_PX = 66;
export function pageBlocks({ prefix, rows, starts, cache, used }) {
  const blocks = [];
  let current = null;
  let pending = [];
  for (const el of rows) {
    if (!el.classList.contains('msg')) {
      pending.push(el);
      continue;
    }
    const id = el.getAttribute('data-message');
    if (!current || starts.has(id)) {
      current = { block: cache.take(`${prefix}:page:${id}`, '', () => buildElement('div', { class: 'page' }), used), rows: [] };
      blocks.push(current);
    }
    current.rows.push(...pending, el);
    pending = [];
  }
  for (const { block, rows: kids } of blocks) {
    reconcileChildren(block, kids);
    block.classList.remove('fresh');
    // What a page never drawn is taken to measure, until it has been drawn.
    if (!block.style.containIntrinsicSize) block.style.containIntrinsicSize = `auto ${kids.length * PAGE_ROW_PX}px`;
  }
  return blocks.map((b) => b.block);
}

// The message elements of a list, last first, whether they stand in page
// blocks or directly in the list.
function* rowsFromEnd(list) {
  for (let el = list.lastElementChild; el; el = el.previousElementSibling) {
    if (el.classList.contains('page')) {
      for (let row = el.lastElementChild; row; row = row.previousElementSibling) if (row.classList.contains('msg')) yield row;
    } else if (el.classList.contains('msg')) {
      yield el;
    }
  }
}

// The tail is found from the end and the last marking is remembered per
// list, so a list of thousands costs what its last few dozen rows cost.
const tails = new WeakMap();
export function markTail(list) {
  const now = new Set();
  for (const el of rowsFromEnd(list)) {
    if (now.size === TAIL_COUNT) break;
    now.add(el);
  }
  for (const el of tails.get(list) ?? list.querySelectorAll('.msg.tail')) if (!now.has(el)) el.classList.remove('tail');
  for (const el of now) el.classList.add('tail');
  tails.set(list, now);
}

export const distanceFromBottom = (list) => list.scrollHeight - list.scrollTop - list.clientHeight;
