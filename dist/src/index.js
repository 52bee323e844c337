// The shell: starts the page, lays out the window, keeps the interface state,
// loads the other modules when they are needed and turns pushed events into
// updates of what is shown.
import {
  buildElement, invokeCommand, listenEvent, errorText, showRoot, loadModule, buildIcon, buildLogoMark,
  buildAvatar, buildIconButton, buildSkeletonRows, setContactKeys, copyToClipboard, whileBusy,
} from './blocks.js';
import { channelReady } from './bridge.js';
import { words } from './page-build.js';
import {
  connectionText, connectionLook, badgeCounts, PRESENCE_LABELS, readHint, writeHint, skeletonRowCount, storedTheme,
  applyEngineEvent, makeDebouncer,
} from './shell-state.js';
import {
  RenderCache, PAGE_SIZE, PAGE_ROW_PX, STUCK_PX, markTail, reconcileChildren, distanceFromBottom, pageBlocks,
} from './messages.js';
import { makeComposerKit, sendFileCommand } from './composer.js';
import {
  chatSideHead, buildChatList, buildChatPane, chatListContent, chatListHead, chatRows,
} from './chat.js';
import {
  teamSideHead, buildTeamList, buildTeamPane, channelListContent, channelListHead, channelRows, threadListContent,
  defaultChannel,
} from './team.js';
import setupCss from './styles/setup.css?url';
import settingsCss from './styles/settings.css?url';
import paletteCss from './styles/palette.css?url';
import phraseCss from './styles/phrase.css?url';
import meetingCss from './styles/meeting.css?url';

export * from './blocks.js';

const state = {
  status: null, section: 'chat', conversations: [], teams: [], contacts: [],
  selectedConversation: null, selectedTeam: null, selectedChannel: null, openThread: null, membersOpen: false,
  messages: [], hasOlder: false, unreadChats: new Set(), search: { chat: '', teams: '' },
  drafts: new Map(), draftErrors: new Map(), typingTimes: new Map(), pictureUrls: new Map(), pictureSizes: new Map(),
  started: false, notifyBlocked: false, restoredNoteShown: false,
};

const byId = (id) => document.getElementById(id);
const storage = (() => { try { return window.localStorage; } catch { return null; } })();
const safeStorage = storage ?? { getItem: () => null, setItem: () => {}, removeItem: () => {} };

export function applyTheme() {
  const theme = storedTheme(safeStorage);
  if (theme) document.documentElement.setAttribute('data-theme', theme);
  else document.documentElement.removeAttribute('data-theme');
}

// ---- start-up -------------------------------------------------------------

function paintSkeleton() {
  const hint = readHint(safeStorage);
  if (!hint.identity) {
    showRoot(buildElement('div', { class: 'splash' }, buildLogoMark()));
    return;
  }
  const rail = buildElement('nav', { class: 'rail' }, buildLogoMark(),
    buildElement('div', { class: 'rail-item active' }, ...railLabel('chat', 'Chat')),
    buildElement('div', { class: 'rail-item' }, ...railLabel('people', 'Teams')));
  const side = buildElement('aside', { class: 'side' },
    buildElement('div', { class: 'side-head' }, buildElement('h2', {}, 'Chats')),
    buildElement('div', { class: 'side-search' }, buildIcon('search'), buildElement('input', { type: 'search', placeholder: 'Search', disabled: true })),
    buildElement('div', { class: 'list' }, buildSkeletonRows(skeletonRowCount(hint))));
  const content = buildElement('main', { class: 'content' },
    buildElement('div', { class: 'pane-head' }, buildElement('div', { class: 'sk-head' })),
    buildElement('div', { class: 'messages' }, buildSkeletonRows(6, 'msg')));
  showRoot(buildElement('div', { class: 'app' }, rail, side, content));
}

export function showFatal(text) {
  showRoot(buildElement('div', { class: 'center' },
    buildElement('div', { class: 'fatal' },
      buildElement('div', { class: 'fatal-art' }, buildIcon('alert')),
      buildElement('h1', {}, 'Qen Desktop cannot open this profile'),
      buildElement('p', { id: 'fatal-reason' }, text),
      buildElement('p', {}, 'Nothing was changed. Close this window and try again.'))));
}

async function startPage() {
  applyTheme();
  paintSkeleton();
  try {
    state.status = await invokeCommand('status');
  } catch (e) {
    showFatal(errorText(e));
    return;
  }
  await listenEvent('qen://event', (e) => handleEngineEvent(e.payload));
  await listenEvent('qen://resync', () => { reloadAll().catch((e) => console.warn('reload', e)); });
  channelReady().catch(() => {});
  if (state.status?.has_identity) {
    await startShell();
  } else {
    const mod = await loadModule('onboarding', () => import('./onboarding.js'), [setupCss]);
    mod.showWelcome({ showFatal, done: async () => { state.status = await invokeCommand('status'); await startShell(); } });
  }
}

// ---- layout ----------------------------------------------------------------

let banner = null;
let bannerTimer = null;
let overlay = null;
let lastFocus = null;
let ringingUntil = 0;

// Rail labels stay at every width; only labels beside icons give way.
const railLabel = (icon, label) => [buildIcon(icon), buildElement('span', { class: 'rail-label' }, label)];

function buildLayout() {
  const hint = readHint(safeStorage);
  const railChat = buildElement('button', { type: 'button', class: 'rail-item', id: 'rail-chat', onclick: () => chooseSection('chat') },
    ...railLabel('chat', 'Chat'), buildElement('span', { class: 'badge', hidden: true }));
  const railTeams = buildElement('button', { type: 'button', class: 'rail-item', id: 'rail-teams', onclick: () => chooseSection('teams') },
    ...railLabel('people', 'Teams'), buildElement('span', { class: 'badge', hidden: true }));
  const railSettings = buildElement('button', { type: 'button', class: 'rail-item', id: 'rail-settings', title: 'Settings (Ctrl+,)', onclick: () => openSettings() },
    ...railLabel('settings', 'Settings'), buildElement('span', { class: 'warn-dot', hidden: true }));
  const railMe = buildElement('button', {
    type: 'button', class: 'rail-me', id: 'rail-me', 'aria-label': 'You: name, status and contact code',
    'aria-expanded': 'false', 'aria-controls': 'profile', onclick: (e) => { e.stopPropagation(); togglePopover(); },
  });
  const rail = buildElement('nav', { class: 'rail', 'aria-label': 'Sections' },
    buildLogoMark(), railChat, railTeams, buildElement('div', { class: 'rail-spacer' }), railSettings, railMe);

  const search = buildElement('input', {
    type: 'search', id: 'list-search', 'aria-label': 'Search the list', autocomplete: 'off', spellcheck: 'false', placeholder: 'Search chats',
    oninput: (e) => { state.search[state.section] = e.target.value; renderSide(); },
    onkeydown: (e) => {
      if (e.key === 'Escape' && e.target.value) {
        e.target.value = ''; state.search[state.section] = ''; renderSide(); e.stopPropagation(); e.preventDefault();
      }
    },
  });
  const side = buildElement('aside', { class: 'side', 'aria-label': 'List' },
    buildElement('div', { class: 'side-head', id: 'side-head' }),
    buildElement('div', { class: 'side-search' }, buildIcon('search'), search,
      buildElement('button', {
        type: 'button', class: 'palette-chip', id: 'btn-palette', title: 'Quick switcher: jump to any chat, team or action',
        'aria-label': 'Quick switcher (Ctrl+K)', onclick: () => openPalette(),
      }, 'Ctrl K')),
    buildElement('div', { class: 'list', id: 'conv-list', 'aria-label': 'Conversations' }, buildSkeletonRows(skeletonRowCount(hint))),
    buildElement('div', { class: 'side-foot', id: 'side-foot' },
      buildElement('div', { class: 'call-pill', id: 'call-pill', hidden: true }),
      buildElement('div', { class: 'connection', id: 'connection', role: 'status' }, buildElement('span', {}))));
  const content = buildElement('main', { class: 'content', id: 'content' },
    buildElement('div', { class: 'pane-head' }, buildElement('div', { class: 'sk-head' })),
    buildElement('div', { class: 'messages' }, buildSkeletonRows(6, 'msg')));

  const statusSelect = buildElement('select', {
    id: 'me-status', title: 'Your status, shown to your teams', 'aria-label': 'Your status', onchange: (e) => setPresence(e.target.value),
  }, ...['available', 'busy', 'away'].map((v) => buildElement('option', { value: v }, PRESENCE_LABELS[v])));
  const popover = buildElement('div', { class: 'popover', id: 'profile', role: 'dialog', 'aria-label': 'You', hidden: true, onclick: (e) => e.stopPropagation() },
    buildElement('div', { class: 'popover-head' }, buildElement('span', { id: 'me-avatar' }),
      buildElement('div', {}, buildElement('div', { id: 'me-name', class: 'setting-title' }), buildElement('div', { id: 'me-id', class: 'me-id' }))),
    buildElement('label', { class: 'field-label', for: 'me-status' }, 'Status'),
    buildElement('div', { class: 'status-row' }, buildElement('span', { class: 'dot-status', id: 'me-dot' }), statusSelect),
    buildElement('div', { class: 'connection-row' }, buildIcon('onion'), buildElement('span', { id: 'me-connection' })),
    buildElement('div', { class: 'popover-actions' },
      buildElement('button', { type: 'button', class: 'small', onclick: () => { closePopover(); shellApi.showMyCode(); } }, 'My contact code'),
      buildElement('button', { type: 'button', class: 'small', onclick: () => { closePopover(); copyMyId(); } }, 'Copy my Qen ID'),
      buildElement('button', { type: 'button', class: 'small', onclick: () => openSettings() }, 'Settings')));
  banner = buildElement('div', { class: 'toast', id: 'banner', role: 'status', 'aria-live': 'polite', hidden: true },
    buildIcon('info'), buildElement('span', { id: 'banner-text' }),
    buildIconButton('x', 'Dismiss', { class: 'sm', onclick: () => hideBanner() }));
  overlay = buildElement('div', { class: 'overlay', id: 'overlay', hidden: true });
  overlay.addEventListener('keydown', trapFocus);
  for (const type of ['keydown', 'keypress', 'keyup']) overlay.addEventListener(type, swallowRingKeys, true);
  showRoot(buildElement('div', { class: 'app' }, rail, side, content), popover, banner, overlay);
}

// ---- toast and modal ------------------------------------------------------

// The banner stands above a composer on screen, so that it never covers what
// is being typed; elsewhere it keeps its place at the foot of the window.
function placeBanner() {
  const wraps = [...document.querySelectorAll('#content .composer-wrap')].map((w) => w.getBoundingClientRect()).filter((r) => r.height > 0);
  const top = Math.min(...wraps.map((r) => r.top));
  banner.style.bottom = wraps.length ? `${Math.max(22, Math.round(window.innerHeight - top + 10))}px` : '';
}

export function showBanner(text) {
  byId('banner-text').textContent = text;
  placeBanner();
  banner.hidden = false;
  clearTimeout(bannerTimer);
  bannerTimer = setTimeout(hideBanner, 9000);
}

export function hideBanner() {
  clearTimeout(bannerTimer);
  bannerTimer = null;
  if (banner) banner.hidden = true;
}

const modalOpen = () => overlay && !overlay.hidden;

export function openDialog(...nodes) {
  if (overlay.hidden) lastFocus = document.activeElement;
  const card = buildElement('div', { class: 'card dialog wide', role: 'dialog', 'aria-modal': 'true' }, ...nodes);
  const title = card.querySelector('h1, h2');
  if (title) {
    if (!title.id) title.id = 'dialog-title';
    card.setAttribute('aria-labelledby', title.id);
  }
  const ringing = !!card.querySelector('#incoming-call, #incoming-group-call');
  if (ringing) {
    card.classList.add('ring');
    card.tabIndex = -1;
    ringingUntil = performance.now() + 1000;
  } else {
    card.prepend(buildIconButton('x', 'Close dialog', { class: 'sm dialog-close', onclick: () => closeDialog() }));
  }
  overlay.replaceChildren(card);
  overlay.hidden = false;
  if (ringing) {
    card.focus();
  } else {
    requestAnimationFrame(() => {
      if (card.contains(document.activeElement)) return;
      const target = card.querySelector('input:not([type="hidden"]):not([type="checkbox"]):not([readonly]), textarea:not([readonly])')
        ?? card.querySelector('button.primary')
        ?? [...card.querySelectorAll('button')].find((b) => !b.classList.contains('dialog-close'));
      target?.focus();
    });
  }
  return card;
}

export function closeDialog() {
  overlay.hidden = true;
  overlay.replaceChildren();
  if (lastFocus && document.contains(lastFocus)) lastFocus.focus();
  lastFocus = null;
}

function swallowRingKeys(e) {
  const card = overlay.firstElementChild;
  if (!card?.classList.contains('ring') || performance.now() >= ringingUntil) return;
  if (['Enter', ' ', 'Spacebar', 'NumpadEnter'].includes(e.key) || e.code === 'NumpadEnter') {
    e.preventDefault();
    e.stopPropagation();
  }
}

function focusables(card) {
  return [...card.querySelectorAll('button, input, textarea, select, [tabindex]')].filter((el) =>
    el.getAttribute('tabindex') !== '-1' && !el.disabled && !el.hidden && el.getClientRects().length > 0);
}

function trapFocus(e) {
  if (e.key !== 'Tab') return;
  const card = overlay.firstElementChild;
  if (!card) return;
  const items = focusables(card);
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  if (e.shiftKey && (document.activeElement === first || !card.contains(document.activeElement))) {
    e.preventDefault(); last.focus();
  } else if (!e.shiftKey && (document.activeElement === last || !card.contains(document.activeElement))) {
    e.preventDefault(); first.focus();
  }
}

export function confirmDialog(id, title, paragraphs, confirmLabel) {
  return new Promise((resolve) => {
    const answer = (v) => { closeDialog(); resolve(v); };
    openDialog(buildElement('h1', {}, title), ...paragraphs.map((t) => buildElement('p', {}, t)),
      buildElement('div', { class: 'dialog-actions' },
        buildElement('button', { type: 'button', onclick: () => answer(false) }, 'Cancel'),
        buildElement('button', { type: 'button', class: 'primary', id, onclick: () => answer(true) }, confirmLabel)));
  });
}

// ---- popover ----------------------------------------------------------------

const popoverOpen = () => !byId('profile')?.hidden;

function togglePopover() {
  if (popoverOpen()) closePopover();
  else {
    byId('profile').hidden = false;
    byId('rail-me').setAttribute('aria-expanded', 'true');
    byId('me-status').focus();
  }
}

function closePopover() {
  const p = byId('profile');
  if (!p) return;
  p.hidden = true;
  byId('rail-me').setAttribute('aria-expanded', 'false');
}

async function setPresence(value) {
  byId('me-dot').setAttribute('data-status', value);
  byId('rail-me').querySelector('.presence')?.setAttribute('data-status', value);
  try {
    await invokeCommand('set_status', { status: value });
  } catch (e) {
    showBanner(errorText(e));
  }
}

async function copyMyId() {
  const id = state.status?.display_id ?? '';
  if (await copyToClipboard(id)) showBanner('Your Qen ID is copied.');
  else showBanner(id);
}

// ---- drawing ----------------------------------------------------------------

function renderConnection() {
  const line = byId('connection');
  if (!line) return;
  const text = connectionText(state.status);
  const look = connectionLook(state.status);
  line.firstElementChild.textContent = text;
  line.title = text;
  line.setAttribute('data-state', look.state ?? 'offline');
  line.classList.toggle('degraded', look.degraded);
  byId('side-foot').classList.toggle('warn', look.warn);
  byId('me-connection').textContent = text;
  const presence = state.status?.presence;
  if (presence && presence !== 'meeting') byId('me-status').value = presence;
}

function renderRail() {
  const counts = badgeCounts(state.unreadChats, state.teams);
  for (const [id, count, title] of [['rail-chat', counts.chat, counts.chatTitle], ['rail-teams', counts.teams, counts.teamsTitle]]) {
    const item = byId(id);
    const badge = item.querySelector('.badge');
    badge.textContent = String(count);
    badge.hidden = count === 0;
    item.title = title;
    const active = (id === 'rail-chat') === (state.section === 'chat');
    item.classList.toggle('active', active);
    if (active) item.setAttribute('aria-current', 'page'); else item.removeAttribute('aria-current');
  }
  document.title = counts.windowTitle;
  const s = state.status ?? {};
  const name = s.profile_name || 'Me';
  const presence = s.presence ?? '';
  const me = byId('rail-me');
  me.replaceChildren(buildAvatar(name, s.display_id, 's'), buildElement('span', { class: 'presence', 'data-status': presence }));
  me.title = `${name} · ${PRESENCE_LABELS[presence] ?? ''}`;
  byId('me-avatar').replaceChildren(buildAvatar(name, s.display_id, 'l'));
  byId('me-name').textContent = name;
  byId('me-id').textContent = s.display_id ?? '';
  byId('me-dot').setAttribute('data-status', presence);
  const warn = byId('rail-settings').querySelector('.warn-dot');
  warn.hidden = !state.notifyBlocked;
  if (state.notifyBlocked) warn.title = words.notificationsOffShort;
}

function renderSide() {
  const chat = state.section === 'chat';
  byId('side-head').replaceChildren(...(chat ? chatSideHead(shellApi) : teamSideHead(shellApi)));
  const search = byId('list-search');
  search.placeholder = chat ? 'Search chats' : 'Search teams';
  const text = state.search[chat ? 'chat' : 'teams'];
  if (search.value !== text) search.value = text;
  const old = byId('conv-list') ?? byId('team-list');
  const list = chat ? buildChatList(state, openChatRow) : buildTeamList(state, { chooseTeam, chooseChannel });
  old.replaceWith(list);
}

function openChatRow(id) {
  state.selectedConversation = id;
  state.unreadChats.delete(id);
  redrawAfterLoad().catch((e) => showBanner(errorText(e)));
  writeHint(safeStorage, true, state.conversations.length);
}

function chooseTeam(id) {
  state.selectedTeam = id;
  state.openThread = null;
  redrawAfterLoad().catch((e) => showBanner(errorText(e)));
  writeHint(safeStorage, true, state.conversations.length);
}

function chooseChannel(id) {
  state.selectedChannel = id;
  state.openThread = null;
  redrawAfterLoad().catch((e) => showBanner(errorText(e)));
}

async function redrawAfterLoad() {
  await loadPage();
  renderRail();
  renderSide();
  renderContent();
}

// ---- message lists ------------------------------------------------------------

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

async function loadPage() {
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

function renderContent() {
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

function patchMessages() {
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

function chooseSection(section) {
  state.section = section;
  state.openThread = null;
  redrawAfterLoad().catch((e) => showBanner(errorText(e)));
}

// ---- reloads ------------------------------------------------------------------

async function fetchLists() {
  state.status = await invokeCommand('status');
  const [conversations, teams, contacts] = await Promise.all([
    invokeCommand('conversations'), invokeCommand('teams'), invokeCommand('contacts')]);
  state.conversations = conversations ?? [];
  state.teams = teams ?? [];
  state.contacts = contacts ?? [];
  setContactKeys(new Map(state.contacts.map((c) => [c.id, c.key])));
  if (state.selectedConversation && !state.conversations.some((c) => c.id === state.selectedConversation)) state.selectedConversation = null;
  if (state.selectedTeam && !state.teams.some((t) => t.id === state.selectedTeam)) state.selectedTeam = null;
}

export async function reloadAll() {
  await fetchLists();
  await loadPage();
  renderRail();
  renderSide();
  renderContent();
  renderConnection();
  writeHint(safeStorage, state.status?.has_identity, state.conversations.length);
  if (state.status?.restored_note && !state.restoredNoteShown) {
    state.restoredNoteShown = true;
    showBanner(state.status.restored_note);
  }
}

async function softReload(redrawMessages) {
  const before = [state.selectedConversation, state.selectedTeam, state.selectedChannel];
  await fetchLists();
  const team = state.teams.find((t) => t.id === state.selectedTeam);
  if (team && state.selectedChannel && !(team.channels ?? []).some((c) => c.id === state.selectedChannel)) state.selectedChannel = null;
  const after = [state.selectedConversation, state.selectedTeam, state.selectedChannel];
  const defaultWanted = (state.section === 'chat' && !state.selectedConversation && state.conversations.length > 0)
    || (state.section === 'teams' && !state.selectedTeam && state.teams.length > 0)
    || (team?.state === 'active' && !state.selectedChannel);
  if (before.some((v, i) => v !== after[i]) || defaultWanted) {
    await reloadAll();
    return;
  }
  if (team && state.selectedChannel) {
    const ch = team.channels.find((c) => c.id === state.selectedChannel);
    if (ch) ch.unread = 0;
  }
  renderRail();
  renderSide();
  renderConnection();
  if (redrawMessages) renderContent();
}

const scheduleSoftReload = makeDebouncer((flag) => {
  softReload(flag).catch((e) => console.warn('soft reload failed', e));
});

function handleEngineEvent(ev) {
  const effect = applyEngineEvent(state, ev);
  // Before the shell has started there is no layout to draw a call into: the
  // call waits for the meeting module the shell loads when it starts.
  if (effect.call) {
    if (state.started || meetings) deliverCall(effect.call);
    else queuedCalls.push(effect.call);
  }
  if (!state.started) return;
  if (effect.redraw.length) renderConnection();
  if (effect.banner) showBanner(effect.banner);
  if (effect.patch) patchMessages();
  if (effect.markRead) invokeCommand('mark_channel_read', effect.markRead).catch(() => {});
  if (effect.soft) scheduleSoftReload(effect.soft.messages);
}

// ---- meetings and calls ----------------------------------------------------------

let meetings = null;
const queuedCalls = [];

const meetingHost = {
  showBanner: (t) => showBanner(t),
  hideBanner: () => hideBanner(),
  openDialog: (...nodes) => openDialog(...nodes),
  closeDialog: () => closeDialog(),
  reload: () => reloadAll(),
  loaded: () => { if (state.started) { renderSide(); renderContent(); renderCallPill(); } },
  viewChanged: () => renderCallPill(),
};

// The meeting module takes the one-to-one call module with it: the call
// events of one-to-one calls go there first.
function loadMeetings() {
  return Promise.all([
    loadModule('meeting', () => import('./meetings/meeting.js'), [meetingCss]),
    loadModule('call', () => import('./calls/call.js')),
  ]).then(([m, call]) => {
    if (meetings) return meetings;
    m.initMeetings(meetingHost, { calls: call.callsForMeetings });
    meetings = m;
    for (const payload of queuedCalls.splice(0)) deliverCall(payload);
    meetingHost.loaded();
    return m;
  }).catch((e) => {
    showBanner(`Calls could not be loaded: ${errorText(e)}`);
    throw e;
  });
}

function deliverCall(payload) {
  if (meetings) {
    Promise.resolve(meetings.onCallEvent(payload)).catch((e) => console.warn('call event', e));
    return;
  }
  queuedCalls.push(payload);
  loadMeetings().catch(() => {});
}

function renderCallPill() {
  const pill = byId('call-pill');
  if (!pill) return;
  const hidden = meetings?.hiddenMeeting() ?? null;
  pill.hidden = !hidden;
  pill.replaceChildren(...(hidden ? [buildElement('span', { class: 'call-pill-title' }, hidden.title),
    buildElement('button', { type: 'button', class: 'small', id: 'btn-return-call', onclick: () => hidden.show() }, 'Return')] : []));
}

// ---- modules ---------------------------------------------------------------------

function openSettings() {
  closePopover();
  loadModule('settings', () => import('./settings.js'), [setupCss, settingsCss])
    .then((m) => m.showSettings(shellApi))
    .catch((e) => showBanner(errorText(e)));
}

function openPalette() {
  if (!state.started || modalOpen()) return;
  closePopover();
  loadModule('palette', () => import('./palette.js'), [paletteCss])
    .then((m) => m.showPalette(shellApi))
    .catch((e) => showBanner(errorText(e)));
}

export const paletteOpen = () => !!byId('palette');

const dialogs = () => loadModule('dialogs', () => import('./dialogs.js'), [settingsCss]);
const withDialogs = (name) => (...args) => dialogs().then((d) => d[name](shellApi, ...args)).catch((e) => showBanner(errorText(e)));

async function refreshNotifyBlocked() {
  try {
    state.notifyBlocked = (await invokeCommand('notifications_blocked')) === true;
  } catch {
    state.notifyBlocked = false;
  }
  const warn = byId('rail-settings')?.querySelector('.warn-dot');
  if (warn) {
    warn.hidden = !state.notifyBlocked;
    warn.title = state.notifyBlocked ? words.notificationsOffShort : '';
  }
  const line = byId('notify-blocked');
  if (line) line.hidden = !state.notifyBlocked;
}

export const shellApi = {
  status: () => state.status,
  contacts: () => state.contacts,
  conversations: () => state.conversations,
  teams: () => state.teams,
  reloadAll,
  showBanner,
  openDialog,
  closeDialog,
  openConversation: (id) => {
    state.section = 'chat'; state.selectedConversation = id; state.unreadChats.delete(id); state.openThread = null;
    writeHint(safeStorage, true, state.conversations.length);
    return reloadAll();
  },
  openTeam: (id, channelId) => {
    state.section = 'teams'; state.selectedTeam = id; if (channelId) state.selectedChannel = channelId; state.openThread = null;
    writeHint(safeStorage, true, state.conversations.length);
    return reloadAll();
  },
  showAddContact: withDialogs('showAddContact'),
  showAddByPhrase: () => loadModule('phrase', () => import('./phrase.js'), [settingsCss, phraseCss])
    .then((m) => m.showAddByPhrase(shellApi)).catch((e) => showBanner(errorText(e))),
  showMyCode: withDialogs('showMyCode'),
  showCreateTeam: withDialogs('showCreateTeam'),
  showContactDetails: withDialogs('showContactDetails'),
  showInvite: withDialogs('showInvite'),
  showTeamSettings: withDialogs('showTeamSettings'),
  leaveTeam: withDialogs('leaveTeam'),
  startGroupCall: () => byId('btn-group-call')?.click(),
  meetingButton: (args) => meetings?.meetingButton(args) ?? null,
  groupCallButton: () => meetings?.groupCallButton(state.contacts) ?? null,
  openSettings,
  refreshNotifyBlocked,
  notifyBlocked: () => state.notifyBlocked,
  applyTheme,
};

// ---- keyboard ------------------------------------------------------------------------

function onKey(e) {
  if (!state.started) return;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const plainCtrl = e.ctrlKey && !e.altKey && !e.shiftKey;
  if (plainCtrl && key === 'k') {
    e.preventDefault();
    if (!modalOpen()) openPalette();
    return;
  }
  if (key === 'Escape') {
    if (e.defaultPrevented) return;
    if (modalOpen()) {
      if (!overlay.firstElementChild?.classList.contains('ring')) closeDialog();
      e.preventDefault();
    } else if (popoverOpen()) {
      closePopover(); byId('rail-me').focus(); e.preventDefault();
    } else if (state.section === 'teams' && (state.openThread || state.membersOpen)) {
      state.openThread = null; state.membersOpen = false; renderContent(); e.preventDefault();
    }
    return;
  }
  if (!plainCtrl || modalOpen() || paletteOpen()) return;
  const actions = {
    n: () => shellApi.showAddContact(),
    ',': () => openSettings(),
    1: () => chooseSection('chat'),
    2: () => chooseSection('teams'),
    f: () => { const s = byId('list-search'); s.focus(); s.select(); },
  };
  const act = actions[key];
  if (act) { e.preventDefault(); act(); }
}

async function startShell() {
  buildLayout();
  loadMeetings().catch(() => {});
  await refreshNotifyBlocked();
  try {
    await reloadAll();
  } catch (e) {
    showBanner(errorText(e));
  }
  state.started = true;
  // The meeting module may have come while the first reload drew: its
  // buttons replace the placeholders now.
  if (meetings) meetingHost.loaded();
  dialogs().catch(() => {});
  try {
    const s = await invokeCommand('new_identity_status');
    if (s?.switched_from) {
      showBanner('You now use your new identity. The retired one is kept on this PC without its keys: open it from Settings to read its history.');
    }
  } catch { /* the note is a courtesy; the shell runs without it */ }
}

document.addEventListener('keydown', onKey);
document.addEventListener('click', () => { if (popoverOpen()) closePopover(); });
window.addEventListener('focus', () => { if (state.started) refreshNotifyBlocked(); });

if (document.getElementById('root')) startPage();
