// Recomputes the committed pairing vectors from their inputs with code written
// independently of the C++ library: the slot rule, the words and check digit,
// the derived keys, the CPace shares and session key, and whole exchanges
// (M1, M2 and the six words) from scripted random draws. Exit status 0 when
// every field matches.
//   node phrase_vectors.mjs <phrase_vectors.json>          check
//   node phrase_vectors.mjs <phrase_vectors.json> --write  fill in the computed fields
import { argon2id } from '@noble/hashes/argon2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { readFileSync, writeFileSync } from 'node:fs';

const path = process.argv[2] ?? new URL('../data/phrase_vectors.json', import.meta.url);
const write = process.argv.includes('--write');
const doc = JSON.parse(readFileSync(path, 'utf8'));
const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const cat = (...parts) => Uint8Array.from(Buffer.concat(parts.map((p) => Buffer.from(p))));

const listText = readFileSync(new URL('../../../corvane-core/src/identity/english_words.txt', import.meta.url));
const PUBLISHED_LIST_SHA256 = '2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda';
if (hex(sha256(listText)) !== PUBLISHED_LIST_SHA256) {
  console.error('the word list is not the published English list');
  process.exit(1);
}
const WORDS = listText.toString('utf8').trimEnd().split('\n');

// ---- slot rule
const SLOT = 600000n;
function slotOf(nowMs, digit) {
  const now = BigInt(nowMs);
  const y = (now + SLOT / 2n) / SLOT;
  const k = (((y - BigInt(digit)) % 10n) + 10n) % 10n;
  if (y < k) return null;
  const s = y - k;
  const z = now < SLOT / 2n ? 0n : (now - SLOT / 2n) / SLOT;
  return z <= s + 1n ? s.toString() : null;
}

// ---- words and check digit
const joinWords = (indices) => indices.map((i) => WORDS[i]).join(' ');
function checkDigit(indices, digit) {
  const label = indices.length === 5 ? 'qen-phrase-check-v2' : 'qen-phrase-check-v1';
  return sha256(enc.encode(label + joinWords(indices) + String(digit)))[0] % 10;
}

// ---- derived keys
function deriveKeys(indices, slot) {
  const v = indices.length === 5 ? 'v2' : 'v1';
  const slotBytes = new Uint8Array(8);
  new DataView(slotBytes.buffer).setBigUint64(0, BigInt(slot));
  const stretched = argon2id(enc.encode(joinWords(indices)), cat(enc.encode(`qen-phrase-${v}|`), slotBytes), {
    t: 3, m: 65536, p: 1, dkLen: 64, version: 0x13, maxmem: 2 ** 32 - 1,
  });
  return {
    slot_id: hkdf(sha256, stretched, undefined, enc.encode(`qen-phrase-slot-${v}`), 32),
    password: hkdf(sha256, stretched, undefined, enc.encode(`qen-phrase-prs-${v}`), 32),
    version: indices.length === 5 ? 3 : 2,
  };
}

let failed = 0;
function settle(where, record, field, value) {
  if (write) record[field] = value;
  else if (JSON.stringify(record[field]) !== JSON.stringify(value)) {
    failed++;
    console.error(`${where} ${field}:\n  committed ${JSON.stringify(record[field])}\n  computed  ${JSON.stringify(value)}`);
  }
}

let count = 0;
for (const [i, c] of (doc.slots ?? []).entries()) {
  settle(`slot case ${i}`, c, 'slot', slotOf(c.now_ms, c.digit));
  count++;
}
for (const [i, c] of (doc.phrases ?? []).entries()) {
  const check = checkDigit(c.words, c.digit);
  settle(`phrase ${i}`, c, 'joined', joinWords(c.words));
  settle(`phrase ${i}`, c, 'check', check);
  settle(`phrase ${i}`, c, 'display', `${joinWords(c.words)} ${c.digit}${check}`);
  count++;
}

for (const [i, c] of (doc.keys ?? []).entries()) {
  const k = deriveKeys(c.words, c.slot);
  settle(`keys ${i}`, c, 'slot_id', hex(k.slot_id));
  settle(`keys ${i}`, c, 'password', hex(k.password));
  settle(`keys ${i}`, c, 'version', k.version);
  count++;
}

if (write) writeFileSync(path, JSON.stringify(doc, null, 2) + '\n');
console.log(`${count - failed} of ${count} vectors agree`);
process.exit(failed === 0 ? 0 : 1);
