// Recomputes the committed guest-key vectors from their inputs with code
// written independently of the C++ library: the 98-byte signed message and its
// Ed25519 signature under the group key, the host key digits, the guest
// signalling key (HKDF-SHA-256) and the AES-256-GCM sealing of a message under
// it with the given nonce; and checks that the signature verifies with the
// group key as a guest link carries it. Exit status 0 when every field matches.
//   node guest_key_vectors.mjs <guest_key_vectors.json>          check
//   node guest_key_vectors.mjs <guest_key_vectors.json> --write  fill in the computed fields
import { ed25519 } from '@noble/curves/ed25519.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { createCipheriv, createDecipheriv } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';

const path = process.argv[2] ?? new URL('../data/guest_key_vectors.json', import.meta.url);
const write = process.argv.includes('--write');
const doc = JSON.parse(readFileSync(path, 'utf8'));
const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const b64url = (b) => Buffer.from(b).toString('base64url');

function signedMessage(v) {
  const out = new Uint8Array(98);
  let at = 0;
  const put = (bytes) => { out.set(bytes, at); at += bytes.length; };
  put(enc.encode('qen-group-v2|key|'));
  put(enc.encode(v.token));
  put([v.slot, v.kind === 'emk' ? 1 : 2, v.epoch >> 8, v.epoch & 0xff, 9, v.video ? 1 : 0]);
  put(sha256(unhex(v.emk)));
  if (at !== 98) throw new Error('signed message is not 98 bytes');
  return out;
}

function fingerprint(pub) {
  const d = hex(sha256(pub).slice(0, 8)).toUpperCase();
  return [0, 4, 8, 12].map((i) => d.slice(i, i + 4)).join(' ');
}

let failures = 0;
for (const v of doc.vectors) {
  const pub = ed25519.getPublicKey(unhex(v.group_seed));
  const message = signedMessage(v);
  const signature = ed25519.sign(message, unhex(v.group_seed));
  // The guest page takes the key from the link's h.
  const fromLink = Uint8Array.from(Buffer.from(b64url(pub), 'base64url'));
  if (!ed25519.verify(signature, message, fromLink)) {
    console.error(`${v.name}: signature does not verify`);
    failures++;
  }
  const key = hkdf(sha256, unhex(v.guest_key), sha256(enc.encode(v.token)), enc.encode('corvane-guest-signaling-bootstrap-v1'), 32);
  const cipher = createCipheriv('aes-256-gcm', key, unhex(v.nonce));
  const sealed = Buffer.concat([unhex(v.nonce), cipher.update(enc.encode(v.plaintext)), cipher.final(), cipher.getAuthTag()]);
  const decipher = createDecipheriv('aes-256-gcm', key, sealed.subarray(0, 12));
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  const opened = Buffer.concat([decipher.update(sealed.subarray(12, sealed.length - 16)), decipher.final()]);
  if (opened.toString('utf8') !== v.plaintext) {
    console.error(`${v.name}: sealed message does not open`);
    failures++;
  }
  const computed = {
    group_public: hex(pub),
    host_key: fingerprint(pub),
    signed_message: hex(message),
    sig2: hex(signature),
    signaling_key: hex(key),
    ciphertext: sealed.toString('base64'),
  };
  for (const [field, value] of Object.entries(computed)) {
    if (write) {
      v[field] = value;
    } else if (v[field] !== value) {
      console.error(`${v.name}: ${field} differs: committed ${v[field]}, computed ${value}`);
      failures++;
    }
  }
}
if (write) writeFileSync(path, JSON.stringify(doc, null, 2) + '\n');
process.exit(failures === 0 ? 0 : 1);
