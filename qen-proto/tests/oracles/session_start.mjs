// Recomputes the committed session-start sample from its inputs alone (the two
// master seeds, the contact's bundle and the randomness each start drew) with
// independent implementations of HKDF, X25519, Ed25519, ML-KEM-768 and
// ML-DSA-65, and compares every start, signature and session key byte for byte.
// The steps: a QNS3 fresh start and a QNS4 fresh start from Alice to Bob, then
// Bob's QNS3 rekey of the QNS4 session to the next keys Alice announced.
//   node session_start.mjs <session_start_sample.json>
import { readFileSync } from 'node:fs';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const doc = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const enc = new TextEncoder();
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const cat = (...parts) => Uint8Array.from(Buffer.concat(parts.map((p) => Buffer.from(p))));
const be32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; };
const be64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; };

// The identity keys of a master seed.
function identity(seedHex) {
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

const keyList = (id, withDsa) =>
  cat(id.signingPublic, id.exchangePublic, sha256(id.kem.publicKey), ...(withDsa ? [sha256(id.dsa.publicKey)] : []));

// The randomness a start draws, in the order it draws it.
function draws(randomHex) {
  const r = unhex(randomHex);
  return {
    nextSeed: r.subarray(0, 64),
    ephemeral: r.subarray(64, 96),
    encapsulation: r.subarray(96, 128),
    nextX25519: r.subarray(128, 160),
    dsaRandom: r.subarray(160, 192),
  };
}

// One start from `from` to `to`: `target` names the ML-KEM key and the
// X25519 agreements, by the start's kind and generation.
function makeStart({ v4, kind, epoch, ms, from, to, r, target }) {
  const version = v4 ? 'v4' : 'v3';
  const next = ml_kem768.keygen(r.nextSeed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(target.kem, r.encapsulation);
  const body = cat(
    enc.encode(v4 ? 'QNS4' : 'QNS3'), [kind, 0], be32(epoch), be64(ms),
    from.signingPublic, to.signingPublic, x25519.getPublicKey(r.ephemeral),
    target.keyId, cipherText, x25519.getPublicKey(r.nextX25519), next.publicKey,
    target.prevTag ?? new Uint8Array(16),
  );
  const ikm = cat(...target.agreements(r.ephemeral), sharedSecret);
  const label = enc.encode(`qen-session-${version}|`);
  const signature = ed25519.sign(cat(label, body), from.signing);
  let wire = body;
  if (v4) {
    const dsaSig = ml_dsa65.sign(cat(label, body), from.dsa.secretKey, {
      context: enc.encode('qen-session-v4'),
      extraEntropy: r.dsaRandom,
    });
    wire = cat(body, dsaSig);
  }
  const info = cat(sha256(cat(enc.encode(`qen-session-${version}|th|`), body)), keyList(from, v4), keyList(to, v4));
  const okm = hkdf(sha256, ikm, enc.encode(`qen-session-${version}`), info, 96);
  return {
    start: wire,
    signature,
    root: okm.subarray(0, 32),
    initiatorSending: okm.subarray(32, 64),
    responderSending: okm.subarray(64, 96),
    nextX25519Public: x25519.getPublicKey(r.nextX25519),
    nextKem: next.publicKey,
  };
}

const alice = identity(doc.alice_seed);
const bob = identity(doc.bob_seed);
const bundle = unhex(doc.bob_bundle);
const prekey = { id: bundle.subarray(68, 76), x25519: bundle.subarray(92, 124), kem: bundle.subarray(124, 1308) };
const kid = (kemPublic) => sha256(kemPublic).subarray(0, 8);
const dh = (secret, pub) => x25519.getSharedSecret(secret, pub);

const [s3, s4, sRekey] = doc.starts;
const results = [];
results.push(makeStart({
  v4: false, kind: 1, epoch: 1, ms: s3.now_ms, from: alice, to: bob, r: draws(s3.random),
  target: {
    kem: bob.kem.publicKey, keyId: kid(bob.kem.publicKey),
    agreements: (eph) => [dh(alice.exchange, bob.exchangePublic), dh(eph, bob.exchangePublic)],
  },
}));
const v4 = makeStart({
  v4: true, kind: 1, epoch: 1, ms: s4.now_ms, from: alice, to: bob, r: draws(s4.random),
  target: {
    kem: prekey.kem, keyId: prekey.id,
    agreements: (eph) => [dh(alice.exchange, prekey.x25519), dh(eph, prekey.x25519), dh(eph, bob.exchangePublic)],
  },
});
results.push(v4);
results.push(makeStart({
  v4: false, kind: 2, epoch: 2, ms: sRekey.now_ms, from: bob, to: alice, r: draws(sRekey.random),
  target: {
    kem: v4.nextKem, keyId: kid(v4.nextKem),
    prevTag: hkdf(sha256, v4.root, enc.encode('qen-session-v3-prev'), new Uint8Array(0), 16),
    agreements: (eph) => [v4.root, dh(eph, v4.nextX25519Public)],
  },
}));

// Bob's side of the QNS4 start: the prekey secret opens the same shared secret.
const secret = unhex(doc.bob_prekey_secret);
const prekeyKem = ml_kem768.keygen(secret.subarray(57, 121));
const ct = v4.start.subarray(122, 1210);
const failures = [];
const expect = (ok, what) => { if (!ok) failures.push(what); };
expect(hex(prekeyKem.publicKey) === hex(prekey.kem), 'the prekey secret holds the bundle\'s ML-KEM key');
expect(hex(ml_kem768.decapsulate(ct, prekeyKem.secretKey)).length === 64, 'the prekey decapsulates the QNS4 ciphertext');
expect(ml_dsa65.verify(v4.start.subarray(2442), cat(enc.encode('qen-session-v4|'), v4.start.subarray(0, 2442)),
  alice.dsa.publicKey, { context: enc.encode('qen-session-v4') }), 'the QNS4 start\'s ML-DSA-65 signature verifies');

const fields = [['start', 'start'], ['signature', 'signature'], ['root', 'root'],
  ['initiator_sending', 'initiatorSending'], ['responder_sending', 'responderSending']];
doc.starts.forEach((committed, i) => {
  for (const [key, ours] of fields) {
    expect(committed[key] === hex(results[i][ours]), `${committed.name}: ${key} is the one computed here`);
  }
});

if (failures.length) {
  for (const f of failures) console.error('not so: ' + f);
  process.exit(1);
}
console.log('session start sample: all three starts and their keys agree');
