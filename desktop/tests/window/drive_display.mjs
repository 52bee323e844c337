// Drives the program's window on a real X server (on_display.sh): the words
// of a new identity with the note that this desktop cannot hide them from
// screen capture, in both themes, and no menu of the engine's own on a right
// click.
//   node drive_display.mjs <devtools port> <screenshot folder>
import { execFileSync } from 'node:child_process';

import { attachWindow, clickText, screenshotThemes } from '../program_window.mjs';

const [port, shots] = process.argv.slice(2);
const fail = (why) => {
  console.error(why);
  process.exit(1);
};
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

const { browser, page } = await attachWindow(port).catch((e) => fail(e.message));
await page.waitForSelector('.setup-card .choice', { timeout: 60000 });
await clickText(page, '.choice', 'Create a new identity');
await page.waitForSelector('.phrase li');
const note = await page.waitForFunction(() => {
  const n = document.querySelector('.capture-note');
  return n && !n.hidden && n.getBoundingClientRect().height > 0 ? n.textContent : null;
}, { timeout: 10000 }).then((h) => h.jsonValue()).catch(() => null);
if (note !== 'This desktop cannot hide these words from screen capture: a program that records or shares the screen can read them.')
  fail(`the note under the words: ${JSON.stringify(note)}`);
await screenshotThemes(page, `${shots}/words`);

// The windows the X server shows: a menu is one more of them.
const shown = () => {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  return [...tree.matchAll(/^\s+(0x[0-9a-f]+)/gm)].map(([, id]) => id)
    .filter((id) => execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' }).includes('Map State: IsViewable'));
};
const before = shown();
const grid = await page.$('.phrase');
const box = await grid.boundingBox();
await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
await pause(1500);
const after = shown();
const opened = after.filter((id) => !before.includes(id));
if (opened.length > 0) {
  await page.keyboard.press('Escape');
  fail(`a right click opened ${opened.length} window(s) of the engine's own: ${opened.join(' ')}`);
}

// The typed words of a restore carry the same note.
await clickText(page, '.setup-actions button', 'Back');
await clickText(page, '.choice', 'I have a recovery phrase');
await page.waitForFunction(() => {
  const n = document.querySelector('.capture-note');
  return n && !n.hidden && n.closest('.setup-card')?.querySelector('#restore-phrase');
}, { timeout: 10000 }).catch(() => fail('no note on the restore screen'));
await screenshotThemes(page, `${shots}/restore`);
await browser.disconnect();
console.log('words drawn with their note; no menu of the engine');
