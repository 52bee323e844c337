// Recomputes the committed identity vectors from their master seeds with
// independent implementations of HKDF, Ed25519, X25519, ML-KEM-768, ML-DSA-65
// and SHA-512, so a wrong label, split or key order on our side cannot agree
// with itself. Exit status 0 when every field matches.
//   node identity_keys.mjs <identity_vectors.json>        check
//   node identity_keys.mjs <identity_vectors.json> --write fill in the derived fields
import { sha256 } from '@noble/hashes/sha2.js';
import { readFileSync, writeFileSync } from 'node:fs';
import { cat, deriveIdentity, hex, safetyNumber } from './identity_oracle.mjs';

const path = process.argv[2] ?? new URL('../data/identity_vectors.json', import.meta.url);
const write = process.argv.includes('--write');
const doc = JSON.parse(readFileSync(path, 'utf8'));

function derive(seedHex) {
  const id = deriveIdentity(seedHex);
  return {
    signing_private: hex(id.signing),
    signing_public: hex(id.signingPublic),
    exchange_private: hex(id.exchange),
    exchange_public: hex(id.exchangePublic),
    pq_private_sha256: hex(sha256(id.kem.secretKey)),
    pq_public_sha256: hex(sha256(id.kem.publicKey)),
    display_id: 'CX-' + hex(sha256(cat(id.signingPublic, id.kem.publicKey)).subarray(0, 8)).toUpperCase(),
    dsa_hash: hex(sha256(id.dsa.publicKey)),
    keys: [id.signingPublic, id.exchangePublic, id.kem.publicKey],
  };
}

let failed = 0;
const derived = doc.identities.map((c) => derive(c.seed));
doc.identities.forEach((c, i) => {
  for (const [field, value] of Object.entries(derived[i])) {
    if (field === 'keys') continue;
    if (write) c[field] = value;
    else if (c[field] !== value) {
      failed++;
      console.error(`identity ${i} ${field}:\n  committed ${c[field]}\n  computed  ${value}`);
    }
  }
});
const number = safetyNumber(derived[0].keys, derived[1].keys);
if (write) doc.safety_number = number;
else if (doc.safety_number !== number) {
  failed++;
  console.error(`safety number:\n  committed ${doc.safety_number}\n  computed  ${number}`);
}
if (write) writeFileSync(path, JSON.stringify(doc, null, 2) + '\n');
console.log(failed === 0 ? 'identity vectors agree' : `${failed} fields disagree`);
process.exit(failed === 0 ? 0 : 1);
