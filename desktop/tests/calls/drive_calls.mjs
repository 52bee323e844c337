// The frame worker and the call screen in the real program's web engine: the
// worker the page's build made, reached the way the call screen makes it,
// round-trips frames of both formats, refuses replayed frames, frames behind
// its replay window and frames under another key; the ringing card and the
// call view are drawn with real WebRTC and fake media devices.
// The page's commands are answered from a fixed set (a profile with one contact).
//   node drive_calls.mjs <devtools port> <output folder>
import { answerFromFixedSet, attachWindow } from '../program_window.mjs';

const [port, out] = process.argv.slice(2);
const fail = (why) => {
  console.error(why);
  process.exit(1);
};

const { browser, page } = await attachWindow(port, { protocolTimeout: 300000 }).catch((e) => fail(e.message));
await page.setViewport({ width: 1200, height: 760 });
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));

await answerFromFixedSet(page, () => {
  const hex = (n) => n.toString(16).padStart(64, '0');
  const grace = {
    id: 'grace', name: 'Grace Hopper', display_id: 'CX-GRACE0000000000', conversation_id: 'c-grace', verified: true, key: hex(977), request: false,
    blocked: false, keys_unverified: false, protection: 'full', needs_update: false, v4: true,
  };
  const answers = {
    status: {
      has_identity: true, display_id: 'CX-ADA0000000000000', profile_name: 'Ada Lovelace', connection: 'connected', connection_detail: '',
      long_poll: true, server_configured: true, presence: 'available', retired: false, restored_note: '',
    },
    contacts: [grace], teams: [], notifications_blocked: false, new_identity_status: {},
    conversations: [{ id: 'c-grace', contact_id: 'grace', name: 'Grace Hopper', display_id: grace.display_id, last_text: 'Call me', last_outgoing: false, last_activity_ms: Date.now(), verified: true, protection: 'full' }],
    messages: [], calls_available: true, network_id: 'net-test', answer_call: null, end_call: null, call_timing: null, call_connected: null,
  };
  return answers;
});
await page.reload();
await page.waitForSelector('#btn-call:not([disabled])', { timeout: 60000 });

// The call module as the shell loaded it; the page keeps no list of its
// chunks, so the debugger names the scripts it has parsed.
const cdp = await page.createCDPSession();
const parsed = [];
cdp.on('Debugger.scriptParsed', (e) => parsed.push(e.url));
await cdp.send('Debugger.enable');
await new Promise((r) => setTimeout(r, 500));
await cdp.send('Debugger.disable');
const chunk = parsed.find((n) => /\/assets\/call-[a-z0-9]+\.js$/.test(n));
if (!chunk) fail(`no call chunk among the page's scripts: ${parsed.join(' ')}`);
const worker = await page.evaluate(async (name) => {
  const calls = await import(name);
  const subtle = crypto.subtle;
  const aes = (bits) => subtle.generateKey({ name: 'AES-GCM', length: bits }, false, ['encrypt', 'decrypt']);

  const made = [];
  async function start(init, keys) {
    const w = calls.makeFrameWorker();
    made.push(w);
    w.stats = null;
    w.addEventListener('message', (e) => { if (e.data?.type === 'stats') w.stats = e.data.stats; });
    w.postMessage({ type: 'init', shared: true, statsMs: 500, ...init });
    w.postMessage({ type: 'install', epoch: 0, keys, use: true });
    return w;
  }
  // One encoded stream through a worker, as a sender or receiver hands it over.
  function pump(w, kind, frames) {
    return new Promise((resolve) => {
      const got = [];
      const readable = new ReadableStream({ start(c) { for (const f of frames) c.enqueue({ type: 'delta', data: f.slice().buffer }); c.close(); } });
      const writable = new WritableStream({ write(f) { got.push(new Uint8Array(f.data)); }, close() { resolve(got); } });
      w.postMessage({ type: 'stream', readable, writable, kind, mediaKind: 'video' }, [readable, writable]);
    });
  }
  const settled = async (w, test) => {
    for (let i = 0; i < 100; i++) {
      if (w.stats && test(w.stats)) return w.stats;
      await new Promise((r) => setTimeout(r, 100));
    }
    return w.stats;
  };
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
  for (const w of made) w.terminate();
  return results;
}, chunk);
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
await page.evaluate(async () => {
  const pc = new RTCPeerConnection();
  pc.addTransceiver('audio');
  pc.addTransceiver('video');
  const offer = await pc.createOffer();
  pc.close();
  const key = btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(32))));
  window.__push({
    type: 'call',
    payload: {
      kind: 'call_incoming', call_id: 'c0ffee00-0000-4000-8000-000000000001', contact_id: 'grace', name: 'Grace Hopper', video: true, sdp: offer.sdp,
      frame_key: key, relay_error: '', bound: true, fv: 2,
      ice: { servers: [{ urls: ['turn:127.0.0.1:9?transport=udp'], username: 'u', credential: 'c' }], policy: 'relay', turn_configured: true },
    },
  });
});
await page.waitForSelector('#incoming-call');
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
await page.click('#btn-answer');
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
if (JSON.stringify(ended) !== JSON.stringify([{ callId: 'c0ffee00-0000-4000-8000-000000000001', decline: false }])) fail(`hang-up: ${JSON.stringify(ended)}`);
if (pageErrors.length) fail(`page errors: ${pageErrors.join(' | ')}`);
console.log('calls: worker formats, replay window, wrong key, ringing card and call view checked');
await browser.disconnect();
