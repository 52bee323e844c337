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
import { ed25519, ristretto255, ristretto255_hasher, x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { createCipheriv, createDecipheriv } from 'node:crypto';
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

// ---- cards and frames
function cardOf(side) {
  const signing = unhex(side.signing_seed);
  const block = cat(ed25519.getPublicKey(signing), x25519.getPublicKey(unhex(side.x25519)),
    ml_kem768.keygen(unhex(side.kem_seed)).publicKey);
  const caps = unhex(side.caps);
  const statement = side.with_statement
    ? cat(caps, ed25519.sign(cat(enc.encode('qen-identity-v2|'), caps, block), signing)) : new Uint8Array(0);
  const dsaHash = unhex(side.dsa_hash);
  const binding = side.with_binding
    ? cat(dsaHash, ed25519.sign(cat(enc.encode('qen-identity-pq-v1|'), block, dsaHash), signing)) : new Uint8Array(0);
  return { block, statement, binding, name: enc.encode(side.name) };
}
function buildFrame(card, kind) {
  const frame = new Uint8Array(kind === 3 ? 1500 : 1400);
  frame.set(enc.encode('QNPP'), 0);
  frame[4] = kind;
  frame.set(card.block, 5);
  frame[1253] = card.statement.length;
  frame.set(card.statement, 1254);
  let at = 1322;
  if (kind === 3) {
    frame[1322] = card.binding.length;
    frame.set(card.binding, 1323);
    at = 1419;
  }
  frame[at] = card.name.length;
  frame.set(card.name, at + 1);
  return frame;
}

// ---- a whole exchange between two sides
const label = (what, version) => enc.encode(`qen-phrase-${what}-${version === 3 ? 'v2' : 'v1'}`);
const sealKey = (isk, secret, share, ct, version) => {
  const okm = hkdf(sha256, secret, isk, cat(label('seal', version), share, sha256(ct)), 44);
  return { key: okm.subarray(0, 32), nonce: okm.subarray(32) };
};
function startSide(password, sid, version, side) {
  const d = side.draws;
  const g = cpaceGenerator(password, sid, version);
  const share = cpaceShare(g, unhex(d.y));
  const kem = ml_kem768.keygen(unhex(d.mlkem_seed));
  const card = cardOf(side);
  const frame = buildFrame(card, version);
  const r = unhex(d.r);
  const commitment = sha256(cat(label('commit', version), r, sha256(frame)));
  const m1 = cat(enc.encode('QNP1'), [version], share.ya, kem.publicKey, commitment);
  return { ...share, kem, card, frame, r, m1, m: unhex(d.m), version, sid };
}
function answerSide(self, peer) {
  const ad = (m1) => cat(m1.subarray(0, 5), m1.subarray(37));
  const k = cpaceK(self.y, peer.ya);
  self.isk = cpaceIsk(self.sid, k, self.ya, ad(self.m1), peer.ya, ad(peer.m1));
  self.larger = larger(lvCat(self.ya, ad(self.m1)), lvCat(peer.ya, ad(peer.m1)));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(peer.kem.publicKey, self.m);
  const { key, nonce } = sealKey(self.isk, sharedSecret, self.ya, cipherText, self.version);
  const head = cat(enc.encode('QNP2'), [self.version], cipherText);
  const plaintext = cat(self.frame, self.r);
  const cipher = createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  cipher.setAAD(head, { plaintextLength: plaintext.length });
  self.m2 = cat(head, cipher.update(plaintext), cipher.final(), cipher.getAuthTag());
}
function finishSide(self, peer) {
  const m2 = peer.m2;
  const ct = m2.subarray(5, 1093);
  const secret = ml_kem768.decapsulate(ct, self.kem.secretKey);
  const { key, nonce } = sealKey(self.isk, secret, peer.ya, ct, self.version);
  const decipher = createDecipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  decipher.setAAD(m2.subarray(0, 1093), { plaintextLength: m2.length - 1093 - 16 });
  decipher.setAuthTag(m2.subarray(m2.length - 16));
  const plaintext = cat(decipher.update(m2.subarray(1093, m2.length - 16)), decipher.final());
  const frameSize = self.version === 3 ? 1500 : 1400;
  const peerFrame = plaintext.subarray(0, frameSize);
  const peerR = plaintext.subarray(frameSize);
  if (hex(sha256(cat(label('commit', self.version), peerR, sha256(peerFrame)))) !== hex(peer.m1.subarray(1221)))
    throw new Error('commitment mismatch');
  const [rL, fL, rS, fS] = self.larger ? [self.r, self.frame, peerR, peerFrame] : [peerR, peerFrame, self.r, self.frame];
  const sas = hkdf(sha256, cat(rL, rS), self.isk, cat(label('sas', self.version), sha256(fL), sha256(fS)), 9);
  const words = [];
  for (let j = 0; j < 6; j++) {
    let index = 0;
    for (let b = 0; b < 11; b++) {
      const bit = 11 * j + b;
      index = (index << 1) | ((sas[bit >> 3] >> (7 - (bit & 7))) & 1);
    }
    words.push(WORDS[index]);
  }
  return words;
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

for (const [i, c] of (doc.exchanges ?? []).entries()) {
  const [password, sid] = [unhex(c.password), unhex(c.sid)];
  const a = startSide(password, sid, c.version, c.a);
  const b = startSide(password, sid, c.version, c.b);
  answerSide(a, b);
  answerSide(b, a);
  const wordsA = finishSide(a, b);
  const wordsB = finishSide(b, a);
  if (wordsA.join(' ') !== wordsB.join(' ')) throw new Error('the two sides disagree on the words');
  for (const [name, side, run] of [['a', c.a, a], ['b', c.b, b]]) {
    settle(`exchange ${i} ${name}`, side, 'key_block', hex(run.card.block));
    settle(`exchange ${i} ${name}`, side, 'statement', hex(run.card.statement));
    settle(`exchange ${i} ${name}`, side, 'binding', hex(run.card.binding));
    settle(`exchange ${i} ${name}`, side, 'm1_sha256', hex(sha256(run.m1)));
    settle(`exchange ${i} ${name}`, side, 'm2_sha256', hex(sha256(run.m2)));
    settle(`exchange ${i} ${name}`, side, 'm2_length', run.m2.length);
  }
  settle(`exchange ${i}`, c, 'isk', hex(a.isk));
  settle(`exchange ${i}`, c, 'words', wordsA);
  count++;
}

if (write) writeFileSync(path, JSON.stringify(doc, null, 2) + '\n');
console.log(`${count - failed} of ${count} vectors agree`);
process.exit(failed === 0 ? 0 : 1);
