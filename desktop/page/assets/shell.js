// The page's side of the program: named commands answered through the web
// channel, and the events the program pushes ("qen://event", "qen://resync").
const pending = new Map();
const listeners = new Map();
let nextId = 1;
let bridge = null;
const connected = new Promise((resolve) => {
  new QWebChannel(qt.webChannelTransport, (channel) => {
    bridge = channel.objects.qen;
    bridge.answered.connect((id, ok, bytes, payload) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) call.reject(payload);
      else if (bytes) call.resolve(Uint8Array.from(atob(payload), (c) => c.charCodeAt(0)));
      else call.resolve(JSON.parse(payload));
    });
    bridge.pushed.connect((event, payload) => {
      for (const fn of listeners.get(event) ?? []) fn(JSON.parse(payload));
    });
    resolve(bridge);
  });
});

export function listen(event, fn) {
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(fn);
}

export async function invoke(name, args = {}) {
  const b = await connected;
  const id = String(nextId++);
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    b.invoke(id, name, JSON.stringify(args));
  });
}

const CHUNK = 48 * 1024;
export async function invokeRaw(name, bytes, fileMeta) {
  const b = await connected;
  const id = String(nextId++);
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    b.begin_raw(id, name, encodeURIComponent(JSON.stringify(fileMeta)));
    for (let i = 0; i < bytes.length; i += CHUNK) {
      b.raw_chunk(id, btoa(String.fromCharCode(...bytes.subarray(i, i + CHUNK))));
    }
    b.end_raw(id);
  });
}

window.qen = { invoke, invokeRaw, listen };

const connection = document.getElementById('connection');
const events = document.getElementById('events');
listen('qen://event', (event) => {
  if (event.type === 'connection') {
    connection.textContent = event.detail ? `${event.state}: ${event.detail}` : event.state;
  }
  const row = document.createElement('li');
  row.textContent = JSON.stringify(event);
  events.append(row);
});
listen('qen://resync', () => location.reload());

connected.then((b) => {
  connection.textContent = 'Ready';
  b.ready();
});
