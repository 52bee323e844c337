// The composer: file meta encoding, the size limit checked before reading,
// the large-file question, typing notices, drafts and errors per place, and
// the picture URL limit.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../src/blocks.js';
import {
  encodeFileMeta, sendFileCommand, typingDue, storePictureUrl, makeComposerKit, MAX_FILE, UPLOAD_WARNED, MAX_TEXT,
} from '../src/composer.js';
import { channelInvoke } from '../src/bridge.js';

let calls;
let answer;
beforeEach(() => {
  calls = [];
  answer = async () => null;
  setTransport({ invoke: async (name, args, headers) => { calls.push([name, args, headers]); return answer(name, args); }, listen: async () => () => {} });
  document.body.innerHTML = '';
});
afterEach(() => vi.useRealTimers());

// A file whose reading is recorded, so a test can tell it was never read.
const fakeFile = (size, name = 'a.bin', type = '') => {
  const file = { size, name, type, reads: 0 };
  file.arrayBuffer = async () => { file.reads++; return new Uint8Array(Math.min(size, 16)).buffer; };
  return file;
};

describe('sending a file', () => {
  it('percent-encodes every UTF-8 byte outside the unreserved marks', () => {
    const text = encodeFileMeta({ conversationId: 'c1', name: "ä b(1)!~*'.txt", mime: 'text/plain' });
    expect(text).toBe('%7B%22conversationId%22%3A%22c1%22%2C%22name%22%3A%22%C3%A4%20b(1)!~*\'.txt%22%2C%22mime%22%3A%22text%2Fplain%22%7D');
    expect(JSON.parse(decodeURIComponent(text)).name).toBe("ä b(1)!~*'.txt");
  });

  it('sends the bytes as the raw body with the place, the name and a default type', async () => {
    await sendFileCommand('send_channel_attachment', { teamId: 't', channelId: 'h', thread: null }, fakeFile(3, 'x'));
    const [name, body, headers] = calls[0];
    expect(name).toBe('send_channel_attachment');
    expect(body).toBeInstanceOf(Uint8Array);
    expect(JSON.parse(decodeURIComponent(headers['x-qen-file'])))
      .toEqual({ teamId: 't', channelId: 'h', thread: null, name: 'x', mime: 'application/octet-stream' });
  });

  it('refuses a file over 100 MB before reading a byte of it', async () => {
    const big = fakeFile(MAX_FILE + 1);
    await expect(sendFileCommand('send_attachment', { conversationId: 'c' }, big)).rejects.toThrow('files can be at most 100 MB');
    expect(big.reads).toBe(0);
    expect(calls).toEqual([]);
    const edge = fakeFile(MAX_FILE);
    await sendFileCommand('send_attachment', { conversationId: 'c' }, edge);
    expect(edge.reads).toBe(1);
  });

  it('the channel itself refuses a raw body over the limit', async () => {
    const body = { byteLength: MAX_FILE + 1 };
    Object.setPrototypeOf(body, Uint8Array.prototype);
    await expect(channelInvoke('send_attachment', body, {})).rejects.toThrow('files can be at most 100 MB');
  });
});

describe('typing notices', () => {
  it('go out at most once per 5 seconds per conversation: 12 s of typing sends three', () => {
    const times = new Map();
    let sent = 0;
    for (let t = 0; t <= 12000; t += 100) if (typingDue(times, 'c1', t)) sent++;
    expect(sent).toBe(3);
    expect(typingDue(times, 'c2', 12000)).toBe(true);
  });
});

describe('picture URLs', () => {
  it('release the oldest URLs of messages not loaded, down to 150, and never a loaded one', () => {
    const urls = new Map();
    const sizes = new Map();
    const revoked = [];
    const loaded = new Set(['m0', 'm1']);
    for (let i = 0; i < 152; i++) {
      sizes.set(`m${i}`, [1, 1]);
      storePictureUrl(urls, sizes, `m${i}`, `u${i}`, loaded, (u) => revoked.push(u));
    }
    expect(urls.size).toBe(150);
    expect(revoked).toEqual(['u2', 'u3']);
    expect(sizes.has('m2')).toBe(false);
    expect(urls.has('m0')).toBe(true);
    storePictureUrl(urls, sizes, 'm0', 'again', loaded, (u) => revoked.push(u));
    expect(revoked.at(-1)).toBe('u0');
    expect([...urls.keys()].at(-1)).toBe('m0');
  });
});

function kitWith({ hide = false, confirm = async () => true, stored = {} } = {}) {
  const state = { status: { files_hide_address: hide }, drafts: new Map(), draftErrors: new Map(), typingTimes: new Map(), pictureUrls: new Map(), pictureSizes: new Map() };
  const asked = [];
  const storage = { getItem: (k) => stored[k] ?? null, setItem: (k, v) => { stored[k] = v; } };
  const kit = makeComposerKit({
    state, showBanner: () => {}, storage, loadedIds: () => new Set(), pictureResized: () => {},
    confirmDialog: async (...a) => { asked.push(a[0]); return confirm(); },
  });
  return { kit, state, asked, stored };
}

describe('the composer', () => {
  const place = (kit, draftKey, sent) => kit.buildComposer({
    draftKey, prefix: 'composer', placeholder: 'Message Ada', typingTarget: 'c1',
    sendText: async (t) => { sent.push(t); return answer('send_text'); }, sendFile: async (f) => { sent.push(f.name); },
  });

  it('asks once before the first large upload and says it is not through Tor', async () => {
    const { kit, asked, stored } = kitWith();
    const sent = [];
    document.body.append(place(kit, 'c:1', sent));
    await kit.sendFile({ draftKey: 'c:1', prefix: 'composer', sendFile: async (f) => { sent.push(f.name); expect(document.getElementById('composer-error').textContent).toBe('Uploading big (not through Tor)…'); } }, fakeFile(524289, 'big'));
    expect(asked).toEqual(['btn-upload-direct']);
    expect(stored[UPLOAD_WARNED]).toBe('1');
    await kit.sendFile({ draftKey: 'c:1', prefix: 'composer', sendFile: async (f) => { sent.push(f.name); } }, fakeFile(524289, 'big2'));
    expect(asked).toHaveLength(1);
    expect(sent).toEqual(['big', 'big2']);
  });

  it.each([
    ['a file of exactly 512 KiB', false, 524288, []],
    ['a large file when the host does not see the address', true, 524289, []],
  ])('does not ask for %s', async (_, hide, size, want) => {
    const { kit, asked } = kitWith({ hide });
    const sent = [];
    await kit.sendFile({ draftKey: 'c:1', prefix: 'composer', sendFile: async (f) => { sent.push(f.name); } }, fakeFile(size, 'f'));
    expect(asked).toEqual(want);
    expect(sent).toEqual(['f']);
  });

  it('sends nothing when the warning is refused or dismissed', async () => {
    const { kit, stored } = kitWith({ confirm: async () => false });
    const sent = [];
    await kit.sendFile({ draftKey: 'c:1', prefix: 'composer', sendFile: async (f) => { sent.push(f.name); } }, fakeFile(600000, 'f'));
    expect(sent).toEqual([]);
    expect(stored[UPLOAD_WARNED]).toBeUndefined();
  });

  it('keeps a failed send in its own place: the draft stays and the error shows when the user comes back', async () => {
    const { kit, state } = kitWith();
    const sent = [];
    let fail;
    answer = () => new Promise((_, reject) => { fail = reject; });
    document.body.append(place(kit, 'c:1', sent));
    const area = document.getElementById('composer-input');
    area.value = 'hello ';
    area.dispatchEvent(new Event('input'));
    expect(state.drafts.get('c:1')).toBe('hello ');
    area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', cancelable: true }));
    expect(sent).toEqual(['hello ']);
    // The user moves to another chat before the answer comes back.
    document.body.replaceChildren(place(kit, 'c:2', sent));
    fail('the contact cannot receive messages');
    await vi.waitFor(() => expect(state.draftErrors.get('c:1')).toBe('the contact cannot receive messages'));
    expect(document.getElementById('composer-error').textContent).toBe('');
    document.body.replaceChildren(place(kit, 'c:1', sent));
    expect(document.getElementById('composer-error').textContent).toBe('the contact cannot receive messages');
    expect(document.getElementById('composer-input').value).toBe('hello ');
  });

  it('sends on Enter but not on Shift+Enter nor for blank text, and empties the box after success', async () => {
    const { kit, state } = kitWith();
    const sent = [];
    document.body.append(place(kit, 'c:1', sent));
    const area = document.getElementById('composer-input');
    area.value = '   ';
    area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', cancelable: true }));
    area.value = 'two\nlines';
    area.dispatchEvent(new Event('input'));
    area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, cancelable: true }));
    expect(sent).toEqual([]);
    document.getElementById('composer-send').click();
    await vi.waitFor(() => expect(area.value).toBe(''));
    expect(sent).toEqual(['two\nlines']);
    expect(state.drafts.has('c:1')).toBe(false);
    expect(calls.filter(([n]) => n === 'chat_typing')).toEqual([['chat_typing', { conversationId: 'c1' }, {}]]);
  });

  it('keeps what was typed while the send ran as the draft', async () => {
    const { kit, state } = kitWith();
    const sent = [];
    let done;
    answer = () => new Promise((resolve) => { done = resolve; });
    document.body.append(place(kit, 'c:1', sent));
    const area = document.getElementById('composer-input');
    area.value = 'first';
    area.dispatchEvent(new Event('input'));
    area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', cancelable: true }));
    area.value = 'second, typed meanwhile';
    area.dispatchEvent(new Event('input'));
    done(null);
    await vi.waitFor(() => expect(sent).toEqual(['first']));
    await new Promise((r) => setTimeout(r, 0));
    expect(state.drafts.get('c:1')).toBe('second, typed meanwhile');
    // The pane drawn again after the send holds it still.
    document.body.replaceChildren(place(kit, 'c:1', sent));
    expect(document.getElementById('composer-input').value).toBe('second, typed meanwhile');
  });

  it.each([
    ['a paste', 'paste', 'clipboardData'],
    ['a drop', 'drop', 'dataTransfer'],
  ])('refuses %s that would pass the limit whole, and says so', (_, type, carrier) => {
    const { kit } = kitWith();
    document.body.append(place(kit, 'c:1', []));
    const area = document.getElementById('composer-input');
    area.value = 'abc';
    const put = (text) => {
      const e = new Event(type, { cancelable: true });
      Object.defineProperty(e, carrier, { value: { files: [], getData: () => text } });
      area.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(put('x'.repeat(MAX_TEXT - 3))).toBe(false);
    expect(document.getElementById('composer-error').textContent).toBe('');
    expect(put('x'.repeat(MAX_TEXT - 2))).toBe(true);
    expect(document.getElementById('composer-error').textContent)
      .toBe('This text is too long for one message: a message holds at most 16,000 characters, and this one has 16,001. Nothing was added; send it as a file instead.');
    area.dispatchEvent(new Event('input'));
    expect(document.getElementById('composer-error').textContent).toBe('');
  });

  it('refuses a file over 100 MB in the error line', async () => {
    const { kit } = kitWith();
    document.body.append(place(kit, 'c:1', []));
    const big = fakeFile(MAX_FILE + 1);
    await kit.sendFile({ draftKey: 'c:1', prefix: 'composer', sendFile: async () => { throw new Error('sent'); } }, big);
    expect(document.getElementById('composer-error').textContent).toBe('files can be at most 100 MB');
    expect(big.reads).toBe(0);
  });
});

describe('the attachment block', () => {
  const m = (attachment) => ({ id: 'm1', attachment: { mime: 'application/pdf', name: 'a.pdf', size: 2048, available: false, preview: false, remote: false, locked: false, ...attachment } });
  it.each([
    [{ locked: true, available: true }, 'Closed', true],
    [{ available: true }, 'Save', false],
    [{ remote: true }, 'Fetch', false],
    [{}, 'Not available', true],
  ])('%j reads %s', (a, label, disabled) => {
    const { kit } = kitWith();
    const b = kit.buildAttachment(m(a)).querySelector('[data-save="m1"]');
    expect(b.textContent).toBe(label);
    expect(b.disabled).toBe(disabled);
  });

  it('fetches a picture drawn in two lists once, and both show the one URL', async () => {
    // Both boxes are in view at once.
    vi.stubGlobal('IntersectionObserver', undefined);
    const { kit, state } = kitWith();
    const made = [];
    const revoked = [];
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => { made.push(`blob:${made.length}`); return made.at(-1); });
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((u) => revoked.push(u));
    let bytes;
    answer = () => new Promise((resolve) => { bytes = resolve; });
    const pic = { id: 'p1', attachment: { mime: 'image/png', name: 'a.png', size: 10, available: true, preview: true } };
    const main = kit.buildAttachment(pic);
    const thread = kit.buildAttachment(pic);
    document.body.append(main, thread);
    await vi.waitFor(() => expect(calls.filter(([n]) => n === 'attachment_image')).toHaveLength(1));
    bytes(new Uint8Array([1, 2]));
    await vi.waitFor(() => expect(thread.querySelector('img').getAttribute('src')).toBe('blob:0'));
    expect(main.querySelector('img').getAttribute('src')).toBe('blob:0');
    expect([calls.filter(([n]) => n === 'attachment_image').length, made, revoked]).toEqual([1, ['blob:0'], []]);
    expect(state.pictureUrls.get('p1')).toBe('blob:0');
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it('fetches without asking when the host does not see the address, and restores the button on failure', async () => {
    const { kit, asked } = kitWith({ hide: true });
    answer = async () => { throw new Error('the file is no longer stored'); };
    const b = kit.buildAttachment(m({ remote: true })).querySelector('button');
    b.click();
    await vi.waitFor(() => expect(calls.map((c) => c[0])).toEqual(['download_attachment']));
    expect(calls[0][1]).toEqual({ messageId: 'm1', directOk: true });
    await vi.waitFor(() => expect(b.textContent).toBe('Fetch'));
    expect(b.disabled).toBe(false);
    expect(asked).toEqual([]);
  });
});
