// The meeting module: team meetings and group calls. It offers the start and
// join buttons and the group-call dialog, rings for a group-call invitation,
// makes the joined session (session.js) from the engine's event, and shows
// the guest link. The shell hands it every "call" event; the one-to-one kinds
// are offered to the call module first.
//
// The call module is given to `initMeetings` as `calls`: {initCalls(host),
// onCallEvent(payload) -> taken, callExists(), ringing(), callButtons(args)}.
// Without one, chats keep their call placeholders and no one-to-one call
// is ever in progress.
import {
  buildElement, buildAvatar, buildIcon, buildIconButton, buildIconLabel, buildDialogActions, invokeCommand, errorText,
} from '../blocks.js';
import { callPlaceholders } from '../chat.js';
import { RouteMemory, startRingtone, stopRingtone } from '../calls/call-tools.js';
import { deriveMeetingKeys } from '../calls/media-keys.js';
import { MeetingSession, testMeetingRoute, JOIN_REQUEST_MS } from './session.js';
import { MeetingView } from './view.js';

export const GROUP_CALL_MEMBERS = 8;
export const INVITE_RING_MS = 60000;
export const PENDING_JOIN_MS = 60000;
export const NOT_STARTED_TEXT = 'The server can\'t set up this call in the current form right now. Try again later.';

const noCalls = {
  initCalls: () => {},
  onCallEvent: () => false,
  callExists: () => false,
  ringing: () => false,
  callButtons: () => callPlaceholders(['phone', 'video']),
};

let host = null;
let calls = noCalls;
let env = null;
let session = null;
const running = new Map();
const invites = new Map();
let ringCard = null;
let timedOut = null;
const pending = new Map();
const shared = { requests: new Map(), askedAgain: new Set(), routeCache: null, routeTest: null };

function pageEnv() {
  return {
    invoke: (name, args) => invokeCommand(name, args),
    errorText,
    showBanner: (t) => host.showBanner(t),
    hideBanner: () => host.hideBanner(),
    viewChanged: () => host.viewChanged(),
    reload: () => Promise.resolve(host.reload()).catch(() => {}),
    WebSocket: globalThis.WebSocket,
    RTCPeerConnection: globalThis.RTCPeerConnection,
    ScriptTransform: globalThis.RTCRtpScriptTransform,
    getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
    makeWorker: () => new Worker(new URL('../calls/frame-worker.js', import.meta.url), { type: 'module' }),
    makeStream: () => new MediaStream(),
    makeView: (actions) => new MeetingView(actions),
    deriveKeys: deriveMeetingKeys,
    routes: new RouteMemory({ networkId: () => invokeCommand('network_id') }),
    testRoute: (servers) => testMeetingRoute(servers),
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (t) => clearInterval(t),
    console: globalThis.console,
    publish: (name, value) => { globalThis[name] = value; },
  };
}

// `options.calls` is the call module; `options.env` replaces pieces of the
// page's outside world (tests).
export function initMeetings(meetingHost, options = {}) {
  host = meetingHost;
  calls = options.calls ?? noCalls;
  env = { ...pageEnv(), ...(options.env ?? {}) };
  session = null;
  running.clear();
  invites.clear();
  ringCard = null;
  timedOut = null;
  for (const timer of pending.values()) env.clearTimeout(timer);
  pending.clear();
  shared.requests.clear();
  shared.askedAgain.clear();
  shared.routeCache = null;
  shared.routeTest = null;
  calls.initCalls({ ...meetingHost, busy: () => session !== null });
}

export const currentSession = () => session;

const who = (name, fallback) => name || fallback;

// ---- pending joins ----------------------------------------------------------------

function markPending(token) {
  clearPending(token);
  pending.set(token, env.setTimeout(() => {
    pending.delete(token);
    host.reload();
  }, PENDING_JOIN_MS));
}

function clearPending(token) {
  if (!pending.has(token)) return;
  env.clearTimeout(pending.get(token));
  pending.delete(token);
}

const recordRequest = (token, video) => shared.requests.set(token, { until: env.now() + JOIN_REQUEST_MS, video });

// ---- header buttons ----------------------------------------------------------------

function labelled(icon, label, attrs) {
  return buildElement('button', { type: 'button', class: 'small', ...attrs }, ...buildIconLabel(icon, label));
}

export function meetingButton(args) {
  const box = buildElement('div', { class: 'call-btns' });
  if (args.kind === 'contact') {
    const invite = session ? null : [...invites.values()].find((i) => i.contact_id === args.contactId);
    if (invite) {
      const busy = pending.has(invite.token);
      box.append(labelled('people', busy ? 'Joining…' : `Join ${invite.video ? 'video' : 'voice'} group call`, {
        id: 'btn-join-group-call-chat', disabled: busy || calls.callExists(), onclick: () => joinGroupCall(invite.token),
      }));
    }
    box.append(calls.callButtons(args));
    return box;
  }
  if (session) {
    box.append(labelled('video', session.groupCall ? 'Back to call' : 'Back to meeting', { id: 'btn-meeting-open', onclick: () => session?.show() }));
    return box;
  }
  const meeting = running.get(args.teamId);
  if (meeting) {
    const busy = pending.has(meeting.token);
    const starter = `${who(meeting.host, 'A member')} started a meeting.`;
    const withVideo = labelled('video', busy ? 'Asking the host…' : 'Join with video', {
      id: 'btn-join-meeting', class: 'small primary', disabled: busy,
      title: `${starter} Your camera and microphone are used (the camera only if it is a video meeting).`,
    });
    const voice = labelled('phone', 'Join voice', {
      id: 'btn-join-meeting-voice', disabled: busy, title: `${starter} Your microphone is used, your camera is not.`,
    });
    const join = async (video) => {
      withVideo.disabled = true;
      voice.disabled = true;
      withVideo.querySelector('.btn-label').textContent = 'Asking the host…';
      markPending(meeting.token);
      recordRequest(meeting.token, video);
      try {
        await env.invoke('join_meeting', { token: meeting.token });
      } catch (e) {
        clearPending(meeting.token);
        shared.requests.delete(meeting.token);
        host.showBanner(errorText(e));
        withVideo.disabled = false;
        voice.disabled = false;
        withVideo.querySelector('.btn-label').textContent = 'Join with video';
      }
    };
    withVideo.addEventListener('click', () => join(true));
    voice.addEventListener('click', () => join(false));
    box.append(withVideo, voice);
    return box;
  }
  const oneToOne = calls.callExists();
  const start = (button, video) => async () => {
    const label = button.querySelector('.btn-label');
    const before = label.textContent;
    button.disabled = true;
    label.textContent = 'Starting…';
    try {
      await env.invoke('start_meeting', { teamId: args.teamId, channelId: args.channelId ?? '', video });
    } catch (e) {
      button.disabled = false;
      label.textContent = before;
      startFailed(e, false);
    }
  };
  const meet = labelled('video', 'Meet', { id: 'btn-start-meeting', class: 'small primary', title: 'Video meeting with the team', disabled: oneToOne });
  const voice = labelled('phone', 'Voice', { id: 'btn-start-voice-meeting', title: 'Voice meeting with the team', disabled: oneToOne });
  meet.addEventListener('click', start(meet, true));
  voice.addEventListener('click', start(voice, false));
  box.append(meet, voice);
  return box;
}

function startFailed(error, groupCall) {
  const text = errorText(error);
  if (!text.includes(NOT_STARTED_TEXT)) {
    host.showBanner(groupCall ? `The group call could not be started: ${text}` : text);
    return;
  }
  host.openDialog(
    buildElement('h1', {}, groupCall ? 'Group call not started' : 'Meeting not started'),
    buildElement('p', { id: 'not-started-text' }, NOT_STARTED_TEXT),
    buildDialogActions(buildElement('button', { type: 'button', class: 'primary', id: 'btn-not-started-ok', onclick: () => host.closeDialog() }, 'OK')));
}

// ---- group calls -------------------------------------------------------------------

export function groupCallButton(contacts) {
  return buildIconButton('people', 'Group call with contacts', {
    class: 'sm', id: 'btn-group-call', disabled: session !== null || calls.callExists(),
    onclick: async () => {
      let list = contacts;
      try {
        list = (await env.invoke('contacts')) ?? contacts;
      } catch {
        // The shell's list is a moment older, which is good enough to choose from.
      }
      openGroupCallDialog(list ?? []);
    },
  });
}

function openGroupCallDialog(contacts) {
  const eligible = contacts.filter((c) => c.group_calls).sort((a, b) => String(a.name).localeCompare(String(b.name)));
  const leftOut = contacts.filter((c) => !c.group_calls && !c.request && !c.blocked).length;
  const list = eligible.length
    ? buildElement('div', { class: 'pick-list', id: 'group-call-pick' }, ...eligible.map((c) => buildElement('label', { class: 'pick-item' },
      buildElement('input', { type: 'checkbox', value: c.id }), buildAvatar(c.name, c.id, 's'), buildElement('span', {}, c.name))))
    : buildElement('p', { class: 'muted' }, 'None of your contacts can join a group call from here yet. A contact shows up here once their app has told yours that it takes group calls: exchange a message with them.');
  const error = buildElement('p', { class: 'field-error', role: 'alert', hidden: true });
  const call = (video) => () => {
    const chosen = [...list.querySelectorAll('input:checked')].map((i) => i.value);
    const refuse = chosen.length === 0 ? 'Choose at least one contact.'
      : chosen.length > GROUP_CALL_MEMBERS ? `A group call has room for ${GROUP_CALL_MEMBERS + 1} people, you included.` : null;
    if (refuse) {
      error.textContent = refuse;
      error.hidden = false;
      return;
    }
    host.closeDialog();
    env.invoke('start_group_call', { contactIds: chosen, video }).catch((e) => startFailed(e, true));
  };
  const none = eligible.length === 0;
  host.openDialog(
    buildElement('h1', {}, 'Group call'),
    buildElement('p', {}, 'Choose who to call. Each of them gets an invitation in your chat with them.'),
    list,
    buildElement('p', { class: 'muted fine' }, `Up to ${GROUP_CALL_MEMBERS} people. Invitations and the call's key go over your end-to-end encrypted chats.${leftOut > 0 ? ' Contacts whose app does not take group calls yet are not listed.' : ''}`),
    error,
    buildDialogActions(
      buildElement('button', { type: 'button', onclick: () => host.closeDialog() }, 'Cancel'),
      buildElement('button', { type: 'button', id: 'btn-group-video', disabled: none, onclick: call(true) }, 'Video call'),
      buildElement('button', { type: 'button', class: 'primary', id: 'btn-group-voice', disabled: none, onclick: call(false) }, 'Voice call')));
}

function closeRingCard() {
  if (!ringCard) return;
  env.clearTimeout(ringCard.timer);
  ringCard = null;
  stopRingtone();
  host.closeDialog();
}

function invited(ev) {
  const invite = { token: ev.token, host: ev.host, contact_id: ev.contact_id, video: ev.video === true, count: Number(ev.count) || 2 };
  invites.set(invite.token, invite);
  const name = who(invite.host, 'A contact');
  if (session || calls.callExists() || ringCard || calls.ringing()) {
    host.showBanner(`${name} invited you to a group call. You can join from your chat with them.`);
    return;
  }
  const card = {
    token: invite.token,
    timer: env.setTimeout(() => {
      if (ringCard !== card) return;
      closeRingCard();
      timedOut = invite.token;
      host.showBanner(`${name} invited you to a group call. You can still join from your chat with them.`);
      host.reload();
    }, INVITE_RING_MS),
  };
  ringCard = card;
  host.openDialog(
    buildElement('div', { class: 'ring-av' }, buildAvatar(invite.host || '?', invite.contact_id, 'xl')),
    buildElement('h1', { id: 'incoming-group-call' }, `${name} invites you to a group call`),
    buildElement('p', {}, `${invite.video ? 'Video' : 'Voice'} call · ${invite.count} people invited · end-to-end encrypted`),
    buildElement('div', { class: 'ring-actions' },
      buildElement('button', {
        type: 'button', class: 'danger', id: 'btn-decline-group-call', onclick: () => {
          closeRingCard();
          invites.delete(invite.token);
          env.invoke('decline_group_call', { token: invite.token }).catch(() => {});
          host.reload();
        },
      }, 'Decline'),
      buildElement('button', {
        type: 'button', class: 'primary', id: 'btn-join-group-call', onclick: () => {
          closeRingCard();
          joinGroupCall(invite.token);
          host.reload();
        },
      }, 'Join')));
  startRingtone();
}

async function joinGroupCall(token) {
  const invite = invites.get(token);
  if (!invite || session || calls.callExists() || pending.has(token)) return;
  markPending(token);
  recordRequest(token, invite.video);
  try {
    await env.invoke('join_meeting', { token });
  } catch (e) {
    clearPending(token);
    shared.requests.delete(token);
    invites.delete(token);
    host.showBanner(`The group call could not be joined: ${errorText(e)}`);
  }
  host.reload();
}

// ---- events ------------------------------------------------------------------------

async function joined(ev) {
  let video = ev.video === true;
  if (ev.role !== 'host') {
    const request = shared.requests.get(ev.token);
    if (!request || request.until < env.now()) {
      env.console.warn('[meeting] joined event without a request; ignored');
      return;
    }
    shared.requests.delete(ev.token);
    video = request.video === true && video;
  }
  if (ringCard?.token === ev.token) closeRingCard();
  invites.delete(ev.token);
  clearPending(ev.token);
  const old = session;
  session = null;
  if (old) await old.leave(false);
  const actions = {
    back: () => next.hide(),
    toggleMic: () => next.toggleTrack('audio'),
    toggleCam: () => next.toggleTrack('video'),
    guestLink: () => showGuestLink(next),
    leave: () => next.leave(true),
  };
  const next = new MeetingSession(ev, {
    env, shared, video, view: env.makeView(actions),
    onGone: (s) => { if (session === s) session = null; },
  });
  session = next;
  host.reload();
  // The session's start runs on; it reports its own failures.
  next.start().catch(() => {});
  await flush();
}

// Lets the session draw its view and open its socket before the event counts as handled.
const flush = () => new Promise((r) => setTimeout(r, 0));

function ended(token) {
  if (ringCard?.token === token) {
    closeRingCard();
    host.showBanner('The group call ended.');
  } else if (timedOut === token) {
    host.showBanner('The group call ended.');
  }
  if (timedOut === token) timedOut = null;
  invites.delete(token);
  clearPending(token);
  shared.askedAgain.delete(token);
  for (const [team, m] of running) if (m.token === token) running.delete(team);
  if (session?.token === token) session.leave(false);
}

export function onCallEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  if (calls.onCallEvent(ev)) return;
  if (ev.source === 'one_to_one') {
    if (ev.signal?.kind === 'OFFER') host.showBanner(`${who(ev.name, 'A contact')} tried to call you.`);
    return;
  }
  switch (ev.kind) {
    case 'meeting_started':
      running.set(ev.team, { token: ev.token, title: ev.title, host: ev.host });
      host.showBanner(`${who(ev.host, 'A member')} started a meeting in ${who(ev.title, 'a team')}.`);
      host.reload();
      break;
    case 'group_call_invite':
      invited(ev);
      host.reload();
      break;
    case 'group_call_declined':
      host.showBanner(`${who(ev.name, 'A contact')} declined the group call.`);
      break;
    case 'meeting_joined':
      return joined(ev);
    case 'meeting_rotate':
      if (session?.token === ev.token) session.rotate(ev.epoch, ev.emk, ev.switch_in_ms, ev.fv);
      break;
    case 'meeting_participant':
      session?.participant(ev.name, ev.idx, ev.joined === true);
      break;
    case 'meeting_notice':
      if (ev.text) host.showBanner(ev.text);
      break;
    case 'meeting_full':
      clearPending(ev.token);
      invites.delete(ev.token);
      host.showBanner('The call is full (9 participants).');
      host.reload();
      break;
    case 'meeting_ended':
      ended(ev.token);
      host.reload();
      break;
    default:
      break;
  }
}

export function hiddenMeeting() {
  if (!session || !session.hidden()) return null;
  const s = session;
  return { title: `${s.title} in progress`, show: () => s.show() };
}

// ---- guest link ----------------------------------------------------------------------

async function showGuestLink(s) {
  let invite;
  try {
    invite = await env.invoke('meeting_guest_invite', { token: s.token });
  } catch (e) {
    host.showBanner(errorText(e));
    return;
  }
  if (invite?.g !== 2) {
    host.showBanner('This call has no guest link.');
    return;
  }
  const link = buildElement('textarea', { id: 'guest-link', rows: 4, readonly: true, value: invite.url ?? '' });
  host.openDialog(
    buildElement('h1', {}, 'Guest link'),
    buildElement('p', {}, 'Whoever opens this link in a browser joins the meeting. Send it only to the person it is for; it works once.'),
    buildElement('p', { id: 'guest-link-protection' }, s.protectionText()),
    buildElement('p', { class: 'muted fine', id: 'guest-link-note' }, 'A browser guest runs a page that Qen\'s server delivers. If that server were made to deliver a changed page to a guest, it could take that guest\'s key and listen for as long as that guest is in the call. Calls between Qen apps only do not have this weak point.'),
    invite.host_key ? buildElement('p', { id: 'guest-host-key' }, `Host key ${invite.host_key}`,
      buildElement('span', { class: 'muted' }, ' — the guest\'s page shows the same digits before joining. If you can, compare them.')) : null,
    link,
    invite.onion_url ? [buildElement('p', {}, 'The same invitation for Tor Browser:'),
      buildElement('textarea', { id: 'guest-link-onion', rows: 4, readonly: true, value: invite.onion_url })] : null,
    buildDialogActions(
      buildElement('button', { type: 'button', onclick: () => host.closeDialog() }, 'Close'),
      buildElement('button', {
        type: 'button', class: 'primary', onclick: () => navigator.clipboard.writeText(link.value).catch((e) => host.showBanner(errorText(e))),
      }, buildIcon('copy'), 'Copy')));
}
