// The frame worker's cost in the real program's web engine, through the worker
// the page's own build made and the encoded-stream path the call screen uses:
// for both frame formats, 3,000 frames of 1,200 bytes (audio-sized) and of
// 10,400 bytes (a 720p video stream at 30 fps and 2.5 Mbit/s) pushed through
// one sending worker, then the sealed ones through one receiving worker.
// Each worker is one thread, so frames per second are per core; the 720p line
// also says how many 30 fps streams that pace keeps up with both ways.
//   node bench/desktop/frame_worker.mjs <devtools port of a running program>
import { openCallPage } from '../../desktop/tests/calls/call_page.mjs';

const [port] = process.argv.slice(2);
const { browser, page } = await openCallPage(port);
const figures = await page.evaluate(async () => {
  const { start, pump, aes, stopAll } = window.__frameKit;
  const out = [];
  for (const format of [1, 2]) {
    for (const size of [1200, 10400]) {
      const keys = format === 2 ? { 0: await aes(256), 1: await aes(256) } : { 0: await aes(128) };
      const sender = await start({ myIdx: 0, format }, keys);
      const receiver = await start({ myIdx: format === 2 ? 1 : 0, format }, keys);
      const plain = Array.from({ length: 3000 }, (_, i) => new Uint8Array(size).fill(i & 0xff));
      // A first small stream, so that neither worker's start-up is timed.
      await pump(receiver, 'receiver', await pump(sender, 'sender', plain.slice(0, 10)));
      let t = performance.now();
      const sealed = await pump(sender, 'sender', plain);
      const enc = (performance.now() - t) / sealed.length;
      t = performance.now();
      const opened = await pump(receiver, 'receiver', sealed);
      const dec = (performance.now() - t) / opened.length;
      out.push({ format, size, frames: opened.length, enc, dec });
      stopAll();
    }
  }
  return out;
});
for (const { format, size, frames, enc, dec } of figures) {
  const both = 1000 / (enc + dec);
  console.log(`format ${format}, ${size}-byte frames (${frames} round-tripped): encrypt ${(enc * 1000).toFixed(1)} µs, decrypt ${(dec * 1000).toFixed(1)} µs a frame; `
    + `${Math.round(1000 / enc)} encrypts/s, ${Math.round(1000 / dec)} decrypts/s per core`
    + (size > 1200 ? `; ${Math.floor(both / 30)} streams of 30 fps both ways` : ''));
}
await browser.disconnect();
