// Three real windows join one meeting through the test media server and each
// must see the other two's decrypted frames, on tiles that play them and
// carry the names told; then
// one leaves, the key rotates, and the two left must end up receiving and
// sending on the new epoch alone once the old one is evicted.
//   node drive_meeting.mjs <program> <output folder>
import { mkdirSync } from 'node:fs';
import {
  openWindow, press, hostStarts, memberJoins, meetingState, waitFor, meetingKey, profileFolder, sleep,
} from './meeting_windows.mjs';

const [program, out] = process.argv.slice(2);
mkdirSync(out, { recursive: true });
// A tree whose npm packages predate the media server's cannot run it; that
// is a skip, told as such, not a failure of the meeting code.
let startSfu;
try {
  ({ startSfu } = await import('../../../testing/sfu/sfu.mjs'));
} catch (e) {
  if (e?.code !== 'ERR_MODULE_NOT_FOUND') throw e;
  console.log(`skipped: the test media server's packages are not installed (npm ci): ${e.message}`);
  process.exit(77);
}
const verbose = process.env.QEN_TEST_VERBOSE === '1';
const log = verbose ? (line) => console.log(line) : () => {};

const sfu = await startSfu({ log });
const profiles = profileFolder();
const windows = [];
let failed = false;
try {
  const meeting = { token: 'design-review-1', emk: meetingKey(), sfuUrl: sfu.url };
  for (const name of ['Ada', 'Grace', 'Alan']) windows.push(await openWindow(program, name, { folder: profiles.folder, log }));
  const [ada, grace, alan] = windows;
  await hostStarts(ada, meeting);
  await memberJoins(grace, meeting, 1);
  await memberJoins(alan, meeting, 2);

  // Each window: frames of both others decrypted, both others' tiles playing.
  const everyoneSees = (list, slots) => Promise.all(list.map(async (w, i) => waitFor(`${w.name} sees the others`, async () => {
    const s = await meetingState(w);
    const others = slots.filter((x) => x !== slots[i]);
    const got = s.stats?.rxBySender ?? {};
    const playing = others.every((x) => s.tiles.some((t) => t.idx === x && t.width > 0));
    return { ok: others.every((x) => got[x] > 20) && playing && s.stats.rxAuthFail === 0, got, tiles: s.tiles, stats: s.stats };
  }, 90000)));
  await everyoneSees(windows, [0, 1, 2]);
  // Each names the others as its engine tells it, the host from the joins it
  // admitted and the members from the host's list; a tile with no name told
  // is numbered by its slot.
  const people = ['Ada', 'Grace', 'Alan'];
  for (const [i, w] of windows.entries()) {
    for (const [idx, name] of people.entries()) {
      if (idx !== i && !(i === 2 && idx === 1)) await w.push({ kind: 'meeting_participant', token: meeting.token, name, idx, joined: true });
    }
  }
  const labelsOf = async (w) => Object.fromEntries((await meetingState(w)).tiles.map((t) => [t.idx, t.name]));
  const named = [
    { 0: 'You', 1: 'Grace', 2: 'Alan' },
    { 0: 'Ada', 1: 'You', 2: 'Alan' },
    { 0: 'Ada', 1: 'Participant 2', 2: 'You' },
  ];
  await Promise.all(windows.map((w, i) => waitFor(`${w.name}'s tile names`, async () => {
    const labels = await labelsOf(w);
    return { ok: JSON.stringify(labels) === JSON.stringify(named[i]), labels };
  }, 10000)));
  // A banner (the member's "started a meeting") stands above the call's
  // buttons, not over them; looked at narrow and wide, in both themes.
  await grace.push({ kind: 'meeting_notice', token: meeting.token, text: 'A notice during the meeting' });
  for (const width of [800, 1600]) {
    await grace.page.setViewport({ width, height: 800 });
    await sleep(300);
    const over = await grace.page.evaluate(() => {
      const banner = document.getElementById('banner');
      return banner.hidden ? null : banner.getBoundingClientRect().bottom - document.querySelector('#meeting .call-bar').getBoundingClientRect().top;
    });
    if (over === null || over > 0) throw new Error(`at ${width} px the banner ${over === null ? 'is not shown' : `covers the call's buttons by ${over} px`}`);
    for (const theme of ['light', 'dark']) {
      await grace.page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      await sleep(100);
      await grace.page.screenshot({ path: `${out}/meeting-member-${width}-${theme}.png` });
    }
    await grace.page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  }
  await grace.page.setViewport({ width: 1280, height: 800 });
  await sleep(1000);
  await ada.page.screenshot({ path: `${out}/meeting-host.png` });
  await grace.page.screenshot({ path: `${out}/meeting-member.png` });
  for (const w of windows) {
    const s = await meetingState(w);
    if (!s.info.startsWith('3 in the meeting · video · end-to-end encrypted · Replay-protected call · key epoch 0')) throw new Error(`${w.name}'s info line: ${s.info}`);
  }

  // Alan leaves; the other two see his tile go, then move to epoch 1.
  await press(alan, '#btn-leave-meeting');
  await alan.page.waitForFunction(() => !document.querySelector('#meeting'), { timeout: 30000 });
  const left = [ada, grace];
  await Promise.all(left.map((w) => waitFor(`${w.name} sees Alan leave`, async () => {
    const s = await meetingState(w);
    return { ok: !s.tiles.some((t) => t.idx === 2), tiles: s.tiles };
  }, 30000)));
  const next = meetingKey();
  for (const w of left) await w.push({ kind: 'meeting_rotate', token: meeting.token, epoch: 1, emk: next, switch_in_ms: 800, fv: 2 });
  // Once the old epoch is evicted only the new one's keys are held, so frames
  // that still decrypt were sent on it.
  const before = await Promise.all(left.map(meetingState));
  await Promise.all(left.map((w, i) => waitFor(`${w.name} on the new epoch alone`, async () => {
    const s = await meetingState(w);
    const fresh = s.stats.rxOk - before[i].stats.rxOk;
    return { ok: s.stats.epoch === 1 && s.stats.keyring === 9 && s.info.endsWith('key epoch 1'), fresh, stats: s.stats };
  }, 60000)));
  const settled = await Promise.all(left.map(meetingState));
  await sleep(3000);
  const after = await Promise.all(left.map(meetingState));
  for (let i = 0; i < left.length; i++) {
    const other = i === 0 ? 1 : 0;
    const gained = (after[i].stats.rxBySender[other] ?? 0) - (settled[i].stats.rxBySender[other] ?? 0);
    const missing = after[i].stats.rxNoKey - settled[i].stats.rxNoKey;
    if (gained < 20 || missing > 0) throw new Error(`${left[i].name} after the rotation: ${gained} frames decrypted, ${missing} without a key`);
  }
  await ada.page.screenshot({ path: `${out}/meeting-rotated.png` });
  for (const w of windows) if (w.errors.length) throw new Error(`${w.name}'s page errors: ${w.errors.join(' | ')}`);
  console.log('three windows saw each other\'s decrypted frames; after a leave both left moved to the new epoch');
} catch (e) {
  failed = true;
  console.error(e.message);
  for (const w of windows) console.error(`--- ${w.name}\n${w.lines.join('').split('\n').slice(-30).join('\n')}`);
} finally {
  for (const w of windows) await w.close().catch(() => {});
  await sfu.close();
  profiles.remove();
}
process.exit(failed ? 1 : 0);
