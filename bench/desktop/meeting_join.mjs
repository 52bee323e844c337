// How long the ninth participant of a meeting waits from its press of Join
// to the first frame of another member decrypted and shown on its screen,
// the join's own signalling included: eight real windows are in the meeting
// through the test media server, the host speaking on camera and seven
// listening (their microphones refused, so that one machine and the script
// media server can carry nine web engines); the ninth joins by voice, leaves
// and joins again for a few rounds (QEN_BENCH_ROUNDS, 3); the figure is the
// rounds' median.
//
// The windows' engines are nine whole engines over the server double in
// bench_meeting_signal, which this script drives: the press's join_meeting
// starts the ninth engine's join there (join frame, the host's ticket and
// key hand-over, the key frame), and every key event of those engines goes
// to its window as it comes out, the host's rotation to the host's window
// and the ninth's key to the ninth's. The doubles' call is shown as the
// windows' team meeting, on the test media server, without relays.
//
// Each round also tells when, after the press, the key came, the media
// server's socket opened, its welcome came and the first track arrived.
// QEN_BENCH_WINDOWS (9) makes a smaller meeting, only to check the script on
// a busy machine (the engines' call stays one of nine).
//   platform/tests/with-keyring.sh node bench/desktop/meeting_join.mjs <program> <bench_meeting_signal>
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

import { startSfu } from '../../testing/sfu/sfu.mjs';
import {
  openWindow, press, meetingState, waitFor, profileFolder, sleep,
} from '../../desktop/tests/meeting/meeting_windows.mjs';

const [program, signalProgram] = process.argv.slice(2);
const rounds = Number(process.env.QEN_BENCH_ROUNDS ?? 3);
const size = Math.min(9, Math.max(2, Number(process.env.QEN_BENCH_WINDOWS ?? 9)));
const names = [...['Ada', 'Grace', 'Alan', 'Edsger', 'Barbara', 'Donald', 'Frances', 'John'].slice(0, size - 1), 'Ninth'];
const ordinal = (n) => `${n}${n === 2 ? 'nd' : n === 3 ? 'rd' : 'th'}`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const stages = ['key', 'socket', 'welcome', 'track'];
const shown = (ms) => (ms === undefined ? '-' : Math.round(ms));

const TEAM_ID = 'a'.repeat(32);
const CHANNEL_ID = '1'.repeat(16);

// The engines' lines, one JSON object each: every event line goes to the
// handler set with `events`, and `next()` waits for the next other line (or
// fails with the engines' failure).
function startSignal() {
  const child = spawn(signalProgram, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  let failure = null;
  let onEvent = () => {};
  const fail = (why) => {
    failure = new Error(`the engines: ${why}`);
    for (const w of waiting.splice(0)) w.reject(failure);
  };
  lines.on('line', (text) => {
    const line = JSON.parse(text);
    if (line.failed) fail(line.failed);
    else if (line.payload) onEvent(line.to, line.payload);
    else waiting.shift()?.resolve(line);
  });
  child.on('exit', () => fail('ended'));
  return {
    next: () => (failure ? Promise.reject(failure) : new Promise((resolve, reject) => waiting.push({ resolve, reject }))),
    send: (command) => child.stdin.write(`${command}\n`),
    events: (fn) => { onEvent = fn; },
    close: () => { child.removeAllListeners('exit'); child.kill(); },
  };
}

// A payload of the doubles' call as the windows show it: their team's
// meeting on the test media server, reached without relays.
// Only the host is on camera.
const shownAs = (payload, engine) => {
  const out = { ...payload };
  if (out.kind === 'meeting_joined' && engine !== 0) out.video = false;
  if ('sfu_url' in out) out.sfu_url = sfu.url;
  if ('ice' in out) out.ice = { servers: [], policy: 'all', turn_configured: false };
  if (out.group_call) Object.assign(out, { team: TEAM_ID, channel: CHANNEL_ID, group_call: false, title: 'Design review' });
  return out;
};

const sfu = await startSfu();
const profiles = profileFolder();
const windows = [];
const signal = startSignal();
let failed = false;
try {
  const ready = await signal.next();
  const token = ready.to[0][0].token;
  for (const name of names) windows.push(await openWindow(program, name, { folder: profiles.folder }));
  const ninth = windows[size - 1];
  // The engines' window index: the ninth is the call's ninth whatever the size.
  const windowOf = (engine) => (engine === 8 ? ninth : engine < size - 1 ? windows[engine] : null);
  signal.events((engine, payload) => { windowOf(engine)?.push(shownAs(payload, engine)).catch(() => {}); });

  await press(windows[0], '#btn-start-meeting');
  for (const p of ready.to[0]) await windows[0].push(shownAs(p, 0));
  await windows[0].page.waitForFunction(() => document.querySelector('#meeting'), { timeout: 90000 });
  for (let i = 1; i < size - 1; i++) {
    const w = windows[i];
    await w.page.evaluate(() => { navigator.mediaDevices.getUserMedia = () => Promise.reject(new Error('listening only')); });
    await w.push({ kind: 'meeting_started', team: TEAM_ID, token, title: 'Design review', host: 'Ada' });
    await press(w, '#btn-join-meeting-voice');
    await w.page.waitForFunction(() => window.__asked.some(([c]) => c === 'join_meeting'), { timeout: 90000 });
    for (const p of ready.to[i]) await w.push(shownAs(p, i));
    await w.page.waitForFunction(() => document.querySelector('#meeting'), { timeout: 90000 });
  }
  // The listeners must be watching the host before the ninth comes.
  await Promise.all(windows.slice(1, size - 1).map((w) => waitFor(`${w.name} watches the host`, async () => {
    const s = await meetingState(w);
    return { ok: s.tiles.some((t) => t.idx === 0 && t.width > 0), got: s.stats?.rxBySender };
  }, 180000)));
  await ninth.push({ kind: 'meeting_started', team: TEAM_ID, token, title: 'Design review', host: 'Ada' });
  // The page's join_meeting reaches the engines at once, not at a poll.
  await ninth.page.exposeFunction('__benchJoinAsked', () => signal.send('join'));
  await ninth.page.evaluate(() => {
    const push = window.__asked.push.bind(window.__asked);
    window.__asked.push = (entry) => {
      if (entry[0] === 'join_meeting') window.__benchJoinAsked();
      return push(entry);
    };
  });
  const first = [];
  const marked = Object.fromEntries(stages.map((s) => [s, []]));
  for (let round = 0; round < rounds; round++) {
    await ninth.page.waitForFunction(() => document.querySelector('#btn-join-meeting-voice:not([disabled])'), { timeout: 30000 });
    const joined = signal.next();
    const figures = await ninth.page.evaluate(() => new Promise((resolve, reject) => {
      const button = document.querySelector('#btn-join-meeting-voice');
      if (!button || button.disabled) { reject(new Error('no Join button to press')); return; }
      const marks = {};
      let t0 = 0;
      const mark = (name) => { if (marks[name] === undefined) marks[name] = performance.now() - t0; };
      // The session sets its handlers on the socket and the connection it
      // makes for this join; the prototypes' setters see them go in.
      const restores = [];
      const watch = (proto, name, seen) => {
        const d = Object.getOwnPropertyDescriptor(proto, name);
        if (!d?.set) return;
        Object.defineProperty(proto, name, {
          ...d,
          set(fn) { d.set.call(this, typeof fn === 'function' ? function (e) { seen(e); return fn.call(this, e); } : fn); },
        });
        restores.push(() => Object.defineProperty(proto, name, d));
      };
      watch(WebSocket.prototype, 'onopen', () => mark('socket'));
      watch(WebSocket.prototype, 'onmessage', (e) => {
        if (marks.welcome !== undefined) return;
        try { if (JSON.parse(e.data)?.type === 'welcome') mark('welcome'); } catch { /* not signalling */ }
      });
      watch(RTCPeerConnection.prototype, 'ontrack', () => mark('track'));
      const push = window.__push;
      window.__push = (event) => {
        if (event?.payload?.kind === 'meeting_joined') mark('key');
        return push(event);
      };
      restores.push(() => { window.__push = push; });
      const done = (shownAt) => { restores.forEach((r) => r()); resolve({ first: shownAt, marks }); };
      const look = () => {
        const host = document.querySelector('#meeting-grid .tile[data-idx="0"] video');
        if (host?.videoWidth > 0) done(performance.now() - t0);
        else if (performance.now() - t0 > 120000) done(null);
        else setTimeout(look, 5);
      };
      t0 = performance.now();
      button.click();
      look();
    }));
    await joined;
    if (figures.first === null) throw new Error(`round ${round}: no frame shown; ${JSON.stringify(await meetingState(ninth))}`);
    first.push(figures.first);
    for (const s of stages) if (figures.marks[s] !== undefined) marked[s].push(figures.marks[s]);
    console.log(`round ${round}: first decrypted frame shown ${Math.round(figures.first)} ms after the press`
      + ` (${stages.map((s) => `${s} ${shown(figures.marks[s])} ms`).join(', ')})`);
    const left = signal.next();
    await press(ninth, '#btn-leave-meeting');
    signal.send('leave');
    await left;
    await ninth.page.waitForFunction(() => !document.querySelector('#meeting'), { timeout: 30000 });
    await ninth.page.evaluate(() => { window.__asked.length = 0; });
    await sleep(2000);
  }
  console.log(`meeting join, ${ordinal(size)} participant: first decrypted frame shown ${Math.round(median(first))} ms after the press of Join (rounds ${first.map(Math.round).join(', ')})`);
  console.log(`meeting join stages after the press, medians: ${stages.map((s) => `${s} ${marked[s].length ? Math.round(median(marked[s])) : '-'} ms`).join(', ')}`);
} catch (e) {
  failed = true;
  console.error(e.message);
} finally {
  for (const w of windows) await w.close().catch(() => {});
  signal.close();
  await sfu.close();
  profiles.remove();
}
process.exit(failed ? 1 : 0);
