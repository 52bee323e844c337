import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  initMeetings, onCallEvent, meetingButton, groupCallButton, hiddenMeeting, currentSession, NOT_STARTED_TEXT,
} from '../src/meetings/meeting.js';
import {
  FakePeer, FakeSocket, fakeEnv, fakeStream, fakeTrack, flush, joinedEvent,
} from './meeting-fakes.js';

function fakeHost() {
  const host = {
    banners: [],
    showBanner: (t) => host.banners.push(t),
    hideBanner: vi.fn(),
    openDialog: (...nodes) => {
      const card = document.createElement('div');
      card.id = 'card';
      card.append(...nodes.flat(Infinity).filter(Boolean));
      document.getElementById('overlay').replaceChildren(card);
      return card;
    },
    closeDialog: () => document.getElementById('overlay').replaceChildren(),
    reload: vi.fn(),
    loaded: vi.fn(),
    viewChanged: vi.fn(),
  };
  return host;
}

// The screen with the page's outside world faked; `calls` stands in for the
// one-to-one call module.
function screen({ answers = {}, calls = {} } = {}) {
  document.body.innerHTML = '<div id="overlay"></div>';
  const world = fakeEnv({ answers });
  const host = fakeHost();
  const callModule = {
    initCalls: vi.fn(), onCallEvent: () => false, callExists: () => false, ringing: () => false,
    callButtons: () => document.createElement('span'), ...calls,
  };
  // The real view, drawn into the page with the page's own streams, and the
  // host's banners.
  const { makeView, showBanner, hideBanner, viewChanged, reload, ...outside } = world.env;
  const pageStream = (tracks) => Object.setPrototypeOf(fakeStream(tracks), MediaStream.prototype);
  outside.makeStream = () => pageStream([]);
  outside.getUserMedia = async () => pageStream([fakeTrack('audio'), fakeTrack('video')]);
  initMeetings(host, { env: outside, calls: callModule });
  const card = () => document.querySelector('#card');
  const click = async (selector) => {
    document.querySelector(selector).click();
    await flush();
  };
  return { ...world, host, callModule, card, click, warnings: world.warnings };
}

const contact = (id, name, over = {}) => ({ id, name, key: id, group_calls: true, request: false, blocked: false, ...over });
const invite = (over = {}) => ({ kind: 'group_call_invite', token: 'g1', host: 'Grace', contact_id: 'grace', video: true, count: 3, ...over });

beforeEach(() => {
  FakeSocket.all = [];
  FakePeer.all = [];
});

describe('joining', () => {
  it('takes a member key event only with a fresh request of its own, once', async () => {
    const s = screen();
    onCallEvent({ kind: 'meeting_started', team: 't1', token: 'tok', title: 'Design', host: 'Grace' });
    expect(s.host.banners).toEqual(['Grace started a meeting in Design.']);
    document.body.append(meetingButton({ kind: 'team', teamId: 't1', channelId: 'c1', name: 'Design' }));
    expect(document.querySelector('#btn-join-meeting').title).toBe('Grace started a meeting. Your camera and microphone are used (the camera only if it is a video meeting).');

    await onCallEvent(joinedEvent());
    expect(s.warnings).toEqual(['[meeting] joined event without a request; ignored']);
    expect(currentSession()).toBeNull();

    await s.click('#btn-join-meeting-voice');
    expect(s.called('join_meeting')).toEqual([['join_meeting', { token: 'tok' }]]);
    expect(document.querySelector('#btn-join-meeting').textContent).toBe('Asking the host…');
    expect(document.querySelector('#btn-join-meeting-voice').disabled).toBe(true);

    // A voice request stays voice even in a video meeting.
    await onCallEvent(joinedEvent());
    const session = currentSession();
    expect(session?.video).toBe(false);
    expect(document.querySelector('#meeting .meeting-info').textContent)
      .toBe('1 in the meeting · voice · end-to-end encrypted · Replay-protected call · key epoch 3');
    expect(document.querySelector('#btn-cam').hidden).toBe(true);
    expect(document.querySelector('#btn-leave-meeting').textContent).toBe('Leave');

    // The request was used up.
    const before = FakeSocket.all.length;
    await onCallEvent(joinedEvent({ epoch: 4 }));
    expect(currentSession()).toBe(session);
    expect(FakeSocket.all.length).toBe(before);
  });

  it('ignores a member key event whose request is older than 120 s', async () => {
    const s = screen();
    onCallEvent({ kind: 'meeting_started', team: 't1', token: 'tok', title: 'Design', host: '' });
    document.body.append(meetingButton({ kind: 'team', teamId: 't1', channelId: 'c1', name: 'Design' }));
    await s.click('#btn-join-meeting');
    s.clock.now += 120001;
    await onCallEvent(joinedEvent());
    expect(currentSession()).toBeNull();
    expect(s.warnings).toEqual(['[meeting] joined event without a request; ignored']);
  });

  it('gives the join buttons back with the error when the request fails', async () => {
    const s = screen({ answers: { join_meeting: new Error('The host is offline') } });
    onCallEvent({ kind: 'meeting_started', team: 't1', token: 'tok', title: 'Design', host: 'Grace' });
    document.body.append(meetingButton({ kind: 'team', teamId: 't1', channelId: 'c1', name: 'Design' }));
    await s.click('#btn-join-meeting');
    expect(s.host.banners.at(-1)).toBe('The host is offline');
    expect(document.querySelector('#btn-join-meeting').disabled).toBe(false);
    expect(document.querySelector('#btn-join-meeting').textContent).toBe('Join with video');
    await onCallEvent(joinedEvent());
    expect(currentSession()).toBeNull();
  });

  it('shows the host\'s session with its buttons, hides it behind the pill and ends it on meeting_ended', async () => {
    const s = screen();
    await onCallEvent(joinedEvent({ role: 'host', idx: 0, group_call: true, title: '' }));
    expect(document.querySelector('#btn-leave-meeting').textContent).toBe('End call');
    expect(document.querySelector('#btn-guest-link')).not.toBeNull();
    expect(document.querySelector('#meeting').getAttribute('aria-label')).toBe('Group call');
    const header = meetingButton({ kind: 'team', teamId: 't1', channelId: '', name: 'Design' });
    expect(header.textContent).toBe('Back to call');
    expect(hiddenMeeting()).toBeNull();
    document.querySelector('#meeting .cbtn').click();
    expect(hiddenMeeting().title).toBe('Group call in progress');
    hiddenMeeting().show();
    expect(document.querySelector('#meeting').hidden).toBe(false);

    await onCallEvent({ kind: 'meeting_ended', token: 'tok' });
    await s.clock.step(500);
    expect(s.called('leave_meeting')).toEqual([]);
    expect(currentSession()).toBeNull();
    expect(document.querySelector('#meeting')).toBeNull();
  });

  it('names members on their tiles as they come and go', async () => {
    screen();
    await onCallEvent(joinedEvent({ role: 'host', idx: 0 }));
    const peer = FakePeer.all.at(-1);
    FakeSocket.all.at(-1).open();
    await flush();
    peer.track('video-m3');
    onCallEvent({ kind: 'meeting_participant', name: 'Grace', idx: 3, joined: true });
    const label = () => document.querySelector('.tile[data-idx="3"] .tile-name').textContent;
    expect(label()).toBe('Grace');
    expect(document.querySelector('.tile[data-idx="0"] .tile-name').textContent).toBe('You');
    onCallEvent({ kind: 'meeting_participant', name: 'Grace', idx: 3, joined: false });
    expect(label()).toBe('Participant 4');
  });
});

describe('group calls', () => {
  it('refuses nine contacts, calls eight and lists only those who take group calls', async () => {
    const nine = Array.from({ length: 9 }, (_, i) => contact(`c${i}`, `Person ${9 - i}`));
    const s = screen({ answers: { contacts: [...nine, contact('old', 'Older App', { group_calls: false })] } });
    document.body.append(groupCallButton([]));
    await s.click('#btn-group-call');
    const boxes = [...document.querySelectorAll('#group-call-pick input')];
    expect(boxes.map((b) => b.value)).toEqual(['c8', 'c7', 'c6', 'c5', 'c4', 'c3', 'c2', 'c1', 'c0']);
    expect(s.card().textContent).toContain('Up to 8 people. Invitations and the call\'s key go over your end-to-end encrypted chats. Contacts whose app does not take group calls yet are not listed.');
    await s.click('#btn-group-voice');
    expect(s.card().textContent).toContain('Choose at least one contact.');
    boxes.forEach((b) => { b.checked = true; });
    await s.click('#btn-group-video');
    expect(s.card().textContent).toContain('A group call has room for 9 people, you included.');
    expect(s.called('start_group_call')).toEqual([]);
    boxes[0].checked = false;
    await s.click('#btn-group-video');
    expect(s.card()).toBeNull();
    expect(s.called('start_group_call')).toEqual([['start_group_call', { contactIds: boxes.slice(1).map((b) => b.value), video: true }]]);
  });

  it.each([
    ['the server cannot set it up', `start: ${NOT_STARTED_TEXT}`, null, 'Group call not started'],
    ['any other error', 'no network', 'The group call could not be started: no network', null],
  ])('a failed start when %s', async (_, error, banner, dialog) => {
    const s = screen({ answers: { contacts: [contact('a', 'Ann')], start_group_call: new Error(error) } });
    document.body.append(groupCallButton([]));
    await s.click('#btn-group-call');
    document.querySelector('#group-call-pick input').checked = true;
    await s.click('#btn-group-voice');
    expect(s.host.banners.at(-1) ?? null).toBe(banner);
    expect(s.card()?.querySelector('h1').textContent ?? null).toBe(dialog);
    if (dialog) expect(s.card().querySelector('#not-started-text').textContent).toBe(NOT_STARTED_TEXT);
  });

  it('rings for an invitation, and after a minute leaves the join button in the chat', async () => {
    const s = screen();
    onCallEvent(invite());
    expect(s.card().querySelector('#incoming-group-call').textContent).toBe('Grace invites you to a group call');
    expect(s.card().textContent).toContain('Video call · 3 people invited · end-to-end encrypted');
    await s.clock.step(60000);
    expect(s.card()).toBeNull();
    expect(s.host.banners.at(-1)).toBe('Grace invited you to a group call. You can still join from your chat with them.');
    const chat = meetingButton({ kind: 'contact', contactId: 'grace', name: 'Grace', updateLine: '' });
    expect(chat.querySelector('#btn-join-group-call-chat').textContent).toBe('Join video group call');
    // Ended after the card timed out: said once.
    onCallEvent({ kind: 'meeting_ended', token: 'g1' });
    onCallEvent({ kind: 'meeting_ended', token: 'g1' });
    expect(s.host.banners.filter((b) => b === 'The group call ended.')).toHaveLength(1);
    expect(meetingButton({ kind: 'contact', contactId: 'grace', name: 'Grace' }).querySelector('#btn-join-group-call-chat')).toBeNull();
  });

  it('only tells of an invitation while a one-to-one call rings, and joins it from the chat', async () => {
    let ringing = true;
    const s = screen({ calls: { ringing: () => ringing } });
    onCallEvent(invite({ host: '', video: false }));
    expect(s.card()).toBeNull();
    expect(s.host.banners).toEqual(['A contact invited you to a group call. You can join from your chat with them.']);
    ringing = false;
    document.body.append(meetingButton({ kind: 'contact', contactId: 'grace', name: 'Grace' }));
    await s.click('#btn-join-group-call-chat');
    expect(s.called('join_meeting')).toEqual([['join_meeting', { token: 'g1' }]]);
    expect(meetingButton({ kind: 'contact', contactId: 'grace' }).querySelector('button').textContent).toBe('Joining…');
    await onCallEvent(joinedEvent({ token: 'g1', group_call: true, video: true }));
    expect(currentSession().video).toBe(false);
  });

  it('declines from the card and forgets the invitation', async () => {
    const s = screen();
    onCallEvent(invite());
    await s.click('#btn-decline-group-call');
    expect(s.called('decline_group_call')).toEqual([['decline_group_call', { token: 'g1' }]]);
    expect(meetingButton({ kind: 'contact', contactId: 'grace' }).querySelector('#btn-join-group-call-chat')).toBeNull();
  });

  it('hands the one-to-one kinds to the call module first', () => {
    const s = screen({ calls: { onCallEvent: (ev) => ev.kind === 'call_incoming' } });
    onCallEvent({ kind: 'call_incoming', name: 'Grace' });
    onCallEvent({ source: 'one_to_one', name: 'Grace', signal: { kind: 'OFFER' } });
    onCallEvent({ kind: 'meeting_full', token: 'x' });
    expect(s.host.banners).toEqual(['Grace tried to call you.', 'The call is full (9 participants).']);
  });
});

describe('guest link', () => {
  it.each([
    ['a room of the older kind', { g: 1, url: 'x' }, 'This call has no guest link.'],
    ['a failure', new Error('not hosted here'), 'not hosted here'],
  ])('shows a banner for %s', async (_, answer, banner) => {
    const s = screen({ answers: { meeting_guest_invite: answer } });
    await onCallEvent(joinedEvent({ role: 'host', idx: 0 }));
    await s.click('#btn-guest-link');
    expect(s.host.banners.at(-1)).toBe(banner);
  });

  it('shows the link, the onion link and the host key', async () => {
    const s = screen({ answers: { meeting_guest_invite: { g: 2, url: 'https://guest/x#k', onion_url: 'http://abc.onion/x#k', host_key: '1234 5678' } } });
    await onCallEvent(joinedEvent({ role: 'host', idx: 0 }));
    await s.click('#btn-guest-link');
    const card = s.card();
    expect(card.querySelector('#guest-link').value).toBe('https://guest/x#k');
    expect(card.querySelector('#guest-link-onion').value).toBe('http://abc.onion/x#k');
    expect(card.querySelector('#guest-host-key').textContent).toBe('Host key 1234 5678 — the guest\'s page shows the same digits before joining. If you can, compare them.');
    expect(card.querySelector('#guest-link-protection').textContent).toBe('Guest keys made on this device');
  });
});
