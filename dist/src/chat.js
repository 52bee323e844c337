// The chat section: the conversation list in the side and the pane of one
// conversation with its notes, bars, message list and composer.
import {
  buildElement, buildIcon, buildAvatar, buildIconButton, buildEmptyState, invokeCommand, errorText,
  formatListTime, protectionText, olderAppText, contactUpdateText, whileBusy,
} from './blocks.js';
import { groupMessages, buildMessage } from './messages.js';

// Until the call module draws its buttons, placeholders hold their places.
export function callPlaceholders(icons) {
  return buildElement('div', { class: 'call-ph', 'aria-hidden': 'true' },
    ...icons.map((icon) => buildIconButton(icon, icon === 'video' ? 'Video call' : icon === 'phone' ? 'Call' : 'Group call',
      { class: 'sm', disabled: true, tabindex: '-1' })));
}

export const quoted = (text) => `“${text}”`;

export function lastLine(c) {
  if (c.last_outgoing && c.last_text) return `You: ${c.last_text}`;
  return c.last_text || 'No messages yet';
}

export function chatSideHead(api) {
  return [buildElement('h2', {}, 'Chats'),
    buildElement('div', { class: 'side-actions' },
      api.groupCallButton?.() ?? callPlaceholders(['people']),
      buildIconButton('qr', 'My contact code', { class: 'sm', id: 'btn-my-code', onclick: () => api.showMyCode() }),
      buildIconButton('userPlus', 'Add contact (Ctrl+N)', { class: 'sm accent', id: 'btn-add-contact', onclick: () => api.showAddContact() }))];
}

export function buildChatList(state, onOpen, now = Date.now()) {
  const search = state.search.chat.trim();
  const needle = search.toLowerCase();
  const shown = state.conversations.filter((c) => !needle
    || [c.name, c.display_id].some((f) => String(f ?? '').toLowerCase().includes(needle)));
  let rows;
  if (state.conversations.length === 0) rows = [buildElement('p', { class: 'list-empty' }, 'No chats yet.')];
  else if (shown.length === 0) rows = [buildElement('p', { class: 'list-empty' }, `No chats match ${quoted(search)}.`)];
  else {
    rows = shown.map((c) => {
      const active = c.id === state.selectedConversation;
      const unread = state.unreadChats.has(c.id);
      return buildElement('button', {
        type: 'button', class: `conv${active ? ' active' : ''}${unread ? ' unread' : ''}`, 'data-conversation': c.id,
        'aria-current': active ? 'true' : 'false', onclick: () => onOpen(c.id),
      },
      buildAvatar(c.name, c.contact_id, 'm'),
      buildElement('span', { class: 'conv-text' },
        buildElement('span', { class: 'conv-top' },
          buildElement('span', { class: 'conv-name' }, c.name ?? ''),
          c.verified ? buildElement('span', { class: 'conv-shield', title: 'Safety number confirmed' }, buildIcon('shield')) : null,
          c.request ? buildElement('span', { class: 'tag', title: 'Wrote to you first; not accepted yet' }, 'request') : null,
          buildElement('span', { class: 'conv-time' }, formatListTime(c.last_activity_ms, now))),
        buildElement('span', { class: 'conv-bottom' },
          buildElement('span', { class: 'conv-last' }, lastLine(c)),
          unread ? buildElement('span', { class: 'unread-dot', title: 'Unread' }) : null)));
    });
  }
  return buildElement('div', { class: 'list', id: 'conv-list', 'aria-label': 'Conversations' }, ...rows);
}

const note = (id, strong, text, title) => buildElement(strong ? 'strong' : 'span', { id, title: title ?? false }, text);

// The parts of a header line with a separator between each two: a line never
// starts or ends with one, whichever parts are left out.
const joinedLine = (parts) => parts.filter(Boolean).flatMap((p, i) => (i ? [' · ', p] : [p]));

function contactNotes(contact, name) {
  if (!contact) return [];
  const out = [];
  if (contact.needs_update) out.push(note('needs-update', true, contactUpdateText(name)));
  if (contact.not_published) out.push(note('not-published', false, 'Qen is still connecting securely to the server. This goes out once it has.'));
  if (contact.waiting_for_app) out.push(note('waiting-for-app', true, `Waiting for ${name}'s app to come online`));
  if (contact.key_withheld) {
    out.push(note('key-withheld', true, `Qen's server has not handed out ${name}'s key for 3 days. Your messages are waiting. Check with ${name} another way.`));
  }
  if (contact.pq_from_server) {
    out.push(note('pq-from-server', false, 'post-quantum key learnt from the server', 'Compare the verification words under Details to check it.'));
  }
  if (contact.pq_conflict) out.push(note('pq-conflict', true, 'the keys stored for this ID differ from the signed ones'));
  return out;
}

// Its own line, apart from the notes that may be cut at the header's width:
// its OK is the only way to dismiss it, so it must never fall past the cut.
function wordsNote(contact, view) {
  if (!contact?.words_changed) return null;
  return buildElement('div', { class: 'pane-sub words-note' },
    buildElement('span', { id: 'words-changed' },
      'The verification words for this chat changed because both apps were updated. Your earlier check still counts.'),
    buildElement('button', {
      type: 'button', class: 'small', id: 'words-changed-ok',
      onclick: () => invokeCommand('words_note_seen', { contactId: contact.id }).then(() => view.reloadAll()).catch(() => {}),
    }, 'OK'));
}

// A button that is disabled while its command runs; success reloads, a
// failure goes to the banner and gives the button back.
function commandButton(attrs, label, run, view) {
  const b = buildElement('button', { type: 'button', ...attrs }, label);
  b.addEventListener('click', () => whileBusy(b, async () => {
    await run();
    await view.reloadAll();
  }, (e) => view.showBanner(errorText(e))));
  return b;
}

// Above the rows: the button for older messages, or the intro once the whole
// history is loaded.
export function chatListHead(view, c) {
  if (view.state.hasOlder) return [view.olderRow()];
  return [view.cache.take(`main:intro:${c.id}`, `${c.name}${c.verified}`, () =>
    buildElement('div', { class: 'intro' }, buildAvatar(c.name, c.contact_id, 'l'),
      buildElement('h3', {}, c.name),
      buildElement('span', { class: 'seal' }, buildIcon('lock'), 'End-to-end encrypted'),
      buildElement('p', {}, `Messages and calls with ${c.name} are encrypted on this PC and opened only on theirs. Compare your safety numbers under Details to be sure nobody sits in between.`)),
  view.used)];
}

export function chatListContent(view, c) {
  return [...chatListHead(view, c), ...view.pages(chatRows(view, view.state.messages))];
}

// The day separators and message elements of a run of the chat's messages.
export function chatRows(view, messages) {
  return groupMessages({
    prefix: 'main', messages, contextOf: () => ({ channel: false }), used: view.used, cache: view.cache,
    build: (m, ctx) => buildMessage(m, ctx, view.messageHooks),
  });
}

export function buildChatPane(view) {
  const { state, api } = view;
  if (state.conversations.length === 0) {
    return [buildEmptyState('chat', 'Your conversations live here',
      'Add someone with their contact code, or give them yours. Messages are end-to-end encrypted and travel through Tor. Calls, meetings and files over 512 KB are encrypted too, but do not travel through Tor.',
      buildElement('button', { type: 'button', class: 'primary', onclick: () => api.showAddContact() }, 'Add contact'),
      buildElement('button', { type: 'button', onclick: () => api.showMyCode() }, 'My contact code'))];
  }
  const c = state.conversations.find((x) => x.id === state.selectedConversation);
  if (!c) return [buildEmptyState('chat', 'Choose a conversation', 'Pick a chat on the left, or press Ctrl+K to jump to one.')];
  const name = c.name ?? '';
  const contact = state.contacts.find((x) => x.id === c.contact_id);
  const meRetired = !!state.status?.retired;
  const sub1 = buildElement('div', { class: 'pane-sub' }, buildIcon('lock'), `End-to-end encrypted · ${c.display_id ?? ''}`,
    c.verified ? [' · ', buildIcon('shield'), 'safety number confirmed'] : null,
    c.keys_unverified ? buildElement('span', {
      id: 'keys-unverified', class: 'key-note',
      title: 'These keys came from a first message or a team\'s member list, not from a contact code you added. Compare the safety number under Details.',
    }, ' · keys not verified') : null,
    c.name_clash ? buildElement('span', { class: 'key-note', title: 'Another of your contacts has a name that looks the same. Check the Qen ID.' },
      ' · same name as another contact') : null);
  const sub2 = meRetired ? null : buildElement('div', { class: 'pane-sub' }, ...joinedLine([
    buildElement('span', { class: `protection ${c.protection}`, id: 'protection', 'data-level': c.protection }, protectionText(c.protection)),
    c.older_app ? buildElement('strong', {}, olderAppText(name)) : null,
    ...contactNotes(contact, name)]));
  const head = buildElement('header', { class: 'pane-head' },
    buildAvatar(name, c.contact_id, 'm'),
    buildElement('div', { class: 'pane-title' }, buildElement('h2', { id: 'chat-title' }, name), sub1, sub2,
      meRetired ? null : wordsNote(contact, view)),
    buildElement('div', { class: 'pane-actions', id: 'chat-actions' },
      api.meetingButton?.({
        kind: 'contact', contactId: c.contact_id, name, updateLine: contact?.needs_update ? contactUpdateText(name) : '',
      }) ?? callPlaceholders(['phone', 'video']),
      buildElement('span', { class: 'sep', 'aria-hidden': 'true' }),
      buildIconButton('info', 'Contact details and safety number', {
        id: 'btn-contact-details', onclick: () => api.showContactDetails(c.contact_id),
      })));
  const bars = [];
  if (c.request) {
    bars.push(buildElement('div', { class: 'bar', id: 'request-bar', role: 'status' }, buildIcon('alert'),
      buildElement('span', {}, 'This person is not in your contacts and wrote to you first. Until you accept, they get no delivery receipts, cannot call you, and their pictures and files stay closed.'),
      commandButton({ class: 'primary small', id: 'btn-accept-request' }, 'Accept',
        () => invokeCommand('accept_contact', { contactId: c.contact_id }), view),
      commandButton({ class: 'danger small', id: 'btn-block-request' }, 'Block',
        () => invokeCommand('block_contact', { contactId: c.contact_id, blocked: true }), view)));
  } else if (c.send_again && !c.retired && !meRetired) {
    bars.push(buildElement('div', { class: 'bar', id: 'send-again-bar', role: 'status' }, buildIcon('alert'),
      buildElement('span', {}, 'Not delivered yet. Send again?'),
      commandButton({
        class: 'small', id: 'btn-send-again',
        title: 'The other app has not answered with its new keys yet. Sending again now uses the first level of protection; if you wait, these messages go out by themselves once it answers.',
      }, 'Send again', () => invokeCommand('send_again', { conversationId: c.id }), view)));
  }
  const list = buildElement('div', { class: 'messages', id: 'messages', role: 'log', 'aria-label': `Messages with ${name}`, 'data-view': view.viewKey },
    ...chatListContent(view, c));
  let foot;
  if (c.retired || meRetired) {
    foot = buildElement('div', { class: 'bar retired', id: 'retired-bar', role: 'status' }, buildIcon('alert'),
      buildElement('span', {}, c.retired
        ? `${name} retired this identity. Nothing more is sent to it. If they named a new identity, you find it under Details.`
        : 'You retired this identity. Nothing more can be sent with it; your history stays here.'));
  } else {
    foot = view.kit.buildComposer({
      draftKey: `c:${c.id}`, prefix: 'composer', placeholder: `Message ${name}`, typingTarget: c.id,
      sendText: (text) => invokeCommand('send_text', { conversationId: c.id, text }),
      sendFile: (file) => view.sendFile('send_attachment', { conversationId: c.id }, file),
    });
  }
  return [buildElement('div', { class: 'panes' }, buildElement('section', { class: 'pane-center' }, head, ...bars, list, foot))];
}
