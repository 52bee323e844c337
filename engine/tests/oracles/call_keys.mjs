// Recomputes the committed call-key sample from its inputs alone with
// independent implementations of ML-KEM-768, SHA-256 and HKDF: the offer's
// encapsulation, the frame key, the commitment line the offer's description
// ends with, and the frame key bound to a chat session key.
//   node call_keys.mjs <call_keys_sample.json>
import { readFileSync } from 'node:fs';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const doc = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const cat = (...parts) => Uint8Array.from(Buffer.concat(parts.map((p) => Buffer.from(p))));

const keys = ml_kem768.keygen(unhex(doc.mlkem_seed));
const { cipherText, sharedSecret } = ml_kem768.encapsulate(keys.publicKey, unhex(doc.encapsulation_randomness));
const frameKey = hkdf(sha256, sharedSecret, undefined, enc.encode('corvane-call-frame-v1'), 32);
const line = `a=corvane-pqdtls-v1:${hex(sha256(cipherText))}:ML-KEM-768`;
// The description loses its trailing white space (all of it here is ASCII).
const offerSdp = doc.sdp.replace(/\s+$/u, '') + '\r\n' + line + '\r\n';

const callId = enc.encode(doc.call_id);
const caller = unhex(doc.caller_signing_public);
const callee = unhex(doc.callee_signing_public);
const k1 = hkdf(sha256, unhex(doc.session_key), enc.encode('qen-call-bind-v1'), cat(callId, caller, callee), 32);
const bound = hkdf(sha256, cat(k1, frameKey), enc.encode('qen-call-bind-v1|frame'), new Uint8Array(0), 32);

const got = {
  ciphertext_sha256: hex(sha256(cipherText)),
  shared_secret: hex(sharedSecret),
  frame_key: hex(frameKey),
  frame_key_b64: Buffer.from(frameKey).toString('base64'),
  commitment_line: line,
  offer_sdp: offerSdp,
  bound_key: hex(bound),
};
let failed = 0;
for (const [name, value] of Object.entries(got)) {
  if (doc.expected[name] !== value) {
    console.error(`${name}: the sample has ${JSON.stringify(doc.expected[name])}, recomputed ${JSON.stringify(value)}`);
    failed += 1;
  }
}
if (failed) process.exit(1);
console.log('call keys: every value matches');
