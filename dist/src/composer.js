// The composer (text, files, drafts, the error line per place, typing notices)
// and the attachment block of a message (lazy pictures, Save and Fetch).
import { buildElement, buildIcon, buildIconButton, invokeCommand, errorText, formatSize, whileBusy } from './blocks.js';

export const LARGE_FILE = 524288;
export const MAX_FILE = 104857600;
export const TOO_LARGE_TEXT = 'files can be at most 100 MB';
export const TYPING_EVERY_MS = 5000;
export const PICTURE_URL_LIMIT = 150;
export const UPLOAD_WARNED = 'qen.ui.upload-warned';
export const MAX_TEXT = 16000;

// The text area stops at its maximum by cutting what is pasted or dropped,
// which would send a shortened text without a word; such text is refused
// whole instead, and the reason stays in the error line.
export const tooLongText = (length) => `This text is too long for one message: a message holds at most ${MAX_TEXT.toLocaleString('en-US')} characters, and this one has ${length.toLocaleString('en-US')}. Nothing was added; send it as a file instead.`;

// Whether `text` put in place of the selection keeps the box within its maximum.
export function fitsComposer(area, text) {
  const selected = Math.max(0, (area.selectionEnd ?? 0) - (area.selectionStart ?? 0));
  return area.value.length - selected + text.length <= MAX_TEXT;
}

// encodeURIComponent leaves exactly letters, digits and - _ . ! ~ * ' ( )
// as they are and writes every other UTF-8 byte as %XX.
export const encodeFileMeta = (meta) => encodeURIComponent(JSON.stringify(meta));

export function fileMeta(place, file) {
  return { ...place, name: file.name, mime: file.type || 'application/octet-stream' };
}

// The size is checked before a single byte is read: a file over the limit
// would otherwise sit in memory whole (and cross the channel) only to be refused.
export async function sendFileCommand(command, place, file) {
  if (file.size > MAX_FILE) throw new Error(TOO_LARGE_TEXT);
  const bytes = new Uint8Array(await file.arrayBuffer());
  await invokeCommand(command, bytes, { 'x-qen-file': encodeFileMeta(fileMeta(place, file)) });
}

// Whether a typing notice may go out now for `target`; notes the time when it may.
export function typingDue(times, target, now) {
  const last = times.get(target);
  if (last !== undefined && now - last < TYPING_EVERY_MS) return false;
  times.set(target, now);
  return true;
}

// Stores a picture URL last in order and releases the oldest ones that belong
// to messages no longer loaded, down to the limit.
export function storePictureUrl(urls, sizes, id, url, loadedIds, revoke = (u) => URL.revokeObjectURL(u)) {
  const old = urls.get(id);
  if (old !== undefined && old !== url) revoke(old);
  urls.delete(id);
  urls.set(id, url);
  if (urls.size <= PICTURE_URL_LIMIT) return;
  for (const [key, value] of [...urls]) {
    if (urls.size <= PICTURE_URL_LIMIT) break;
    if (loadedIds.has(key)) continue;
    revoke(value);
    urls.delete(key);
    sizes.delete(key);
  }
}

// ui: { state, showBanner, confirmDialog, storage, loadedIds(), pictureResized(box) }
export function makeComposerKit(ui) {
  const { state } = ui;
  const hideAddress = () => state.status?.files_hide_address === true;

  function setDraftError(draftKey, prefix, text) {
    if (text) state.draftErrors.set(draftKey, text); else state.draftErrors.delete(draftKey);
    const line = document.getElementById(`${prefix}-error`);
    if (line && line.getAttribute('data-draft') === draftKey) line.textContent = text ?? '';
  }

  async function confirmLargeUpload() {
    if (ui.storage.getItem(UPLOAD_WARNED) === '1') return true;
    const yes = await ui.confirmDialog('btn-upload-direct', 'Large files do not travel through Tor', [
      'Files over 512 KB are encrypted on this PC and then uploaded to a file host (Pinata) directly, not through Tor. The host sees your IP address, and the IP address of everyone who fetches the file. It cannot read the file.',
      'Messages, and files up to 512 KB, travel through Tor inside the message. This is asked once.',
    ], 'Upload');
    if (!yes) return false;
    try { ui.storage.setItem(UPLOAD_WARNED, '1'); } catch { /* asked again next time, nothing worse */ }
    return true;
  }

  function confirmDirectFetch(name) {
    return ui.confirmDialog('btn-fetch-direct', 'Fetch this file outside Tor?', [
      `“${name}” is kept at a file host (Pinata), not on the Qen server. Fetching it does not go through Tor: this PC connects to the file host directly, and the host sees your IP address and that you fetched this file.`,
      'The file is encrypted; the host cannot read it. Fetch only what you expect, from people you trust.',
    ], 'Fetch outside Tor');
  }

  async function sendFile(opts, file) {
    const { draftKey, prefix } = opts;
    if (file.size > MAX_FILE) {
      setDraftError(draftKey, prefix, TOO_LARGE_TEXT);
      return;
    }
    const large = file.size > LARGE_FILE;
    if (large && !hideAddress() && !(await confirmLargeUpload())) return;
    setDraftError(draftKey, prefix, large ? `Uploading ${file.name}${hideAddress() ? '' : ' (not through Tor)'}…` : '');
    try {
      await opts.sendFile(file);
      setDraftError(draftKey, prefix, '');
    } catch (e) {
      setDraftError(draftKey, prefix, errorText(e));
    }
  }

  // opts: { sendText(text), sendFile(file), draftKey, prefix, placeholder, typingTarget }
  function buildComposer(opts) {
    const { draftKey, prefix, placeholder, typingTarget } = opts;
    const area = buildElement('textarea', {
      id: `${prefix}-input`, rows: '1', placeholder, 'aria-label': placeholder, maxlength: String(MAX_TEXT),
      title: 'Enter sends · Shift+Enter starts a new line', value: state.drafts.get(draftKey) ?? '',
    });
    const send = buildIconButton('send', 'Send', { class: 'send', id: `${prefix}-send`, title: 'Send (Enter)' });
    const fit = () => {
      area.style.height = 'auto';
      area.style.height = `${area.scrollHeight}px`;
      send.disabled = area.value.trim() === '';
    };
    const sendText = async () => {
      const text = area.value;
      if (text.trim() === '') return;
      setDraftError(draftKey, prefix, '');
      try {
        await opts.sendText(text);
      } catch (e) {
        setDraftError(draftKey, prefix, errorText(e));
        return;
      }
      // What was typed while the command ran is a new draft, not the sent one.
      if (state.drafts.get(draftKey) === text) state.drafts.delete(draftKey);
      if (area.value === text) area.value = '';
      // The pane may have been drawn again while the command ran.
      const now = document.getElementById(`${prefix}-input`);
      if (now && now !== area && now.value === text) now.value = '';
      for (const a of new Set([area, now])) if (a) { a.style.height = 'auto'; }
      send.disabled = true;
      if (now) now.closest('.composer')?.querySelector('.send')?.setAttribute('disabled', '');
    };
    let refusedText = null;
    const refuseLongText = (e, text) => {
      if (fitsComposer(area, text)) return;
      e.preventDefault();
      refusedText = tooLongText(area.value.length + text.length);
      setDraftError(draftKey, prefix, refusedText);
    };
    area.addEventListener('input', () => {
      if (refusedText !== null && state.draftErrors.get(draftKey) === refusedText) setDraftError(draftKey, prefix, '');
      refusedText = null;
      const text = area.value;
      if (text) state.drafts.set(draftKey, text); else state.drafts.delete(draftKey);
      fit();
      if (text && typingTarget && typingDue(state.typingTimes, typingTarget, Date.now())) {
        invokeCommand('chat_typing', { conversationId: typingTarget }).catch(() => {});
      }
    });
    area.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        sendText();
      }
    });
    area.addEventListener('paste', (e) => {
      const files = e.clipboardData?.files;
      if (files && files.length > 0) {
        e.preventDefault();
        sendFile(opts, files[0]);
        return;
      }
      refuseLongText(e, e.clipboardData?.getData('text/plain') ?? '');
    });
    area.addEventListener('drop', (e) => refuseLongText(e, e.dataTransfer?.getData('text/plain') ?? ''));
    send.addEventListener('click', () => sendText());
    const input = buildElement('input', { type: 'file', id: `${prefix}-file`, hidden: true, tabindex: '-1' });
    input.addEventListener('change', () => {
      const file = input.files?.[0];
      input.value = '';
      if (file) sendFile(opts, file);
    });
    const attachLabel = 'Send a picture or file (100 MB at most). Pictures (JPEG, PNG, WebP) are sent without their hidden details such as location, camera and time; other files and videos are sent as they are.';
    const attach = buildIconButton('clip', attachLabel, { id: `${prefix}-attach`, onclick: () => input.click() });
    send.disabled = area.value.trim() === '';
    requestAnimationFrame(() => { if (area.value) fit(); });
    return buildElement('div', { class: 'composer-wrap' },
      buildElement('div', { class: 'composer' }, attach, input, area, send),
      buildElement('p', { class: 'error composer-error', id: `${prefix}-error`, role: 'alert', 'data-draft': draftKey },
        state.draftErrors.get(draftKey) ?? ''));
  }

  let watcher = null;
  const waiting = new Map();
  function watch(box, start) {
    if (typeof IntersectionObserver !== 'function') { start(); return; }
    if (!watcher) {
      watcher = new IntersectionObserver((entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const run = waiting.get(entry.target);
          waiting.delete(entry.target);
          watcher.unobserve(entry.target);
          run?.();
        }
      }, { rootMargin: '300px 0px' });
    }
    waiting.set(box, start);
    watcher.observe(box);
  }

  let resizer = null;
  function watchSize(box) {
    if (typeof ResizeObserver !== 'function') return;
    if (!resizer) resizer = new ResizeObserver((entries) => { for (const e of entries) ui.pictureResized(e.target); });
    resizer.observe(box);
  }

  function buildPicture(m) {
    const a = m.attachment;
    const img = buildElement('img', { class: 'picture', alt: a.name });
    const box = buildElement('div', { class: 'pic' }, img);
    watchSize(box);
    img.addEventListener('load', () => {
      box.classList.add('loaded');
      state.pictureSizes.set(m.id, [img.naturalWidth, img.naturalHeight]);
    });
    const known = state.pictureUrls.get(m.id);
    if (known) {
      const size = state.pictureSizes.get(m.id);
      if (size) { img.width = size[0]; img.height = size[1]; }
      img.src = known;
      box.classList.add('loaded');
      return box;
    }
    watch(box, async () => {
      try {
        img.src = await pictureUrl(m);
      } catch {
        box.remove();
      }
    });
    return box;
  }

  // One fetch per picture, whichever lists draw it: a message shown in the
  // channel and in its thread at once shares the URL, which a second fetch
  // would replace and revoke under the first.
  const loading = new Map();
  function pictureUrl(m) {
    const known = state.pictureUrls.get(m.id);
    if (known) return Promise.resolve(known);
    if (!loading.has(m.id)) {
      const load = invokeCommand('attachment_image', { messageId: m.id }).then((bytes) => {
        const url = URL.createObjectURL(new Blob([bytes], { type: m.attachment.mime }));
        storePictureUrl(state.pictureUrls, state.pictureSizes, m.id, url, ui.loadedIds());
        return url;
      });
      loading.set(m.id, load);
      load.then(() => loading.delete(m.id), () => loading.delete(m.id));
    }
    return loading.get(m.id);
  }

  function saveButton(m) {
    const a = m.attachment;
    const [label, usable, tip] = a.locked ? ['Closed', false, 'Accept this person\'s request to open their pictures and files']
      : a.available ? ['Save', true, 'Save to your Downloads folder']
        : a.remote ? ['Fetch', true, 'Fetch it from the file host (asks first: this does not go through Tor)']
          : ['Not available', false, 'This file is not on this PC'];
    const button = buildElement('button', { type: 'button', class: 'small', 'data-save': m.id, title: tip, disabled: !usable }, label);
    button.addEventListener('click', async (e) => {
      e.stopPropagation();
      const fail = (err) => ui.showBanner(errorText(err));
      try {
        if (a.available) {
          const path = await invokeCommand('save_attachment', { messageId: m.id });
          ui.showBanner(`Saved to ${path}`);
          return;
        }
        if (!hideAddress() && !(await confirmDirectFetch(a.name))) return;
      } catch (err) {
        fail(err);
        return;
      }
      await whileBusy(button, () => invokeCommand('download_attachment', { messageId: m.id, directOk: true }), fail, 'Fetching…');
    });
    return button;
  }

  function buildAttachment(m) {
    const a = m.attachment;
    if (!a) return null;
    return buildElement('div', { class: 'attachment' },
      a.preview ? buildPicture(m) : null,
      buildElement('div', { class: 'file-line' },
        buildElement('span', { class: 'file-tile' }, buildIcon(a.preview ? 'image' : 'file')),
        buildElement('div', { class: 'file-text' },
          buildElement('div', { class: 'file-name' }, a.name),
          buildElement('div', { class: 'file-size' }, formatSize(a.size))),
        saveButton(m)));
  }

  return { buildComposer, buildAttachment, setDraftError, sendFile, confirmLargeUpload };
}
