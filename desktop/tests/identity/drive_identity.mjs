// The identity lifecycle through the real program, as a person walks it in
// Settings: a new identity on a fresh profile, retired with a new one made on
// this PC and named in the retirement, the switch to it (the program restarts
// on the same DevTools port), and the retired identity opened from Settings.
// The window the program opens for it shares the DevTools port and cannot be
// reached, so once it is seen running it is stopped and the program is
// started on the kept identity again with a port of its own, to read it.
// Screenshots of every screen in both themes go to the output folder.
//   node drive_identity.mjs <devtools port> <output folder> <program> <program log>
import { spawn } from 'node:child_process';
import { existsSync, openSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

import { attachWindow, clickText, nextFrames, screenshotThemes } from '../program_window.mjs';

const [port, out, program, logPath] = process.argv.slice(2);
const fail = (why) => {
  console.error(why);
  process.exit(1);
};
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const log = () => readFileSync(logPath, 'utf8');

// The programs running under this run's home, with their arguments.
function ourPrograms() {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== program) continue;
      const env = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (!env.includes(`HOME=${process.env.HOME}`)) continue;
      found.push({ pid: Number(name), args: readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean).slice(1) });
    } catch { /* gone meanwhile */ }
  }
  return found;
}

async function until(what, test, ms = 60000) {
  for (const end = Date.now() + ms; Date.now() < end; await pause(200)) {
    const got = await test();
    if (got) return got;
  }
  return fail(`timed out waiting for ${what}`);
}

const pageErrors = [];
async function open(devtools) {
  const { browser, page } = await attachWindow(devtools, { protocolTimeout: 300000 });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.setViewport({ width: 1100, height: 760 });
  return { browser, page };
}

let { browser, page } = await open(port).catch((e) => fail(e.message));
const frames = () => nextFrames(page);
const shotBoth = (name) => screenshotThemes(page, `${out}/${name}`);
const text = (selector) => page.$eval(selector, (e) => e.textContent).catch(() => null);
const openSettings = async () => {
  await page.click('#rail-settings');
  await page.waitForSelector('.settings .identity-row, .settings #btn-retire, .settings .setting-title', { timeout: 30000 });
  await frames();
};
const identityRows = () => page.$$eval('.identity-row .setting-title', (rows) => rows.map((r) => r.textContent));
const showInDialog = (selector) => page.$eval(selector, (e) => e.scrollIntoView({ block: 'center' }));

// ---- a fresh profile: the first identity, with a window 720 px high --------
await page.waitForSelector('.setup-card .choice', { timeout: 60000 });
await clickText(page, '.choice', 'Create a new identity');
await page.waitForSelector('.phrase li');
await page.type('.setup-card input[type="text"]', 'Ada Lovelace');
for (const width of [1100, 800]) {
  await page.setViewport({ width, height: 720 });
  await frames();
  const fold = await page.evaluate(() => document.getElementById('btn-create').getBoundingClientRect().bottom <= window.innerHeight);
  if (!fold) fail(`in a window of ${width} by 720 px the "Create identity" button is below the fold`);
  await shotBoth(`words-${width}`);
}
await page.click('#words-written');
await page.click('#btn-create');
await page.waitForSelector('#rail-chat', { timeout: 120000 });
// The first identity's screens are looked at 800 px wide; the others at the window's own size.
await page.waitForFunction(() => document.getElementById('me-name')?.textContent === 'Ada Lovelace', { timeout: 30000 });
const oldId = await text('#me-id');

// ---- retiring, with a new identity made on this PC ---------------------------
await openSettings();
if ((await identityRows()).length !== 0) fail(`identity rows of a fresh identity: ${JSON.stringify(await identityRows())}`);
await showInDialog('#btn-retire');
await shotBoth('settings-retire-row');
await page.click('#btn-retire');
await page.waitForSelector('#retire-confirm');
const retireLook = await page.evaluate(() => ({
  placeholder: document.getElementById('retire-successor').placeholder,
  disabled: document.getElementById('btn-retire-go').disabled,
  maker: !!document.getElementById('btn-retire-new-identity') && !document.getElementById('btn-retire-new-identity').disabled,
  label: document.getElementById('retire-confirm').getAttribute('aria-label'),
}));
const wantLook = { placeholder: 'https://example/c/add?… (optional)', disabled: true, maker: true, label: `Type RETIRE ${oldId} to confirm` };
if (JSON.stringify(retireLook) !== JSON.stringify(wantLook)) fail(`retire dialog: ${JSON.stringify(retireLook)}`);
await shotBoth('retire');

await page.click('#btn-retire-new-identity');
await page.waitForFunction(() => document.querySelectorAll('.phrase li').length === 24, { timeout: 30000 });
if ((await page.$eval('#new-identity-name', (i) => i.value)) !== 'Ada Lovelace') fail('the new identity\'s name is not the profile\'s');
await until('the window protection asked for while the words are shown', () => /could not be hidden from screen capture/.test(log()), 10000);
await shotBoth('new-identity');
await page.click('#new-identity-written');
await page.click('#btn-new-identity');
await page.waitForSelector('#retire-successor[readonly]', { timeout: 120000 });
const named = await page.evaluate(() => ({
  link: document.getElementById('retire-successor').value,
  hint: document.querySelector('#retire-successor + .field-hint')?.textContent ?? '',
  maker: !!document.getElementById('btn-retire-new-identity'),
}));
const newId = /^Your new identity (CX-\S+), made on this PC\./.exec(named.hint)?.[1];
if (!named.link.startsWith('https://example/c/add?') || !newId || newId === oldId || named.maker) fail(`the retire dialog with the new identity: ${JSON.stringify(named)}`);

// The confirmation counts without its case and spacing.
await page.type('#retire-confirm', `  retire   ${oldId.toLowerCase()} `);
if (await page.$eval('#btn-retire-go', (b) => b.disabled)) fail('the typed confirmation does not enable the retire button');
await shotBoth('retire-named');
await page.click('#btn-retire-go');
await page.waitForSelector('#retired-summary', { timeout: 60000 });
const summary = await text('#retired-summary');
if (!summary.startsWith(`0 contacts are being told, with your new identity ${newId}. `)) fail(`retired: ${summary}`);
await shotBoth('retired');

// ---- the switch: nobody could tell the server, so it takes two clicks -----------
await page.click('#btn-retired-switch');
await page.waitForSelector('#switch-progress');
const progress = await text('#switch-progress');
if (progress !== 'Still being told: the server. Qen Desktop keeps trying while it is open and connected.') fail(`switch progress: ${progress}`);
if (!(await page.$eval('#btn-switch-restart', (b) => b.disabled))) fail('"Switch and restart" is enabled before everyone was told');
await page.click('#btn-switch-anyway');
await page.waitForFunction(() => document.getElementById('btn-switch-anyway').textContent === 'Switch anyway, they will not be told');
await shotBoth('switch-warned');
const gone = new Promise((r) => browser.once('disconnected', r));
await page.click('#btn-switch-anyway');
await gone;

// ---- the new identity, after the restart ---------------------------------------------
({ browser, page } = await open(port).catch((e) => fail(`after the switch: ${e.message}`)));
await page.waitForSelector('#rail-chat', { timeout: 120000 });
await page.waitForFunction((id) => document.getElementById('me-id')?.textContent === id, { timeout: 30000 }, newId)
  .catch(async () => fail(`after the switch the profile shows ${await text('#me-id')}, not ${newId}`));
await page.waitForFunction(() => document.getElementById('banner-text')?.textContent.startsWith('You now use your new identity.'), { timeout: 30000 })
  .catch(() => fail('no note that the new identity is in use'));
await shotBoth('switched');
await page.click('#banner .icon-btn');
await openSettings();
const rows = await identityRows();
const archive = await page.$eval('[data-archive]', (b) => b.dataset.archive).catch(() => null);
const folder = archive && join(process.env.XDG_DATA_HOME, archive);
if (rows.length !== 1 || !rows[0].startsWith('Retired identity, set aside on ') || !/^QenTeams\.retired-\d{4}-\d{2}-\d{2}-[0-9a-f]{4}$/.test(archive ?? '')
  || !existsSync(join(folder, 'qen.db'))) fail(`the kept identity in Settings: ${JSON.stringify({ rows, archive })}`);
await showInDialog('[data-archive]');
await shotBoth('settings-archive');

// ---- opening the retired identity ---------------------------------------------------
await page.click('[data-archive]');
const opened = await until('a program on the retired identity', () => ourPrograms().find((p) => p.args.includes(folder)));
if (JSON.stringify(opened.args) !== JSON.stringify(['--data-dir', folder])) fail(`the retired identity opened with ${JSON.stringify(opened.args)}`);
const readOnly = () => log().split('a retired identity is open to read its history; it does not connect').length - 1;
await until('the retired identity opened to read', () => readOnly() === 1);
process.kill(opened.pid);
await until('the retired identity\'s first window to close', () => !ourPrograms().some((p) => p.pid === opened.pid));

const free = await new Promise((r) => { const s = createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
const output = openSync(logPath, 'a');
const reader = spawn(program, ['--data-dir', folder], {
  env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${free}` }, stdio: ['ignore', output, output],
});
await browser.disconnect();
({ browser, page } = await open(free).catch((e) => fail(`the retired identity: ${e.message}`)));
await page.waitForSelector('#rail-chat', { timeout: 120000 });
await page.waitForFunction((id) => document.getElementById('me-id')?.textContent === id, { timeout: 30000 }, oldId)
  .catch(async () => fail(`the retired identity shows ${await text('#me-id')}, not ${oldId}`));
await until('the second program on the retired identity to open it to read', () => readOnly() === 2);
if ((await page.$eval('#connection', (c) => c.dataset.state)) !== 'offline') fail(`the retired identity's connection line: ${await text('#connection')}`);
await shotBoth('archive');
await openSettings();
const kept = { rows: await identityRows(), retire: await page.$('#btn-retire'), titles: await page.$$eval('.setting-title', (t) => t.map((x) => x.textContent)) };
if (JSON.stringify(kept.rows) !== JSON.stringify(['A kept retired identity']) || kept.retire || !kept.titles.includes('This identity is retired')) {
  fail(`Settings of the retired identity: ${JSON.stringify({ rows: kept.rows, retire: !!kept.retire })}`);
}
await showInDialog('.identity-row');
await shotBoth('archive-settings');
await browser.disconnect();
reader.kill();

if (pageErrors.length) fail(`page errors: ${pageErrors.join(' | ')}`);
console.log(`identity: ${oldId} retired, ${newId} in use after the restart, ${archive} opened to read`);
