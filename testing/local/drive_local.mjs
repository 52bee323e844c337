// The local run as a newcomer meets it, driven from outside. A first
// scripts/run-local --headless brings up the private network and two
// programs: both windows go through onboarding, each adds the other's contact
// code, one message goes each way, and each sender's window must show its
// message delivered; a file A sends, B saves into B's own folder of the
// run, with the mode the user's umask gives it. An interrupt must then stop
// everything the run started, and leave nothing in the state folder that
// others could read, but for the saved file. A second run on the same state
// folder must open both profiles straight into the shell with the
// conversation kept, and carry a new message over its new network; a
// connection mode chosen in its settings must reach the profile's
// connect.json. A's connection cannot come in that run until then (its
// profile names a bridge nobody answers on), and the run must say that it
// waits for A at least every 10 s. Then B's program ends and A switches to a
// new identity, which starts A's program again: the run must go on, tell of
// the restart, and open the retired identity from A's Settings in a window of
// its own; its interrupt must stop all of these too, leaving no process that
// names the state folder. Both windows are photographed with their delivered
// messages. The time from each command to its windows is printed.
//   node drive_local.mjs <run-local> <state folder> <screenshot path>
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname } from 'node:path';

import { attachWindow } from '../../desktop/tests/program_window.mjs';
import {
  addByCode, delivered, longestSilence, modesNotPrivate, networkStillRunning, onboard, press, pressFound, processesOfRun,
  sendText, showCode, startLocalRun,
} from './local_run.mjs';

const [runLocal, state, shot] = process.argv.slice(2);
// A mask other than the usual one, so that a saved file that merely kept a
// fixed mode shows; run-local and its programs inherit it.
const USER_UMASK = 0o027;
process.umask(USER_UMASK);
const began = Date.now();
const since = () => `${((Date.now() - began) / 1000).toFixed(1)} s`;
const note = (what) => console.log(`local run: ${what} after ${since()}`);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
// A bound that keeps nothing alive once the work it bounds is done.
const limit = (ms, what) => new Promise((_, reject) => {
  setTimeout(() => reject(new Error(`no ${what} within ${ms / 1000} s`)), ms).unref();
});

let current = null;
const fail = async (why) => {
  console.error(`${why} (after ${since()}; logs in ${state}/logs)`);
  if (current) await current.stop().catch(() => {});
  process.exit(1);
};

async function windowOf(port, browsers) {
  const { browser, page } = await attachWindow(port).catch((e) => fail(e.message));
  browsers.push(browser);
  return page;
}

// One run of the script, until both pages show onboarding or the shell.
async function startRun() {
  const { run, ended, ports, readyAfter, said } = await startLocalRun(runLocal, state);
  note(`windows open ${(readyAfter / 1000).toFixed(1)} s after the command`);
  const browsers = [];
  let over = false;
  ended.then(() => { over = true; });
  current = {
    said,
    ports,
    browsers,
    over: () => over,
    async stop() {
      for (const b of browsers) await b.disconnect().catch(() => {});
      run.kill('SIGINT');
      return Promise.race([ended, limit(60000, 'end of run-local after its interrupt')]);
    },
  };
  if (!ports.a || !ports.b) await fail('run-local did not start both programs');
  const pages = await Promise.all([windowOf(ports.a, browsers), windowOf(ports.b, browsers)]);
  await Promise.all(pages.map((p) => p.waitForSelector('.setup-card .choice, #rail-chat, #fatal-reason', { timeout: 60000 })));
  for (const p of pages) {
    const fatal = await p.$eval('#fatal-reason', (e) => e.textContent).catch(() => null);
    if (fatal !== null) await fail(`a window shows the start-up error "${fatal}"`);
  }
  return pages;
}

// Stops the run, and whatever the run recorded as started must be gone with it.
async function stopRun() {
  const { code, signal } = await current.stop();
  current = null;
  const left = networkStillRunning(state);
  if (left.length) await fail(`programs of the network still run after the stop: ${left.join(' ')}`);
  // What follows a log ends within its next look at the run, a second later.
  let stray = processesOfRun(state);
  for (let i = 0; i < 30 && stray.length; i++) {
    await pause(100);
    stray = processesOfRun(state);
  }
  if (stray.length) await fail(`still running after the stop:\n  ${stray.map((p) => `${p.pid} ${p.args.join(' ')}`).join('\n  ')}`);
  note(`run-local stopped (${signal ?? `code ${code}`})`);
  const open = modesNotPrivate(state, USER_UMASK);
  if (open.length) await fail(`readable by others in the state folder after the run:\n  ${open.join('\n  ')}`);
}

// A sends a small file; B saves it, and it lands in B's own folder of the run
// with the content sent and the mode the user's umask gives a new file.
async function sendAndSave(from, to, name, content) {
  const path = `${mkdtempSync(`${tmpdir()}/qen-local-file.`)}/${name}`;
  writeFileSync(path, content);
  const input = await from.waitForSelector('#composer-file', { timeout: 30000 });
  await input.uploadFile(path);
  const save = `#messages .msg.in button[data-save]`;
  await to.waitForFunction((sel, n) => [...document.querySelectorAll(sel)]
    .some((b) => b.closest('.attachment')?.querySelector('.file-name')?.textContent === n && b.textContent === 'Save'),
  { timeout: 120000, polling: 250 }, save, name);
  await pressFound(to, `the Save button of "${name}"`, (sel, n) => [...document.querySelectorAll(sel)]
    .find((b) => b.closest('.attachment')?.querySelector('.file-name')?.textContent === n) ?? null, [save, name]);
  const banner = await (await to.waitForFunction(() => {
    const text = document.getElementById('banner')?.hidden ? '' : document.getElementById('banner-text')?.textContent;
    return text?.startsWith('Saved to ') ? text : null;
  }, { timeout: 30000 })).jsonValue();
  const saved = banner.slice('Saved to '.length);
  if (saved !== `${state}/downloads/profile-b/${name}`) await fail(`B saved "${name}" to ${saved}`);
  if (readFileSync(saved, 'utf8') !== content) await fail(`the saved "${name}" holds something else`);
  const mode = statSync(saved).mode & 0o777;
  if (mode !== (0o666 & ~USER_UMASK)) await fail(`the saved "${name}" has mode ${mode.toString(8)}`);
  rmSync(dirname(path), { recursive: true });
  note(`the file A sent is saved in B's folder of the run (mode ${mode.toString(8)})`);
}

// A person's steps in a window.
async function openChat(page, name) {
  await pressFound(page, `the chat with ${name} in the list`, (n) => [...document.querySelectorAll('#conv-list .conv-name')]
    .find((e) => e.textContent === n)?.closest('button') ?? null, [name]);
  await page.waitForFunction((name) => document.querySelector('#chat-title')?.textContent === name, { timeout: 30000 }, name);
}

// The chat pane is drawn again as the new contact's first events come in,
// and keys typed into a composer it has just replaced are lost.
const send = (page, text) => sendText(page, text).catch((e) => fail(e.message));

// What the open conversation shows: each message's direction, text (or the
// name of its file) and mark.
const shown = (page) => page.$$eval('#messages .msg', (els) => els.map((e) => ({
  out: e.classList.contains('out'),
  text: e.querySelector('.text')?.textContent || e.querySelector('.file-name')?.textContent || '',
  status: e.dataset.status,
})));

// A message counts as delivered when its sender's window marks it so.
async function markedDelivered(page, text, what) {
  await delivered(page, text, 120000);
  note(`${what} delivered`);
}

async function main() {
  // ---- the first run: onboarding, contacts, a message each way
  let [a, b] = await startRun();
  note('both windows open');
  await Promise.all([onboard(a, 'Ada'), onboard(b, 'Ben')]);
  note('both identities created');

  // Each copies the other's contact code across and adds it.
  const [codeA, codeB] = await Promise.all([showCode(a), showCode(b)]);
  await Promise.all([addByCode(a, codeB, 'Ben', 60000), addByCode(b, codeA, 'Ada', 60000)]);
  note('both contacts added');
  await send(a, 'hello Ben');
  await send(b, 'hello Ada');
  await Promise.all([markedDelivered(a, 'hello Ben', 'the message to Ben'), markedDelivered(b, 'hello Ada', 'the message to Ada')]);
  await sendAndSave(a, b, 'notes.txt', 'the minutes of Tuesday\n');
  await a.screenshot({ path: shot.replace(/\.png$/, '-a.png') });
  await b.screenshot({ path: shot.replace(/\.png$/, '-b.png') });
  await stopRun();

  // ---- the second run: the same profiles, the conversation kept; A names a
  // bridge nobody answers on, so it cannot connect until Direct is chosen
  writeFileSync(`${state}/profile-a/tor/connect.json`, JSON.stringify({
    mode: 'custom', custom_bridges: ['127.0.0.1:9 0123456789ABCDEF0123456789ABCDEF01234567'],
  }), { mode: 0o600 });
  [a, b] = await startRun();
  note('both windows open again');
  for (const [page, who] of [[a, 'Ada'], [b, 'Ben']]) {
    if (!(await page.$('#rail-chat'))) await fail(`${who}'s window did not open on the shell`);
  }
  await openChat(a, 'Ben');
  const kept = (await shown(a)).map((m) => `${m.out ? '>' : '<'} ${m.text}`).sort();
  if (JSON.stringify(kept) !== JSON.stringify(['< hello Ada', '> hello Ben', '> notes.txt'])) await fail(`Ada's conversation after the restart: ${JSON.stringify(kept)}`);
  // While A cannot connect, the run keeps saying that it waits for it.
  const open = current.said().indexOf('every window is open');
  const waitLines = () => current.said().slice(open).match(/waiting for [^\n]*profile-a[^\n]* to connect/g) ?? [];
  for (let i = 0; i < 300 && waitLines().length < 2; i++) await pause(100);
  if (waitLines().length < 2) await fail('run-local did not keep saying that it waits for profile-a to connect');
  const silence = longestSilence(current.said().slice(open));
  if (silence > 11) await fail(`run-local was silent for ${silence.toFixed(1)} s while profile-a could not connect`);
  note(`the run said ${waitLines().length} times that it waits for profile-a (longest silence ${silence.toFixed(1)} s)`);

  // Settings: a connection mode chosen in the window reaches the profile's connect.json.
  await press(a, '#rail-settings');
  await a.waitForSelector('input[name="conn-mode"][value="direct"]', { timeout: 30000 });
  // A's connection state changes while it tries its bridge, and the settings
  // drawn again for that may take the choice back before it is used.
  let used = false;
  for (let i = 0; i < 10 && !used; i++) {
    await press(a, 'input[name="conn-mode"][value="direct"]');
    used = await press(a, '#btn-use-connection', 2000).then(() => true, () => false);
  }
  if (!used) await fail('"Use this" stayed disabled with Direct chosen');
  let written = null;
  for (let i = 0; i < 300 && written?.mode !== 'direct'; i++) {
    try { written = JSON.parse(readFileSync(`${state}/profile-a/tor/connect.json`, 'utf8')); } catch { written = null; }
    if (written?.mode !== 'direct') await pause(100);
  }
  if (written?.mode !== 'direct') await fail(`connect.json after choosing Direct: ${JSON.stringify(written)}`);
  await a.screenshot({ path: shot.replace(/\.png$/, '-settings.png') });
  note('the connection mode chosen in the settings is saved');
  await openChat(b, 'Ada');
  await send(b, 'still here');
  await markedDelivered(b, 'still here', 'the message after the restart');

  await switchAndOpenTheOldIdentity(a);
  await stopRun();
}

// How many times a profile's log says its window opened.
const windowsOpened = (name) => readFileSync(`${state}/logs/profile-${name}.log`, 'utf8')
  .split('\n').filter((l) => l === 'qen-teams-local: window open').length;

// Until the run has said `line` (a regular expression), or fail with `what`.
async function runSays(line, what, ms = 60000) {
  for (const end = Date.now() + ms; Date.now() < end; await pause(200)) {
    if (line.test(current.said())) return;
    if (current.over()) break;
  }
  await fail(current.over() ? `run-local ended before ${what}` : `run-local did not say ${what} within ${ms / 1000} s`);
}

// B's program ends; A retires its identity, makes a new one and switches to
// it, which starts A's program again on the same DevTools port. The run must
// go on through that, and A's Settings must open the retired identity in a
// window of its own, which the run tells of.
async function switchAndOpenTheOldIdentity(a) {
  const bProgram = processesOfRun(state).find((p) => p.args[0].endsWith('/qen-teams-local') && p.args.includes(`${state}/profile-b`));
  if (!bProgram) await fail('no program of profile-b is found');
  process.kill(bProgram.pid, 'SIGTERM');
  await runSays(/profile-b: its program ended/, 'that profile-b\'s program ended');

  const oldId = await a.$eval('#me-id', (e) => e.textContent);
  // Settings are still open from the choice of a connection.
  if (!(await a.$('#btn-retire'))) await press(a, '#rail-settings');
  await press(a, '#btn-retire');
  await press(a, '#btn-retire-new-identity');
  await a.waitForFunction(() => document.querySelectorAll('.phrase li').length === 24, { timeout: 30000 });
  await press(a, '#new-identity-written');
  await press(a, '#btn-new-identity');
  await a.waitForSelector('#retire-successor[readonly]', { timeout: 120000 });
  const newId = /Your new identity (CX-\S+), made on this PC\./.exec(await a.$eval('#retire-successor + .field-hint', (e) => e.textContent))?.[1];
  if (!newId) await fail('the retire dialog names no new identity');
  await a.type('#retire-confirm', `RETIRE ${oldId}`);
  await press(a, '#btn-retire-go');
  await a.waitForSelector('#retired-summary', { timeout: 60000 });
  await press(a, '#btn-retired-switch');
  await a.waitForSelector('#switch-progress');
  // Ben's program is gone, but the server may already hold his notice: the
  // dialog then offers the plain switch, and otherwise the forced one, which
  // takes two presses. Either restarts the program.
  const told = await a.waitForFunction(() => {
    const plain = document.getElementById('btn-switch-restart');
    const forced = document.getElementById('btn-switch-anyway');
    if (plain && !plain.disabled) return 'plain';
    return forced && !forced.hidden ? 'forced' : null;
  }, { timeout: 60000, polling: 100 }).then((h) => h.jsonValue());
  let last = '#btn-switch-restart';
  if (told === 'forced') {
    await press(a, '#btn-switch-anyway');
    await a.waitForFunction(() => document.getElementById('btn-switch-anyway')?.textContent === 'Switch anyway, they will not be told');
    last = '#btn-switch-anyway';
  }
  note(`the switch was offered ${told === 'forced' ? 'forced, with Ben not told' : 'plainly, everyone told'}`);
  const opened = windowsOpened('a');
  const gone = new Promise((r) => a.browser().once('disconnected', r));
  // The press ends the program, which may take DevTools with it before it answers.
  await press(a, last).catch(() => {});
  await Promise.race([gone, limit(60000, 'end of A\'s program after the switch')]).catch((e) => fail(e.message));

  await runSays(/profile-a: the program started again/, 'that profile-a\'s program started again');
  for (let i = 0; i < 600 && windowsOpened('a') === opened; i++) await pause(100);
  if (windowsOpened('a') === opened) await fail('the restarted program of profile-a opened no window');
  a = await windowOf(current.ports.a, current.browsers);
  await a.waitForSelector('#rail-chat', { timeout: 120000 });
  await a.waitForFunction((id) => document.getElementById('me-id')?.textContent === id, { timeout: 30000 }, newId)
    .catch(async () => fail(`after the switch A shows ${await a.$eval('#me-id', (e) => e.textContent)}, not ${newId}`));
  if (current.over()) await fail('run-local ended with the switch');
  note('A switched to its new identity and the run went on');

  // The retired identity, opened from Settings: a window of its own, on the
  // same network options, that the run tells of.
  await press(a, '#banner .icon-btn').catch(() => {});
  await press(a, '#rail-settings');
  const reading = windowsOpened('a');
  await press(a, '[data-archive]');
  // A window that does not come up is told in A's banner.
  const banner = () => a.evaluate(() => (document.getElementById('banner')?.hidden ? '' : document.getElementById('banner-text')?.textContent ?? ''));
  const kept = /profile-a\.retired-[^:]+: a window opened on this kept identity/;
  for (let i = 0; i < 300 && !kept.test(current.said()); i++) {
    const told = await banner();
    if (told.startsWith('could not open it')) await fail(`the retired identity's window did not open: A says "${told}"`);
    await pause(200);
  }
  await runSays(kept, 'that a window opened on the retired identity', 1000);
  for (let i = 0; i < 600 && windowsOpened('a') === reading; i++) await pause(100);
  if (windowsOpened('a') === reading) await fail(`the retired identity's window did not open (A's banner: "${await banner()}")`);
  const log = readFileSync(`${state}/logs/profile-a.log`, 'utf8');
  if (!log.includes('a retired identity is open to read its history; it does not connect')) await fail('the window opened is not the retired identity\'s');
  note('the retired identity opened from Settings in a window of its own');
}
await main().catch((e) => fail(`failed: ${e?.stack ?? e}`));
