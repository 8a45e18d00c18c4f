// Glass-to-glass timing of the whole road on the virtual phone (not a test; run
// by hand: `node tests/viewer/bench.js [seconds]`). The simulated screen carries
// its wall clock as a row of blocks; the page's canvas is read back on every
// animation frame and each new clock value gives one delay sample. The page's own
// telemetry gives the decode and render 95th percentiles, queue depth and drops.
"use strict";

const h = require("./harness");

const SECONDS = Number(process.argv[2] || 30);
const SCREEN = process.env.BENCH_SCREEN || "1080x2340";

function summary(samples) {
  const s = samples.slice().sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(s.length * q))];
  return { count: s.length, median: at(0.5), p95: at(0.95), min: s[0], max: s[s.length - 1] };
}

(async () => {
  const phone = await h.Phone.start({ screen: SCREEN });
  await phone.ctl("set", "video.fps", "30");
  await phone.ctl("set", "screen.stamp", "true");
  const engine = await h.Engine.start(phone);
  const browser = await h.launchChromium();
  const telemetry = [];
  try {
    const page = await browser.newPage({ viewport: { width: 405, height: 900 } });
    page.on("request", (r) => {
      const m = /\/telemetry\?(.*)$/.exec(r.url());
      if (m) telemetry.push(Object.fromEntries([...new URLSearchParams(m[1])].map(([k, v]) => [k, Number(v)])));
    });
    await h.recordControl(page, engine);
    await page.goto(engine.url);
    await h.waitFor("painted frames", async () => (await engine.stats()).rendered >= 10, { timeout: 120000 });
    const warm = telemetry.length;
    const delays = await page.evaluate((seconds) => new Promise((resolve) => {
      const canvas = document.getElementById("screen");
      const probe = document.createElement("canvas");
      const g = probe.getContext("2d", { willReadFrequently: true });
      const out = [];
      let last = -1;
      const end = performance.now() + seconds * 1000;
      function read() {
        const w = canvas.width, hgt = canvas.height;
        const b = Math.max(8, Math.floor(w / 44));
        const y = hgt - 2 * b + Math.floor(b / 2);
        probe.width = w;
        probe.height = 1;
        g.drawImage(canvas, 0, y, w, 1, 0, 0, w, 1);
        const row = g.getImageData(0, 0, w, 1).data;
        const lit = (i) => row[(Math.floor(i * b + b / 2)) * 4] > 128;
        if (!lit(1) || lit(2)) return null;  // markers: white then black
        let low = 0;
        for (let i = 0; i < 40; i++) low = low * 2 + (lit(i + 3) ? 1 : 0);
        const now = Date.now();
        const span = 2 ** 40;
        return now - ((((now - low) % span) + span) % span);
      }
      function tick() {
        const stamp = read();
        if (stamp !== null && stamp !== last) {
          if (last !== -1) out.push(Date.now() - stamp);
          last = stamp;
        }
        if (performance.now() < end) requestAnimationFrame(tick);
        else resolve(out);
      }
      requestAnimationFrame(tick);
    }), SECONDS);
    const reports = telemetry.slice(warm);
    const lastReport = reports[reports.length - 1] || {};
    const firstReport = reports[0] || {};
    const decoded = lastReport.decoded - firstReport.decoded;
    const dropped = lastReport.dropped - firstReport.dropped;
    const p95s = (k) => summary(reports.map((r) => r[k]).filter((v) => v > 0));
    console.log(JSON.stringify({
      screen: SCREEN, seconds: SECONDS,
      glass_to_glass_ms: summary(delays),
      decode_p95_ms: p95s("decode_p95"),
      render_p95_ms: p95s("render_p95"),
      queue_max: Math.max(...reports.map((r) => r.queue)),
      fps: summary(reports.map((r) => r.fps)),
      decoded, dropped, dropped_share: decoded ? dropped / decoded : null,
      recoveries: lastReport.recoveries - firstReport.recoveries,
    }, null, 1));
  } finally {
    await browser.close();
    await engine.stop();
    await phone.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
