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
// connect.json. Both windows are photographed with their delivered messages.
// The time from each command to its windows is printed.
//   node drive_local.mjs <run-local> <state folder> <screenshot path>
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname } from 'node:path';

import { attachWindow } from '../../desktop/tests/program_window.mjs';
import {
  addByCode, delivered, modesNotPrivate, networkStillRunning, onboard, press, pressFound, sendText, showCode, startLocalRun,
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
  const { run, ended, ports, readyAfter } = await startLocalRun(runLocal, state);
  note(`windows open ${(readyAfter / 1000).toFixed(1)} s after the command`);
  const browsers = [];
  current = {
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

  // ---- the second run: the same profiles, the conversation kept
  [a, b] = await startRun();
  note('both windows open again');
  for (const [page, who] of [[a, 'Ada'], [b, 'Ben']]) {
    if (!(await page.$('#rail-chat'))) await fail(`${who}'s window did not open on the shell`);
  }
  await openChat(a, 'Ben');
  const kept = (await shown(a)).map((m) => `${m.out ? '>' : '<'} ${m.text}`).sort();
  if (JSON.stringify(kept) !== JSON.stringify(['< hello Ada', '> hello Ben', '> notes.txt'])) await fail(`Ada's conversation after the restart: ${JSON.stringify(kept)}`);
  await openChat(b, 'Ada');
  await send(b, 'still here');
  await markedDelivered(b, 'still here', 'the message after the restart');

  // Settings: a connection mode chosen in the window reaches the profile's connect.json.
  await press(a, '#rail-settings');
  await a.waitForSelector('input[name="conn-mode"][value="direct"]', { timeout: 30000 });
  await press(a, 'input[name="conn-mode"][value="direct"]');
  await press(a, '#btn-use-connection');
  let written = null;
  for (let i = 0; i < 300 && written?.mode !== 'direct'; i++) {
    try { written = JSON.parse(readFileSync(`${state}/profile-a/tor/connect.json`, 'utf8')); } catch { written = null; }
    if (written?.mode !== 'direct') await pause(100);
  }
  if (written?.mode !== 'direct') await fail(`connect.json after choosing Direct: ${JSON.stringify(written)}`);
  await a.screenshot({ path: shot.replace(/\.png$/, '-settings.png') });
  note('the connection mode chosen in the settings is saved');
  await stopRun();
}
await main().catch((e) => fail(`failed: ${e?.stack ?? e}`));
