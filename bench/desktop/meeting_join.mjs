// How long the ninth participant of a meeting waits from its key event (the
// engine's "meeting_joined") to the first frame of another member decrypted
// and shown on its screen: eight real windows are in the meeting through the
// test media server, the host speaking on camera and seven listening (their
// microphones refused, so that one machine and the script media server can
// carry nine web engines), the ninth joins by voice, leaves and joins again
// for a few rounds (QEN_BENCH_ROUNDS, 3); the figure is the rounds' median.
//   platform/tests/with-keyring.sh node bench/desktop/meeting_join.mjs <program>
import { startSfu } from '../../testing/sfu/sfu.mjs';
import {
  openWindow, press, hostStarts, memberJoins, joinedPayload, meetingState, waitFor, meetingKey, profileFolder, sleep,
} from '../../desktop/tests/meeting/meeting_windows.mjs';

const [program] = process.argv.slice(2);
const rounds = Number(process.env.QEN_BENCH_ROUNDS ?? 3);
const names = ['Ada', 'Grace', 'Alan', 'Edsger', 'Barbara', 'Donald', 'Frances', 'John', 'Ninth'];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const sfu = await startSfu();
const profiles = profileFolder();
const windows = [];
let failed = false;
try {
  const meeting = { token: 'bench-meeting', emk: meetingKey(), sfuUrl: sfu.url };
  for (const name of names) windows.push(await openWindow(program, name, { folder: profiles.folder }));
  const ninth = windows[8];
  await hostStarts(windows[0], meeting);
  for (let i = 1; i < 8; i++) {
    await windows[i].page.evaluate(() => { navigator.mediaDevices.getUserMedia = () => Promise.reject(new Error('listening only')); });
    await memberJoins(windows[i], meeting, i, { video: false });
  }
  // The listeners must be watching the host before the ninth comes.
  await Promise.all(windows.slice(1, 8).map((w) => waitFor(`${w.name} watches the host`, async () => {
    const s = await meetingState(w);
    return { ok: s.tiles.some((t) => t.idx === 0 && t.width > 0), got: s.stats?.rxBySender };
  }, 180000)));
  await ninth.push({ kind: 'meeting_started', team: 'a'.repeat(32), token: meeting.token, title: 'Design review', host: 'Ada' });
  const first = [];
  for (let round = 0; round < rounds; round++) {
    await press(ninth, '#btn-join-meeting-voice');
    await ninth.page.waitForFunction(() => window.__asked.filter(([c]) => c === 'join_meeting').length > 0, { timeout: 30000 });
    const figures = await ninth.page.evaluate((payload) => new Promise((resolve) => {
      const t0 = performance.now();
      const seen = new Map();
      window.__push({ type: 'call', payload });
      const look = () => {
        const host = document.querySelector('#meeting-grid .tile[data-idx="0"] video');
        if (host?.videoWidth > 0) resolve({ first: performance.now() - t0 });
        else if (performance.now() - t0 > 120000) resolve({ first: null });
        else setTimeout(look, 5);
      };
      look();
    }), joinedPayload({ ...meeting, role: 'member', idx: 8 }));
    if (figures.first === null) throw new Error(`round ${round}: no frame shown; ${JSON.stringify(await meetingState(ninth))}`);
    first.push(figures.first);
    console.log(`round ${round}: first decrypted frame shown after ${Math.round(figures.first)} ms`);
    await press(ninth, '#btn-leave-meeting');
    await ninth.page.waitForFunction(() => !document.querySelector('#meeting'), { timeout: 30000 });
    await ninth.page.evaluate(() => { window.__asked.length = 0; });
    await sleep(2000);
  }
  console.log(`meeting join, 9th participant: first decrypted frame shown ${Math.round(median(first))} ms (rounds ${first.map(Math.round).join(', ')})`);
} catch (e) {
  failed = true;
  console.error(e.message);
} finally {
  for (const w of windows) await w.close().catch(() => {});
  await sfu.close();
  profiles.remove();
}
process.exit(failed ? 1 : 0);
