// Measures the desktop program from outside, over the DevTools protocol:
// the time from its start to the first command answered through the web
// channel (and to the first page of the long conversation), the memory of
// every process of it at idle (PSS, the web engine's included), the round
// trip of a command (median of 1,000), and beside it the memory of a bare
// web view showing the same page.
//   node measure.mjs <program> <profile folder> <conversation id> <bare program>
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import net from 'node:net';
import puppeteer from 'puppeteer-core';

import { installChannelClient } from '../../desktop/tests/window/channel_client.mjs';

const [program, profile, conversation, bare] = process.argv.slice(2);
const idleMs = 10000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fail = (why) => {
  console.error(why);
  process.exit(1);
};

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});

// Every process below `root`, the root included.
function tree(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(name), ppid);
    } catch { /* gone meanwhile */ }
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) {
    for (const [pid, ppid] of parents) if (ppid === out[i]) out.push(pid);
  }
  return out;
}

const pssKb = (pid) => {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
};

function memory(root) {
  const pids = tree(root);
  const each = pids.map((pid) => ({ pid, kb: pssKb(pid) }));
  return { processes: pids.length, total_mb: each.reduce((s, e) => s + e.kb, 0) / 1024, main_mb: each[0].kb / 1024 };
}

async function start(path, args) {
  const port = await freePort();
  const started = Date.now();
  const child = spawn(path, args, {
    detached: true,
    stdio: ['ignore', 'ignore', 'inherit'],
    env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
  });
  let browser;
  for (let i = 0; i < 6000 && !browser; i++) {
    try {
      browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    } catch {
      await sleep(20);
    }
  }
  if (!browser) fail(`${path} opened no DevTools endpoint`);
  let page;
  for (let i = 0; i < 6000 && !page; i++) {
    page = (await browser.pages()).find((p) => p.url().startsWith('qen://app/'));
    if (!page) await sleep(20);
  }
  if (!page) fail(`no page in ${path}`);
  return { child, browser, page, started };
}

const stop = async ({ child, browser }) => {
  await browser.disconnect();
  try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
  await sleep(500);
};

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const app = await start(program, ['--data-dir', profile]);
await installChannelClient(app.page);
const first = await app.page.evaluate(async (conv) => {
  const conversations = await window.qenCall('conversations');
  const answered = Date.now();
  const page = await window.qenCall('messages', { conversationId: conv, limit: 200 });
  return {
    answered,
    paged: Date.now(),
    navigation: performance.timeOrigin,
    rows: JSON.parse(conversations.payload).length,
    messages: page.ok ? JSON.parse(page.payload).length : page.payload,
  };
}, conversation);
if (first.rows !== 1 || first.messages !== 200) fail(`unexpected first answers: ${JSON.stringify(first)}`);

await sleep(idleMs);
const appMemory = memory(app.child.pid);

const trips = await app.page.evaluate(async () => {
  const run = async (name) => {
    const times = [];
    for (let i = 0; i < 1000; i++) {
      const t = performance.now();
      const r = await window.qenCall(name);
      times.push(performance.now() - t);
      if (!r.ok) return { failed: r.payload };
    }
    return times;
  };
  return { atOnce: await run('notification_previews'), task: await run('status') };
});
if (!Array.isArray(trips.atOnce) || !Array.isArray(trips.task)) fail(`round trips failed: ${JSON.stringify(trips)}`);
await stop(app);

const floor = await start(bare, []);
await floor.page.waitForFunction(() => document.readyState === 'complete', { timeout: 60000 });
await sleep(idleMs);
const floorMemory = memory(floor.child.pid);
await stop(floor);

const round = (x) => Math.round(x * 100) / 100;
console.log(JSON.stringify({
  start_to_page_navigation_ms: Math.round(first.navigation - app.started),
  start_to_first_answer_ms: first.answered - app.started,
  start_to_first_200_messages_ms: first.paged - app.started,
  idle_pss_program: { ...appMemory, total_mb: round(appMemory.total_mb), main_mb: round(appMemory.main_mb) },
  idle_pss_bare_view: { ...floorMemory, total_mb: round(floorMemory.total_mb), main_mb: round(floorMemory.main_mb) },
  above_floor_mb: round(appMemory.total_mb - floorMemory.total_mb),
  round_trip_median_ms: { at_once: round(median(trips.atOnce)), task: round(median(trips.task)) },
}, null, 2));
