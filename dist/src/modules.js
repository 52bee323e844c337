// The wiring of the modules the shell loads when they are needed: the meeting
// and call modules with the call events that wait for them, settings, the
// palette, the dialogs and the phrase pairing, and `shellApi`, what the shell
// offers every module it loads.
import { buildElement, invokeCommand, errorText, loadModule } from './blocks.js';
import { words } from './page-build.js';
import { writeHint } from './shell-state.js';
import { state, byId, safeStorage } from './view-state.js';
import {
  reloadAll, showBanner, hideBanner, openDialog, closeDialog, closePopover, modalOpen, renderSide, applyTheme,
} from './index.js';
import { renderContent } from './message-lists.js';
import setupCss from './styles/setup.css?url';
import settingsCss from './styles/settings.css?url';
import paletteCss from './styles/palette.css?url';
import phraseCss from './styles/phrase.css?url';
import meetingCss from './styles/meeting.css?url';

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
export function loadMeetings() {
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

// A call event: before the shell has started there is no layout to draw a
// call into, so the call waits for the meeting module the shell loads when it
// starts.
export function takeCall(payload) {
  if (state.started || meetings) deliverCall(payload);
  else queuedCalls.push(payload);
}

// The meeting module may have come while the shell's first reload drew: its
// buttons replace the placeholders.
export function showMeetingButtons() {
  if (meetings) meetingHost.loaded();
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

export function openSettings() {
  closePopover();
  loadModule('settings', () => import('./settings.js'), [setupCss, settingsCss])
    .then((m) => m.showSettings(shellApi))
    .catch((e) => showBanner(errorText(e)));
}

export function openPalette() {
  if (!state.started || modalOpen()) return;
  closePopover();
  loadModule('palette', () => import('./palette.js'), [paletteCss])
    .then((m) => m.showPalette(shellApi))
    .catch((e) => showBanner(errorText(e)));
}

export const paletteOpen = () => !!byId('palette');

export const dialogs = () => loadModule('dialogs', () => import('./dialogs.js'), [settingsCss]);
const withDialogs = (name) => (...args) => dialogs().then((d) => d[name](shellApi, ...args)).catch((e) => showBanner(errorText(e)));

export async function refreshNotifyBlocked() {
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
