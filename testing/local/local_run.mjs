// What every driver of the headless local run does the same way: start
// scripts/run-local, learn the DevTools ports of its programs (two unless a
// driver asks for more), and the steps a person takes in a window that are
// not what a driver tests.
import { spawn } from 'node:child_process';
import { lstatSync, readdirSync, readFileSync } from 'node:fs';

import { attachWindow } from '../../desktop/tests/program_window.mjs';

// One run of the script on a state folder, once it says its programs run:
// `ports` by profile name ("a", "b", ...; missing when it failed first), `ended`
// settles with its exit, `readyAfter` is the time from the command to "ready"
// in ms, `said()` is what it has written to standard error so far (passed on
// to the driver's own). It is interrupted when the driver ends, however the
// driver ends. `args` go to the script after its own, `env` into its
// environment.
export async function startLocalRun(runLocal, state, { args = [], env = {} } = {}) {
  const began = Date.now();
  const run = spawn('setpriv', ['--pdeathsig', 'INT', '--', runLocal, '--headless', '--no-build', '--state', state, ...args],
                    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  const ended = new Promise((resolve) => run.on('exit', (code, signal) => resolve({ code, signal })));
  let said = '';
  run.stderr.on('data', (chunk) => {
    said += chunk;
    process.stderr.write(chunk);
  });
  const ports = {};
  await new Promise((resolve) => {
    let text = '';
    run.stdout.on('data', (chunk) => {
      text += chunk;
      for (const [, name, port] of text.matchAll(/^devtools (\S+) (\d+)$/gm)) ports[name] = port;
      if (/^ready$/m.test(text)) resolve();
    });
    ended.then(() => resolve());
  });
  return { run, ended, ports, readyAfter: Date.now() - began, said: () => said };
}

// The longest silence between run-local's own lines in `said`, in seconds.
export function longestSilence(said) {
  const times = [...said.matchAll(/^run-local \[\s*(\d+\.\d) s\]/gm)].map((m) => Number(m[1]));
  return times.slice(1).reduce((most, t, i) => Math.max(most, t - times[i]), 0);
}

// Every process of the machine but the driver itself, each as its pid and
// arguments. One that has ended but is not yet reaped counts as gone.
export function commandLines() {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      if ('ZX'.includes(stat[stat.lastIndexOf(') ') + 2])) continue;
      found.push({ pid: Number(name), args: readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean) });
    } catch { /* gone meanwhile */ }
  }
  return found;
}

// The processes that name the state folder on their command line: once the
// run has stopped there must be none, whoever started them (a program
// started again by another, one opened on a kept identity, their tor
// programs, the relays).
export function processesOfRun(state) {
  const names = (a) => a === state || a.startsWith(`${state}/`) || a.includes(`=${state}/`);
  return commandLines().filter(({ args }) => args.some(names));
}

// The names of the programs the run's network recorded as started that still
// run, each known by its id and start time (ids are reused); one that has
// ended but is not yet reaped counts as gone.
export function networkStillRunning(state) {
  const runs = (pid, began) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
      return fields[0] !== 'Z' && fields[0] !== 'X' && fields[19] === began;
    } catch {
      return false;
    }
  };
  let record = '';
  try { record = readFileSync(`${state}/network/pids`, 'utf8'); } catch { return []; }
  return record.split('\n').filter(Boolean).map((line) => line.split(' '))
    .filter(([pid, , began]) => runs(Number(pid), began)).map(([, name]) => name);
}

// What is wrong with the modes of everything under the state folder: each
// folder must be 0700 and everything else the user's alone, but for what the
// programs saved, under downloads/, which follows the `umask` the run was
// started with, as any download does. Symbolic links have no mode of their own.
export function modesNotPrivate(state, umask) {
  const wrong = [];
  const walk = (path, saved) => {
    const st = lstatSync(path);
    const mode = st.mode & 0o7777;
    const want = saved ? (st.isDirectory() ? 0o777 : 0o666) & ~umask : (st.isDirectory() ? 0o700 : null);
    const bad = st.isSymbolicLink() ? false : want === null ? (mode & 0o077) !== 0 : mode !== want;
    if (bad) wrong.push(`${path} ${mode.toString(8)}`);
    if (st.isDirectory()) for (const name of readdirSync(path)) walk(`${path}/${name}`, saved || path === `${state}/downloads`);
  };
  walk(state, false);
  return wrong;
}

// One of the run's windows at the size the screenshots are taken at, with
// the script errors of its page gathered in `page.errors`. Long waits on the
// page must outlast the protocol's own bound.
export async function openWindow(port) {
  const { browser, page } = await attachWindow(port, { protocolTimeout: 600000 });
  await page.setViewport({ width: 1200, height: 760 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.errors = errors;
  return { browser, page };
}

// What a window shows, for the record of a failure.
const describeWindow = () => JSON.stringify({
  chats: [...document.querySelectorAll('#conv-list .conv')].map((c) => c.textContent),
  title: document.getElementById('chat-title')?.textContent,
  messages: [...document.querySelectorAll('#messages .msg')].map((m) => `${m.dataset.status}:${m.querySelector('.text')?.textContent}`),
  dialog: document.getElementById('overlay')?.hidden === false ? document.getElementById('overlay').innerText : '',
  banner: document.getElementById('banner')?.hidden ? '' : document.getElementById('banner-text')?.textContent,
  connection: document.getElementById('connection')?.textContent,
});

// The profile names of the run's programs, in the order they are started.
const PROFILES = 'abcdefghi';

// Ends a driver that failed: each window photographed into the folder
// (failed-a.png, failed-b.png, ...) and described; then the run is
// interrupted and awaited, and the driver exits.
export async function endFailedRun({ run, ended }, browsers, pages, shots) {
  for (const [i, p] of pages.entries()) {
    await p.screenshot({ path: `${shots}/failed-${PROFILES[i]}.png` }).catch(() => {});
    console.error(`${PROFILES[i].toUpperCase()}: ${await p.evaluate(describeWindow).catch((e) => String(e))}`);
  }
  for (const b of browsers) await b.disconnect().catch(() => {});
  run.kill('SIGINT');
  await ended;
  process.exit(1);
}

// A run whose `count` windows (A's, B's, ...; `pages` in that order) show
// onboarding or the shell, for a driver that runs through once: `fail`
// records the windows and ends the driver (a stray rejection too); `finish`
// fails on a script error of any page, else lets go of the windows and
// interrupts the run, whose end `ended` then awaits. `since` tells how long
// the driver has run; `options` go to startLocalRun, with --programs added
// for more than two. `pid` is run-local's own process.
export async function localWindows(runLocal, state, shots, since, count, options = {}) {
  const args = count === 2 ? options.args : [...(options.args ?? []), '--programs', String(count)];
  const localRun = await startLocalRun(runLocal, state, { ...options, args });
  const browsers = [];
  const pages = [];
  const fail = async (why) => {
    console.error(`${why} (after ${since()}; logs in ${state}/logs)`);
    await endFailedRun(localRun, browsers, pages, shots);
  };
  process.on('unhandledRejection', (e) => fail(`failed: ${e?.stack ?? e}`));
  const ports = [...PROFILES.slice(0, count)].map((name) => localRun.ports[name]);
  if (!ports.every(Boolean)) await fail(`run-local did not start all ${count} programs`);
  const opened = await Promise.all(ports.map((port) => openWindow(port))).catch((e) => fail(e.message));
  for (const { browser, page } of opened) {
    browsers.push(browser);
    pages.push(page);
  }
  await Promise.all(pages.map((p) => p.waitForSelector('.setup-card .choice, #rail-chat, #fatal-reason', { timeout: 60000 })))
    .catch((e) => fail(e.message));
  for (const p of pages) {
    const fatal = await p.$eval('#fatal-reason', (e) => e.textContent).catch(() => null);
    if (fatal !== null) await fail(`a window shows the start-up error "${fatal}"`);
  }
  const finish = async () => {
    for (const [i, p] of pages.entries()) {
      if (p.errors.length) await fail(`${PROFILES[i].toUpperCase()}'s page: ${p.errors.join(' | ')}`);
    }
    for (const browser of browsers.splice(0)) await browser.disconnect();
    localRun.run.kill('SIGINT');
  };
  return { pages, fail, finish, ended: localRun.ended, pid: localRun.run.pid };
}

// The run of two windows, A's and B's, that most drivers make.
export async function twoWindows(runLocal, state, shots, since, options) {
  const { pages: [a, b], ...run } = await localWindows(runLocal, state, shots, since, 2, options);
  return { a, b, ...run };
}

// The promise, or the error "<what> within <seconds> s" once `ms` pass first.
export function within(ms, what, p) {
  let timer;
  return Promise.race([p, new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} within ${ms / 1000} s`)), ms); })])
    .finally(() => clearTimeout(timer));
}

// Where a person would press the element: the centre of it, once it is in
// the page, enabled, shown, scrolled into view and the topmost element there;
// otherwise why it cannot be pressed yet. Runs in the page.
function pointToPress(target) {
  if (!target?.isConnected) return { why: 'it is not in the page' };
  if (target.disabled) return { why: 'it is disabled' };
  target.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const box = target.getBoundingClientRect();
  if (box.width < 1 || box.height < 1) return { why: 'it is not shown' };
  const x = box.left + box.width / 2;
  const y = box.top + box.height / 2;
  const top = document.elementFromPoint(x, y);
  if (top && (top === target || target.contains(top))) return { x, y };
  const name = (e) => (e ? `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''}${[...e.classList].map((c) => `.${c}`).join('')}` : 'nothing');
  return { why: `${name(top)} covers its centre` };
}

// Presses, with the mouse at its centre, the element that `find(...args)`
// gives in the page (null while there is none). The press goes through the
// web engine's own hit testing, as a person's does, so a control that another
// element covers is not pressed: until it is uncovered it is looked up again
// (the shell draws itself again as its answers come in, replacing what was
// found), and the error names what covered it. Only the moment of pressing
// comes from outside the page.
export async function pressFound(page, what, find, args = [], ms = 30000) {
  const deadline = Date.now() + ms;
  let why = 'it is not in the page';
  for (;;) {
    const left = deadline - Date.now();
    const found = left > 0
      ? await page.waitForFunction(find, { timeout: left, polling: 100 }, ...args).catch(() => null)
      : null;
    const point = found ? await found.evaluate(pointToPress).catch(() => null) : null;
    await found?.dispose().catch(() => {});
    if (point && 'x' in point) {
      await page.mouse.click(point.x, point.y);
      return;
    }
    if (point) why = point.why;
    if (Date.now() >= deadline) throw new Error(`${what} could not be pressed within ${ms / 1000} s: ${why}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The same for the first element the selector finds.
export function press(page, selector, ms = 30000) {
  return pressFound(page, selector, (sel) => document.querySelector(sel), [selector], ms);
}

// The same for the first element the selector finds whose text holds `text`.
export function pressText(page, selector, text, ms = 30000) {
  return pressFound(page, `"${text}" (${selector})`, (sel, t) => [...document.querySelectorAll(sel)]
    .find((e) => e.textContent.includes(t)) ?? null, [selector, text], ms);
}

// A new identity by the onboarding screens, into the shell.
export async function onboard(page, name) {
  await pressText(page, '.choice', 'Create a new identity');
  await page.waitForSelector('.phrase li');
  await press(page, '#words-written');
  await page.type('.setup-card input[type="text"]', name);
  await press(page, '#btn-create');
  await page.waitForSelector('#rail-chat', { timeout: 120000 });
}

// Until the sender's open conversation marks its message delivered, by the
// event alone; throws after `ms`.
export async function delivered(page, text, ms) {
  try {
    await page.waitForFunction((t) => [...document.querySelectorAll('#messages .msg.out')]
      .some((m) => m.querySelector('.text')?.textContent === t && m.dataset.status === 'delivered'
        && m.querySelector('.st.delivered')?.getAttribute('title') === 'Delivered'), { timeout: ms, polling: 250 }, text);
  } catch {
    throw new Error(`"${text}" was not marked delivered within ${ms / 1000} s`);
  }
}

// A code shown before the app has published its keys is incomplete (the
// engine says so in its log), so a driver waits, as a person sees it, until
// both connection lines say they are connected.
export async function bothConnected(pages, ms) {
  await Promise.all(pages.map((p) => p.waitForFunction(
    () => document.querySelector('#connection span')?.textContent.startsWith('Connected over Tor'), { timeout: ms })))
    .catch(() => { throw new Error(`both connected within ${ms / 1000} s`); });
  await new Promise((r) => setTimeout(r, 3000));
}

// The contact code the window shows in its dialog, once its picture is drawn;
// `shown` runs while the dialog is open, then the dialog is closed.
export async function showCode(page, shown = async () => {}) {
  await press(page, '#btn-my-code');
  const code = await (await page.waitForFunction(() => document.getElementById('my-link')?.value || null, { timeout: 60000 })).jsonValue();
  await page.waitForFunction(() => document.querySelector('.qr')?.naturalWidth > 0 || !document.querySelector('.qr-frame'), { timeout: 30000 });
  await shown();
  await press(page, '#my-link-close');
  return code;
}

// The code pasted into Add contact, as a person does, with a name for its
// owner, until the chat with them is open.
export async function addByCode(page, code, name, ms) {
  await press(page, '#btn-add-contact');
  await page.waitForSelector('#add-link');
  await page.evaluate((text) => {
    const area = document.getElementById('add-link');
    area.value = text;
    area.dispatchEvent(new Event('input', { bubbles: true }));
  }, code);
  await page.type('#add-name', name);
  await press(page, '#add-go');
  await page.waitForFunction((n) => document.getElementById('chat-title')?.textContent === n, { timeout: ms }, name)
    .catch(() => { throw new Error(`the chat with ${name} opens within ${ms / 1000} s`); });
}

// A message typed into the open conversation and sent with Enter, until it
// shows as the sender's own; throws with the composer's error line. A pane
// drawn again (a reload after an event) between finding the composer and
// typing takes the keys with the old one, so typing is tried again on the
// new composer, from empty.
export async function sendText(page, text) {
  let typed = '';
  for (let attempt = 0; attempt < 5 && typed !== text; attempt++) {
    if (attempt > 0) await new Promise((r) => setTimeout(r, 500));
    try {
      await page.$eval('#composer-input', (e) => {
        e.value = '';
        e.dispatchEvent(new Event('input', { bubbles: true }));
        e.focus();
      });
      await page.keyboard.type(text);
      typed = await page.$eval('#composer-input', (e) => e.value);
    } catch (e) {
      // The composer found was replaced by the redraw before it was used.
      if (!/detached|find element|No node/i.test(String(e?.message))) throw e;
      typed = '';
    }
  }
  if (typed !== text) throw new Error(`the composer holds "${typed}" after typing "${text}"`);
  await page.keyboard.press('Enter');
  await page.waitForFunction((t) => [...document.querySelectorAll('#messages .msg.out .text')].some((e) => e.textContent === t)
    || document.getElementById('composer-error')?.textContent, { timeout: 30000 }, text);
  const error = await page.$eval('#composer-error', (e) => e.textContent);
  if (error) throw new Error(`sending "${text}": ${error}`);
}

// Until the open conversation shows that message from the other side.
export async function received(page, text, ms) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#messages .msg.in .text')].some((e) => e.textContent === t),
                             { timeout: ms }, text)
    .catch(() => { throw new Error(`"${text}" arrives within ${ms / 1000} s`); });
}
