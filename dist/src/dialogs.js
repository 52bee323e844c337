// The modal dialogs about contacts and teams. Each opens its content in the
// shell's card and keeps nothing once the card closes.
import {
  buildElement, buildIcon, buildAvatar, buildIconLabel, buildField, buildDialogActions, invokeCommand, errorText,
  protectionText, olderAppText, copyToClipboard,
} from './blocks.js';
import { CONTACT_CODE_PLACEHOLDER, words } from './page-build.js';

export const SIGNED_KEYS_MARK = 'which were never signed';

const errorLine = (id) => buildElement('p', { class: 'error', role: 'alert', id: id ?? false });
const button = (label, attrs = {}) => buildElement('button', { type: 'button', ...attrs }, label);
const muted = (text, attrs = {}) => buildElement('p', { class: 'muted', ...attrs }, text);
// A field whose input has its button beside it; the label still names the input.
function fieldWithButton(label, input, action) {
  const field = buildField(label, input);
  const row = buildElement('div', { class: 'field-row' });
  input.replaceWith(row);
  row.append(input, action);
  return field;
}

// Runs a command from inside a dialog: its failure stays in the dialog's
// error line with the inputs as typed.
async function inDialog(line, run) {
  line.textContent = '';
  try {
    return { ok: true, value: await run() };
  } catch (e) {
    line.textContent = errorText(e);
    return { ok: false, error: errorText(e) };
  }
}

export async function ownerAction(api, command, args) {
  try {
    await invokeCommand(command, args);
    await api.reloadAll();
  } catch (e) {
    api.showBanner(errorText(e));
  }
}

// ---- add a contact ----

export function showAddContact(api) {
  const link = buildElement('textarea', { id: 'add-link', rows: '4', spellcheck: 'false', placeholder: CONTACT_CODE_PLACEHOLDER });
  const name = buildElement('input', { type: 'text', id: 'add-name', maxlength: '64', placeholder: 'Optional', autocomplete: 'off' });
  const error = errorLine('add-error');
  const replace = button('Replace the stored keys', { class: 'danger', id: 'add-replace', hidden: true });
  const add = async (command) => {
    const got = await inDialog(error, () => invokeCommand(command, { link: link.value, name: name.value }));
    if (got.ok) {
      api.closeDialog();
      await api.openConversation(got.value?.conversation_id);
    } else {
      replace.hidden = !got.error.includes(SIGNED_KEYS_MARK);
    }
  };
  link.addEventListener('input', () => { replace.hidden = true; });
  replace.addEventListener('click', () => add('add_contact_replacing'));
  api.openDialog(
    buildElement('div', { class: 'dialog-lead' }, buildIcon('userPlus'), buildElement('h1', {}, 'Add a contact')),
    buildElement('p', {}, 'Ask the person for their contact code (in the Qen phone app: Contacts → the QR screen → share; here: “My contact code”). It contains only public keys.'),
    buildField('Their contact code', link),
    buildField('Name to show for them', name),
    error,
    api.showAddByPhrase ? muted('No code at hand? Agree on a phrase over a call instead.') : null,
    buildDialogActions(
      button('Add contact', { class: 'primary', id: 'add-go', onclick: () => add('add_contact') }),
      replace,
      // Offered once the pairing screens are there to take it over.
      api.showAddByPhrase ? button(buildIconLabel('key', 'Use a phrase'), { id: 'add-by-phrase', onclick: () => api.showAddByPhrase() }) : null,
      button('Cancel', { id: 'add-cancel', onclick: () => api.closeDialog() })));
  link.focus();
}

// ---- my contact code ----

// Device pixels per module and the CSS size of the image: at least two device
// pixels a module so the code stays readable, and no larger than the room the
// window leaves (at most 450 CSS px).
export function qrScale(moduleCount, devicePixelRatio, innerHeight) {
  const m = moduleCount + 8;
  const d = devicePixelRatio || 1;
  const room = Math.min(450, innerHeight - 360);
  const scale = Math.max(2, Math.floor((room * d) / m));
  return { scale, css: (m * scale) / d };
}

async function drawQr(img, code) {
  try {
    const QR = (await import('qrcode')).default;
    const symbol = QR.create(code, { errorCorrectionLevel: 'L' });
    const { scale, css } = qrScale(symbol.modules.size, window.devicePixelRatio, window.innerHeight);
    img.src = await QR.toDataURL(code, { errorCorrectionLevel: 'L', margin: 4, scale });
    img.style.width = `${css}px`;
    img.style.height = `${css}px`;
  } catch {
    img.closest('.qr-frame')?.remove();
  }
}

export async function showMyCode(api) {
  let code;
  try {
    code = await invokeCommand('contact_link');
  } catch (e) {
    api.showBanner(errorText(e));
    return;
  }
  const img = buildElement('img', { class: 'qr', alt: 'QR code of your contact code' });
  const text = buildElement('textarea', { id: 'my-link', rows: '4', readonly: true, 'aria-label': 'Your contact code', value: code });
  const copy = button('Copy', { class: 'primary', id: 'my-link-copy' });
  copy.addEventListener('click', async () => {
    if (await copyToClipboard(code)) {
      copy.textContent = 'Copied';
    } else {
      text.focus();
      text.select();
    }
  });
  api.openDialog(
    buildElement('h1', {}, 'My contact code'),
    buildElement('p', {}, 'Send this to someone, or let them scan the QR code with the Qen phone app. It contains only your public keys: whoever has it can write to you, nothing more.'),
    buildElement('div', { class: 'qr-frame' }, img),
    text,
    buildDialogActions(button('Close', { id: 'my-link-close', onclick: () => api.closeDialog() }), copy));
  drawQr(img, code);
}

// ---- contact details ----

export function safetyGroups(answer) {
  const digits = String(answer ?? '').replace(/\D/g, '');
  const groups = [];
  for (let i = 0; i < digits.length; i += 5) groups.push(digits.slice(i, i + 5));
  return groups;
}

export function undecryptableText(n, name) {
  const it = n === 1 ? 'it' : 'them';
  return `${n} message${n === 1 ? '' : 's'} from ${name} could not be opened. Nothing was done about ${it}: if ${name} wrote ${it}, their app sends ${it} again by itself.`;
}

export function keysUnverifiedText(c) {
  const source = c.from_team ? 'a team\'s member list' : 'a first message';
  const unsigned = c.keys_signed === false ? ', and they are not signed (an older app)' : '';
  return `Keys not verified: these keys came from ${source}, not from a contact code you added${unsigned}. The Qen ID alone does not prove who this is. Compare the safety number below, or add this person's contact code (Add contact), to be sure.`;
}

export async function showContactDetails(api, contactId) {
  const c = api.contacts().find((x) => x.id === contactId);
  if (!c) return;
  let answer;
  try {
    answer = await invokeCommand('safety_number', { contactId });
  } catch (e) {
    api.showBanner(errorText(e));
    return;
  }
  const groups = safetyGroups(answer);
  const ready = groups.length > 0;
  const name = c.name;
  const error = errorLine();
  const act = (run, after) => async () => {
    const got = await inDialog(error, run);
    if (!got.ok) return;
    await api.reloadAll();
    api.closeDialog();
    await after?.(got.value);
  };
  const nameInput = buildElement('input', { type: 'text', id: 'contact-name', maxlength: '64', value: name });
  const renameField = fieldWithButton('Name', nameInput,
    button('Rename', { id: 'contact-rename', onclick: act(() => invokeCommand('rename_contact', { contactId, name: nameInput.value })) }));
  const notes = [];
  if (c.retired) {
    notes.push(buildElement('p', { class: 'key-note-box', id: 'contact-retired' }, c.successor_id
      ? `${name} retired this identity and named a new one (${c.successor_id}). Nothing more is sent to the old one. Whoever holds an identity's 24 recovery words can retire it and name a successor, so the new identity counts as not verified until you have compared safety numbers.`
      : `${name} retired this identity. Nothing more is sent to it.`));
  }
  notes.push(buildElement('div', { class: `protection-box ${c.protection}`, id: 'contact-protection' }, protectionText(c.protection)));
  if (c.older_app) notes.push(buildElement('p', { class: 'key-note', id: 'contact-older-app' }, `${olderAppText(name)}.`));
  if (c.undecryptable > 0) notes.push(buildElement('p', { class: 'key-note' }, undecryptableText(c.undecryptable, name)));
  if (c.signed_conflict) {
    notes.push(buildElement('p', { class: 'key-note-box', id: 'contact-signed-conflict' },
      `A message carried signed keys for this Qen ID that differ from the keys this PC has for ${name}, which were never signed. Nothing was changed. Ask ${name} for their contact code and add it again (Add contact) to use the signed keys.`));
  }
  if (c.request) notes.push(buildElement('p', {}, 'A message request: this person wrote to you first and is not in your contacts yet. Until you accept, they get no delivery receipts, cannot call you, and their pictures and files stay closed.'));
  if (c.blocked) notes.push(buildElement('p', {}, 'Blocked: everything this contact sends is dropped unread. They are not told.'));
  if (c.name_clash) notes.push(buildElement('p', { class: 'key-note' }, 'Another of your contacts has a name that looks the same. Tell them apart by the Qen ID above.'));
  const number = ready
    ? buildElement('div', { class: 'safety', id: 'safety-number', 'aria-label': 'Safety number' }, ...groups.map((g) => buildElement('span', {}, g)))
    : muted(String(answer ?? ''), { id: 'safety-number-waiting' });
  const verify = button(c.verified ? 'Mark as not confirmed' : 'The numbers match', {
    id: 'contact-verify', class: c.verified ? false : 'primary', hidden: !ready && !c.verified,
    onclick: act(() => invokeCommand('set_verified', { contactId, verified: !c.verified })),
  });
  api.openDialog(
    buildElement('div', { class: 'dialog-lead' }, buildAvatar(name, c.key, 'l'),
      buildElement('div', {}, buildElement('h1', {}, name), buildElement('div', { class: 'mono' }, c.display_id))),
    renameField,
    ...notes,
    buildElement('h2', {}, 'Safety number'),
    c.verified ? buildElement('p', { class: 'verified-line' }, buildIcon('shield'), 'You confirmed this safety number.') : null,
    c.keys_unverified ? buildElement('p', { class: 'key-note-box', id: 'keys-unverified-note' }, keysUnverifiedText(c)) : null,
    buildElement('p', {}, 'Compare this number with the one their app shows for you, in person or on a call you trust. If they match, nobody sits between you.'),
    number,
    error,
    buildDialogActions(
      c.retired && c.successor_id ? button('Add their new identity', {
        class: 'primary', id: 'contact-successor',
        onclick: act(() => invokeCommand('add_successor', { contactId, name: '' }), (v) => api.openConversation(v?.conversation_id)),
      }) : null,
      c.request ? button('Accept request', { class: 'primary', id: 'contact-accept', onclick: act(() => invokeCommand('accept_contact', { contactId })) }) : null,
      verify,
      button(c.blocked ? 'Unblock' : 'Block', {
        id: 'contact-block', class: c.blocked ? false : 'danger',
        onclick: act(() => invokeCommand('block_contact', { contactId, blocked: !c.blocked })),
      }),
      button('Close', { onclick: () => api.closeDialog() })));
}

// ---- teams ----

export function showCreateTeam(api) {
  const input = buildElement('input', { type: 'text', id: 'team-name', maxlength: '64', placeholder: 'For example: Design', autocomplete: 'off' });
  const error = errorLine();
  const create = async () => {
    const got = await inDialog(error, () => invokeCommand('create_team', { name: input.value }));
    if (!got.ok) return;
    api.closeDialog();
    await api.openTeam(got.value?.id);
  };
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); create(); } });
  api.openDialog(
    buildElement('h1', {}, 'New team'),
    buildElement('p', {}, 'You will be its owner. You invite people from your contacts; the team exists only on its members\' devices.'),
    buildField('Team name', input),
    error,
    buildDialogActions(button('Cancel', { onclick: () => api.closeDialog() }),
      button('Create team', { class: 'primary', id: 'team-create-go', onclick: create })));
}

export function showInvite(api, team) {
  const keys = new Set((team.members ?? []).map((m) => m.key));
  // A retired identity takes nothing more, an invitation included.
  const candidates = api.contacts().filter((c) => !keys.has(c.key) && !c.retired);
  const error = errorLine();
  const rows = candidates.map((c) => {
    const b = button('Invite', { class: 'small primary', 'data-invite': c.id });
    b.addEventListener('click', async () => {
      const got = await inDialog(error, () => invokeCommand('invite_to_team', { teamId: team.id, contactId: c.id }));
      if (!got.ok) return;
      b.textContent = 'Invited';
      b.disabled = true;
      b.classList.remove('primary');
      await api.reloadAll();
    });
    return buildElement('div', { class: 'pick-row' }, buildAvatar(c.name, c.key, 's'),
      buildElement('span', { class: 'pick-name' }, c.name), buildElement('span', { class: 'mono' }, c.display_id), b);
  });
  api.openDialog(
    buildElement('h1', {}, `Invite to ${team.name}`),
    muted(words.inviteNote),
    rows.length ? buildElement('div', { class: 'pick-list' }, ...rows)
      : buildElement('p', {}, 'All your contacts are in this team. Add a contact first (Chat → Add contact).'),
    error,
    buildDialogActions(button('Done', { class: 'primary', onclick: () => api.closeDialog() })));
}

export function showTeamSettings(api, team) {
  const error = errorLine();
  const run = (command, args) => async () => {
    const got = await inDialog(error, () => invokeCommand(command, args()));
    if (!got.ok) return;
    api.closeDialog();
    await api.reloadAll();
  };
  const teamName = buildElement('input', { type: 'text', id: 'settings-team-name', maxlength: '64', value: team.name });
  const channelRows = (team.channels ?? []).map((ch) => {
    const input = buildElement('input', { type: 'text', maxlength: '64', value: ch.name, 'aria-label': `Name of channel ${ch.name}` });
    return buildElement('div', { class: 'channel-edit-row' }, buildIcon(ch.archived ? 'archive' : 'hash'), input,
      button('Rename', { class: 'small', onclick: run('rename_channel', () => ({ teamId: team.id, channelId: ch.id, name: input.value })) }),
      button(ch.archived ? 'Restore' : 'Archive', {
        class: 'small', onclick: run('archive_channel', () => ({ teamId: team.id, channelId: ch.id, archived: !ch.archived })),
      }));
  });
  const newChannel = buildElement('input', { type: 'text', id: 'settings-channel-name', maxlength: '64', placeholder: 'New channel name' });
  api.openDialog(
    buildElement('div', { class: 'dialog-lead' }, buildAvatar(team.name, team.id, 'm', true),
      buildElement('div', {}, buildElement('h1', {}, 'Manage team'), muted(team.name))),
    fieldWithButton('Team name', teamName,
      button('Rename team', { onclick: run('rename_team', () => ({ teamId: team.id, name: teamName.value })) })),
    buildElement('h2', {}, 'Channels'),
    buildElement('div', { class: 'channel-edit' }, ...channelRows),
    buildElement('div', { class: 'field-row' }, newChannel,
      button(buildIconLabel('plus', 'Add channel'), { id: 'btn-add-channel', onclick: run('add_channel', () => ({ teamId: team.id, name: newChannel.value })) })),
    error,
    buildDialogActions(button('Close', { onclick: () => api.closeDialog() })));
}

export function confirmRemove(api, team, member) {
  api.openDialog(
    buildElement('h1', {}, `Remove ${member.name}?`),
    buildElement('p', {}, 'They stop receiving messages from everyone as soon as each member\'s app has the new list. What they already received stays with them.'),
    buildDialogActions(button('Cancel', { onclick: () => api.closeDialog() }),
      button('Remove', {
        class: 'primary danger', id: 'btn-confirm-remove',
        onclick: () => { api.closeDialog(); ownerAction(api, 'remove_member', { teamId: team.id, key: member.key }); },
      })));
}

export function leaveTeam(api, team) {
  api.openDialog(
    buildElement('h1', {}, `Leave ${team.name}?`),
    buildElement('p', {}, 'You will receive nothing more from this team. The messages you have stay on this PC.'),
    buildDialogActions(button('Cancel', { onclick: () => api.closeDialog() }),
      button('Leave', {
        class: 'primary danger', id: 'btn-confirm-leave',
        onclick: async () => {
          api.closeDialog();
          try {
            await invokeCommand('leave_team', { teamId: team.id });
            await api.reloadAll();
          } catch (e) {
            api.showBanner(errorText(e));
          }
        },
      })));
}
