// Recomputes the committed contact-code sample from its two seeds with
// independent implementations of the key derivation, Ed25519, SHA-256 and
// SHA-512: the classic safety number over each side's three keys, the hybrid
// one over the post-quantum key followed by the ML-DSA key hash, and the
// query of a contact code with and without the identity statement.
//   node contact_codes.mjs <contact_code_sample.json>          check
//   node contact_codes.mjs <contact_code_sample.json> --write  fill in the derived fields
import { sha256 } from '@noble/hashes/sha2.js';
import { ed25519 } from '@noble/curves/ed25519.js';
import { readFileSync, writeFileSync } from 'node:fs';
import { cat, deriveIdentity, hex, safetyNumber } from '../../../corvane-core/tests/oracles/identity_oracle.mjs';

const path = process.argv[2];
const write = process.argv.includes('--write');
const doc = JSON.parse(readFileSync(path, 'utf8'));
const enc = new TextEncoder();
const b64url = (b, pad) => {
  const t = Buffer.from(b).toString('base64').replace(/\+/g, '-').replace(/\//g, '_');
  return pad ? t : t.replace(/=+$/, '');
};

function derive(seedHex) {
  const id = deriveIdentity(seedHex);
  return {
    signing: id.signing,
    keys: [id.signingPublic, id.exchangePublic, id.kem.publicKey],
    dsaHash: sha256(id.dsa.publicKey),
  };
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
