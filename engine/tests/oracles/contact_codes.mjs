// Recomputes the committed contact-code sample from its two seeds with
// independent implementations of the key derivation, Ed25519, SHA-256 and
// SHA-512: the classic safety number over each side's three keys, the hybrid
// one over the post-quantum key followed by the ML-DSA key hash, and the
// query of a contact code with and without the identity statement.
//   node contact_codes.mjs <contact_code_sample.json>          check
//   node contact_codes.mjs <contact_code_sample.json> --write  fill in the derived fields
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { readFileSync, writeFileSync } from 'node:fs';

const path = process.argv[2];
const write = process.argv.includes('--write');
const doc = JSON.parse(readFileSync(path, 'utf8'));
const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const cat = (...parts) => Uint8Array.from(Buffer.concat(parts.map((p) => Buffer.from(p))));
const b64url = (b, pad) => {
  const t = Buffer.from(b).toString('base64').replace(/\+/g, '-').replace(/\//g, '_');
  return pad ? t : t.replace(/=+$/, '');
};

function derive(seedHex) {
  const seed = unhex(seedHex);
  const signing = hkdf(sha256, seed, undefined, enc.encode('corvane-ed25519-signing'), 32);
  const exchange = hkdf(sha256, seed, undefined, enc.encode('corvane-x25519-exchange'), 32);
  const kem = ml_kem768.keygen(hkdf(sha256, seed, undefined, enc.encode('corvane-mlkem768-pq'), 64));
  const dsaSeed = hkdf(sha256, cat(signing, kem.secretKey), enc.encode('corvane-mldsa65-identity-v1'), new Uint8Array(0), 32);
  return {
    signing,
    keys: [ed25519.getPublicKey(signing), x25519.getPublicKey(exchange), kem.publicKey],
    dsaHash: sha256(ml_dsa65.keygen(dsaSeed).publicKey),
  };
}

function safetyNumber(a, b) {
  const A = cat(...a), B = cat(...b);
  const [first, second] = Buffer.compare(Buffer.from(A), Buffer.from(B)) <= 0 ? [A, B] : [B, A];
  const d = sha512(cat(enc.encode('corvane-safety-number-v1'), first, second));
  const groups = [];
  for (let k = 0; k < 12; k++) groups.push(String(Math.floor(((d[2 * k] * 256 + d[2 * k + 1]) * 100000) / 65536)).padStart(5, '0'));
  return groups.join('-');
}

const [a, b] = doc.seeds.map(derive);
const block = cat(...a.keys);
const displayId = 'CX-' + hex(sha256(cat(a.keys[0], a.keys[2])).subarray(0, 8)).toUpperCase();
const caps = new Uint8Array(4);
new DataView(caps.buffer).setUint32(0, doc.statement_caps);
const statement = cat(caps, ed25519.sign(cat(enc.encode('qen-identity-v2|'), caps, block), a.signing));
const query = `pk=${b64url(block, true)}&id=${displayId}`;

const derived = {
  classic: safetyNumber(a.keys, b.keys),
  hybrid: safetyNumber([a.keys[0], a.keys[1], cat(a.keys[2], a.dsaHash)], [b.keys[0], b.keys[1], cat(b.keys[2], b.dsaHash)]),
  code_query: query,
  signed_code_query: `${query}&s=${b64url(statement, false)}`,
};

let failed = 0;
for (const [field, value] of Object.entries(derived)) {
  if (write) doc[field] = value;
  else if (doc[field] !== value) {
    failed++;
    console.error(`${field}:\n  committed ${doc[field]}\n  computed  ${value}`);
  }
}
if (write) writeFileSync(path, JSON.stringify(doc, null, 2) + '\n');
console.log(failed === 0 ? 'contact code sample agrees' : `${failed} fields disagree`);
process.exit(failed === 0 ? 0 : 1);
