// Drives a running program's window over the DevTools protocol: a command
// through the page, an event pushed by the program, and a screenshot.
//   node drive_window.mjs <devtools port> <screenshot path>
import puppeteer from 'puppeteer-core';

const [port, shot] = process.argv.slice(2);
const fail = (why) => {
  console.error(why);
  process.exit(1);
};

async function connect() {
  for (let i = 0; i < 300; i++) {
    try {
      return await puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  fail('the program opened no DevTools endpoint');
}

const browser = await connect();
let page;
for (let i = 0; i < 300 && !page; i++) {
  page = (await browser.pages()).find((p) => p.url().startsWith('qen://app/'));
  if (!page) await new Promise((r) => setTimeout(r, 100));
}
if (!page) fail('no page of the program');
await page.waitForFunction(() => window.qen !== undefined, { timeout: 30000 });

// The program tells the page its connection state once the page listens.
await page.waitForFunction(() => document.getElementById('connection').textContent.includes('No server address'),
                           { timeout: 30000 });
const pushed = await page.evaluate(() => document.querySelector('#events li')?.textContent);
const event = JSON.parse(pushed);
if (Object.keys(event).join(',') !== 'type,state,detail' || event.state !== 'offline') fail(`pushed: ${pushed}`);

const answers = await page.evaluate(async () => {
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
  return {
    previews: await settle(window.qen.invoke('notification_previews')),
    set: await settle(window.qen.invoke('set_notification_previews', { on: true })),
    after: await settle(window.qen.invoke('notification_previews')),
    update: await settle(window.qen.invoke('update_status')),
    contacts: await settle(window.qen.invoke('contacts')),
    missing: await settle(window.qen.invoke('set_notification_previews', {})),
    unknown: await settle(window.qen.invoke('Status')),
  };
});
const want = {
  previews: { ok: false },
  set: { ok: null },
  after: { ok: true },
  update: { ok: { state: 'off' } },
  contacts: { ok: [] },
  missing: { err: 'invalid args `on` for command `set_notification_previews`: command set_notification_previews missing required key on' },
  unknown: { err: 'Command Status not found' },
};
if (JSON.stringify(answers) !== JSON.stringify(want)) fail(`answers: ${JSON.stringify(answers)}`);

await page.screenshot({ path: shot });
await browser.disconnect();
console.log('window driven');
