// Measures the desktop program from outside, over the DevTools protocol:
// the time from its start to the first command answered through the web
// channel (and to the first page of the long conversation), the memory of
// every process of it at idle (PSS, the web engine's included), the round
// trip of a command (median of 1,000), and beside it the memory of a bare
// web view showing the same page. Program and bare view take turns for a few
// rounds (QEN_BENCH_ROUNDS, 3); the figures are the rounds' medians.
//   node measure.mjs <program> <profile folder> <conversation id> <bare program>
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import net from 'node:net';
import puppeteer from 'puppeteer-core';

import { installChannelClient } from '../../desktop/tests/window/channel_client.mjs';

const [program, profile, conversation, bare] = process.argv.slice(2);
const idleMs = 10000;
const rounds = Number(process.env.QEN_BENCH_ROUNDS ?? 3);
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

// PSS in kB, and its anonymous part. PSS splits the pages of the shared
// libraries among every process on the machine that maps them, so on a
// machine where other web engines come and go it moves with them; the
// anonymous memory is this program's own and does not.
const rollup = (pid) => {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = (key) => Number(text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0);
    return { pss: kb('Pss'), anon: kb('Pss_Anon') + kb('Pss_Shmem') };
  } catch {
    return { pss: 0, anon: 0 };
  }
};

function memory(root) {
  const each = tree(root).map(rollup);
  const mb = (kb) => Math.round((kb / 1024) * 100) / 100;
  return {
    processes: each.length,
    total_mb: mb(each.reduce((s, e) => s + e.pss, 0)),
    main_mb: mb(each[0].pss),
    anon_mb: mb(each.reduce((s, e) => s + e.anon, 0)),
    main_anon_mb: mb(each[0].anon),
  };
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

// One start of the program: its first answers, then its memory at idle.
async function programRound(withTrips) {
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
  const mem = memory(app.child.pid);
  let trips = null;
  if (withTrips) {
    trips = await app.page.evaluate(async () => {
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
  }
  await stop(app);
  return {
    navigation: first.navigation - app.started,
    answered: first.answered - app.started,
    paged: first.paged - app.started,
    mem,
    trips,
  };
}

async function bareRound() {
  const floor = await start(bare, []);
  await floor.page.waitForFunction(() => document.readyState === 'complete', { timeout: 60000 });
  await sleep(idleMs);
  const mem = memory(floor.child.pid);
  await stop(floor);
  return mem;
}

// The two alternate, so that both meet the same machine.
const programs = [];
const floors = [];
for (let i = 0; i < rounds; i++) {
  programs.push(await programRound(i === 0));
  floors.push(await bareRound());
}
const round = (x) => Math.round(x * 100) / 100;
const mid = (xs, f) => round(median(xs.map(f)));
const trips = programs[0].trips;
console.log(JSON.stringify({
  rounds,
  start_to_page_navigation_ms: mid(programs, (p) => p.navigation),
  start_to_first_answer_ms: mid(programs, (p) => p.answered),
  start_to_first_200_messages_ms: mid(programs, (p) => p.paged),
  idle_memory_program_median: {
    pss_mb: mid(programs, (p) => p.mem.total_mb),
    main_pss_mb: mid(programs, (p) => p.mem.main_mb),
    anon_mb: mid(programs, (p) => p.mem.anon_mb),
    main_anon_mb: mid(programs, (p) => p.mem.main_anon_mb),
    processes: programs[0].mem.processes,
  },
  idle_memory_bare_view_median: {
    pss_mb: mid(floors, (f) => f.total_mb),
    main_pss_mb: mid(floors, (f) => f.main_mb),
    anon_mb: mid(floors, (f) => f.anon_mb),
    main_anon_mb: mid(floors, (f) => f.main_anon_mb),
    processes: floors[0].processes,
  },
  above_floor_each_round_pss_mb: programs.map((p, i) => round(p.mem.total_mb - floors[i].total_mb)),
  above_floor_each_round_anon_mb: programs.map((p, i) => round(p.mem.anon_mb - floors[i].anon_mb)),
  round_trip_median_ms: { at_once: round(median(trips.atOnce)), task: round(median(trips.task)) },
}, null, 2));
