// The frame worker's cost per frame, in Node's WebCrypto, one frame awaited at a time: format 1
// and format 2, encrypt and decrypt, for 1,200-byte audio-sized frames and for
// the frames of a 720p video stream at 30 fps (2.5 Mbit/s: about 10,400 bytes
// a frame). Prints frames per second and how many such streams that pace keeps
// up with.
//   node bench/web/frame_crypto.mjs
import { FrameCryptor } from '../../dist/src/calls/frame-cryptor.js';
import { deriveCallKeys } from '../../dist/src/calls/media-keys.js';

const frameKey = btoa(String.fromCharCode(...Array.from({ length: 32 }, (_, i) => i)));

async function measure(fv, size, frames) {
  const call = { frame_key: frameKey, fv, call_id: 'bench' };
  const a = new FrameCryptor();
  const b = new FrameCryptor();
  a.init({ myIdx: 0, shared: true, format: fv });
  b.init({ myIdx: fv === 2 ? 1 : 0, shared: true, format: fv });
  a.install(0, await deriveCallKeys(call), true);
  b.install(0, await deriveCallKeys(call), true);
  const tx = a.sendingTrack('video');
  const rx = b.receivingTrack('video');
  const plain = new Uint8Array(size).fill(7);
  const sent = [];
  let t = performance.now();
  for (let i = 0; i < frames; i++) sent.push(await a.encrypt(tx, plain, 3));
  const enc = (performance.now() - t) / frames;
  t = performance.now();
  for (const f of sent) await b.decrypt(rx, f, 3);
  const dec = (performance.now() - t) / frames;
  return { enc, dec };
}

for (const fv of [1, 2]) {
  for (const [label, size] of [['1,200-byte frame', 1200], ['720p30 frame (10,400 bytes)', 10400]]) {
    const { enc, dec } = await measure(fv, size, 3000);
    const paced = 1000 / (enc + dec);
    console.log(`format ${fv} ${label}: encrypt ${(enc * 1000).toFixed(1)} µs, decrypt ${(dec * 1000).toFixed(1)} µs; ` +
      `${Math.round(1000 / enc)} encrypts/s, ${Math.round(1000 / dec)} decrypts/s one at a time` +
      (size > 1200 ? `; ${Math.floor(paced / 30)} streams of 30 fps both ways` : ''));
  }
}
