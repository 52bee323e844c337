// Two people chat in two real windows, by the screens alone: scripts/run-local
// --headless brings up the private network with the server double and two
// programs; both go through onboarding; A shows its contact code, B pastes it
// into Add contact and writes first; A accepts the request and answers; each
// sees its own message marked delivered; A names B in the contact details,
// where both show the same safety number; A's quick switcher finds B by the
// start of B's second name. Screenshots of both windows go to the folder
// named last.
//   node drive_chat.mjs <run-local> <state folder> <screenshot folder>
import { mkdirSync } from 'node:fs';

import {
  addByCode, bothConnected, delivered, onboard, press, received, sendText, showCode, twoWindows, within,
} from './local_run.mjs';

const [runLocal, state, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const began = Date.now();
const since = () => `${((Date.now() - began) / 1000).toFixed(1)} s`;
const note = (what) => console.log(`chat: ${what} after ${since()}`);

const { a, b, fail, finish, ended } = await twoWindows(runLocal, state, shots, since);
try {
await Promise.all([onboard(a, 'Ada Byron'), onboard(b, 'Ben Turner')]);
note('both identities created');

const shot = (page, name) => page.screenshot({ path: `${shots}/${name}.png` });

await bothConnected([a, b], 180000);
note('both connected');

// A shows its code; B pastes it, as a person does, and names A.
const code = await showCode(a, () => shot(a, 'a-my-code'));
await addByCode(b, code, 'Ada', 60000);
note('B added A');

const send = (page, text) => sendText(page, text).catch((e) => fail(e.message));
const statusOf = (page, text) => page.evaluate((t) => [...document.querySelectorAll('#messages .msg.out')]
  .find((m) => m.querySelector('.text')?.textContent === t)?.dataset.status ?? null, text);

await send(b, 'Hello Ada, this is Ben.');

// A gets a message request: the row, the bar, and B's words.
await within(240000, 'A sees the request', a.waitForSelector('#conv-list .conv .tag', { timeout: 240000 }));
await press(a, '#conv-list .conv');
await a.waitForSelector('#request-bar');
await a.waitForFunction(() => [...document.querySelectorAll('#messages .msg.in .text')].some((e) => e.textContent === 'Hello Ada, this is Ben.'), { timeout: 30000 });
await shot(a, 'a-request');
await press(a, '#btn-accept-request');
await within(60000, 'the request bar goes', a.waitForFunction(() => !document.getElementById('request-bar'), { timeout: 240000 }));
note('A accepted');

await send(a, 'Hello Ben, good to hear from you.');
await received(b, 'Hello Ben, good to hear from you.', 240000);
await send(b, 'Shall we test the delivered marks?');

// Each sender's own window marks its message delivered, by the event alone.
await within(240000, 'both messages marked delivered', Promise.all([
  delivered(a, 'Hello Ben, good to hear from you.', 240000),
  delivered(b, 'Shall we test the delivered marks?', 240000),
]));
note(`delivered both ways (B's first message: ${await statusOf(b, 'Hello Ada, this is Ben.')})`);
await shot(a, 'a-chat');
await shot(b, 'b-chat');

// A request shows the writer's Qen ID as the name; A names him in the
// details, where both see the same safety number.
async function details(page) {
  await press(page, '#btn-contact-details');
  await page.waitForSelector('#safety-number, #safety-number-waiting', { timeout: 30000 });
  return page.$$eval('#safety-number span', (s) => s.map((x) => x.textContent).join(' '));
}
const numberA = await details(a);
await shot(a, 'a-details');
await a.$eval('#contact-name', (e) => { e.value = ''; });
await a.type('#contact-name', 'Ben Turner');
await press(a, '#contact-rename');
await a.waitForFunction(() => document.getElementById('overlay').hidden && document.getElementById('chat-title')?.textContent === 'Ben Turner', { timeout: 30000 });
const numberB = await details(b);
await b.keyboard.press('Escape');
if (!numberA || numberA !== numberB || !/^(\d{5} )+\d{1,5}$/.test(numberA)) await fail(`safety numbers: "${numberA}" and "${numberB}"`);
note('same safety number on both sides');

// A's quick switcher finds Ben by the start of his second name.
await a.keyboard.down('Control');
await a.keyboard.press('k');
await a.keyboard.up('Control');
await a.waitForSelector('#palette input');
await a.type('#palette input', 'tur');
const found = await a.$eval('#pal-0 .palette-label', (e) => e.textContent);
if (found !== 'Ben Turner') await fail(`the switcher found "${found}"`);
await shot(a, 'a-switcher');
await a.keyboard.press('Enter');
await a.waitForFunction(() => !document.getElementById('palette') && document.getElementById('chat-title')?.textContent === 'Ben Turner');

} catch (e) {
  await fail(`failed: ${e?.message ?? e}`);
}
await finish();
await within(60000, 'run-local ended after its interrupt', ended);
note('done');
