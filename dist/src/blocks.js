// The building blocks every page module draws with. They hold no state of
// their own apart from the contact key map that avatars read.
import { channelInvoke, channelListen } from './bridge.js';
import { ICONS } from './icons.js';

const SVG = 'http://www.w3.org/2000/svg';

export function buildElement(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (typeof value === 'function') {
      el.addEventListener(key.startsWith('on') ? key.slice(2) : key, value);
    } else if (value === true) {
      el.setAttribute(key, '');
    } else if (value === false || value === null || value === undefined) {
      continue;
    } else if (key === 'value' && (tag === 'input' || tag === 'textarea')) {
      el.value = value;
    } else {
      el.setAttribute(key, String(value));
    }
  }
  appendChildren(el, children);
  return el;
}

function appendChildren(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(typeof child === 'string' || typeof child === 'number' ? document.createTextNode(String(child)) : child);
  }
}

// Tests swap the channel for a fake; nothing else does.
let transport = { invoke: channelInvoke, listen: channelListen };
export function setTransport(next) {
  transport = next;
}

export function invokeCommand(name, args = {}, options = {}) {
  return transport.invoke(name, args, options.headers ?? options);
}

export function listenEvent(event, handler) {
  return transport.listen(event, handler);
}

export function errorText(failure) {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

// Puts text on the clipboard; true when it got there. The web engine's own
// copy command stands in when the asynchronous clipboard refuses.
export async function copyToClipboard(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.cssText = 'position:fixed;top:0;left:0;opacity:0;pointer-events:none';
    const focused = document.activeElement;
    document.body.append(area);
    area.select();
    let copied = false;
    try { copied = document.execCommand('copy'); } catch { copied = false; }
    area.remove();
    focused?.focus?.();
    return copied;
  }
}

export function showRoot(...nodes) {
  document.getElementById('root').replaceChildren(...nodes.flat());
}

// Each file is requested once in the page's life: a second caller waits on
// the same promise instead of asking again.
const loads = new Map();
function once(key, start) {
  if (!loads.has(key)) {
    const p = start();
    loads.set(key, p);
    p.catch(() => loads.delete(key));
  }
  return loads.get(key);
}

export function loadStyle(href) {
  return once(`css:${href}`, () => new Promise((resolve, reject) => {
    const link = buildElement('link', { rel: 'stylesheet', href });
    link.addEventListener('load', () => resolve(link));
    link.addEventListener('error', () => {
      link.remove();
      reject(new Error(`The style sheet ${href} could not be loaded.`));
    });
    document.head.append(link);
  }));
}

// `importer` is a dynamic import (so the build can hash the chunk); the
// style sheets load first so the module never draws unstyled.
export async function loadModule(key, importer, styles = []) {
  return once(`js:${key}`, async () => {
    await Promise.all(styles.map(loadStyle));
    return importer();
  });
}

// Each icon is drawn once and cloned after that: a list of messages asks
// for the same few marks hundreds of times.
const iconShapes = new Map();
// A button's command: the button is disabled (and shows `busyLabel`, when
// given) while `work` runs. A failure gives the button back as it was and goes
// to `fail`; after a success the button stays as `work` left it, since what
// the command did redraws or replaces it.
export async function whileBusy(button, work, fail, busyLabel) {
  const label = button.textContent;
  button.disabled = true;
  if (busyLabel !== undefined) button.textContent = busyLabel;
  try {
    await work();
  } catch (e) {
    if (busyLabel !== undefined) button.textContent = label;
    button.disabled = false;
    fail(e);
  }
}

export function buildIcon(name, extra = '') {
  const key = `${name} ${extra}`;
  if (!iconShapes.has(key)) iconShapes.set(key, drawIcon(name, extra));
  return iconShapes.get(key).cloneNode(true);
}

function drawIcon(name, extra) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', extra ? `ic ${extra}` : 'ic');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  for (const [kind, attrs] of ICONS[name] ?? []) {
    const shape = document.createElementNS(SVG, kind);
    for (const [k, v] of Object.entries(attrs)) shape.setAttribute(k, String(v));
    svg.append(shape);
  }
  return svg;
}

export function buildLogoMark(cls = 'mark') {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 64 64');
  svg.setAttribute('class', cls);
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  const parts = [
    ['rect', { x: 0, y: 0, width: 64, height: 64, rx: 15, fill: '#050D09' }],
    ['circle', { cx: 32, cy: 17, r: 5, fill: '#6EFACC' }],
    // The brand glyph: a ring with a tail, open at the lower right.
    ['path', { d: 'M32 25a13 13 0 1 0 8.2 23.1l4.9 4.9 3.5-3.5-4.9-4.9A13 13 0 0 0 32 25zm0 5.5a7.5 7.5 0 1 1 0 15 7.5 7.5 0 0 1 0-15z', fill: '#F4F7F5' }],
  ];
  for (const [kind, attrs] of parts) {
    const shape = document.createElementNS(SVG, kind);
    for (const [k, v] of Object.entries(attrs)) shape.setAttribute(k, String(v));
    svg.append(shape);
  }
  return svg;
}

export function avatarInitials(name) {
  let text = String(name ?? '').trim();
  const displayId = text.slice(0, 3).toUpperCase() === 'CX-';
  if (displayId) text = text.slice(3);
  const all = text.split(/\s+/).filter(Boolean);
  if (all.length === 0) return '?';
  // A word that opens with a mark says something about the name ("Ada (new)"
  // for a successor): its mark is no initial.
  const words = all.filter((p) => !/^\p{P}/u.test(p));
  const pieces = words.length ? words : all;
  const chars = (s) => Array.from(s);
  let out;
  if (pieces.length === 1) out = chars(pieces[0]).slice(0, displayId ? 2 : 1).join('');
  else out = chars(pieces[0])[0] + chars(pieces[pieces.length - 1])[0];
  return out.toUpperCase();
}

// Contact id -> the contact's key, so a person keyed either way gets one colour.
let contactKeys = new Map();
export function setContactKeys(map) {
  contactKeys = map;
}

export function avatarHue(key, name) {
  let text = String(key ?? '');
  if (contactKeys.has(text)) text = contactKeys.get(text);
  if (!text) text = String(name ?? '').trim().toLowerCase();
  let h = 7;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return h % 6;
}

export function buildAvatar(name, key, size = 'm', square = false) {
  return buildElement('span', {
    class: `av av-${size}${square ? ' sq' : ''}`,
    'data-initials': avatarInitials(name),
    'data-hue': avatarHue(key, name),
    'aria-hidden': 'true',
  });
}

export function buildIconButton(icon, label, attrs = {}) {
  const { class: cls, ...rest } = attrs ?? {};
  return buildElement('button', {
    type: 'button',
    'aria-label': label,
    title: label,
    ...rest,
    class: typeof cls === 'string' ? `icon-btn ${cls}` : 'icon-btn',
  }, buildIcon(icon));
}

export function buildIconLabel(icon, label) {
  return [buildIcon(icon), buildElement('span', { class: 'btn-label' }, label)];
}

export function buildField(label, control, hint) {
  if (!control.id) control.id = `f-${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`;
  return buildElement('div', { class: 'field' },
    buildElement('label', { class: 'field-label', for: control.id }, label),
    control,
    hint ? buildElement('p', { class: 'field-hint' }, hint) : null);
}

// Hides the window from screen capture while recovery words are shown, or
// stops hiding it. Answers whether it is hidden now: false where the window
// system offers no such protection, and after a failure.
export const protectWindow = (on) => invokeCommand('protect_window', { on }).then((hidden) => hidden === true, () => false);

export const CAPTURE_NOTE = 'This desktop cannot hide these words from screen capture: a program that records or shares the screen can read them.';

// The line under recovery words that says so, shown once `hidden` (a
// `protectWindow` answer) says the window is not hidden.
export function buildCaptureNote(hidden) {
  const note = buildElement('p', { class: 'capture-note', role: 'note' }, buildIcon('monitor'), buildElement('span', {}, CAPTURE_NOTE));
  note.hidden = true;
  hidden.then((yes) => { note.hidden = yes; });
  return note;
}

export function buildDialogActions(...buttons) {
  return buildElement('div', { class: 'dialog-actions' }, ...buttons);
}

export function buildSettingSwitch(control, title, note, extra) {
  control.setAttribute('role', 'switch');
  control.classList.add('switch');
  return buildElement('label', { class: 'setting-row' },
    buildElement('span', { class: 'setting-text' },
      buildElement('span', { class: 'setting-title' }, title),
      typeof note === 'string' ? buildElement('span', { class: 'setting-note' }, note) : note,
      extra),
    control);
}

export function buildEmptyState(icon, title, text, ...actions) {
  const shown = actions.flat().filter(Boolean);
  return buildElement('div', { class: 'empty-state' },
    buildElement('div', { class: 'empty-art' }, buildIcon(icon)),
    buildElement('h3', { class: 'empty-title' }, title),
    buildElement('p', { class: 'empty-text' }, text),
    shown.length ? buildElement('div', { class: 'empty-actions' }, ...shown) : null);
}

export function buildSkeletonRows(count, kind = 'conv') {
  const rows = [];
  for (let i = 0; i < count; i++) {
    if (kind === 'msg') {
      rows.push(buildElement('div', { class: `sk sk-msg${i % 3 === 1 ? ' out' : ''}`, 'aria-hidden': 'true' },
        buildElement('div', { class: `sk-bubble sk-b${i % 3}` })));
    } else {
      rows.push(buildElement('div', { class: 'sk sk-conv', 'aria-hidden': 'true' },
        buildElement('div', { class: 'sk-circle' }),
        buildElement('div', { class: 'sk-lines' },
          buildElement('div', { class: 'sk-line sk-l1' }),
          buildElement('div', { class: 'sk-line sk-l2' }))));
    }
  }
  return rows;
}

export function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

// One formatter serves every call: building one per call costs more than the
// rest of drawing a message.
let clockFormat = null;
export function formatClockTime(ms) {
  clockFormat ??= new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' });
  return clockFormat.format(new Date(ms));
}

let fullFormat = null;
// The full local date and time, as a tooltip gives it.
export function formatFullTime(ms) {
  fullFormat ??= new Intl.DateTimeFormat(undefined, {
    year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
  });
  return fullFormat.format(new Date(ms));
}

function dayStart(ms) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

// Calendar days, not 24-hour steps: a daylight-saving change keeps its day.
function weekAgoStart(now) {
  const d = new Date(now);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() - 7).getTime();
}

export function formatListTime(ms, now) {
  if (!ms) return '';
  const day = dayStart(ms);
  if (day === dayStart(now)) return formatClockTime(ms);
  if (day > weekAgoStart(now)) return new Date(ms).toLocaleDateString(undefined, { weekday: 'short' });
  return new Date(ms).toLocaleDateString(undefined, { day: 'numeric', month: 'short' });
}

export function formatDayLabel(ms, now) {
  const day = dayStart(ms);
  const today = dayStart(now);
  if (day === today) return 'Today';
  const n = new Date(now);
  if (day === new Date(n.getFullYear(), n.getMonth(), n.getDate() - 1).getTime()) return 'Yesterday';
  const d = new Date(ms);
  if (day > weekAgoStart(now)) return d.toLocaleDateString(undefined, { weekday: 'long' });
  const opts = { weekday: 'long', day: 'numeric', month: 'long' };
  if (d.getFullYear() !== n.getFullYear()) opts.year = 'numeric';
  return d.toLocaleDateString(undefined, opts);
}

export function protectionText(level) {
  switch (level) {
    case 'full': return 'Protected against later key theft and future quantum computers';
    case 'setup': return 'Setting up stronger protection…';
    case 'waiting': return 'Not yet fully protected: the other app has not answered with its new keys yet';
    default: return 'Older protection: this contact\'s app does not support the new one yet';
  }
}

export const olderAppText = (name) => `${name} seems to use an older Qen that cannot read your messages; ask them to update`;
export const contactUpdateText = (name) => `${name} needs to update Qen to keep chatting`;
export const retireConfirmText = (text) => `RETIRE ${text}`;
