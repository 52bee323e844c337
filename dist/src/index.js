// The shell: starts the page, lays out the window, draws the rail, the side
// list and the connection line, and turns pushed events into updates of what
// is shown. The message lists are drawn by message-lists.js, the modules it
// loads when they are needed are wired in modules.js.
import {
  buildElement, invokeCommand, listenEvent, errorText, showRoot, loadModule, buildIcon, buildLogoMark,
  buildAvatar, buildIconButton, buildSkeletonRows, setContactKeys, copyToClipboard,
} from './blocks.js';
import { channelReady } from './bridge.js';
import { words } from './page-build.js';
import {
  connectionText, connectionLook, badgeCounts, PRESENCE_LABELS, readHint, writeHint, skeletonRowCount, storedTheme,
  applyEngineEvent, makeDebouncer,
} from './shell-state.js';
import { chatSideHead, buildChatList } from './chat.js';
import { teamSideHead, buildTeamList } from './team.js';
import { state, byId, safeStorage } from './view-state.js';
import { loadPage, renderContent, patchMessages } from './message-lists.js';
import {
  shellApi, loadMeetings, takeCall, showMeetingButtons, openSettings, openPalette, paletteOpen, dialogs,
  refreshNotifyBlocked,
} from './modules.js';
import setupCss from './styles/setup.css?url';

export * from './blocks.js';
// What the shell offers the modules it loads.
export { shellApi };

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
  // A composer or call view drawn after the banner showed (a chat or channel
  // opened meanwhile) must not end up under it.
  const replace = new MutationObserver(() => { if (!banner.hidden) placeBanner(); });
  replace.observe(content, { childList: true, subtree: true });
  // A call's or meeting's view is put on the page itself.
  replace.observe(document.body, { childList: true });
  window.addEventListener('resize', () => { if (!banner.hidden) placeBanner(); });
  overlay = buildElement('div', { class: 'overlay', id: 'overlay', hidden: true });
  overlay.addEventListener('keydown', trapFocus);
  for (const type of ['keydown', 'keypress', 'keyup']) overlay.addEventListener(type, swallowRingKeys, true);
  showRoot(buildElement('div', { class: 'app' }, rail, side, content), popover, banner, overlay);
}

// ---- toast and modal ------------------------------------------------------

// The banner stands above a composer or a call's buttons on screen, so that
// it never covers what is being typed or pressed; elsewhere it keeps its
// place at the foot of the window.
function placeBanner() {
  const wraps = [...document.querySelectorAll('#content .composer-wrap, .meeting .call-bar')].map((w) => w.getBoundingClientRect()).filter((r) => r.height > 0);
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

export const modalOpen = () => overlay && !overlay.hidden;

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

export function closePopover() {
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

export function renderSide() {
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
  if (effect.call) takeCall(effect.call);
  if (!state.started) return;
  if (effect.redraw.length) renderConnection();
  if (effect.banner) showBanner(effect.banner);
  if (effect.patch) patchMessages();
  if (effect.markRead) invokeCommand('mark_channel_read', effect.markRead).catch(() => {});
  if (effect.soft) scheduleSoftReload(effect.soft.messages);
}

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
  showMeetingButtons();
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
