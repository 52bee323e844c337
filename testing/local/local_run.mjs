// What every driver of the headless local run does the same way: start
// scripts/run-local, learn the DevTools ports of its two programs, and the
// steps a person takes in either window that are not what a driver tests.
import { spawn } from 'node:child_process';

import { attachWindow, clickText } from '../../desktop/tests/program_window.mjs';

// One run of the script on a state folder, once it says both programs run:
// `ports` by profile name ("a", "b"; missing when it failed first), `ended`
// settles with its exit. It is interrupted when the driver ends, however
// the driver ends.
export async function startLocalRun(runLocal, state) {
  const run = spawn('setpriv', ['--pdeathsig', 'INT', '--', runLocal, '--headless', '--no-build', '--state', state],
                    { stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => run.on('exit', (code, signal) => resolve({ code, signal })));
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
  return { run, ended, ports };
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

// Ends a driver that failed: each window photographed into the folder
// (failed-a.png, failed-b.png) and described; then the run is interrupted
// and awaited, and the driver exits.
export async function endFailedRun({ run, ended }, browsers, pages, shots) {
  for (const [i, p] of pages.entries()) {
    await p.screenshot({ path: `${shots}/failed-${'ab'[i]}.png` }).catch(() => {});
    console.error(`${'AB'[i]}: ${await p.evaluate(describeWindow).catch((e) => String(e))}`);
  }
  for (const b of browsers) await b.disconnect().catch(() => {});
  run.kill('SIGINT');
  await ended;
  process.exit(1);
}

// A run whose two windows, A's and B's, show onboarding or the shell, for a
// driver that runs through once: `fail` records the windows and ends the
// driver (a stray rejection too); `finish` fails on a script error of either
// page, else lets go of the windows and interrupts the run, whose end
// `ended` then awaits. `since` tells how long the driver has run.
export async function twoWindows(runLocal, state, shots, since) {
  const localRun = await startLocalRun(runLocal, state);
  const browsers = [];
  const pages = [];
  const fail = async (why) => {
    console.error(`${why} (after ${since()}; logs in ${state}/logs)`);
    await endFailedRun(localRun, browsers, pages, shots);
  };
  process.on('unhandledRejection', (e) => fail(`failed: ${e?.stack ?? e}`));
  const { ports } = localRun;
  if (!ports.a || !ports.b) await fail('run-local did not start both programs');
  const opened = await Promise.all([ports.a, ports.b].map((port) => openWindow(port))).catch((e) => fail(e.message));
  for (const { browser, page } of opened) {
    browsers.push(browser);
    pages.push(page);
  }
  const [a, b] = pages;
  await Promise.all(pages.map((p) => p.waitForSelector('.setup-card .choice, #rail-chat, #fatal-reason', { timeout: 60000 })))
    .catch((e) => fail(e.message));
  for (const p of pages) {
    const fatal = await p.$eval('#fatal-reason', (e) => e.textContent).catch(() => null);
    if (fatal !== null) await fail(`a window shows the start-up error "${fatal}"`);
  }
  const finish = async () => {
    for (const [i, p] of pages.entries()) if (p.errors.length) await fail(`${'AB'[i]}'s page: ${p.errors.join(' | ')}`);
    for (const browser of browsers.splice(0)) await browser.disconnect();
    localRun.run.kill('SIGINT');
  };
  return { a, b, fail, finish, ended: localRun.ended };
}

// A new identity by the onboarding screens, into the shell.
export async function onboard(page, name) {
  await clickText(page, '.choice', 'Create a new identity');
  await page.waitForSelector('.phrase li');
  await page.click('#words-written');
  await page.type('.setup-card input[type="text"]', name);
  await page.click('#btn-create');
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
