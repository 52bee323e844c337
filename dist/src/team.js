// The teams section: the team list with the open team's channels in the side,
// and the invitation card, a closed team, or the open team with its channel,
// thread and members panes.
import {
  buildElement, buildIcon, buildAvatar, buildIconButton, buildIconLabel, buildEmptyState, invokeCommand, errorText, formatClockTime,
} from './blocks.js';
import { groupMessages, buildMessage, dayKey, replyLabel } from './messages.js';
import { callPlaceholders, quoted } from './chat.js';
import { PRESENCE_LABELS } from './shell-state.js';

// How many posts a team keeps for members whose app cannot read them yet.
export const HELD_POSTS = 200;

export function joinNames(names) {
  if (names.length <= 1) return names[0] ?? '';
  if (names.length <= 3) return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
  return `${names.slice(0, 2).join(', ')} and ${names.length - 2} others`;
}

export function teamUpdateText(names) {
  if (!names || names.length === 0) return '';
  return `${joinNames(names)}${names.length === 1 ? ' needs' : ' need'} to update Qen. This team's posts are kept for them until then, up to ${HELD_POSTS}; later ones won't reach them.`;
}

export const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
export const activeMembers = (team) => (team.members ?? []).filter((m) => m.role !== 'invited');
const channelIcon = (ch) => buildIcon(ch?.archived ? 'archive' : 'hash');

// The default channel: the one selected when the team still has it, else the
// first one not archived, else the first one.
export function defaultChannel(team, selected) {
  const channels = team.channels ?? [];
  if (selected && channels.some((c) => c.id === selected)) return selected;
  return (channels.find((c) => !c.archived) ?? channels[0])?.id ?? null;
}

export function teamSideHead(api) {
  return [buildElement('h2', {}, 'Teams'),
    buildElement('div', { class: 'side-actions' },
      buildIconButton('plus', 'New team', { class: 'sm accent', id: 'btn-new-team', onclick: () => api.showCreateTeam() }))];
}

export function buildTeamList(state, ops) {
  const search = state.search.teams.trim();
  const needle = search.toLowerCase();
  const hit = (text) => String(text ?? '').toLowerCase().includes(needle);
  const shown = state.teams.filter((t) => !needle || hit(t.name) || (t.channels ?? []).some((c) => hit(c.name)));
  const rows = [];
  if (state.teams.length === 0) rows.push(buildElement('p', { class: 'list-empty' }, 'No teams yet. Create one and invite your contacts.'));
  else if (shown.length === 0) rows.push(buildElement('p', { class: 'list-empty' }, `Nothing matches ${quoted(search)}.`));
  for (const t of shown) {
    const selected = t.id === state.selectedTeam;
    const active = t.state === 'active';
    const expanded = active && selected;
    const unread = (t.channels ?? []).reduce((n, c) => n + (c.unread ?? 0), 0);
    let tag = null;
    if (t.state === 'invited') tag = buildElement('span', { class: 'tag' }, t.my_role === null ? 'withdrawn' : 'invited');
    else if (!active) tag = buildElement('span', { class: 'tag muted' }, t.state);
    rows.push(buildElement('button', {
      type: 'button', class: `team${selected ? ' active' : ''}${expanded ? ' open' : ''}`, 'data-team': t.id,
      'aria-expanded': active ? String(expanded) : false, onclick: () => ops.chooseTeam(t.id),
    }, buildAvatar(t.name, t.id, 's', true), buildElement('span', { class: 'conv-name' }, t.name), tag,
    unread > 0 && !expanded ? buildElement('span', { class: 'badge' }, String(unread)) : null,
    active ? buildIcon('chev', 'chev-ic') : null));
    if (expanded) {
      const channels = (!needle || hit(t.name)) ? t.channels : t.channels.filter((c) => hit(c.name));
      rows.push(buildElement('div', { role: 'group', 'aria-label': `Channels of ${t.name}`, class: 'channels' },
        ...channels.map((c) => {
          const on = c.id === state.selectedChannel;
          return buildElement('button', {
            type: 'button', class: `channel${on ? ' active' : ''}${c.archived ? ' archived' : ''}${c.unread > 0 ? ' unread' : ''}`,
            'data-channel': c.id, 'aria-current': on ? 'true' : 'false', onclick: () => ops.chooseChannel(c.id),
          }, channelIcon(c), buildElement('span', { class: 'conv-name' }, c.name),
          c.unread > 0 ? buildElement('span', { class: 'badge' }, String(c.unread)) : null);
        })));
    }
  }
  return buildElement('div', { class: 'list', id: 'team-list', 'aria-label': 'Teams' }, ...rows);
}

function teamHead(t, sub, actions) {
  return buildElement('header', { class: 'pane-head' }, buildAvatar(t.name, t.id, 'm', true),
    buildElement('div', { class: 'pane-title' }, buildElement('h2', {}, t.name), sub ? buildElement('div', { class: 'pane-sub' }, sub) : null),
    actions);
}

function invitationCard(view, t) {
  const withdrawn = t.my_role === null;
  const inviter = t.invited_by || 'Someone';
  const state = withdrawn ? 'Invitation withdrawn' : t.accepted ? 'Waiting for an owner' : 'Invitation';
  const error = buildElement('p', { class: 'error', role: 'alert' });
  const answer = async (accept) => {
    error.textContent = '';
    try {
      await invokeCommand('respond_to_invitation', { teamId: t.id, accept });
      await view.reloadAll();
    } catch (e) {
      error.textContent = errorText(e);
    }
  };
  const open = !withdrawn && !t.accepted;
  return [teamHead(t, state), buildElement('div', { class: 'scroll-pane' }, buildElement('div', { class: 'card invite-card', id: 'invitation' },
    buildAvatar(t.name, t.id, 'l', true),
    buildElement('h1', {}, withdrawn ? 'Invitation withdrawn' : `${inviter} invites you to ${t.name}`),
    buildElement('p', {}, withdrawn ? 'This team no longer lists you. If an owner invites you again, it shows here.'
      : t.accepted ? 'You accepted. An owner\'s app admits you as soon as it is online; then the channels appear.'
        : `Members, as listed by ${t.invited_by || 'the sender'} (not confirmed by anyone else):`),
    open ? [
      buildElement('div', { class: 'roster' }, ...activeMembers(t).map((m) => buildElement('div', { class: 'roster-row' },
        buildAvatar(m.name, m.key, 'xs'), buildElement('span', {}, m.name), buildElement('span', { class: 'mono' }, m.display_id),
        m.role === 'owner' ? buildElement('span', { class: 'tag' }, 'owner') : null))),
      buildElement('p', { class: 'muted' }, 'Joining shows you messages from now on; nothing older. The members will see your status and the name you chose.'),
      error,
      buildElement('div', { class: 'dialog-actions' },
        buildElement('button', { type: 'button', id: 'btn-decline', onclick: () => answer(false) }, 'Decline'),
        buildElement('button', { type: 'button', class: 'primary', id: 'btn-accept', onclick: () => answer(true) }, 'Join')),
    ] : null))];
}

const CLOSED = {
  removed: ['You were removed', 'You were removed from this team.'],
  left: ['You left this team', 'You left this team.'],
  declined: ['Invitation declined', 'You declined this invitation.'],
};

// The time in the one clock format of the page, the messages' own.
function sinceText(ms) {
  const day = new Date(ms).toLocaleDateString(undefined, { weekday: 'short' });
  return ` · since ${day} ${formatClockTime(ms)}`;
}

function memberRow(view, t, m) {
  const owner = t.my_role === 'owner';
  const tagEl = m.role === 'owner' ? buildElement('span', { class: 'tag' }, buildIcon('crown'), 'owner')
    : m.role === 'invited' ? buildElement('span', { class: 'tag muted' }, 'invited') : null;
  const keys = m.is_me ? null : buildElement('div', { class: 'member-keys' }, buildElement('span', { class: 'mono' }, m.display_id),
    m.keys_conflict ? buildElement('strong', { title: 'The team\'s list gives this member other keys than your contact with this Qen ID has. Your messages go to your contact\'s keys. Compare safety numbers with this person.' }, ' · keys differ from your contact')
      : m.keys_unverified ? buildElement('span', { title: 'These keys are what the team\'s list says. Nothing else confirms them until you compare the safety number or add this person\'s contact code.' }, ' · keys not verified') : null,
    m.name_clash ? buildElement('span', { title: 'Another member has a name that looks the same. Tell them apart by the Qen ID.' }, ' · same name as another member') : null,
    m.needs_update ? buildElement('strong', { title: teamUpdateText([m.name]) }, ' · needs to update Qen') : null);
  const actions = [];
  if (owner && !m.is_me) {
    if (m.role === 'member') actions.push(['Make owner', () => view.ownerAction('set_member_role', { teamId: t.id, key: m.key, owner: true })]);
    if (m.role === 'owner') actions.push(['Make member', () => view.ownerAction('set_member_role', { teamId: t.id, key: m.key, owner: false })]);
    actions.push([m.role === 'invited' ? 'Withdraw' : 'Remove', () => view.confirmRemove(t, m)]);
  } else if (owner && m.is_me) {
    actions.push(['Step down', () => view.ownerAction('set_member_role', { teamId: t.id, key: m.key, owner: false })]);
  }
  return buildElement('div', { class: 'member', 'data-member': m.key },
    buildElement('span', { class: 'member-av' }, buildAvatar(m.name, m.key, 's'), buildElement('span', { class: 'presence', 'data-status': m.status })),
    buildElement('div', { class: 'member-text' },
      // Without a profile name the own row is already called "You".
      buildElement('div', { class: 'member-name' }, m.name, m.is_me && m.name !== 'You' ? ' (you)' : '', tagEl ? [' ', tagEl] : null),
      buildElement('div', { class: 'member-status' }, buildElement('span', { class: 'dot-status', 'data-status': m.status }),
        ` ${PRESENCE_LABELS[m.status] ?? 'No status'}`, m.status_since_ms ? sinceText(m.status_since_ms) : ''),
      keys,
      actions.length ? buildElement('div', { class: 'member-actions' },
        ...actions.map(([label, run]) => buildElement('button', { type: 'button', class: 'small', onclick: run }, label))) : null));
}

function membersPane(view, t) {
  return buildElement('section', { class: 'pane-side', id: 'members-pane', 'aria-label': 'Members' },
    buildElement('div', { class: 'side-pane-head' },
      buildElement('div', { class: 'pane-title' }, buildElement('h3', {}, 'Members'), buildElement('div', { class: 'pane-sub' }, t.name)),
      t.my_role === 'owner' ? buildElement('button', { type: 'button', class: 'primary small', id: 'btn-invite', onclick: () => view.api.showInvite(t) },
        buildIconLabel('userPlus', 'Invite')) : null,
      buildIconButton('x', 'Close members', { class: 'sm', onclick: () => { view.state.membersOpen = false; view.renderContent(); } })),
    ...(t.members ?? []).map((m) => memberRow(view, t, m)),
    buildElement('p', { class: 'muted members-foot' }, 'Status is what each person set themselves, plus “In a meeting”. It is not an online indicator.'));
}

export function replyCounts(messages) {
  const counts = new Map();
  for (const m of messages) if (m.thread) counts.set(m.thread, (counts.get(m.thread) ?? 0) + 1);
  return counts;
}

export const channelListHead = (view) => (view.state.hasOlder ? [view.olderRow()] : []);

export function channelListContent(view) {
  const rows = channelRows(view, view.state.messages);
  const empty = rows.length === 0 ? [buildElement('p', { class: 'list-empty' }, 'No messages here yet. History starts when you joined.')] : [];
  return [...channelListHead(view), ...empty, ...view.pages(rows)];
}

// The day separators and root posts of a run of the channel's messages; the
// reply counts come from everything loaded, since replies are newer than
// their roots and so can lie outside the run.
export function channelRows(view, messages) {
  const counts = replyCounts(view.state.messages);
  return groupMessages({
    prefix: 'main', messages: messages.filter((m) => !m.thread), contextOf: (m) => ({ channel: true, replies: counts.get(m.id) ?? 0 }),
    used: view.used, cache: view.cache, build: (m, ctx) => buildMessage(m, ctx, view.messageHooks),
  });
}

export function threadListContent(view) {
  const { state } = view;
  const root = state.messages.find((m) => m.id === state.openThread);
  if (!root) return null;
  const replies = state.messages.filter((m) => m.thread === root.id);
  const rootEl = view.cache.take(`thread:${root.id}`, JSON.stringify(['root', root.status, root.text, root.attachment, root.failed_copies]),
    () => buildMessage(root, { channel: true }, view.messageHooks), view.used);
  return [rootEl,
    buildElement('div', { class: 'thread-divider' }, replies.length === 0 ? 'No replies yet' : replyLabel(replies.length)),
    ...groupMessages({
      prefix: 'thread', messages: replies, contextOf: () => ({ channel: true }), used: view.used, cache: view.cache,
      build: (m, ctx) => buildMessage(m, ctx, view.messageHooks), startDay: dayKey(root.timestamp_ms),
    })];
}

function threadPane(view, t, ch) {
  const { state } = view;
  const items = threadListContent(view);
  if (!items) return null;
  const rootId = state.openThread;
  return buildElement('section', { class: 'pane-side', id: 'thread-pane', 'aria-label': 'Thread' },
    buildElement('div', { class: 'side-pane-head' },
      buildElement('div', { class: 'pane-title' }, buildElement('h3', {}, 'Thread'),
        buildElement('div', { class: 'pane-sub' }, channelIcon(ch), ch?.name ?? '')),
      buildIconButton('x', 'Close thread', { class: 'sm', id: 'btn-close-thread', onclick: () => { state.openThread = null; view.renderContent(); } })),
    buildElement('div', { class: 'messages thread-list', id: 'thread-messages', role: 'log', 'aria-label': 'Thread' }, ...items),
    ch && !ch.archived ? view.kit.buildComposer({
      draftKey: `th:${rootId}`, prefix: 'thread-composer', placeholder: 'Reply in thread', typingTarget: ch.conversation_id || `ch:${t.id}:${ch.id}`,
      sendText: (text) => invokeCommand('send_channel_text', { teamId: t.id, channelId: ch.id, text, thread: rootId }),
      sendFile: (file) => view.sendFile('send_channel_attachment', { teamId: t.id, channelId: ch.id, thread: rootId }, file),
    }) : null);
}

export function missingText(members) {
  return members.filter((m) => m.missing > 0)
    .map((m) => `${m.missing} ${m.missing === 1 ? 'message' : 'messages'} from ${m.name} did not arrive`).join(' · ');
}

export function buildTeamPane(view) {
  const { state, api } = view;
  const t = state.teams.find((x) => x.id === state.selectedTeam);
  if (!t) {
    return [buildEmptyState('people', 'Teams, channels and meetings',
      'Create a team and invite your contacts, or wait for an invitation. A team lives only on its members\' computers.',
      buildElement('button', { type: 'button', class: 'primary', onclick: () => api.showCreateTeam() }, 'New team'))];
  }
  if (t.state === 'invited') return [buildElement('div', { class: 'panes' }, buildElement('section', { class: 'pane-center' }, ...invitationCard(view, t)))];
  if (CLOSED[t.state]) {
    const [title, text] = CLOSED[t.state];
    return [buildElement('div', { class: 'panes' }, buildElement('section', { class: 'pane-center' }, teamHead(t, null, null),
      buildEmptyState('leave', title, text)))];
  }
  const ch = (t.channels ?? []).find((c) => c.id === state.selectedChannel) ?? null;
  const n = activeMembers(t).length;
  const memberCount = ` · ${plural(n, 'member', 'members')}`;
  const sub = [ch ? [channelIcon(ch), ch.name, ch.archived ? ' (archived)' : ''] : null, memberCount, ' · end-to-end encrypted'];
  const actions = buildElement('div', { class: 'pane-actions' },
    api.meetingButton?.({ kind: 'team', teamId: t.id, channelId: state.selectedChannel ?? '', name: t.name }) ?? callPlaceholders(['video', 'phone']),
    buildElement('span', { class: 'sep', 'aria-hidden': 'true' }),
    buildElement('button', {
      type: 'button', class: 'icon-btn', id: 'btn-members', 'aria-label': `Members (${n})`, title: 'Members',
      'aria-pressed': String(state.membersOpen), onclick: () => {
        state.membersOpen = !state.membersOpen;
        if (state.membersOpen) state.openThread = null;
        view.renderContent();
      },
    }, buildIcon('people'), buildElement('span', { class: 'btn-label' }, String(n))),
    t.my_role === 'owner' ? buildIconButton('settings', 'Manage team and channels', { id: 'btn-team-settings', onclick: () => api.showTeamSettings(t) }) : null,
    buildIconButton('leave', 'Leave team', { id: 'btn-leave', onclick: () => api.leaveTeam(t) }));
  const notices = [];
  const update = teamUpdateText(t.needs_update);
  if (update) notices.push(buildElement('div', { class: 'notice', id: 'team-needs-update', role: 'status' }, buildIcon('alert'), update));
  const missing = missingText(t.members ?? []);
  if (missing) notices.push(buildElement('div', { class: 'notice', role: 'status' }, buildIcon('alert'), missing));
  const list = buildElement('div', {
    class: 'messages', id: 'messages', role: 'log', 'aria-label': ch ? `Messages in ${ch.name}` : 'Messages', 'data-view': view.viewKey,
  }, ...channelListContent(view));
  const foot = ch && !ch.archived ? view.kit.buildComposer({
    draftKey: `ch:${t.id}:${ch.id}`, prefix: 'composer', placeholder: `Message #${ch.name}`, typingTarget: `ch:${t.id}:${ch.id}`,
    sendText: (text) => invokeCommand('send_channel_text', { teamId: t.id, channelId: ch.id, text, thread: null }),
    sendFile: (file) => view.sendFile('send_channel_attachment', { teamId: t.id, channelId: ch.id, thread: null }, file),
  }) : buildElement('div', { class: 'bar archived-note' }, buildIcon('archive'), 'This channel is archived.');
  const side = state.openThread ? threadPane(view, t, ch) : state.membersOpen ? membersPane(view, t) : null;
  return [buildElement('div', { class: 'panes' },
    buildElement('section', { class: 'pane-center' }, teamHead(t, sub, actions), ...notices, list, foot), side)];
}
