// The real program's window drawn over fixed answers (a profile with one
// contact), with the call module the shell loaded, and in the page a kit for
// driving the page's own frame worker: the drivers of the call screen and the
// worker's benchmark share it.
import { answerFromFixedSet, attachWindow } from '../program_window.mjs';

// Runs in the page: `window.__frameKit` makes workers of the call module's own
// build (`start`, keys installed, statistics kept on the worker), pushes one
// encoded stream of frames through one (`pump`, answering the frames that came
// out), and waits for statistics (`settled`).
async function frameKit(name) {
  const calls = await import(name);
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
  const aes = (bits) => crypto.subtle.generateKey({ name: 'AES-GCM', length: bits }, false, ['encrypt', 'decrypt']);
  const stopAll = () => { for (const w of made.splice(0)) w.terminate(); };
  window.__frameKit = { start, pump, settled, aes, stopAll };
}

// Throws when the page never draws its call buttons or names no call chunk.
export async function openCallPage(port) {
  const { browser, page } = await attachWindow(port, { protocolTimeout: 300000 });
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
      start_call: ({ contactId, video }) => ({
        kind: 'call_outgoing', call_id: 'c0ffee00-0000-4000-8000-0000000000aa', contact_id: contactId, name: 'Grace Hopper', video,
        frame_key: btoa(String.fromCharCode(...crypto.getRandomValues(new Uint8Array(32)))), bound: true, fv: 2,
        ice: { servers: [{ urls: ['turn:127.0.0.1:9?transport=udp'], username: 'u', credential: 'c' }], policy: 'relay', turn_configured: true },
      }),
      send_call_offer: null,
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
  if (!chunk) throw new Error(`no call chunk among the page's scripts: ${parsed.join(' ')}`);
  await page.evaluate(frameKit, chunk);
  return { browser, page, pageErrors };
}
