// The page's end of the web channel: named commands go out as JSON (or as a
// raw body in base64 chunks) and come back as an answer keyed by a request id;
// pushed events fan out to the handlers registered per event name.
const pending = new Map();
const listeners = new Map();
let nextId = 1;
let channel = null;

// A raw body crosses the channel as text; chunks keep each message small.
const RAW_CHUNK = 48 * 1024;
// No raw body the program takes may be larger than a file it accepts; a
// bigger one is refused here rather than copied across the channel in full.
export const RAW_BODY_LIMIT = 104857600;

function connect() {
  if (channel) return channel;
  channel = new Promise((resolve, reject) => {
    if (typeof QWebChannel !== 'function' || !globalThis.qt?.webChannelTransport) {
      reject(new Error('The program\'s command channel is not available.'));
      return;
    }
    new QWebChannel(globalThis.qt.webChannelTransport, (ch) => {
      const qen = ch.objects.qen;
      qen.answered.connect((id, ok, bytes, payload) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (!ok) {
          call.reject(payload);
          return;
        }
        // An answer that cannot be read still settles its call, so nothing
        // waits on it for ever.
        try {
          call.resolve(bytes ? decodeBase64(payload) : payload === '' ? null : JSON.parse(payload));
        } catch {
          call.reject('The program\'s answer could not be read.');
        }
      });
      qen.pushed.connect((event, payload) => {
        let value = null;
        try { value = JSON.parse(payload); } catch { return; }
        // One listener that fails does not keep the event from the others.
        for (const fn of [...(listeners.get(event) ?? [])]) {
          try {
            fn({ event, payload: value });
          } catch (e) {
            console.warn(`a listener of ${event} failed`, e);
          }
        }
      });
      resolve(qen);
    });
  });
  return channel;
}

export function decodeBase64(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function encodeBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

export async function channelInvoke(name, args, headers) {
  const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
  if (raw && args.byteLength > RAW_BODY_LIMIT) throw new Error('files can be at most 100 MB');
  const qen = await connect();
  const id = String(nextId++);
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    if (raw) {
      const bytes = args instanceof Uint8Array ? args : new Uint8Array(args);
      qen.begin_raw(id, name, headers?.['x-qen-file'] ?? '');
      for (let i = 0; i < bytes.length; i += RAW_CHUNK) qen.raw_chunk(id, encodeBase64(bytes.subarray(i, i + RAW_CHUNK)));
      qen.end_raw(id);
    } else {
      qen.invoke(id, name, JSON.stringify(args ?? {}));
    }
  });
}

export async function channelListen(event, handler) {
  const qen = await connect();
  if (!listeners.has(event)) listeners.set(event, new Set());
  const set = listeners.get(event);
  // One handler object per subscription, so the same function can be added twice.
  const entry = (e) => handler(e);
  set.add(entry);
  return () => { set.delete(entry); };
}

// Events the program held back while the page was loading flow once the page
// has subscribed to everything it needs.
export async function channelReady() {
  const qen = await connect();
  qen.ready?.();
}
