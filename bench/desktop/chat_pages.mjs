// Measures the chat pane in the real program on a profile whose one
// conversation holds 10,000 messages, from outside over the DevTools
// protocol: the time from the click that opens the conversation to its first
// page drawn (the `messages` command included), then scrolling back through
// 1,000 older messages with "Show older", every frame's length noted with
// performance.now(). The bar: first page under 200 ms, no frame over 50 ms.
//   node chat_pages.mjs <program> <profile folder>
import { spawn } from 'node:child_process';
import net from 'node:net';
import puppeteer from 'puppeteer-core';

const [program, profile] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fail = (why) => {
  console.error(why);
  process.exit(1);
};
const port = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => {
    const p = s.address().port;
    s.close(() => resolve(p));
  });
});
const child = spawn(program, ['--data-dir', profile], {
  detached: true,
  stdio: ['ignore', 'ignore', 'inherit'],
  env: { ...process.env, QT_QPA_PLATFORM: 'offscreen', QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
});
const stop = () => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } };
process.on('exit', stop);
let browser;
for (let i = 0; i < 6000 && !browser; i++) {
  browser = await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }).catch(() => null);
  if (!browser) await sleep(20);
}
if (!browser) fail('no DevTools endpoint');
let page;
for (let i = 0; i < 6000 && !page; i++) {
  page = (await browser.pages()).find((p) => p.url().startsWith('qen://app/'));
  if (!page) await sleep(20);
}
if (!page) fail('no page');
await page.setViewport({ width: 1280, height: 800 });
await page.waitForSelector('#conv-list .conv', { timeout: 120000 });
await page.waitForFunction(() => document.querySelectorAll('#messages .msg').length > 0, { timeout: 60000 });

const runs = [];
const tracing = process.env.CHAT_TRACE;
if (tracing) await page.tracing.start({ path: tracing, categories: (process.env.CHAT_TRACE_CATS ?? 'devtools.timeline,blink,toplevel,v8.execute,disabled-by-default-devtools.timeline').split(',') });
for (let run = 0; run < (tracing ? 1 : 5); run++) {
  runs.push(await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    // Away to the teams, then back: the chat opens anew, its page fetched and drawn.
    document.getElementById('rail-teams').click();
    while (document.querySelector('#messages .msg')) await frame();
    await frame();
    const t0 = performance.now();
    document.getElementById('rail-chat').click();
    while (document.querySelectorAll('#messages .msg').length < 200) await new Promise((r) => setTimeout(r, 0));
    await frame();
    const firstPage = performance.now() - t0;

    const gaps = [];
    let last = performance.now();
    let going = true;
    const tick = (t) => { gaps.push(t - last); last = t; if (going) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    for (let i = 0; i < 5; i++) {
      const list = document.getElementById('messages');
      while (list.scrollTop > 0) {
        list.scrollTop = Math.max(0, list.scrollTop - 300);
        await frame();
      }
      const count = list.querySelectorAll('.msg').length;
      document.getElementById('btn-older').click();
      // A page comes in over a few frames; the button is given back after its last rows.
      while (document.querySelectorAll('#messages .msg').length === count || document.getElementById('btn-older').disabled) await frame();
      await frame();
    }
    going = false;
    gaps.sort((a, b) => a - b);
    return {
      firstPage, longest: gaps[gaps.length - 1], p95: gaps[Math.floor(gaps.length * 0.95)], frames: gaps.length,
      over: gaps.filter((g) => g > 50.5).length,
      loaded: document.querySelectorAll('#messages .msg').length,
    };
  }));
}
if (tracing) await page.tracing.stop();
await browser.disconnect();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const f = (n) => n.toFixed(1);
console.log(`first page of a 10,000-message chat: median ${f(median(runs.map((r) => r.firstPage)))} ms `
  + `(runs ${runs.map((r) => f(r.firstPage)).join(', ')}; bar 200 ms)`);
console.log(`back through ${runs[0].loaded - 200} older messages: longest frame ${f(Math.max(...runs.map((r) => r.longest)))} ms, `
  + `95th percentile ${f(median(runs.map((r) => r.p95)))} ms over ${runs[0].frames} frames (bar 50 ms); `
  + `frames over 50 ms: ${runs.map((r) => r.over).join(', ')}`);
stop();
process.exit(0);
