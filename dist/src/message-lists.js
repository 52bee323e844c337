// The message lists of the open chat or channel and of an open thread: the
// first page and the older ones, drawn through the render cache, refilled in
// place when messages change, and the reader's place kept across both.
import { buildElement, invokeCommand, errorText, whileBusy } from './blocks.js';
import {
  RenderCache, PAGE_SIZE, PAGE_ROW_PX, STUCK_PX, markTail, reconcileChildren, distanceFromBottom, pageBlocks,
} from './messages.js';
import { makeComposerKit, sendFileCommand } from './composer.js';
import { buildChatPane, chatListContent, chatListHead, chatRows } from './chat.js';
import { buildTeamPane, channelListContent, channelListHead, channelRows, threadListContent, defaultChannel } from './team.js';
import { state, byId, safeStorage } from './view-state.js';
import { showBanner, confirmDialog, reloadAll } from './index.js';
import { shellApi, dialogs } from './modules.js';

const cache = new RenderCache();
let renderedViewKey = null;
let renderedThread = null;
let olderRowEl = null;
let justPrepended = false;
// The id of the first shown message of every page fetched for the open view.
let pageStarts = new Set();
const stuck = new WeakSet();

function viewKey() {
  return state.section === 'chat' ? `c:${state.selectedConversation ?? ''}` : `t:${state.selectedTeam ?? ''}:${state.selectedChannel ?? ''}`;
}

// The first message a page adds to the main list (channel replies stand in
// their thread instead).
const firstShown = (messages) => messages.find((m) => state.section === 'chat' || !m.thread);

export async function loadPage() {
  state.messages = [];
  state.hasOlder = false;
  pageStarts = new Set();
  if (state.section === 'chat') {
    if (!state.selectedConversation && state.conversations.length > 0) state.selectedConversation = state.conversations[0].id;
    if (!state.selectedConversation) return;
    const page = await invokeCommand('messages', { conversationId: state.selectedConversation, before: null, limit: PAGE_SIZE });
    state.messages = page ?? [];
    state.hasOlder = state.messages.length >= PAGE_SIZE;
    notePageStart(state.messages);
    return;
  }
  if (!state.teams.some((t) => t.id === state.selectedTeam) && state.teams.length > 0) state.selectedTeam = state.teams[0].id;
  const team = state.teams.find((t) => t.id === state.selectedTeam);
  if (!team || team.state !== 'active') return;
  state.selectedChannel = defaultChannel(team, state.selectedChannel);
  if (!state.selectedChannel) return;
  const args = { teamId: team.id, channelId: state.selectedChannel };
  const page = await invokeCommand('channel_messages', { ...args, before: null, limit: PAGE_SIZE });
  state.messages = page ?? [];
  state.hasOlder = state.messages.length >= PAGE_SIZE;
  notePageStart(state.messages);
  invokeCommand('mark_channel_read', args).catch(() => {});
  const ch = team.channels.find((c) => c.id === state.selectedChannel);
  if (ch) ch.unread = 0;
}

function notePageStart(messages) {
  const first = firstShown(messages);
  if (first) pageStarts.add(first.id);
  return first;
}

async function loadOlderPage() {
  const first = state.messages[0];
  if (!first) return;
  const key = viewKey();
  const page = state.section === 'chat'
    ? await invokeCommand('messages', { conversationId: state.selectedConversation, before: first.id, limit: PAGE_SIZE })
    : await invokeCommand('channel_messages', { teamId: state.selectedTeam, channelId: state.selectedChannel, before: first.id, limit: PAGE_SIZE });
  // The reader may have moved on while the page was on its way.
  if (key !== viewKey()) return;
  const older = page ?? [];
  state.hasOlder = older.length >= PAGE_SIZE;
  const loaded = new Set(state.messages.map((m) => m.id));
  const fresh = older.filter((m) => !loaded.has(m.id));
  state.messages = [...fresh, ...state.messages];
  showPrepended(fresh, notePageStart(fresh));
}

// Older messages go in front of the open list in place: the elements already
// drawn stay put. The new rows are built into the render cache a few at a
// time in idle moments and then put in as one block in one frame, so no frame
// has to both build and lay out a whole page. The block is drawn in full at
// first, which spares the browser a pass that finds it in view; the reader's
// place is set right after the insertion and twice more, once the rows near
// the view have settled their estimated heights.
const BUILD_SLICE_MS = 6;
const BUILD_STEP = 10;
let prependJob = null;
const whenIdle = (run) => (typeof requestIdleCallback === 'function' ? requestIdleCallback(run, { timeout: 100 }) : setTimeout(run, 0));

function showPrepended(fresh, start) {
  const list = byId('messages');
  if (!listsMatchView()) {
    justPrepended = true;
    renderContent();
    return;
  }
  const block = start ? cache.take(`main:page:${start.id}`, '', () => buildElement('div', { class: 'page' }), new Set()) : null;
  if (block) {
    block.style.containIntrinsicSize = `auto ${fresh.length * PAGE_ROW_PX}px`;
    block.classList.add('fresh');
  }
  const job = { list, fresh, block, left: fresh.length, place: { anchor: findAnchor(list), distance: distanceFromBottom(list) } };
  prependJob = job;
  whenIdle(() => buildSlice(job));
}

const live = (job) => job === prependJob && job.list.isConnected;

function buildSlice(job) {
  if (!live(job)) return;
  const view = paneView(new Set());
  const rowsOf = state.section === 'chat' ? chatRows : channelRows;
  const until = performance.now() + BUILD_SLICE_MS;
  while (job.left > 0 && performance.now() < until) {
    const start = Math.max(0, job.left - BUILD_STEP);
    rowsOf(view, job.fresh.slice(start, job.left));
    job.left = start;
  }
  if (job.left > 0) whenIdle(() => buildSlice(job));
  else requestAnimationFrame(() => insertPrepended(job));
}

function insertPrepended(job) {
  if (!live(job)) return;
  if (!prependRows(job.list, job.block, job.fresh)) {
    refillLists();
    return;
  }
  if (!state.hasOlder) showListHead(job.list);
  endPrepend();
}

// Gives the button back and holds the reader's place while the new rows
// settle; a full refill in the middle of a job ends it the same way.
function endPrepend() {
  const job = prependJob;
  prependJob = null;
  olderRowEl?.querySelector('button')?.removeAttribute('disabled');
  if (!job?.list.isConnected) return;
  const { list, place, block } = job;
  placeAnchor(list, place.anchor, place.distance);
  requestAnimationFrame(() => {
    placeAnchor(list, place.anchor, place.distance);
    requestAnimationFrame(() => {
      placeAnchor(list, place.anchor, place.distance);
      block?.classList.remove('fresh');
    });
  });
}

// Builds only the given older messages and the first message already shown
// (whose day separator and grouping depend on what now comes before it) and
// puts the new rows at the front of the older page's block, in one insertion:
// going through the whole list would cost a signature and a cache look-up per
// loaded message. Returns false when the list is not in the shape this needs.
function prependRows(list, block, older) {
  const firstBlock = firstRow(list, 'page');
  const firstEl = firstBlock && firstRow(firstBlock, 'msg');
  const first = firstEl && state.messages.find((m) => m.id === firstEl.getAttribute('data-message'));
  if (!first || (!block && older.some((m) => firstShown([m])))) return false;
  const view = paneView(new Set());
  const wasLast = firstEl.classList.contains('g-last');
  const rows = (state.section === 'chat' ? chatRows : channelRows)(view, [...older, first]);
  if (rows.at(-1) !== firstEl) return false;
  // Whether its group ends with it depends on the message below, which this
  // run does not see.
  firstEl.classList.toggle('g-last', wasLast);
  // The separator above the first shown message stays with it when the older
  // rows end on another day; on the same day the older rows take it along.
  const ownSep = rows.length > 1 && rows.at(-2).classList.contains('day') ? rows.at(-2) : null;
  const oldSep = firstEl.previousElementSibling?.classList.contains('day') ? firstEl.previousElementSibling : null;
  if (ownSep && ownSep !== oldSep) firstEl.before(ownSep);
  if (oldSep && oldSep !== ownSep && !rows.includes(oldSep)) oldSep.remove();
  const added = rows.slice(0, ownSep ? -2 : -1);
  if (added.length === 0) return true;
  const fragment = document.createDocumentFragment();
  fragment.append(...added);
  block.prepend(fragment);
  if (block !== firstBlock) list.insertBefore(block, firstBlock);
  return true;
}

function firstRow(list, ...classes) {
  for (const el of list.children) if (classes.some((c) => el.classList.contains(c))) return el;
  return null;
}

// What stands above the rows changes once the whole history is loaded: the
// button goes and, in a chat, the intro comes.
function showListHead(list) {
  const view = paneView(new Set());
  const head = state.section === 'chat' ? chatListHead(view, state.conversations.find((x) => x.id === state.selectedConversation)) : channelListHead(view);
  const rows = firstRow(list, 'page');
  for (let el = list.firstElementChild; el && el !== rows;) {
    const next = el.nextElementSibling;
    if (!head.includes(el)) el.remove();
    el = next;
  }
  for (const el of head) list.insertBefore(el, rows);
}

function olderRow() {
  if (!olderRowEl) {
    const button = buildElement('button', { type: 'button', class: 'small', id: 'btn-older' }, 'Show older messages');
    button.addEventListener('click', () => whileBusy(button, loadOlderPage, (e) => showBanner(errorText(e))));
    olderRowEl = buildElement('div', { class: 'older-row' }, button);
  }
  return olderRowEl;
}

function scrollToBottom(list) {
  list.scrollTop = list.scrollHeight;
  stuck.add(list);
}

function watchScroll(list) {
  if (!list || list.dataset.watched) return;
  list.dataset.watched = '1';
  list.addEventListener('scroll', () => {
    if (distanceFromBottom(list) < STUCK_PX) stuck.add(list); else stuck.delete(list);
  }, { passive: true });
}

function pictureResized(box) {
  const list = box.closest('.messages');
  if (list && stuck.has(list)) list.scrollTop = list.scrollHeight;
}

const kit = makeComposerKit({
  state, showBanner: (t) => showBanner(t), confirmDialog: (...a) => confirmDialog(...a), storage: safeStorage,
  loadedIds: () => new Set(state.messages.map((m) => m.id)), pictureResized,
});

const messageHooks = {
  attachment: (m) => kit.buildAttachment(m),
  retry: (m) => invokeCommand('retry_message', { messageId: m.id }).catch((e) => showBanner(errorText(e))),
  openThread: (id) => { state.openThread = id; state.membersOpen = false; renderContent(); },
};

function paneView(used) {
  return {
    state, api: shellApi, cache, used, kit, messageHooks, viewKey: viewKey(), olderRow,
    pages: (rows) => pageBlocks({ prefix: 'main', rows, starts: pageStarts, cache, used }),
    reloadAll, showBanner, renderContent,
    sendFile: (command, place, file) => sendFileCommand(command, place, file),
    ownerAction: (command, args) => dialogs().then((d) => d.ownerAction(shellApi, command, args)),
    confirmRemove: (team, member) => dialogs().then((d) => d.confirmRemove(shellApi, team, member)),
  };
}

// The first message whose bottom edge is below the list's top edge, and how
// far its top stands from that edge. Rows and page blocks stand in order, so
// binary searches find it after a few dozen measurements however long the
// list is.
function firstBelow(items, top) {
  let lo = 0;
  let hi = items.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (items[mid].getBoundingClientRect().bottom > top) hi = mid; else lo = mid + 1;
  }
  return lo;
}

function findAnchor(list) {
  const top = list.getBoundingClientRect().top;
  const at = (el) => ({ id: el.getAttribute('data-message'), el, offset: el.getBoundingClientRect().top - top });
  const outer = list.children;
  for (let i = firstBelow(outer, top); i < outer.length; i++) {
    const el = outer[i];
    if (el.classList.contains('msg')) return at(el);
    if (!el.classList.contains('page')) continue;
    const inner = el.children;
    for (let j = firstBelow(inner, top); j < inner.length; j++) if (inner[j].classList.contains('msg')) return at(inner[j]);
  }
  return null;
}

function anchorElement(list, anchor) {
  if (!anchor) return null;
  if (list.contains(anchor.el)) return anchor.el;
  return [...list.querySelectorAll('.msg')].find((x) => x.getAttribute('data-message') === anchor.id) ?? null;
}

function placeAnchor(list, anchor, distance) {
  const el = anchorElement(list, anchor);
  if (el) list.scrollTop += (el.getBoundingClientRect().top - list.getBoundingClientRect().top) - anchor.offset;
  else list.scrollTop = list.scrollHeight - list.clientHeight - distance;
}

export function renderContent() {
  const key = viewKey();
  const newView = key !== renderedViewKey;
  if (newView) cache.clear();
  olderRowEl = null;
  prependJob = null;
  const oldList = byId('messages');
  let distance = 0;
  let anchor = null;
  let keepBottom = newView;
  if (oldList && oldList.getAttribute('data-view') === key) {
    distance = distanceFromBottom(oldList);
    if (distance >= STUCK_PX || justPrepended) anchor = findAnchor(oldList);
    keepBottom = distance < STUCK_PX && !justPrepended;
  } else {
    keepBottom = true;
  }
  const focused = document.activeElement?.tagName === 'TEXTAREA' ? document.activeElement : null;
  const focus = focused ? { id: focused.id, start: focused.selectionStart, end: focused.selectionEnd } : null;

  const used = new Set();
  const view = paneView(used);
  byId('content').replaceChildren(...(state.section === 'chat' ? buildChatPane(view) : buildTeamPane(view)));
  watchPaneHeads(byId('content'));
  cache.prune(used);
  renderedViewKey = key;

  const list = byId('messages');
  if (list) {
    markTail(list);
    if (keepBottom) {
      scrollToBottom(list);
      requestAnimationFrame(() => scrollToBottom(list));
    } else {
      // Messages drawn for the first time after this frame settle their
      // estimated heights, so the place is set again once they have.
      placeAnchor(list, anchor, distance);
      requestAnimationFrame(() => {
        placeAnchor(list, anchor, distance);
        requestAnimationFrame(() => placeAnchor(list, anchor, distance));
      });
    }
    watchScroll(list);
  }
  const thread = byId('thread-messages');
  if (thread) {
    markTail(thread);
    if (state.openThread !== renderedThread) scrollToBottom(thread);
    watchScroll(thread);
  }
  renderedThread = thread ? state.openThread : null;
  justPrepended = false;
  if (focus) {
    const area = byId(focus.id);
    if (area) { area.focus(); area.setSelectionRange(focus.start, focus.end); }
  }
}

// A pane header narrower than 620 px keeps only the icons of its buttons, so
// its title keeps its room. The width is the header's own, which changes when
// a side pane opens as much as when the window does; the engine has no
// container queries, so an observer sets the class. The class changes nothing
// of the header's own size, so the observer never feeds itself.
const NARROW_HEAD_PX = 620;
let headWatcher = null;

function fitPaneHead(head, width) {
  head.classList.toggle('narrow', width > 0 && width < NARROW_HEAD_PX);
}

function watchPaneHeads(root) {
  if (typeof ResizeObserver !== 'function') return;
  headWatcher ??= new ResizeObserver((entries) => {
    for (const e of entries) fitPaneHead(e.target, e.contentBoxSize?.[0]?.inlineSize ?? e.contentRect.width);
  });
  // Every header stands in the content pane, which is drawn anew as a whole.
  headWatcher.disconnect();
  for (const head of root.querySelectorAll('.pane-head')) {
    fitPaneHead(head, head.getBoundingClientRect().width);
    headWatcher.observe(head);
  }
}

function threadShouldShow() {
  return state.section === 'teams' && !!state.openThread && state.messages.some((m) => m.id === state.openThread);
}

function listsMatchView() {
  const list = byId('messages');
  return !!list && list.getAttribute('data-view') === viewKey() && threadShouldShow() === !!byId('thread-messages')
    && (state.section !== 'chat' || state.conversations.some((c) => c.id === state.selectedConversation));
}

// Builds the open lists' contents again through the cache and makes the
// lists hold exactly them.
function refillLists() {
  const list = byId('messages');
  const thread = byId('thread-messages');
  const used = new Set();
  const view = paneView(used);
  if (state.section === 'chat') {
    reconcileChildren(list, chatListContent(view, state.conversations.find((x) => x.id === state.selectedConversation)));
  } else {
    reconcileChildren(list, channelListContent(view));
    if (thread) reconcileChildren(thread, threadListContent(view) ?? []);
  }
  for (const l of [list, thread]) if (l) markTail(l);
  cache.prune(used);
  if (prependJob) endPrepend();
}

export function patchMessages() {
  if (!listsMatchView()) {
    renderContent();
    return;
  }
  const bottom = [byId('messages'), byId('thread-messages')].filter((l) => l && distanceFromBottom(l) < STUCK_PX);
  refillLists();
  for (const l of bottom) scrollToBottom(l);
}

document.fonts?.ready?.then(() => {
  for (const l of document.querySelectorAll('.messages')) if (stuck.has(l)) l.scrollTop = l.scrollHeight;
});
