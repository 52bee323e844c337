// The local run as a newcomer meets it, driven from outside. A first
// scripts/run-local --headless brings up the private network and two
// programs: both windows go through onboarding, each adds the other's contact
// code, one message goes each way, and each sender's window must show its
// message delivered. An interrupt must then stop everything the run started.
// A second run on the same state folder must open both profiles straight into
// the shell with the conversation kept, and carry a new message over its new
// network.
//   node drive_local.mjs <run-local> <state folder>
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import puppeteer from 'puppeteer-core';

import { installChannelClient } from '../../desktop/tests/window/channel_client.mjs';

const [runLocal, state] = process.argv.slice(2);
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

// The web engine can take long to start on a busy machine; the bounds only
// end a run that will never connect.
async function windowOf(port, browsers) {
  let browser = null;
  for (let i = 0; i < 1200 && !browser; i++) {
    browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }).catch(() => null);
    if (!browser) await pause(100);
  }
  if (!browser) return fail(`no DevTools endpoint on port ${port}`);
  browsers.push(browser);
  for (let i = 0; i < 1200; i++) {
    const page = (await browser.pages()).find((p) => p.url().startsWith('qen://app/'));
    if (page) return page;
    await pause(100);
  }
  return fail(`no page of the program on port ${port}`);
}

// One run of the script, until both pages show onboarding or the shell.
async function startRun() {
  // The run is interrupted when this driver ends, however it ends.
  const run = spawn('setpriv', ['--pdeathsig', 'INT', '--', runLocal, '--headless', '--no-build', '--state', state],
                    { stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => run.on('exit', (code, signal) => resolve({ code, signal })));
  const browsers = [];
  current = {
    async stop() {
      for (const b of browsers) await b.disconnect().catch(() => {});
      run.kill('SIGINT');
      return Promise.race([ended, limit(60000, 'end of run-local after its interrupt')]);
    },
  };
  // "devtools <profile> <port>" for each program, then "ready".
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
  if (!ports.a || !ports.b) await fail('run-local did not start both programs');
  const pages = await Promise.all([windowOf(ports.a, browsers), windowOf(ports.b, browsers)]);
  await Promise.all(pages.map((p) => p.waitForSelector('.setup-card .choice, #rail-chat, #fatal-reason', { timeout: 60000 })));
  for (const p of pages) {
    const fatal = await p.$eval('#fatal-reason', (e) => e.textContent).catch(() => null);
    if (fatal !== null) await fail(`a window shows the start-up error "${fatal}"`);
  }
  return pages;
}

// A program the network recorded as started, by its id and start time (ids
// are reused); an ended one that is not yet reaped counts as gone.
function stillRuns(pid, began) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
    return fields[0] !== 'Z' && fields[0] !== 'X' && fields[19] === began;
  } catch {
    return false;
  }
}

// Stops the run, and whatever the run recorded as started must be gone with it.
async function stopRun() {
  const { code, signal } = await current.stop();
  current = null;
  const left = readFileSync(`${state}/network/pids`, 'utf8').split('\n').filter(Boolean)
    .map((line) => line.split(' ')).filter(([pid, , began]) => stillRuns(Number(pid), began));
  if (left.length) await fail(`programs of the network still run after the stop: ${left.map((f) => f[1]).join(' ')}`);
  note(`run-local stopped (${signal ?? `code ${code}`})`);
}

const clickText = async (page, selector, text) => {
  const handle = await page.waitForFunction((sel, t) => [...document.querySelectorAll(sel)].find((e) => e.textContent.includes(t)),
                                            { timeout: 30000 }, selector, text);
  await handle.asElement().click();
};

async function onboard(page, name) {
  await clickText(page, '.choice', 'Create a new identity');
  await page.waitForSelector('.phrase li');
  await page.click('#words-written');
  await page.type('.setup-card input[type="text"]', name);
  await page.click('#btn-create');
  await page.waitForSelector('#rail-chat', { timeout: 120000 });
}

// Named commands with JSON arguments, through a channel client of the
// driver's own beside the page's.
async function command(page, name, args = {}) {
  if (!(await page.evaluate(() => typeof window.qenCall === 'function'))) await installChannelClient(page);
  const got = await page.evaluate((name, args) => window.qenCall(name, args), name, args);
  if (!got.ok) await fail(`${name}: ${got.payload}`);
  return got.payload === '' ? null : JSON.parse(got.payload);
}

const messagesOf = async (page, conversationId) => {
  const answer = await command(page, 'messages', { conversationId, limit: 50 });
  return Array.isArray(answer) ? answer : answer.messages;
};

// A message counts as delivered when its sender's own page says so.
async function delivered(page, conversationId, messageId, what) {
  const wait = async () => {
    for (;;) {
      const row = (await messagesOf(page, conversationId)).find((m) => m.id === messageId);
      if (row?.status === 'delivered') return note(`${what} delivered`);
      if (row?.status === 'failed') await fail(`${what} failed: ${JSON.stringify(row)}`);
      await pause(250);
    }
  };
  return Promise.race([wait(), limit(120000, `${what} delivered`)]);
}

async function main() {
  // ---- the first run: onboarding, contacts, a message each way
  let [a, b] = await startRun();
  note('both windows open');
  await Promise.all([onboard(a, 'Ada'), onboard(b, 'Ben')]);
  note('both identities created');

  // Each takes the other's contact code, as a person copies it across.
  const [codeA, codeB] = await Promise.all([command(a, 'contact_link'), command(b, 'contact_link')]);
  const [ben, ada] = await Promise.all([command(a, 'add_contact', { link: codeB, name: 'Ben' }),
                                       command(b, 'add_contact', { link: codeA, name: 'Ada' })]);
  note('both contacts added');
  const toBen = ben.conversation_id;
  const toAda = ada.conversation_id;
  const fromA = await command(a, 'send_text', { conversationId: toBen, text: 'hello Ben' });
  const fromB = await command(b, 'send_text', { conversationId: toAda, text: 'hello Ada' });
  await Promise.all([delivered(a, toBen, fromA.id, 'the message to Ben'), delivered(b, toAda, fromB.id, 'the message to Ada')]);
  await stopRun();

  // ---- the second run: the same profiles, the conversation kept
  [a, b] = await startRun();
  note('both windows open again');
  for (const [page, who] of [[a, 'Ada'], [b, 'Ben']]) {
    if (!(await page.$('#rail-chat'))) await fail(`${who}'s window did not open on the shell`);
  }
  const kept = (await messagesOf(a, toBen)).map((m) => `${m.outgoing ? '>' : '<'} ${m.text}`).sort();
  if (JSON.stringify(kept) !== JSON.stringify(['< hello Ada', '> hello Ben'])) await fail(`Ada's conversation after the restart: ${JSON.stringify(kept)}`);
  const again = await command(b, 'send_text', { conversationId: toAda, text: 'still here' });
  await delivered(b, toAda, again.id, 'the message after the restart');
  await stopRun();
}
await main().catch((e) => fail(`failed: ${e?.stack ?? e}`));
