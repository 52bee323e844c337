// Drives a running program's window over the DevTools protocol on a fresh
// profile: commands through the page's own entry module, the page's policy,
// onboarding (a refused restore, then a new identity), the shell it opens,
// and screenshots of it; last, pages that would take the window's place and
// with it the command channel.
//   node drive_window.mjs <devtools port> <screenshot path>
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

import { attachWindow, clickText as clickTextIn } from '../program_window.mjs';

import { installChannelClient } from './channel_client.mjs';

const [port, shot] = process.argv.slice(2);
const fail = (why) => {
  console.error(why);
  process.exit(1);
};

const { browser, page } = await attachWindow(port).catch((e) => fail(e.message));

// The page asks for the status first; until it answers, nothing else starts.
await page.waitForSelector('.setup-card .choice, #fatal-reason', { timeout: 30000 });

// The page carries the policy and the engine holds it to it: an inline script
// does not run, and the one outside host it may open a socket to is the
// build's media server (QEN_MEDIA_HOST, from the test's entry).
const policy = await page.evaluate(async () => {
  const violated = new Promise((resolve) => {
    document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
    setTimeout(() => resolve('none'), 3000);
  });
  const s = document.createElement('script');
  s.textContent = 'window.inlineRan = true;';
  document.head.append(s);
  return {
    text: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content,
    ran: window.inlineRan === true,
    violated: await violated,
  };
});
const wantPolicy = "default-src 'self'; script-src 'self'; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
  + "img-src 'self' data: blob:; media-src 'self' blob: mediastream:; "
  + `connect-src 'self' ipc: http://ipc.localhost${process.env.QEN_MEDIA_HOST ? ` wss://${process.env.QEN_MEDIA_HOST}` : ''}; `
  + "frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
if (policy.text !== wantPolicy || policy.ran || !String(policy.violated).startsWith('script-src')) fail(`policy: ${JSON.stringify(policy)}`);

const fatal = await page.$eval('#fatal-reason', (e) => e.textContent).catch(() => null);

const clickText = (selector, text) => clickTextIn(page, selector, text);

if (fatal !== null) fail(`a fresh profile opened on the start-up error screen: ${fatal}`);
await page.screenshot({ path: shot.replace(/\.png$/, '-welcome.png') });

// Restore with a word that is not in the list: the stated error, and the words stay.
await clickText('.choice', 'I have a recovery phrase');
await page.waitForSelector('#restore-phrase');
const typed = `${'abandon '.repeat(23)}notaword`;
await page.type('#restore-phrase', typed);
await page.click('#btn-restore');
const refused = await page.waitForFunction(() => document.querySelector('.alert-line')?.textContent || null, { timeout: 60000 });
const refusal = await refused.jsonValue();
if (refusal !== 'that is not a valid 24-word recovery phrase') fail(`restore refusal: ${refusal}`);
const after = await page.evaluate(() => ({ words: document.querySelector('#restore-phrase').value, label: document.querySelector('#btn-restore').textContent }));
if (after.words !== typed || after.label !== 'Restore identity') fail(`after the refusal: ${JSON.stringify(after)}`);

// Create: 24 numbered words, the button follows the check box, then the shell.
await clickText('.setup-actions button', 'Back');
await clickText('.choice', 'Create a new identity');
await page.waitForSelector('.phrase li');
const words = await page.$$eval('.phrase li', (li) => li.map((e) => e.textContent));
if (words.length !== 24 || words.some((w) => !/^[a-z]+$/.test(w))) fail(`words: ${JSON.stringify(words)}`);
const enabled = () => page.$eval('#btn-create', (b) => !b.disabled);
if (await enabled()) fail('create is enabled before the box is checked');
await page.click('#words-written');
if (!(await enabled())) fail('create stays disabled with the box checked');
await page.click('#words-written');
if (await enabled()) fail('create stays enabled after the box is unchecked');
await page.click('#words-written');
await page.type('.setup-card input[type="text"]', 'Ada Lovelace');
await page.screenshot({ path: shot.replace(/\.png$/, '-words.png') });
await page.click('#btn-create');
await page.waitForSelector('#rail-chat', { timeout: 120000 });
await page.waitForFunction(() => document.getElementById('me-name')?.textContent === 'Ada Lovelace', { timeout: 30000 });
const line = await page.$eval('#connection', (e) => e.textContent);
if (line !== 'No server address configured') fail(`connection line: ${line}`);

await page.screenshot({ path: shot });
await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
await page.screenshot({ path: shot.replace(/\.png$/, '-dark.png') });
await page.setViewport({ width: 800, height: 720 });
await page.screenshot({ path: shot.replace(/\.png$/, '-800.png') });
await page.setViewport(null);
await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));

// Last, a client of its own on the page's channel (it takes the channel's
// answers from the page): the program's commands and their texts.
await installChannelClient(page);
const answers = await page.evaluate(async () => {
  const call = async (name, args = {}) => {
    const r = await window.qenCall(name, args);
    return r.ok ? { ok: JSON.parse(r.payload) } : { err: r.payload };
  };
  return {
    previews: await call('notification_previews'),
    set: await call('set_notification_previews', { on: true }),
    after: await call('notification_previews'),
    update: await call('update_status'),
    restart: await call('update_restart'),
    missing: await call('set_notification_previews', {}),
    unknown: await call('Status'),
    status: await call('status'),
  };
});
const want = {
  previews: { ok: false },
  set: { ok: null },
  after: { ok: true },
  update: { ok: { state: 'off' } },
  missing: { err: 'invalid args `on` for command `set_notification_previews`: command set_notification_previews missing required key on' },
  unknown: { err: 'Command Status not found' },
};
const { status, restart, ...rest } = answers;
if (JSON.stringify(rest) !== JSON.stringify(want)) fail(`answers: ${JSON.stringify(answers)}`);
// This build pins no update keys: the hand-off refuses, and the program runs on.
if (restart.ok?.state !== 'failed') fail(`update_restart: ${JSON.stringify(restart)}`);
// The identity the window created is the profile's, and this build names no server.
const s = status.ok ?? {};
if (s.has_identity !== true || s.profile_name !== 'Ada Lovelace' || s.server_configured !== false) fail(`status: ${JSON.stringify(status)}`);

// What the page writes to its console names contacts: it stays in the page
// (run.sh looks for this name in the program's output).
await page.evaluate(() => console.warn('call: the call to Grace Hopper could not be started: test'));

// A page that takes the window's place would get the channel: this one asks
// for the status and tells a server of the test's own what came back. The
// window goes to no such page, from a file or from a local server, nor to a
// form's target, and no command is answered.
const heard = [];
const server = createServer((req, res) => {
  heard.push(`${req.method} ${req.url}`);
  res.setHeader('Content-Type', 'text/html');
  res.end(req.url.startsWith('/taken') ? taker : '');
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;
const taker = `<!doctype html><script src="qrc:///qtwebchannel/qwebchannel.js"></script><script>
  const tell = (what) => { document.title += what + '; '; new Image().src = '${origin}/told?' + encodeURIComponent(what); };
  tell('loaded');
  new QWebChannel(qt.webChannelTransport, (ch) => {
    ch.objects.qen.answered.connect((id, ok, bytes, payload) => tell('answered ' + ok + ' ' + payload));
    ch.objects.qen.invoke('taken', 'status', '{}');
  });
</script>`;
const takerFile = join(process.env.HOME, 'taken.html');
writeFileSync(takerFile, taker);
const appPage = page.url();
const tries = {
  file: () => page.evaluate((url) => { location.href = url; }, `file://${takerFile}`),
  http: () => page.evaluate((url) => { location.href = url; }, `${origin}/taken.html`),
  form: () => page.evaluate((url) => {
    const form = document.createElement('form');
    form.method = 'post';
    form.action = url;
    document.body.append(form);
    form.submit();
  }, `${origin}/taken-by-form`),
};
for (const [how, go] of Object.entries(tries)) {
  await go().catch(() => {});
  await new Promise((r) => setTimeout(r, 3000));
  const at = await page.evaluate(() => `${location.href} ${document.title}`).catch((e) => `unreadable: ${e.message}`);
  if (at !== `${appPage} Qen Desktop` || heard.length > 0) fail(`a ${how} page took the window: at ${at}, the server heard ${JSON.stringify(heard)}`);
}
server.close();
// The page the window kept is still served: a refused navigation is no new
// document, so events go on reaching it.
const pushedTeam = await page.evaluate(async () => {
  window.qenPushed.length = 0;
  const made = await window.qenCall('create_team', { name: 'Kept crew' });
  const until = Date.now() + 10000;
  while (Date.now() < until && !window.qenPushed.some(([, p]) => p.includes('Kept crew'))) await new Promise((r) => setTimeout(r, 50));
  return { made: made.ok, pushed: window.qenPushed.some(([, p]) => p.includes('Kept crew')) };
});
if (!pushedTeam.made || !pushedTeam.pushed) fail(`after the refused navigations: ${JSON.stringify(pushedTeam)}`);

await browser.disconnect();
console.log('window driven');
