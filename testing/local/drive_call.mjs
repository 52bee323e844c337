// Two people call each other in two real windows: scripts/run-local
// --headless --turn brings up the private network, the server double whose
// relay passes open a coturn on 127.0.0.1, and two programs with fake media
// devices. They become contacts by a code and a first message each way; then
// A starts a video call, B's window rings and B answers, and both sides see
// their frame workers decrypt frames that decode as video, with none refused
// and none let through unencrypted; A hangs up and both calls end. The set-up
// time (start to the first decrypted frames on both sides) is printed as a
// figure; with --bench N the call is made N times and the figures summed up.
// Meanwhile the sockets of both programs, their web engines and their tor
// programs are read: at idle every one is on 127.0.0.1, and during the call
// they reach only loopback and the relay (on 127.0.0.1 here), with no socket
// on another interface's address and none for mDNS. The relay's secret is on
// no command line: the relay and the server double read it from files only
// the user can read.
//   node drive_call.mjs <run-local> <state folder> <screenshot folder> [--bench N]
import { mkdirSync, readFileSync, statSync } from 'node:fs';

import {
  addByCode, bothConnected, commandLines, onboard, press, received, sendText, showCode, twoWindows, within,
} from './local_run.mjs';
import { beyondLoopbackAtIdle, beyondLoopbackInCall, describeSocket, programSockets } from './sockets.mjs';

const [runLocal, state, shots, mode, count] = process.argv.slice(2);
const calls = mode === '--bench' ? Math.max(1, Number(count) || 5) : 1;
mkdirSync(shots, { recursive: true });
const began = Date.now();
const since = () => `${((Date.now() - began) / 1000).toFixed(1)} s`;
const note = (what) => console.log(`call: ${what} after ${since()}`);
const shot = (page, name) => page.screenshot({ path: `${shots}/${name}.png` });

const { a, b, fail: failRun, finish, ended, pid } = await twoWindows(runLocal, state, shots, since, {
  args: ['--turn'],
  env: { QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream --use-fake-ui-for-media-stream' },
});

// What each side's call shows and counts: its state line, the worker
// statistics and the peer connection's own counts of RTP and decoded frames.
const callFacts = (page) => page.evaluate(async () => {
  const pc = window.__qenCallPc;
  const rtp = { sent: 0, recv: 0, decoded: 0, pair: '' };
  if (pc) {
    const report = await pc.getStats();
    report.forEach((s) => {
      if (s.type === 'outbound-rtp') rtp.sent += s.packetsSent ?? 0;
      if (s.type === 'inbound-rtp') rtp.recv += s.packetsReceived ?? 0;
      if (s.type === 'inbound-rtp' && s.kind === 'video') rtp.decoded += s.framesDecoded ?? 0;
      if (s.type === 'local-candidate' && s.candidateType) rtp.pair += `${s.candidateType} `;
    });
  }
  return {
    state: document.getElementById('call-state')?.textContent ?? null,
    stats: window.__qenCallStats ?? null,
    timing: window.__qenCallTiming ?? null,
    rtp,
    banner: document.getElementById('banner')?.hidden ? '' : document.getElementById('banner-text')?.textContent,
  };
});
const describeCall = async () => ({ a: await callFacts(a), b: await callFacts(b) });
const fail = async (why) => {
  console.error(`calls: ${JSON.stringify(await describeCall().catch((e) => String(e)))}`);
  await failRun(why);
};

// At idle every socket is bound to 127.0.0.1 and reaches nothing else.
async function checkIdleSockets(what) {
  const sockets = programSockets(pid);
  if (!sockets.some((s) => s.comm === 'tor')) await fail(`no socket of a tor program found ${what}`);
  const open = beyondLoopbackAtIdle(sockets);
  if (open.length) await fail(`sockets beyond 127.0.0.1 ${what}:\n  ${open.map(describeSocket).join('\n  ')}`);
  note(`${sockets.length} sockets, all on 127.0.0.1, ${what}`);
}

// Any user of the PC can read every command line: the relay's secret must be
// on none, and the files it is handed in must be the user's alone.
async function checkSecretHidden() {
  const folder = `${state}/run/turn`;
  const secret = (() => { try { return readFileSync(`${folder}/secret`, 'utf8').trim(); } catch { return ''; } })();
  const shows = (a) => /^--(static-auth-secret|turn-secret)(=|$)/.test(a) || (secret !== '' && a.includes(secret));
  const shown = commandLines().filter(({ args }) => args.some(shows));
  if (shown.length) await fail(`the relay's secret is on command lines:\n  ${shown.map((p) => `${p.pid} ${p.args.join(' ')}`).join('\n  ')}`);
  if (!/^[0-9a-f]{32}$/.test(secret)) await fail(`no secret of the relay in ${folder}/secret`);
  for (const name of ['secret', 'turnserver.conf']) {
    const mode = statSync(`${folder}/${name}`).mode & 0o777;
    if (mode !== 0o600) await fail(`${folder}/${name} has mode ${mode.toString(8)}`);
  }
  note('the relay\'s secret is on no command line, in files of mode 600');
}

// The candidates a peer connection of the page gathers with no server and no
// policy of its own: what the web engine itself offers of this PC.
const ownCandidates = (page) => page.evaluate(async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  const found = [];
  pc.createDataChannel('probe');
  const done = new Promise((resolve) => {
    pc.onicecandidate = (e) => (e.candidate ? found.push(e.candidate.candidate) : resolve());
    setTimeout(resolve, 10000);
  });
  await pc.setLocalDescription(await pc.createOffer());
  await done;
  pc.close();
  return found;
});

// Every socket seen while media flows, once.
const callSockets = new Map();
const watchCallSockets = () => {
  for (const s of programSockets(pid)) callSockets.set(describeSocket(s), s);
};

// One call: A starts it, B answers, frames flow both ways, A hangs up.
async function oneCall(i) {
  // A calls from the chat header.
  const started = Date.now();
  await press(a, '#btn-video-call');
  await within(120000, 'B rings', b.waitForSelector('#incoming-call', { timeout: 120000 }));
  const rang = Date.now();
  note('B rings');
  const heading = await b.$eval('#incoming-call', (e) => e.textContent);
  if (heading !== 'Ada is calling') await fail(`B's ringing card reads "${heading}"`);
  if (i === 0) await shot(b, 'b-ringing');
  // The card ignores keys and clicks meant for something else in its first second.
  await new Promise((r) => setTimeout(r, 1100));
  await press(b, '#btn-answer');

  // Both connected, and both receive frames their workers decrypted.
  const flowing = (page) => page.waitForFunction(() => window.__qenCallStats?.rxOk > 30
    && document.getElementById('call-state')?.textContent.startsWith('Connected'), { timeout: 120000, polling: 100 });
  await within(120000, 'decrypted frames on both sides', Promise.all([flowing(a), flowing(b)]))
    .catch((e) => fail(e.message));
  const firstFrames = Date.now();
  note(`media flows both ways ${firstFrames - started} ms after the call was started (${rang - started} ms to the ring)`);
  const before = await describeCall();
  for (let t = 0; t < 16; t++) {
    watchCallSockets();
    await new Promise((r) => setTimeout(r, 250));
  }
  const after = await describeCall();
  for (const side of ['a', 'b']) {
    const s0 = before[side].stats;
    const s1 = after[side].stats;
    // A frame the network delivers twice is refused by the replay window and
    // only counted; everything else refused would be a fault.
    const bad = ['rxAuthFail', 'rxNoKey', 'rxBad', 'rxWrongSender', 'rxSaltLimit'].filter((k) => s1[k] > 0);
    if (!(s1.rxOk > s0.rxOk) || !(s1.tx > s0.tx) || bad.length > 0 || s1.rxReplay * 20 > s1.rx) {
      await fail(`${side.toUpperCase()}'s workers: ${JSON.stringify(s1)}`);
    }
    if (s1.txFail > 0) await fail(`${side.toUpperCase()} failed to encrypt ${s1.txFail} frames`);
    if (!(after[side].rtp.decoded > before[side].rtp.decoded)) await fail(`${side.toUpperCase()} decodes no video: ${JSON.stringify(after[side].rtp)}`);
    if (!after[side].rtp.pair.split(' ').filter(Boolean).every((t) => t === 'relay')) await fail(`${side.toUpperCase()} gathered more than relay candidates: ${after[side].rtp.pair}`);
  }
  const line = after.a.state;
  if (!line.startsWith('Connected · end-to-end encrypted, post-quantum key exchange')) await fail(`A's state line: ${line}`);
  const figure = {
    start_to_ring_ms: rang - started, start_to_frames_ms: firstFrames - started,
    a_timing: after.a.timing, b_timing: after.b.timing,
    a_rx_ok: after.a.stats.rxOk, b_rx_ok: after.b.stats.rxOk, a_tx: after.a.stats.tx, b_tx: after.b.stats.tx,
  };
  console.log(`call ${i + 1}: figures ${JSON.stringify(figure)}`);
  if (i === 0) {
    await shot(a, 'a-call');
    await shot(b, 'b-call');
  }

  // A hangs up: both views go, B hears it from A's goodbye or the engine.
  await press(a, '#btn-hangup');
  await within(60000, 'both calls end', Promise.all([a, b].map((p) => p.waitForFunction(() => !document.getElementById('call'), { timeout: 60000 }))));
  const ended = await b.$eval('#banner-text', (e) => e.textContent);
  if (ended !== 'The call ended.') await fail(`B's banner after the hang-up: "${ended}"`);
  await a.waitForSelector('#btn-video-call:not([disabled])', { timeout: 30000 });
  if (i === 0) await shot(b, 'b-ended');
  note('both calls ended');
  return figure;
}

try {
  await Promise.all([onboard(a, 'Ada Byron'), onboard(b, 'Ben Turner')]);
  await bothConnected([a, b], 180000);
  note('both connected');
  await checkIdleSockets('with both connected');
  await checkSecretHidden();
  const offered = await ownCandidates(a);
  if (offered.length) await fail(`the web engine offers candidates of this PC: ${offered.join(' | ')}`);
  note('the web engine offers no candidate of its own');
  await addByCode(b, await showCode(a), 'Ada', 60000);
  await sendText(b, 'Hello Ada, can we talk?');
  await within(240000, 'A sees the request', a.waitForSelector('#conv-list .conv .tag', { timeout: 240000 }));
  await press(a, '#conv-list .conv');
  await press(a, '#btn-accept-request');
  await within(60000, 'the request bar goes', a.waitForFunction(() => !document.getElementById('request-bar'), { timeout: 240000 }));
  await sendText(a, 'Yes, calling you now.');
  await received(b, 'Yes, calling you now.', 240000);
  note('contacts both ways');

  const figures = [];
  for (let i = 0; i < calls; i++) figures.push(await oneCall(i));
  const seen = [...callSockets.values()];
  const beyond = beyondLoopbackInCall(seen);
  if (beyond.length) await fail(`sockets during the call beyond loopback and the relay:\n  ${beyond.map(describeSocket).join('\n  ')}`);
  const udp = seen.filter((s) => s.proto === 'udp').map((s) => `${s.local} (${s.comm})`);
  note(`${seen.length} sockets during the call, each on loopback or the relay; UDP: ${[...new Set(udp)].join(', ') || 'none'}`);
  if (calls > 1) {
    const median = (key) => figures.map((f) => f[key]).sort((x, y) => x - y)[Math.floor(figures.length / 2)];
    console.log(`call: median of ${calls} calls: start to ring ${median('start_to_ring_ms')} ms, start to frames on both sides ${median('start_to_frames_ms')} ms`);
  }
} catch (e) {
  await fail(`failed: ${e?.message ?? e}`);
}
await finish();
await within(60000, 'run-local ended after its interrupt', ended);
note('done');
