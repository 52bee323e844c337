// The identity derivation and the safety number, written from the published
// primitives alone, for the oracles that check this program's keys and codes.
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256, sha512 } from '@noble/hashes/sha2.js';
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const enc = new TextEncoder();
export const hex = (b) => Buffer.from(b).toString('hex');
export const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
export const cat = (...parts) => Uint8Array.from(Buffer.concat(parts.map((p) => Buffer.from(p))));

// The keys of a 64-byte master seed given in hex.
export function deriveIdentity(seedHex) {
  const seed = unhex(seedHex);
  const signing = hkdf(sha256, seed, undefined, enc.encode('corvane-ed25519-signing'), 32);
  const exchange = hkdf(sha256, seed, undefined, enc.encode('corvane-x25519-exchange'), 32);
  const kem = ml_kem768.keygen(hkdf(sha256, seed, undefined, enc.encode('corvane-mlkem768-pq'), 64));
  const dsaSeed = hkdf(sha256, cat(signing, kem.secretKey), enc.encode('corvane-mldsa65-identity-v1'), new Uint8Array(0), 32);
  const dsa = ml_dsa65.keygen(dsaSeed);
  return {
    signing,
    signingPublic: ed25519.getPublicKey(signing),
    exchange,
    exchangePublic: x25519.getPublicKey(exchange),
    kem,
    dsa,
  };
}

// Twelve groups of five digits over each side's key strings, the lower side first.
export function safetyNumber(a, b) {
  const A = cat(...a), B = cat(...b);
  const [first, second] = Buffer.compare(Buffer.from(A), Buffer.from(B)) <= 0 ? [A, B] : [B, A];
  const d = sha512(cat(enc.encode('corvane-safety-number-v1'), first, second));
  const groups = [];
  for (let k = 0; k < 12; k++) groups.push(String(Math.floor(((d[2 * k] * 256 + d[2 * k + 1]) * 100000) / 65536)).padStart(5, '0'));
  return groups.join('-');
}
