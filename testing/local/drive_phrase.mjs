// Two people add each other by a spoken phrase in two real windows: scripts/
// run-local --headless brings up the private network with the server double
// and its pairing relay, and two programs; A makes a phrase, B types it
// (first with a word that is not in the list, which the live check names),
// both see the same six words and the other's Qen ID and name, both confirm,
// and each ends in a conversation with the other marked as verified, where
// one message each way arrives and is marked delivered.
// Screenshots of every stage go to the folder named last.
//   node drive_phrase.mjs <run-local> <state folder> <screenshot folder>
import { mkdirSync } from 'node:fs';

import {
  delivered, onboard, press, received, sendText, twoWindows,
} from './local_run.mjs';

const [runLocal, state, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const began = Date.now();
const since = () => `${((Date.now() - began) / 1000).toFixed(1)} s`;
const note = (what) => console.log(`phrase: ${what} after ${since()}`);

const { a, b, fail, finish, ended } = await twoWindows(runLocal, state, shots, since);
const shot = (page, name) => page.screenshot({ path: `${shots}/${name}.png` });
const textOf = (page, selector) => page.$eval(selector, (e) => e.textContent);
const waitText = (page, selector, want, timeout = 30000) => page.waitForFunction(
  (sel, t) => document.querySelector(sel)?.textContent === t, { timeout }, selector, want);

try {
  await Promise.all([onboard(a, 'Ada Byron'), onboard(b, 'Ben Turner')]);
  // Pairing needs the relay behind the server's onion service: both wait, as
  // a person would, until the connection line says they are connected.
  await Promise.all([a, b].map((p) => p.waitForFunction(
    () => document.querySelector('#connection span')?.textContent.startsWith('Connected over Tor'), { timeout: 240000 })));
  note('both connected');
  const [idA, idB] = await Promise.all([textOf(a, '#me-id'), textOf(b, '#me-id')]);

  const openPhraseDialog = async (page) => {
    await press(page, '#btn-add-contact');
    await page.waitForSelector('#add-by-phrase');
    await press(page, '#add-by-phrase');
    await waitText(page, '#phrase-flow h1', 'Add by phrase');
  };
  await Promise.all([openPhraseDialog(a), openPhraseDialog(b)]);
  await shot(a, 'a-start');

  // A makes the phrase and reads it out.
  await press(a, '#phrase-make');
  const phrase = await (await a.waitForFunction(() => document.getElementById('phrase-shown')?.getAttribute('aria-label'),
                                                { timeout: 30000 })).jsonValue();
  const words = phrase.split(' ');
  if (words.length !== 6 || !/^\d{2}$/.test(words[5])) await fail(`the phrase made: "${phrase}"`);
  const card = await a.$$eval('#phrase-shown .phrase-word', (els) => els.map((e) => e.textContent));
  if (JSON.stringify(card) !== JSON.stringify([...words.slice(0, 5), words[5].split('').join(' ')])) await fail(`the phrase card: ${JSON.stringify(card)}`);
  await waitText(a, '#phrase-progress', 'Waiting for them to type it…', 120000);
  await shot(a, 'a-phrase-shown');
  note('A waits with its phrase');

  // B types it, first with a third word that is not one of the words.
  await press(b, '#phrase-type');
  await b.waitForSelector('#phrase-input');
  const misheard = [...words.slice(0, 2), 'qqqq', ...words.slice(3)].join(' ');
  await b.type('#phrase-input', misheard);
  await waitText(b, '#phrase-hint', "Word 3 isn't one of Qen's words");
  if (!(await b.$eval('#phrase-go', (e) => e.disabled))) await fail('"Find them" is enabled for a phrase with an unknown word');
  await shot(b, 'b-unknown-word');
  await b.$eval('#phrase-input', (e) => { e.value = ''; });
  await b.type('#phrase-input', phrase.toUpperCase());
  await waitText(b, '#phrase-hint', `✓ ${phrase}`);
  await b.waitForFunction(() => !document.getElementById('phrase-go').disabled, { timeout: 30000 });
  await shot(b, 'b-typed');
  await press(b, '#phrase-go');

  // Both come to the six words, the same on each side.
  const compare = async (page) => {
    await page.waitForSelector('#phrase-words li, #phrase-error', { timeout: 180000 });
    const failed = await page.$eval('#phrase-error', (e) => e.dataset.code).catch(() => null);
    if (failed !== null) await fail(`the run failed with "${failed}"`);
    return page.evaluate(() => ({
      words: [...document.querySelectorAll('#phrase-words li')].map((e) => e.textContent),
      peer: document.getElementById('phrase-peer-id').textContent,
      name: document.getElementById('phrase-name').value,
    }));
  };
  const [seenA, seenB] = await Promise.all([compare(a), compare(b)]);
  note(`six words on both sides: ${seenA.words.join(' ')}`);
  await shot(a, 'a-compare');
  await shot(b, 'b-compare');
  if (seenA.words.length !== 6 || JSON.stringify(seenA.words) !== JSON.stringify(seenB.words)) {
    await fail(`the words differ: ${JSON.stringify(seenA.words)} and ${JSON.stringify(seenB.words)}`);
  }
  const want = { a: { peer: `Qen ID ${idB}`, name: 'Ben Turner' }, b: { peer: `Qen ID ${idA}`, name: 'Ada Byron' } };
  const got = { a: { peer: seenA.peer, name: seenA.name }, b: { peer: seenB.peer, name: seenB.name } };
  if (JSON.stringify(got) !== JSON.stringify(want)) await fail(`who each side found: ${JSON.stringify(got)}`);

  // Both confirm; A shortens the name first. Each lands in the conversation
  // with the other, whose safety number counts as compared.
  await a.$eval('#phrase-name', (e) => { e.value = ''; });
  await a.type('#phrase-name', 'Ben');
  await Promise.all([press(a, '#phrase-add'), press(b, '#phrase-add')]);
  const added = async (page, name, id) => {
    await waitText(page, '#chat-title', name, 60000);
    await page.waitForFunction(() => document.getElementById('overlay').hidden, { timeout: 30000 });
    const sub = await textOf(page, '.pane-sub');
    if (!sub.includes(id) || !sub.includes('safety number confirmed')) await fail(`${name}'s conversation header: "${sub}"`);
    const row = await page.$$eval('#conv-list .conv', (rows) => rows.map((r) => ({
      name: r.querySelector('.conv-name')?.textContent, shield: !!r.querySelector('.conv-shield'), request: !!r.querySelector('.tag'),
    })));
    if (JSON.stringify(row) !== JSON.stringify([{ name, shield: true, request: false }])) await fail(`the conversation list: ${JSON.stringify(row)}`);
  };
  await Promise.all([added(a, 'Ben', idB), added(b, 'Ada Byron', idA)]);
  await shot(a, 'a-added');
  await shot(b, 'b-added');
  note('both added each other as verified contacts');

  await sendText(a, 'Hello Ben, we found each other.');
  await sendText(b, 'Hello Ada, the words matched.');
  await Promise.all([
    received(b, 'Hello Ben, we found each other.', 240000), received(a, 'Hello Ada, the words matched.', 240000),
    delivered(a, 'Hello Ben, we found each other.', 240000), delivered(b, 'Hello Ada, the words matched.', 240000),
  ]);
  await shot(a, 'a-chat');
  note('a message each way, delivered');
} catch (e) {
  await fail(`failed: ${e?.message ?? e}`);
}
await finish();
await ended;
note('done');
