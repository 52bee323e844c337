// The frame worker and the call screen in the real program's web engine: the
// worker the page's build made, reached the way the call screen makes it,
// round-trips frames of both formats, refuses replayed frames, frames behind
// its replay window and frames under another key; the ringing card and the
// call view are drawn with real WebRTC and fake media devices.
// The page's commands are answered from a fixed set (a profile with one contact).
//   node drive_calls.mjs <devtools port> <output folder>
import { openCallPage } from './call_page.mjs';

const [port, out] = process.argv.slice(2);
const fail = (why) => {
  console.error(why);
  process.exit(1);
};

const { browser, page, pageErrors } = await openCallPage(port).catch((e) => fail(e.message));
const worker = await page.evaluate(async () => {
  const { start, pump, settled, aes, stopAll } = window.__frameKit;
  const frame = (i, n = 1200) => Uint8Array.from({ length: n }, (_, j) => (i * 31 + j) & 0xff);
  const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);

  const results = {};
  for (const format of [1, 2]) {
    const keys = format === 2 ? { 0: await aes(256), 1: await aes(256) } : { 0: await aes(128) };
    const other = format === 2 ? { 0: await aes(256), 1: await aes(256) } : { 0: await aes(128) };
    const sender = await start({ myIdx: 0, format }, keys);
    const receiver = await start({ myIdx: format === 2 ? 1 : 0, format }, keys);
    const stranger = await start({ myIdx: format === 2 ? 1 : 0, format }, other);
    const plain = Array.from({ length: 1100 }, (_, i) => frame(i));
    const sealed = await pump(sender, 'sender', plain);
    // The first three bytes of a video delta frame stay in the clear; the rest never does.
    const leaked = sealed.filter((s, i) => same(s.subarray(3, 1200), plain[i].subarray(3))).length;
    const opened = await pump(receiver, 'receiver', sealed.slice(0, 20));
    const refused = await pump(stranger, 'receiver', sealed.slice(0, 20));
    const r = {
      sent: sealed.length, overhead: sealed[0].length - plain[0].length, leaked,
      roundTrip: opened.length === 20 && opened.every((o, i) => same(o, plain[i])),
      wrongKeyOut: refused.length,
      wrongKeyStats: await settled(stranger, (s) => s.rxAuthFail >= 20),
    };
    if (format === 2) {
      // In one receiving track: all 1,100 frames, then a copy of one inside
      // the window and one of a frame 1,099 counters behind it.
      const replayed = await start({ myIdx: 1, format }, keys);
      const through = await pump(replayed, 'receiver', [...sealed, sealed[1095], sealed[0]]);
      r.replayOut = through.length;
      r.replayStats = await settled(replayed, (s) => s.rxOk >= 1100 && s.rxReplay >= 2);
    }
    results[format] = r;
  }
  stopAll();
  return results;
});
if (worker.error) fail(worker.error);
console.log(`worker: ${JSON.stringify({ 1: { ...worker[1], wrongKeyStats: undefined }, 2: { ...worker[2], wrongKeyStats: undefined, replayStats: undefined } })}`);
for (const format of [1, 2]) {
  const r = worker[format];
  if (r.sent !== 1100 || r.leaked !== 0) fail(`format ${format}: ${r.sent} frames sealed, ${r.leaked} with their payload in the clear`);
  if (r.overhead <= 0) fail(`format ${format}: sealed frames are not longer than the plain ones`);
  if (!r.roundTrip) fail(`format ${format}: the frames did not come back as they were sent`);
  if (r.wrongKeyOut !== 0 || r.wrongKeyStats?.rxAuthFail !== 20) fail(`format ${format}: another key let ${r.wrongKeyOut} frames through (${JSON.stringify(r.wrongKeyStats)})`);
}
if (worker[2].replayOut !== 1100 || worker[2].replayStats?.rxReplay !== 2) fail(`format 2 replay: ${worker[2].replayOut} frames out, ${JSON.stringify(worker[2].replayStats)}`);

// The ringing card and the call view, over real WebRTC with the fake devices.
// A ring pushed now, noting when its card shows; `enterAfter` answers how
// long after the card showed the next Enter came.
const ring = (id) => page.evaluate(async (callId) => {
  const pc = new RTCPeerConnection();
  pc.addTransceiver('audio');
  pc.addTransceiver('video');
  const offer = await pc.createOffer();
  pc.close();
  const key = btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(32))));
  window.__cardAt = null;
  window.__enterAt = null;
  const shown = new MutationObserver(() => {
    if (!document.getElementById('incoming-call')) return;
    window.__cardAt = performance.now();
    shown.disconnect();
  });
  shown.observe(document.body, { childList: true, subtree: true });
  window.addEventListener('keydown', (e) => { if (e.key === 'Enter') window.__enterAt ??= performance.now(); }, { capture: true, once: true });
  window.__push({
    type: 'call',
    payload: {
      kind: 'call_incoming', call_id: callId, contact_id: 'grace', name: 'Grace Hopper', video: true, sdp: offer.sdp,
      frame_key: key, relay_error: '', bound: true, fv: 2,
      ice: { servers: [{ urls: ['turn:127.0.0.1:9?transport=udp'], username: 'u', credential: 'c' }], policy: 'relay', turn_configured: true },
    },
  });
}, id);
const enterAfter = () => page.evaluate(() => (window.__enterAt === null || window.__cardAt === null ? null : window.__enterAt - window.__cardAt));
const sent = (name) => page.evaluate((n) => window.__commands.filter(([c]) => c === n).length, name);

// Enter on the Answer button half a second into the card's first second (a
// key meant for what had the focus before) answers nothing: pressed that
// late, a shorter guard would let it through. A busy machine that takes too
// long to press it gets another ring.
let early = null;
let callId = null;
for (let attempt = 1; attempt <= 3 && early === null; attempt++) {
  callId = `c0ffee00-0000-4000-8000-00000000000${attempt}`;
  await ring(callId);
  await page.waitForSelector('#incoming-call');
  await page.focus('#btn-answer');
  await page.waitForFunction(() => window.__cardAt !== null && performance.now() - window.__cardAt >= 500, { polling: 10 });
  await page.keyboard.press('Enter');
  const at = await enterAfter();
  if (at !== null && at < 850) { early = at; break; }
  // Too late to tell: this ring is declined and another one tried.
  if (await sent('answer_call') > 0) break;
  await page.click('#btn-decline-call');
  await page.waitForFunction(() => !document.getElementById('incoming-call'));
}
if (early === null) fail('Enter could not be pressed half a second into the ringing card in three tries');
await new Promise((r) => setTimeout(r, 300));
const held = await page.evaluate(() => ({ ringing: !!document.getElementById('incoming-call'), call: !!document.getElementById('call') }));
if (!held.ringing || held.call || await sent('answer_call') > 0) fail(`Enter ${Math.round(early)} ms after the card showed answered it: ${JSON.stringify(held)}`);
const card = await page.evaluate(() => ({
  heading: document.getElementById('incoming-call').textContent,
  ring: document.querySelector('.card').classList.contains('ring'),
  line: document.querySelector('.card p').textContent,
  buttons: [...document.querySelectorAll('.ring-actions button')].map((b) => b.textContent),
}));
if (card.heading !== 'Grace Hopper is calling' || !card.ring || card.line !== 'Video call · end-to-end encrypted' || card.buttons.join() !== 'Decline,Answer') {
  fail(`ringing card: ${JSON.stringify(card)}`);
}
await new Promise((r) => setTimeout(r, 1100));
await page.screenshot({ path: `${out}/ringing.png` });
// After its first second Enter answers.
await page.focus('#btn-answer');
await page.keyboard.press('Enter');
await page.waitForSelector('#call #call-state');
// No relay answers on that port: gathering ends at its hard limit and the answer goes out.
await page.waitForFunction(() => window.__commands.some(([n]) => n === 'answer_call'), { timeout: 30000 });
const view = await page.evaluate(() => ({
  state: document.getElementById('call-state').textContent,
  label: document.getElementById('call').getAttribute('aria-label'),
  local: !!document.querySelector('.call-local').srcObject?.getVideoTracks().length,
  policy: window.__qenCallPc.getConfiguration().iceTransportPolicy,
  buttons: [...document.querySelectorAll('.call-bar button')].map((b) => b.textContent),
}));
if (view.state !== 'Connecting…' || view.label !== 'Call with Grace Hopper' || !view.local || view.policy !== 'relay'
  || view.buttons.join() !== 'Mute,Camera off,Hang up') fail(`call view: ${JSON.stringify(view)}`);
await page.click('#btn-call-mic');
await page.screenshot({ path: `${out}/call-view.png` });
await page.click('#btn-hangup');
await page.waitForFunction(() => !document.getElementById('call'));
const ended = await page.evaluate(() => window.__commands.filter(([n]) => n === 'end_call').map(([, a]) => a));
if (JSON.stringify(ended.filter((a) => !a.decline)) !== JSON.stringify([{ callId, decline: false }])) fail(`hang-up: ${JSON.stringify(ended)}`);

// A person's click on the header's video button places a call: the click
// reaches the button, and the camera opens at once because the program
// answers the page's request for it (a request left unanswered holds the call
// for the devices' 20 s limit). What the page may not use is refused, not
// left waiting.
const reached = await page.evaluate(() => {
  const b = document.getElementById('btn-video-call');
  const r = b.getBoundingClientRect();
  return b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
});
if (!reached) fail('something lies over the video call button');
await page.click('#btn-video-call');
await page.waitForFunction(() => window.__commands.some(([n]) => n === 'start_call'), { timeout: 5000 })
  .catch(() => fail('a click on the video call button started no call'));
await page.waitForFunction(() => document.querySelector('#call .call-local')?.srcObject?.getVideoTracks().length > 0, { timeout: 10000 })
  .catch(async () => fail(`the camera did not open for the call: ${await page.evaluate(() => document.getElementById('banner-text')?.textContent)}`));
await page.screenshot({ path: `${out}/calling.png` });
await page.click('#btn-hangup');
await page.waitForFunction(() => !document.getElementById('call'));
const located = await page.evaluate(() => new Promise((resolve) => {
  const timer = setTimeout(() => resolve('no answer'), 5000);
  navigator.geolocation.getCurrentPosition(() => { clearTimeout(timer); resolve('granted'); }, (e) => { clearTimeout(timer); resolve(`refused ${e.code}`); });
}));
if (located !== 'refused 1') fail(`a request for the location: ${located}`);
if (pageErrors.length) fail(`page errors: ${pageErrors.join(' | ')}`);
console.log('calls: worker formats, replay window, wrong key, ringing card and call view checked');
await browser.disconnect();
