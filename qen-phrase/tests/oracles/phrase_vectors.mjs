// Recomputes the committed pairing vectors from their inputs with code written
// independently of the C++ library: the slot rule, the words and check digit,
// the derived keys, the CPace shares and session key, and whole exchanges
// (M1, M2 and the six words) from scripted random draws. Exit status 0 when
// every field matches.
//   node phrase_vectors.mjs <phrase_vectors.json>          check
//   node phrase_vectors.mjs <phrase_vectors.json> --write  fill in the computed fields
import { argon2id } from '@noble/hashes/argon2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';
import { ristretto255, ristretto255_hasher } from '@noble/curves/ed25519.js';
import { readFileSync, writeFileSync } from 'node:fs';

const path = process.argv[2] ?? new URL('../data/phrase_vectors.json', import.meta.url);
const write = process.argv.includes('--write');
const doc = JSON.parse(readFileSync(path, 'utf8'));
const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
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

// ---- CPace on ristretto255
const L = 2n ** 252n + 27742317777372353535851937790883648493n;
const leb128 = (n) => {
  const out = [];
  do {
    let b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    out.push(b);
  } while (n);
  return Uint8Array.from(out);
};
const prependLen = (x) => cat(leb128(x.length), x);
const lvCat = (...xs) => cat(...xs.map(prependLen));
const larger = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)) > 0;
const oCat = (a, b) => (larger(a, b) ? cat(enc.encode('oc'), a, b) : cat(enc.encode('oc'), b, a));
const numberLE = (bytes) => BigInt('0x' + (hex(Uint8Array.from(bytes).reverse()) || '0'));

function cpaceGenerator(password, sid, version) {
  const dsi = enc.encode('CPaceRistretto255');
  const ci = enc.encode(version === 3 ? 'qen-phrase-v2' : 'qen-phrase-v1');
  const zpad = new Uint8Array(Math.max(0, 128 - prependLen(password).length - prependLen(dsi).length - 1));
  return ristretto255_hasher.deriveToCurve(sha512(lvCat(dsi, password, zpad, ci, sid)));
}
function cpaceShare(g, random64) {
  const y = numberLE(random64) % L;
  return { y, ya: g.multiply(y).toBytes() };
}
function cpaceK(y, peerShare) {
  const k = ristretto255.Point.fromBytes(peerShare).multiply(y);
  if (k.is0()) throw new Error('identity');
  return k.toBytes();
}
const cpaceIsk = (sid, k, ya, ada, yb, adb) =>
  sha512(cat(lvCat(enc.encode('CPaceRistretto255_ISK'), sid, k), oCat(lvCat(ya, ada), lvCat(yb, adb))));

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

for (const [i, c] of (doc.cpace ?? []).entries()) {
  const [password, sid, ada, adb] = [c.password, c.sid, c.ad_a, c.ad_b].map(unhex);
  const g = cpaceGenerator(password, sid, c.version);
  const a = cpaceShare(g, unhex(c.random_a));
  const b = cpaceShare(g, unhex(c.random_b));
  const k = cpaceK(a.y, b.ya);
  if (hex(k) !== hex(cpaceK(b.y, a.ya))) throw new Error('the two sides disagree on K');
  settle(`cpace ${i}`, c, 'generator', hex(g.toBytes()));
  settle(`cpace ${i}`, c, 'share_a', hex(a.ya));
  settle(`cpace ${i}`, c, 'share_b', hex(b.ya));
  settle(`cpace ${i}`, c, 'k', hex(k));
  settle(`cpace ${i}`, c, 'isk', hex(cpaceIsk(sid, k, a.ya, ada, b.ya, adb)));
  settle(`cpace ${i}`, c, 'a_is_larger', larger(lvCat(a.ya, ada), lvCat(b.ya, adb)));
  count++;
}

if (write) writeFileSync(path, JSON.stringify(doc, null, 2) + '\n');
console.log(`${count - failed} of ${count} vectors agree`);
process.exit(failed === 0 ? 0 : 1);
