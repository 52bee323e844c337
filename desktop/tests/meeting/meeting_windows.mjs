// Real program windows in one meeting through the test media server. Each
// program runs on a profile of its own with fake camera and microphone; its
// page's command channel is swapped, before the page loads, for one that
// answers from a fixed set, and the test plays the engine's part by pushing
// the meeting events into it. Everything from the channel's page end upwards
// is the real code: the meeting screen, the session, the frame worker and
// the web engine's media stack.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { webcrypto } from 'node:crypto';
import puppeteer from 'puppeteer-core';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const meetingKey = () => Buffer.from(webcrypto.getRandomValues(new Uint8Array(32))).toString('base64');

const TEAM_ID = 'a'.repeat(32);
const CHANNEL_ID = '1'.repeat(16);

// What the fixed channel answers; `name` is the profile's own name.
function installAnswers(name) {
  const now = Date.now();
  const hex = (n) => n.toString(16).padStart(64, '0');
  const team = {
    id: 'a'.repeat(32), name: 'Design', state: 'active', my_role: 'owner', version: 1, invited_by: '', accepted: true,
    members: [{ key: hex(1), name, display_id: 'CX-ME00000000000000', role: 'owner', is_me: true, status: 'available', status_since_ms: now,
      missing: 0, contact_id: '', keys_unverified: false, keys_conflict: false, name_clash: false, needs_update: false }],
    channels: [{ id: '1'.repeat(16), name: 'general', archived: false, unread: 0, conversation_id: '' }],
    needs_update: [],
  };
  const status = {
    has_identity: true, display_id: 'CX-ME00000000000000', profile_name: name, connection: 'connected', connection_detail: '', long_poll: true,
    server_configured: true, presence: 'available', uploads_left: 20, files_hide_address: false, retired: false, restored_note: '', v4_published: true, server_link: 'pinned',
  };
  const answers = {
    status, contacts: [], conversations: [], teams: [team], notifications_blocked: false, new_identity_status: {},
    messages: [], channel_messages: [], mark_channel_read: null, network_id: '',
    start_meeting: null, join_meeting: null, leave_meeting: null, call_timing: null, meeting_sfu_ticket: '',
  };
  const asked = [];
  const answered = [];
  const pushed = [];
  const qen = {
    answered: { connect: (fn) => answered.push(fn) },
    pushed: { connect: (fn) => pushed.push(fn) },
    invoke: (id, command, json) => {
      asked.push([command, JSON.parse(json)]);
      setTimeout(() => {
        const known = command in answers;
        const payload = known ? JSON.stringify(answers[command] ?? null) : `${command} is not among the fixed answers`;
        for (const fn of answered) fn(id, known, false, payload);
      }, 0);
    },
    ready: () => {},
  };
  window.__asked = asked;
  window.__push = (payload) => { for (const fn of pushed) fn('qen://event', JSON.stringify(payload)); };
  class FakeChannel { constructor(transport, done) { done({ objects: { qen } }); } }
  Object.defineProperty(window, 'QWebChannel', { get: () => FakeChannel, set: () => {}, configurable: false });
}

async function connect(port) {
  for (let i = 0; i < 1200; i++) {
    try {
      return await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    } catch {
      await sleep(100);
    }
  }
  throw new Error('the program opened no DevTools endpoint');
}

// One program with its window's page ready on the team view.
export async function openWindow(program, name, { folder, log }) {
  const port = await freePort();
  const env = {
    ...process.env,
    QT_QPA_PLATFORM: 'offscreen',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream --use-fake-ui-for-media-stream',
  };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  const child = spawn(program, [`--data-dir=${join(folder, name.replace(/\W/g, ''))}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  child.stdout.on('data', (d) => lines.push(String(d)));
  child.stderr.on('data', (d) => lines.push(String(d)));
  const browser = await connect(port);
  let page;
  for (let i = 0; i < 1200 && !page; i++) {
    page = (await browser.pages()).find((p) => p.url().startsWith('qen://app/'));
    if (!page) await sleep(100);
  }
  if (!page) throw new Error(`no page in ${name}'s program`);
  await page.setViewport({ width: 1280, height: 800 });
  // The page's policy lets sockets reach only the release's media server;
  // the test's server is on the loopback.
  await page.setBypassCSP(true);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => log?.(`${name}: ${m.text()}`));
  await page.evaluateOnNewDocument(installAnswers, name);
  await page.reload();
  await labelled(`${name}: the shell`, page.waitForFunction(() => document.querySelector('#rail-teams'), { timeout: STEP_MS }));
  await page.evaluate(() => document.querySelector('#rail-teams').click());
  await labelled(`${name}: the team header`, page.waitForFunction(() => document.querySelector('#btn-start-meeting, #btn-join-meeting'), { timeout: STEP_MS }));
  const push = (payload) => page.evaluate((p) => window.__push({ type: 'call', payload: p }), payload);
  const close = async () => {
    browser.disconnect();
    child.kill();
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  };
  return { name, page, push, close, errors, lines, child };
}

export function joinedPayload({ role, idx, token, emk, sfuUrl, epoch = 0, video = true }) {
  return {
    kind: 'meeting_joined', role, token, team: TEAM_ID, channel: CHANNEL_ID, group_call: false, title: 'Design review',
    idx, epoch, emk, video, max_members: 9, sfu_url: sfuUrl, g: 2, admission: 'open', admission_asked: 'open', fv: 2,
    ice: { servers: [], policy: 'all', turn_configured: false },
  };
}

// A busy machine starting several web engines at once can be slow.
const STEP_MS = 90000;

const labelled = (what, promise) => promise.catch((e) => { throw new Error(`${what}: ${e.message}`); });

// A button pressed as soon as it is there and enabled. The click is given
// in the page: the header is drawn anew as events come, and a pointer's
// press and release may land on two different drawings of one button.
export async function press(w, selector) {
  await labelled(`${w.name}: ${selector}`, w.page.waitForFunction((s) => document.querySelector(s) && !document.querySelector(s).disabled, { timeout: STEP_MS }, selector));
  await w.page.evaluate((s) => document.querySelector(s).click(), selector);
}

// The host starts from the team header; the engine's answer is its key event.
export async function hostStarts(w, meeting) {
  await press(w, '#btn-start-meeting');
  await w.push(joinedPayload({ ...meeting, role: 'host', idx: 0 }));
  await labelled(`${w.name}: the meeting view`, w.page.waitForFunction(() => document.querySelector('#meeting'), { timeout: STEP_MS }));
}

// A member sees the meeting announced, asks to join, and gets its key.
export async function memberJoins(w, meeting, idx, { video = true } = {}) {
  await w.push({ kind: 'meeting_started', team: TEAM_ID, token: meeting.token, title: 'Design review', host: 'Host' });
  await press(w, video ? '#btn-join-meeting' : '#btn-join-meeting-voice');
  await labelled(`${w.name}: asking to join`, w.page.waitForFunction(() => window.__asked.some(([c]) => c === 'join_meeting'), { timeout: STEP_MS }));
  await w.push(joinedPayload({ ...meeting, role: 'member', idx }));
  await labelled(`${w.name}: the meeting view`, w.page.waitForFunction(() => document.querySelector('#meeting'), { timeout: STEP_MS }));
}

// The worker's counts and what the tiles play, as the page sees them now.
export function meetingState(w) {
  return w.page.evaluate(() => ({
    stats: window.__qenMeetingStats ?? null,
    tiles: [...document.querySelectorAll('#meeting-grid .tile')].map((t) => ({
      idx: Number(t.dataset.idx), width: t.querySelector('video').videoWidth, name: t.querySelector('.tile-name').textContent,
    })),
    info: document.querySelector('#meeting .meeting-info')?.textContent ?? null,
  }));
}

export async function waitFor(what, check, timeoutMs) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last.ok) return last;
    await sleep(200);
  }
  throw new Error(`${what}: not reached; last seen ${JSON.stringify(last)}`);
}

export function profileFolder() {
  const folder = mkdtempSync(join(tmpdir(), 'qen-meeting-'));
  return { folder, remove: () => rmSync(folder, { recursive: true, force: true }) };
}
