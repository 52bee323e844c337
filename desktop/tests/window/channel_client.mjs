// A client of its own on a running page's web channel, beside the page's
// (the channel answers every client; each keeps to its own call ids):
// after `installChannelClient(page)`, `window.qenCall(name, args)` in the
// page answers { ok, payload } with the raw answer text, and
// `window.qenPushed` holds every event pushed since, as [event, payload].
export async function installChannelClient(page) {
  await page.waitForFunction(() => window.qt?.webChannelTransport && window.QWebChannel, { timeout: 60000, polling: 5 });
  await page.evaluate(async () => {
    const qen = await new Promise((resolve) => new QWebChannel(qt.webChannelTransport, (ch) => resolve(ch.objects.qen)));
    const pending = new Map();
    let n = 0;
    window.qenPushed = [];
    qen.pushed.connect((event, payload) => window.qenPushed.push([event, payload]));
    qen.answered.connect((id, ok, bytes, payload) => {
      const settle = pending.get(id);
      if (!settle) return;
      pending.delete(id);
      settle({ ok, payload });
    });
    window.qenCall = (name, args = {}) => new Promise((resolve) => {
      const id = `client-${n++}`;
      pending.set(id, resolve);
      qen.invoke(id, name, JSON.stringify(args));
    });
  });
}
