// The real window beside a notification service that owns its name and never
// answers: every command is answered within a second, the page's own
// question at each focus included. Once no service is left on the bus, the
// page says that nothing can be shown.
//   node drive_notification_status.mjs <devtools port> <output folder>
// QEN_SILENT_NOTIFICATIONS names the silent service's program.
import { spawn } from 'node:child_process';
import { once } from 'node:events';

import { attachWindow, clickText, nextFrames } from '../program_window.mjs';
import { installChannelClient } from '../window/channel_client.mjs';

const [port, out] = process.argv.slice(2);
const fail = (why) => {
  console.error(why);
  process.exit(1);
};
// A frozen window answers after the bus gives up on the service (tens of
// seconds); one that never waits answers in milliseconds.
const kAnswerMs = 1000;

const { browser, page } = await attachWindow(port).catch((e) => fail(e.message));
await page.waitForSelector('.setup-card .choice', { timeout: 60000 });
await clickText(page, '.choice', 'Create a new identity');
await page.waitForSelector('.phrase li');
await page.click('#words-written');
await page.type('.setup-card input[type="text"]', 'Ada Lovelace');
await page.click('#btn-create');
await page.waitForSelector('#rail-chat', { timeout: 120000 });

// No notification service on the bus: the page's own words for it, beside
// Settings and in it.
await page.waitForFunction(() => !document.querySelector('#rail-settings .warn-dot')?.hidden, { timeout: 10000 })
  .catch(() => fail('with no notification service, the settings button shows no warning'));
await page.click('#rail-settings');
const line = await page.waitForFunction(() => {
  const e = document.getElementById('notify-blocked');
  return e && !e.hidden ? e.textContent : null;
}, { timeout: 10000 }).then((h) => h.jsonValue()).catch(() => null);
const want = 'Desktop notifications are off, or this desktop has no notification service, so Qen Desktop cannot show any. '
  + 'Turn them on in your desktop\'s notification settings.';
if (line !== want) fail(`with no notification service, Settings says: ${line}`);
await nextFrames(page);
await page.screenshot({ path: `${out}/no-notification-service.png` });
await page.keyboard.press('Escape');

const silent = spawn(process.env.QEN_SILENT_NOTIFICATIONS, [], { stdio: ['ignore', 'pipe', 'inherit'] });
const [ready] = await Promise.race([once(silent.stdout, 'data'), once(silent, 'exit').then(() => ['ended'])]);
if (String(ready).trim() !== 'ready') fail(`the silent service did not start: ${ready}`);

// A client of its own on the channel from here on (it takes the answers
// from the page, whose questions are still sent).
await installChannelClient(page);

// Each answer with how long it took; the page's own question goes first, as
// at a focus of the window, and ours follow it.
const timedCalls = (names) => page.evaluate(async (names) => {
  window.dispatchEvent(new Event('focus'));
  await new Promise((r) => setTimeout(r, 100));
  const answers = [];
  for (const name of names) {
    const asked = performance.now();
    const r = await window.qenCall(name);
    answers.push({ name, ms: Math.round(performance.now() - asked), ok: r.ok, payload: r.ok ? JSON.parse(r.payload) : r.payload });
  }
  return answers;
}, names);
const slow = (answers) => answers.filter((a) => !a.ok || a.ms >= kAnswerMs);
const blockedIn = (answers) => answers.find((a) => a.name === 'notifications_blocked').payload;

// The silent service is there: what the program sends goes to it.
let rounds = 0;
for (let seenThere = 0; seenThere < 3; rounds++) {
  if (rounds === 50) fail('a service that owns its name still counts as none');
  const answers = await timedCalls(['status', 'notifications_blocked', 'notification_previews']);
  if (slow(answers).length) fail(`with a silent service: ${JSON.stringify(answers)}`);
  if (blockedIn(answers) === false) seenThere++;
}

// The service goes, and nothing is left on the bus to show a notification.
silent.kill();
await once(silent, 'exit');
let blocked = false;
for (let i = 0; i < 50 && !blocked; i++) {
  const answers = await timedCalls(['status', 'notifications_blocked']);
  if (slow(answers).length) fail(`once the service went: ${JSON.stringify(answers)}`);
  blocked = blockedIn(answers) === true;
}
if (!blocked) fail('once the service went, notifications_blocked still answers false');
await browser.disconnect();
console.log('notification status followed');
