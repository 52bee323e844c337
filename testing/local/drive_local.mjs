// The local run as a newcomer meets it, driven from outside: scripts/run-local
// --headless brings up the private network and two programs; both windows go
// through onboarding, each adds the other's contact code, one message goes
// each way, and each sender's window must show its message delivered. Then an
// interrupt must stop everything the run started.
//   node drive_local.mjs <run-local> <state folder>
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import puppeteer from 'puppeteer-core';

const [runLocal, state] = process.argv.slice(2);
const began = Date.now();
const since = () => `${((Date.now() - began) / 1000).toFixed(1)} s`;
const note = (what) => console.log(`local run: ${what} after ${since()}`);

const run = spawn(runLocal, ['--headless', '--no-build', '--state', state], { stdio: ['ignore', 'pipe', 'inherit'] });
const ended = new Promise((resolve) => run.on('exit', (code, signal) => resolve({ code, signal })));
let browsers = [];
const fail = async (why) => {
  console.error(`${why} (after ${since()}; logs in ${state}/logs)`);
  for (const b of browsers) await b.disconnect().catch(() => {});
  run.kill('SIGINT');
  await ended;
  process.exit(1);
};
process.on('unhandledRejection', (e) => fail(`failed: ${e?.stack ?? e}`));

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

// The web engine can take long to start on a busy machine; the bounds only
// end a run that will never connect.
async function windowOf(port) {
  let browser;
  for (let i = 0; i < 1200 && !browser; i++) {
    browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }).catch(() => null);
    if (!browser) await new Promise((r) => setTimeout(r, 100));
  }
  if (!browser) await fail(`no DevTools endpoint on port ${port}`);
  browsers.push(browser);
  for (let i = 0; i < 1200; i++) {
    const page = (await browser.pages()).find((p) => p.url().startsWith('qen://app/'));
    if (page) return page;
    await new Promise((r) => setTimeout(r, 100));
  }
  return fail(`no page of the program on port ${port}`);
}

const [a, b] = await Promise.all([windowOf(ports.a), windowOf(ports.b)]);
await Promise.all([a, b].map((p) => p.waitForSelector('.setup-card .choice, #rail-chat, #fatal-reason', { timeout: 60000 })));
note('both windows open');
for (const p of [a, b]) {
  const fatal = await p.$eval('#fatal-reason', (e) => e.textContent).catch(() => null);
  if (fatal !== null) await fail(`a window shows the start-up error "${fatal}"`);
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
await Promise.all([onboard(a, 'Ada'), onboard(b, 'Ben')]);
note('both identities created');

// The page's channel, as the page itself uses it: named commands with JSON
// arguments, answered by id.
async function command(page, name, args = {}) {
  const got = await page.evaluate(async (name, args) => {
    if (!window.driveChannel) {
      window.driveChannel = new Promise((resolve) => new QWebChannel(qt.webChannelTransport, (ch) => {
        const qen = ch.objects.qen;
        const pending = new Map();
        let n = 0;
        qen.answered.connect((id, ok, bytes, payload) => {
          const settle = pending.get(id);
          if (!settle) return;
          pending.delete(id);
          settle(ok ? { ok: payload === '' ? null : JSON.parse(payload) } : { err: payload });
        });
        resolve((name, args) => new Promise((settle) => {
          const id = `drive-${n++}`;
          pending.set(id, settle);
          qen.invoke(id, name, JSON.stringify(args));
        }));
      }));
    }
    return (await window.driveChannel)(name, args);
  }, name, args);
  if ('err' in got) await fail(`${name}: ${got.err}`);
  return got.ok;
}

// Each takes the other's contact code, as a person copies it across.
const [codeA, codeB] = await Promise.all([command(a, 'contact_link'), command(b, 'contact_link')]);
const [ben, ada] = await Promise.all([command(a, 'add_contact', { link: codeB, name: 'Ben' }),
                                     command(b, 'add_contact', { link: codeA, name: 'Ada' })]);
note('both contacts added');

const conversationOf = (contact) => contact.conversation_id;
const fromA = await command(a, 'send_text', { conversationId: conversationOf(ben), text: 'hello Ben' });
const fromB = await command(b, 'send_text', { conversationId: conversationOf(ada), text: 'hello Ada' });

// A message counts as delivered when its sender's own page says so.
async function delivered(page, conversationId, messageId) {
  for (;;) {
    const page_ = await command(page, 'messages', { conversationId, limit: 20 });
    const rows = Array.isArray(page_) ? page_ : page_.messages;
    const row = rows.find((m) => m.id === messageId);
    if (row?.status === 'delivered') return;
    if (row?.status === 'failed') await fail(`message ${messageId} failed: ${JSON.stringify(row)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}
const limit = (ms, what) => new Promise((_, reject) => setTimeout(() => reject(new Error(`${what} within ${ms / 1000} s`)), ms));
await Promise.race([
  Promise.all([
    delivered(a, conversationOf(ben), fromA.id).then(() => note('the first message delivered')),
    delivered(b, conversationOf(ada), fromB.id).then(() => note('the second message delivered')),
  ]),
  limit(240000, 'both messages delivered'),
]);

for (const browser of browsers) await browser.disconnect();
browsers = [];
run.kill('SIGINT');
const { code, signal } = await Promise.race([ended, limit(60000, 'run-local ended after its interrupt')]);
// Whatever the run recorded as started must be gone with it.
const left = readFileSync(`${state}/network/pids`, 'utf8').split('\n').filter(Boolean)
  .map((line) => Number(line.split(' ')[0])).filter((pid) => { try { process.kill(pid, 0); return true; } catch { return false; } });
if (left.length) await fail(`programs of the network still run after the stop: ${left.join(' ')}`);
note(`run-local stopped (${signal ?? `code ${code}`})`);
