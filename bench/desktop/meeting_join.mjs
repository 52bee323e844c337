// How long the ninth participant of a meeting waits from its key event (the
// engine's "meeting_joined") to the first frame of another member decrypted
// and shown on its screen: eight real windows are in the meeting through the
// test media server, the host speaking on camera and seven listening (their
// microphones refused, so that one machine and the script media server can
// carry nine web engines), the ninth joins by voice, leaves and joins again
// for a few rounds (QEN_BENCH_ROUNDS, 3); the figure is the rounds' median.
// Each round also tells when, after the key event, the media server's socket
// opened, its welcome came and the first track arrived, so the page's share
// can be set beside the engine's (bench_engine_meetings). QEN_BENCH_WINDOWS
// (9) makes a smaller meeting, only to check the script on a busy machine.
//   platform/tests/with-keyring.sh node bench/desktop/meeting_join.mjs <program>
import { startSfu } from '../../testing/sfu/sfu.mjs';
import {
  openWindow, press, hostStarts, memberJoins, joinedPayload, meetingState, waitFor, meetingKey, profileFolder, sleep,
} from '../../desktop/tests/meeting/meeting_windows.mjs';

const [program] = process.argv.slice(2);
const rounds = Number(process.env.QEN_BENCH_ROUNDS ?? 3);
const size = Math.min(9, Math.max(2, Number(process.env.QEN_BENCH_WINDOWS ?? 9)));
const names = [...['Ada', 'Grace', 'Alan', 'Edsger', 'Barbara', 'Donald', 'Frances', 'John'].slice(0, size - 1), 'Ninth'];
const ordinal = (n) => `${n}${n === 2 ? 'nd' : n === 3 ? 'rd' : 'th'}`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const stages = ['socket', 'welcome', 'track'];
const shown = (ms) => (ms === undefined ? '-' : Math.round(ms));

const sfu = await startSfu();
const profiles = profileFolder();
const windows = [];
let failed = false;
try {
  const meeting = { token: 'bench-meeting', emk: meetingKey(), sfuUrl: sfu.url };
  for (const name of names) windows.push(await openWindow(program, name, { folder: profiles.folder }));
  const ninth = windows[size - 1];
  await hostStarts(windows[0], meeting);
  for (let i = 1; i < size - 1; i++) {
    await windows[i].page.evaluate(() => { navigator.mediaDevices.getUserMedia = () => Promise.reject(new Error('listening only')); });
    await memberJoins(windows[i], meeting, i, { video: false });
  }
  // The listeners must be watching the host before the ninth comes.
  await Promise.all(windows.slice(1, size - 1).map((w) => waitFor(`${w.name} watches the host`, async () => {
    const s = await meetingState(w);
    return { ok: s.tiles.some((t) => t.idx === 0 && t.width > 0), got: s.stats?.rxBySender };
  }, 180000)));
  await ninth.push({ kind: 'meeting_started', team: 'a'.repeat(32), token: meeting.token, title: 'Design review', host: 'Ada' });
  const first = [];
  const marked = Object.fromEntries(stages.map((s) => [s, []]));
  for (let round = 0; round < rounds; round++) {
    await press(ninth, '#btn-join-meeting-voice');
    await ninth.page.waitForFunction(() => window.__asked.filter(([c]) => c === 'join_meeting').length > 0, { timeout: 30000 });
    const figures = await ninth.page.evaluate((payload) => new Promise((resolve) => {
      const t0 = performance.now();
      const marks = {};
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
      const done = (shownAt) => { restores.forEach((r) => r()); resolve({ first: shownAt, marks }); };
      window.__push({ type: 'call', payload });
      const look = () => {
        const host = document.querySelector('#meeting-grid .tile[data-idx="0"] video');
        if (host?.videoWidth > 0) done(performance.now() - t0);
        else if (performance.now() - t0 > 120000) done(null);
        else setTimeout(look, 5);
      };
      look();
    }), joinedPayload({ ...meeting, role: 'member', idx: size - 1 }));
    if (figures.first === null) throw new Error(`round ${round}: no frame shown; ${JSON.stringify(await meetingState(ninth))}`);
    first.push(figures.first);
    for (const s of stages) if (figures.marks[s] !== undefined) marked[s].push(figures.marks[s]);
    console.log(`round ${round}: first decrypted frame shown after ${Math.round(figures.first)} ms`
      + ` (${stages.map((s) => `${s} ${shown(figures.marks[s])} ms`).join(', ')})`);
    await press(ninth, '#btn-leave-meeting');
    await ninth.page.waitForFunction(() => !document.querySelector('#meeting'), { timeout: 30000 });
    await ninth.page.evaluate(() => { window.__asked.length = 0; });
    await sleep(2000);
  }
  console.log(`meeting join, ${ordinal(size)} participant: first decrypted frame shown ${Math.round(median(first))} ms (rounds ${first.map(Math.round).join(', ')})`);
  console.log(`meeting join stages after the key event, medians: ${stages.map((s) => `${s} ${marked[s].length ? Math.round(median(marked[s])) : '-'} ms`).join(', ')}`);
} catch (e) {
  failed = true;
  console.error(e.message);
} finally {
  for (const w of windows) await w.close().catch(() => {});
  await sfu.close();
  profiles.remove();
}
process.exit(failed ? 1 : 0);
