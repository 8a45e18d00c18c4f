// What turning the phone's PCM into the audio worklet's floats costs (not a
// test; run by hand: `node tests/viewer/pcm_bench.js [seconds]`), in headless
// Chromium, side by side in one run:
//   as shipped: the worklet reads 16-bit samples and divides each as it fills
//               its 128-frame quanta (the page's PCM_WORKLET loop);
//   floats:     the sound road would convert each block to floats first and
//               the worklet would only copy them (the conversion moved, not gone);
//   silence:    the worklet writing zeros, the floor of any of them.
// Each runs over the same blocks (the size the engine's relay hands on) in a
// worker, where the same JavaScript engine runs as in the worklet; the figure
// is microseconds per second of sound (48000 stereo frames), the best of five.
"use strict";

const os = require("node:os");
const h = require("./harness");

const SECONDS = Number(process.argv[2] || 60);
const BLOCK_BYTES = 3840;  // 20 ms of 48 kHz stereo 16-bit

async function measure(page) {
  return page.evaluate(async ([seconds, blockBytes]) => {
    const WORKER = `
      const QUANTUM = 128;
      // One second of sound after another, as blocks, through one way of filling quanta.
      function run(way, blocks, seconds) {
        const left = new Float32Array(QUANTUM), right = new Float32Array(QUANTUM);
        const start = performance.now();
        let sink = 0;
        for (let s = 0; s < seconds; s++) {
          let block = 0, read = 0, current = way.prepare(blocks[0]);
          for (let q = 0; q < 48000 / QUANTUM * 1; q++) {
            for (let i = 0; i < QUANTUM; i++) {
              if (read >= current.length) { block = (block + 1) % blocks.length; current = way.prepare(blocks[block]); read = 0; }
              way.fill(current, read, left, right, i);
              read += 2;
            }
            sink += left[0] + right[QUANTUM - 1];
          }
        }
        return { ms: performance.now() - start, sink };
      }
      const ways = {
        shipped: {
          prepare: (buffer) => new Int16Array(buffer),
          fill: (b, r, left, right, i) => { left[i] = b[r] / 32768; right[i] = b[r + 1] / 32768; },
        },
        floats: {
          prepare: (buffer) => {
            const pcm = new Int16Array(buffer), out = new Float32Array(pcm.length);
            for (let i = 0; i < pcm.length; i++) out[i] = pcm[i] / 32768;
            return out;
          },
          fill: (b, r, left, right, i) => { left[i] = b[r]; right[i] = b[r + 1]; },
        },
        silence: {
          prepare: (buffer) => new Int16Array(buffer),
          fill: (b, r, left, right, i) => { left[i] = 0; right[i] = 0; },
        },
      };
      onmessage = (e) => {
        const { seconds, blockBytes } = e.data;
        const blocks = [];
        for (let n = 0; n < 50; n++) {
          const pcm = new Int16Array(blockBytes / 2);
          for (let i = 0; i < pcm.length; i++) pcm[i] = Math.round(Math.sin((n * pcm.length + i) / 20) * 12000);
          blocks.push(pcm.buffer);
        }
        const out = {};
        for (const name of Object.keys(ways)) run(ways[name], blocks, 2);  // warm the JIT
        for (let round = 0; round < 5; round++) {
          for (const [name, way] of Object.entries(ways)) {
            const { ms } = run(way, blocks, seconds);
            out[name] = Math.min(out[name] ?? Infinity, ms * 1000 / seconds);
          }
        }
        postMessage(out);
      };`;
    const worker = new Worker(URL.createObjectURL(new Blob([WORKER], { type: "text/javascript" })));
    const answer = new Promise((resolve) => { worker.onmessage = (e) => resolve(e.data); });
    worker.postMessage({ seconds, blockBytes });
    return answer;
  }, [SECONDS, BLOCK_BYTES]);
}

(async () => {
  const load0 = os.loadavg()[0];
  const browser = await h.launchChromium();
  try {
    const page = await browser.newPage();
    const us = await measure(page);
    const row = (name, text) => console.log(`${name.padEnd(11)} ${us[name].toFixed(0).padStart(6)} µs per second of sound  ${text}`);
    console.log(`PCM to floats over ${SECONDS} s of sound in ${BLOCK_BYTES}-byte blocks (best of five):`);
    row("shipped", "(worklet divides as it fills its quanta)");
    row("floats", "(road converts each block, worklet copies)");
    row("silence", "(worklet writes zeros: the floor)");
    console.log(`conversion: ${(us.shipped - us.silence).toFixed(0)} µs per second of sound in the worklet as shipped`);
    console.log(`load average (1 min) before ${load0.toFixed(2)}, after ${os.loadavg()[0].toFixed(2)}`);
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
