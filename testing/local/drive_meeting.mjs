// Three people in one group call in three real windows: scripts/run-local
// --headless --media --programs 3 brings up the private network, the server
// double with its meeting service, the test media server on 127.0.0.1 and
// three programs with fake media devices. B and C each add A by A's code and
// write first; A accepts both and answers. A starts a video group call with
// both from the chat list; B and C get the invitation card and join; every
// window's frame worker decrypts the other two's frames and their tiles play,
// with none refused and none taken without encryption, and each window names
// the tiles of those it knows. C leaves: A and B move to the key of a new
// epoch, end up holding only it, and go on decrypting each other. A ends the
// call and B's ends with it. The time from
// A's start to all three seeing each other is printed as a figure. While they
// see each other, no socket of the programs reaches beyond loopback, where
// the media server listens: no interface's own address, no mDNS.
//   node drive_meeting.mjs <run-local> <state folder> <screenshot folder>
import { mkdirSync } from 'node:fs';

import {
  addByCode, bothConnected, localWindows, onboard, press, pressFound, received, sendText, showCode, within,
} from './local_run.mjs';
import { beyondLoopbackInCall, describeSocket, programSockets } from './sockets.mjs';

const [runLocal, state, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const began = Date.now();
const since = () => `${((Date.now() - began) / 1000).toFixed(1)} s`;
const note = (what) => console.log(`meeting: ${what} after ${since()}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const shot = (page, name) => page.screenshot({ path: `${shots}/${name}.png` });

const { pages, fail: failRun, finish, ended, pid } = await localWindows(runLocal, state, shots, since, 3, {
  args: ['--media'],
  env: { QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream --use-fake-ui-for-media-stream' },
});
const [a, b, c] = pages;
const names = new Map([[a, 'A'], [b, 'B'], [c, 'C']]);

// What a window's meeting shows and counts: the worker's statistics, the
// tiles and whether their video plays, the info line and the banner.
const meetingFacts = (page) => page.evaluate(() => ({
  open: Boolean(document.getElementById('meeting')),
  stats: window.__qenMeetingStats ?? null,
  tiles: [...document.querySelectorAll('#meeting-grid .tile')].map((t) => ({
    idx: Number(t.dataset.idx), mine: t.dataset.mine === 'true', width: t.querySelector('video')?.videoWidth ?? 0,
    name: t.querySelector('.tile-name')?.textContent,
  })),
  info: document.querySelector('#meeting .meeting-info')?.textContent ?? null,
  protection: document.getElementById('meeting-protection')?.textContent ?? null,
  banner: document.getElementById('banner')?.hidden ? '' : document.getElementById('banner-text')?.textContent,
}));
const describeMeetings = async () => Object.fromEntries(await Promise.all(
  pages.map(async (p) => [names.get(p), await meetingFacts(p).catch((e) => String(e))])));
const fail = async (why) => {
  console.error(`meetings: ${JSON.stringify(await describeMeetings().catch((e) => String(e)))}`);
  await failRun(why);
};

// Counts that no frame of a working call ever adds to: a frame that fails
// its check, that is no frame of this format (one sent without encryption),
// that names a sender the media server did not forward it as, or that
// overflows the salts of a track.
const REFUSED = ['rxAuthFail', 'rxBad', 'rxWrongSender', 'rxSaltLimit'];
const refused = (stats) => REFUSED.filter((k) => Number(stats?.[k]) > 0).map((k) => `${k} ${stats[k]}`);
const slotsOf = (facts) => facts.tiles.filter((t) => !t.mine && t.width > 0).map((t) => t.idx);

// A opens a request from the chat list: the first row marked as one,
// pressed again until its chat shows the answer bar, since the list is drawn
// again as events come and may take a press meant for the row before.
async function openRequest(ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    await pressFound(a, 'a request in the chat list', () => [...document.querySelectorAll('#conv-list .conv')]
      .find((r) => r.querySelector('.tag')) ?? null, [], Math.max(deadline - Date.now(), 1));
    if (await a.waitForSelector('#btn-accept-request', { timeout: 5000 }).then(() => true, () => false)) return;
    if (Date.now() >= deadline) throw new Error(`the chat of a request opens within ${ms / 1000} s`);
  }
}

// Until each of `list` decrypts more than `least` frames from every other
// one's slot and plays their tiles, with nothing refused.
async function seeEachOther(list, least, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const facts = await Promise.all(list.map(meetingFacts));
    const slots = facts.map((f) => f.stats?.idx);
    for (const [i, f] of facts.entries()) {
      const bad = refused(f.stats);
      if (bad.length) await fail(`${names.get(list[i])}'s worker refused frames: ${bad.join(', ')}`);
    }
    const ok = facts.every((f, i) => slots.every((s, j) => j === i
      || (Number(f.stats?.rxBySender?.[s]) > least && slotsOf(f).includes(s))));
    if (ok) return facts;
    if (Date.now() > deadline) await fail(`${list.map((p) => names.get(p)).join(', ')} see each other's frames within ${ms / 1000} s`);
    await sleep(250);
  }
}

// Until the other members' tiles of `page` carry the names wanted (slot to
// label), or the time is up.
async function waitNamed(page, wanted, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    const f = await meetingFacts(page);
    const labels = Object.fromEntries(f.tiles.filter((t) => !t.mine).map((t) => [t.idx, t.name]));
    if (Object.entries(wanted).every(([idx, name]) => labels[idx] === name)) return { ok: true, labels };
    if (Date.now() > deadline) return { ok: false, labels };
    await sleep(250);
  }
}

try {
  await Promise.all([onboard(a, 'Ada Byron'), onboard(b, 'Ben Turner'), onboard(c, 'Cleo Park')]);
  await bothConnected(pages, 180000);
  note('all three connected');

  // B and C add A by the one code A shows, and write first.
  const code = await showCode(a);
  await Promise.all([addByCode(b, code, 'Ada', 60000), addByCode(c, code, 'Ada', 60000)]);
  await Promise.all([sendText(b, 'Hello Ada, this is Ben.'), sendText(c, 'Hello Ada, this is Cleo.')]);
  // A accepts each request as it comes, in whichever order, names its
  // writer by what they wrote (a request shows only the writer's Qen ID),
  // and answers.
  for (let i = 0; i < 2; i++) {
    await within(240000, `A sees request ${i + 1}`, openRequest(240000));
    // The row can come before the message it is for.
    const wrote = await (await within(240000, 'the request\'s message', a.waitForFunction(
      () => document.querySelector('#messages .msg.in .text')?.textContent, { timeout: 240000, polling: 250 }))).jsonValue();
    const name = /this is (\w+)\.$/.exec(wrote)?.[1];
    if (!name) await fail(`A's request reads "${wrote}"`);
    await press(a, '#btn-accept-request');
    await within(60000, 'the request bar goes', a.waitForFunction(() => !document.getElementById('request-bar'), { timeout: 60000 }));
    await press(a, '#btn-contact-details');
    await a.waitForSelector('#contact-name');
    await a.$eval('#contact-name', (e) => { e.value = ''; });
    await a.type('#contact-name', name);
    await press(a, '#contact-rename');
    await a.waitForFunction((n) => document.getElementById('overlay').hidden && document.getElementById('chat-title')?.textContent === n,
                            { timeout: 30000 }, name);
    await sendText(a, 'Welcome, a group call is coming.');
  }
  await Promise.all([received(b, 'Welcome, a group call is coming.', 240000), received(c, 'Welcome, a group call is coming.', 240000)]);
  note('A is a contact of both');

  // A calls both from the chat list's group-call button.
  const started = Date.now();
  await press(a, '#btn-group-call');
  await a.waitForSelector('#group-call-pick input[type="checkbox"]', { timeout: 30000 });
  const offered = await a.$$eval('#group-call-pick .pick-item', (items) => items.map((item) => item.textContent.trim()));
  for (const [i, name] of offered.entries()) {
    await pressFound(a, `${name} in the group-call dialog`, (n) => document.querySelectorAll('#group-call-pick .pick-item')[n] ?? null, [i]);
  }
  const picked = await a.$$eval('#group-call-pick .pick-item', (items) => items.filter((item) => item.querySelector('input').checked)
    .map((item) => item.textContent.trim()));
  if (offered.join(', ') !== 'Ben, Cleo' || picked.join(', ') !== 'Ben, Cleo') {
    await fail(`A's group-call dialog offers ${JSON.stringify(offered)} and has ${JSON.stringify(picked)} ticked`);
  }
  await press(a, '#btn-group-video');
  await within(120000, 'A\'s call view', a.waitForSelector('#meeting', { timeout: 120000 }));
  note('A hosts the call');

  // Both invited windows ring with A's name, and join.
  await within(120000, 'B and C are invited', Promise.all([b, c].map((p) => p.waitForSelector('#incoming-group-call', { timeout: 120000 }))));
  const invitedAt = Date.now();
  note('B and C are invited');
  for (const p of [b, c]) {
    const heading = await p.$eval('#incoming-group-call', (e) => e.textContent);
    if (heading !== 'Ada invites you to a group call') await fail(`${names.get(p)}'s invitation reads "${heading}"`);
  }
  await shot(b, 'b-invited');
  await Promise.all([press(b, '#btn-join-group-call'), press(c, '#btn-join-group-call')]);
  await within(120000, 'B\'s and C\'s call views', Promise.all([b, c].map((p) => p.waitForSelector('#meeting', { timeout: 120000 }))));
  note('B and C have their keys');

  // Every window decrypts both others' frames and plays their tiles.
  let facts = await seeEachOther(pages, 30, 120000);
  const allSee = Date.now();
  // Frames without a key while a newcomer's key takes over are expected;
  // the epochs each window joined on tell whose they were.
  const joinedOn = facts.map((f) => ({ joined_epoch: f.stats.firstEpoch, epoch: f.stats.epoch, rx_no_key: f.stats.rxNoKey }));
  note(`all three see each other ${allSee - started} ms after A started the call (${invitedAt - started} ms to the invitations)`);
  // The media server is the only far end, as the relay is in a call.
  const seen = new Map();
  for (let t = 0; t < 12; t++) {
    for (const s of programSockets(pid)) seen.set(describeSocket(s), s);
    await sleep(250);
  }
  const beyond = beyondLoopbackInCall([...seen.values()]);
  if (beyond.length) await fail(`sockets during the meeting beyond loopback and the media server:\n  ${beyond.map(describeSocket).join('\n  ')}`);
  const slots = facts.map((f) => f.stats.idx);
  if (new Set(slots).size !== 3 || slots[0] !== 0) await fail(`the slots held: ${slots.join(', ')}`);
  // The host's tiles carry the names it gave its contacts; each member's
  // carry the name it holds A under, and a number for the other member, who
  // is no contact of theirs.
  const hostTiles = facts[0].tiles.filter((t) => !t.mine).map((t) => t.name).sort().join(', ');
  if (hostTiles !== 'Ben, Cleo') await fail(`A's tiles are named ${hostTiles}`);
  for (const i of [1, 2]) {
    const other = slots[3 - i];
    const named = await waitNamed(pages[i], { 0: 'Ada', [other]: `Participant ${other + 1}` }, 30000);
    if (!named.ok) await fail(`${names.get(pages[i])}'s tiles are named ${JSON.stringify(named.labels)}`);
  }
  for (const [i, f] of facts.entries()) {
    if (!f.info?.startsWith('3 in the call · video · end-to-end encrypted')) await fail(`${names.get(pages[i])}'s info line: ${f.info}`);
    // Each joined with the admission ticket of its own slot, which the media
    // server checked.
    if (f.stats.withTicket !== true || f.stats.ticketed !== true || !f.protection?.endsWith('admission checked')) {
      await fail(`${names.get(pages[i])}'s admission: ${JSON.stringify({ withTicket: f.stats.withTicket, ticketed: f.stats.ticketed, protection: f.protection })}`);
    }
  }
  await sleep(1000);
  for (const p of pages) await shot(p, `${names.get(p).toLowerCase()}-call`);

  // C leaves. A and B see C's tile go, move to a new epoch and, once the
  // old one is evicted, hold only its keys while still decrypting each other.
  const before = await Promise.all([a, b].map(meetingFacts));
  const epochBefore = Math.max(...before.map((f) => f.stats.epoch));
  await press(c, '#btn-leave-meeting');
  await within(30000, 'C\'s call view goes', c.waitForFunction(() => !document.getElementById('meeting'), { timeout: 30000 }));
  const left = Date.now();
  note('C left');
  const cSlot = slots[2];
  const settledOn = async () => {
    const deadline = Date.now() + 120000;
    for (;;) {
      const now = await Promise.all([a, b].map(meetingFacts));
      const done = now.every((f) => f.stats.epoch > epochBefore && f.stats.epoch === now[0].stats.epoch
        && f.stats.keyring === 9 && !f.tiles.some((t) => t.idx === cSlot) && f.info?.endsWith(`key epoch ${f.stats.epoch}`));
      if (done) return now;
      if (Date.now() > deadline) await fail('A and B hold only the new epoch\'s keys within 120 s');
      await sleep(500);
    }
  };
  const settled = await settledOn();
  const settledAt = Date.now();
  note(`A and B hold only epoch ${settled[0].stats.epoch} ${Date.now() - left} ms after C left`);
  await sleep(3000);
  const after = await Promise.all([a, b].map(meetingFacts));
  for (const [i, f] of after.entries()) {
    const other = after[1 - i].stats.idx;
    const gained = (Number(f.stats.rxBySender[other]) || 0) - (Number(settled[i].stats.rxBySender[other]) || 0);
    const missing = f.stats.rxNoKey - settled[i].stats.rxNoKey;
    const bad = refused(f.stats);
    if (gained < 20 || missing > 0 || bad.length) {
      await fail(`${'AB'[i]} on the new epoch: ${gained} frames decrypted, ${missing} without a key, ${bad.join(', ') || 'none refused'}`);
    }
    if (!f.info.startsWith('2 in the call')) await fail(`${'AB'[i]}'s info line after C left: ${f.info}`);
  }
  await shot(a, 'a-rotated');
  facts = after;

  // A ends the call; B's view goes with it.
  await press(a, '#btn-leave-meeting');
  await within(120000, 'both calls end', Promise.all([a, b].map((p) => p.waitForFunction(() => !document.getElementById('meeting'), { timeout: 120000 }))));
  await shot(b, 'b-ended');
  note('A ended the call and B\'s ended with it');
  const figure = {
    start_to_invited_ms: invitedAt - started,
    start_to_all_see_ms: allSee - started,
    leave_to_new_epoch_only_ms: settledAt - left,
    epoch_after_leave: facts[0].stats.epoch,
    a_rx_ok: facts[0].stats.rxOk, b_rx_ok: facts[1].stats.rxOk,
    a_rx_no_key: facts[0].stats.rxNoKey, b_rx_no_key: facts[1].stats.rxNoKey,
    when_all_saw: Object.fromEntries(joinedOn.map((j, i) => ['abc'[i], j])),
  };
  console.log(`meeting: figures ${JSON.stringify(figure)}`);
} catch (e) {
  await fail(`failed: ${e?.message ?? e}`);
}
await finish();
await within(60000, 'run-local ended after its interrupt', ended);
note('done');
