// Glass-to-glass timing of the mirror road beside a bare reference road (not a
// test; run by hand: `node tests/viewer/bench.js [seconds]`).
//
// The virtual phone's screen carries its wall clock as a row of blocks. Its
// encoder hands every access unit to the real road (agent, adb, engine relay,
// viewer page) and, through the phone's tap, to a bare page that only decodes
// with WebCodecs and paints: the same units at the same moments, in the same
// browser, in the same run. The bare page keeps only the rule every live viewer
// needs: a decoder more than three units behind waits for a key frame and asks
// the phone for one (through the tap, so both roads still get the same units). Both canvases are read back on every animation
// frame; each new clock value gives one delay sample, and a picture the phone
// made that never reached a canvas counts as dropped. The difference between
// the two roads is Orvane's own share.
//
// Roads: headless Chromium, and (when Xvfb and the engine's window can run)
// WebKitGTK: the engine's own window beside a bare WebKitGTK window, both read
// back from the X screen by a small probe program.
//
// Environment: BENCH_SCREEN (default 1080x2340), BENCH_BROWSERS (chromium,webkit).
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const h = require("./harness");

const SECONDS = Number(process.argv[2] || 30);
const SCREEN = process.env.BENCH_SCREEN || "1080x2340";
const BROWSERS = (process.env.BENCH_BROWSERS || "chromium,webkit").split(",").filter(Boolean);

function summary(samples) {
  const s = samples.slice().sort((a, b) => a - b);
  const at = (q) => (s.length ? s[Math.min(s.length - 1, Math.floor(s.length * q))] : NaN);
  return { count: s.length, median: at(0.5), p95: at(0.95), min: s[0], max: s[s.length - 1] };
}

// ---------------------------------------------------------------- the phone's tap
// Every access unit the phone's encoder makes: u32 length, u8 flags, u64 pts, bytes.
class Tap {
  static open(dir) {
    return new Promise((resolve, reject) => {
      const tap = new Tap();
      tap.units = 0;
      tap.listeners = new Set();
      let pending = Buffer.alloc(0);
      tap.socket = net.connect(path.join(dir, "screen.sock"), () => {
        tap.socket.write("tap\n");
        resolve(tap);
      });
      tap.socket.on("error", reject);
      tap.socket.on("data", (d) => {
        pending = pending.length ? Buffer.concat([pending, d]) : d;
        while (pending.length >= 13) {
          const length = pending.readUInt32BE(0);
          if (pending.length < 13 + length) break;
          const unit = { key: (pending[4] & 2) !== 0, bytes: pending.subarray(13, 13 + length), at: Date.now() };
          pending = pending.subarray(13 + length);
          tap.units++;
          for (const l of tap.listeners) l(unit);
        }
      });
    });
  }

  requestKeyFrame() { this.socket.write("K"); }

  close() { this.socket.destroy(); }
}

// ---------------------------------------------------------------- the bare page
const BARE_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>bare</title>
<style>html,body{margin:0;height:100%;background:#000;overflow:hidden}
canvas{width:100%;height:100%;object-fit:contain;display:block}</style></head>
<body><canvas id="screen"></canvas><script>
"use strict";
const canvas = document.getElementById("screen");
const ctx = canvas.getContext("2d", { alpha: false, desynchronized: true });
// The one rule any live viewer needs: a decoder more than three units behind
// catches up at the next key frame, asked for at most every 250 ms.
let decoder = null, n = 0, waitKey = false, askedAt = -Infinity;
window.bare = { decoded: 0, errors: 0, skipped: 0 };
function codecOf(au) {
  for (let i = 0; i + 4 < au.length; i++) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1 && (au[i + 3] & 0x1f) === 7) {
      const hex = (b) => b.toString(16).padStart(2, "0");
      return "avc1." + hex(au[i + 4]) + hex(au[i + 5]) + hex(au[i + 6]);
    }
  }
  return "";
}
const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/units");
ws.binaryType = "arraybuffer";
ws.onmessage = (m) => {
  const b = new Uint8Array(m.data);
  const key = b[0] === 1, data = b.subarray(1);
  if (!decoder) {
    if (!key) return;
    decoder = new VideoDecoder({
      output: (f) => {
        if (canvas.width !== f.displayWidth || canvas.height !== f.displayHeight) {
          canvas.width = f.displayWidth; canvas.height = f.displayHeight;
        }
        ctx.drawImage(f, 0, 0);
        f.close();
        window.bare.decoded++;
      },
      error: () => { window.bare.errors++; },
    });
    decoder.configure({ codec: codecOf(data), optimizeForLatency: true });
  }
  if (decoder.decodeQueueSize > 3) waitKey = true;
  if (waitKey && !key) {
    window.bare.skipped++;
    if (performance.now() - askedAt > 250) { askedAt = performance.now(); ws.send("K"); }
    return;
  }
  waitKey = false;
  decoder.decode(new EncodedVideoChunk({ type: key ? "key" : "delta", timestamp: n++, data }));
};
</script></body></html>`;

// Serves the bare page and pushes every tapped unit to it as one WebSocket message.
function startBareServer(tap) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html", "Cache-Control": "no-store" });
    res.end(BARE_PAGE);
  });
  server.on("upgrade", (req, socket) => {
    const accept = crypto.createHash("sha1")
      .update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
    socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.setNoDelay(true);
    socket.on("data", () => tap.requestKeyFrame());  // the page's only message
    socket.on("error", () => {});
    const send = (unit) => {
      if (socket.destroyed) return;
      const length = unit.bytes.length + 1;
      let head;
      if (length < 126) head = Buffer.from([0x82, length]);
      else if (length < 65536) { head = Buffer.alloc(4); head[0] = 0x82; head[1] = 126; head.writeUInt16BE(length, 2); }
      else { head = Buffer.alloc(10); head[0] = 0x82; head[1] = 127; head.writeBigUInt64BE(BigInt(length), 2); }
      socket.cork();
      socket.write(head);
      socket.write(Buffer.from([unit.key ? 1 : 0]));
      socket.write(unit.bytes);
      socket.uncork();
    };
    tap.listeners.add(send);
    socket.on("close", () => tap.listeners.delete(send));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    // "localhost" puts the bare page in a renderer process of its own.
    url: `http://localhost:${server.address().port}/`,
    close: () => server.close(),
  })));
}

// ---------------------------------------------------------------- CPU of processes
function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return Number(f[11]) + Number(f[12]);
  } catch (_) {
    return 0;
  }
}

function processes() {
  const out = [];
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const cmd = fs.readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0").join(" ");
      out.push({ pid: Number(name), ppid, cmd });
    } catch (_) { /* gone */ }
  }
  return out;
}

function descendants(root) {
  const all = processes();
  const found = [];
  let frontier = [root];
  while (frontier.length) {
    const next = all.filter((p) => frontier.includes(p.ppid));
    found.push(...next);
    frontier = next.map((p) => p.pid);
  }
  return found;
}

function cpuOf(pids) { return pids.reduce((n, pid) => n + cpuTicks(pid), 0); }
const TICKS_PER_SECOND = 100;

// ---------------------------------------------------------------- Chromium roads
// Reads the canvas's clock row on every animation frame for `seconds`: the delay
// of every new stamp and the set of stamps seen.
// The canvas may hold the picture at the size it is shown: positions are taken in
// the phone's pixels and scaled to the canvas.
function readStamps(page, seconds) {
  const [pw, ph] = SCREEN.split("x").map(Number);
  return page.evaluate(([s, pw, ph]) => new Promise((resolve) => {
    const canvas = document.getElementById("screen");
    const probe = document.createElement("canvas");
    const g = probe.getContext("2d", { willReadFrequently: true });
    const delays = [];
    const seen = [];
    let last = -1;
    const end = performance.now() + s * 1000;
    function read() {
      const w = canvas.width;
      if (w < 44) return null;
      const scale = w / pw;
      const b = Math.max(8, Math.floor(pw / 44));
      const y = Math.floor((ph - 2 * b + b / 2) * scale);
      probe.width = w;
      probe.height = 1;
      g.drawImage(canvas, 0, y, w, 1, 0, 0, w, 1);
      const row = g.getImageData(0, 0, w, 1).data;
      const lit = (i) => row[Math.floor((i * b + b / 2) * scale) * 4] > 128;
      if (!lit(1) || lit(2)) return null;
      let low = 0;
      for (let i = 0; i < 40; i++) low = low * 2 + (lit(i + 3) ? 1 : 0);
      const now = Date.now();
      const span = 2 ** 40;
      return now - ((((now - low) % span) + span) % span);
    }
    function tick() {
      const stamp = read();
      if (stamp !== null && stamp !== last) {
        if (last !== -1) { delays.push(Date.now() - stamp); seen.push(stamp); }
        last = stamp;
      }
      if (performance.now() < end) requestAnimationFrame(tick);
      else resolve({ delays, seen });
    }
    requestAnimationFrame(tick);
  }), [seconds, pw, ph]);
}

async function chromiumRoads(phone, engine, tap, bare) {
  const browser = await h.launchChromium();
  const telemetry = [];
  try {
    const own = descendants(process.pid).filter((p) => / --type=renderer/.test(p.cmd)).map((p) => p.pid);
    const newRenderers = (before) => descendants(process.pid)
      .filter((p) => / --type=renderer/.test(p.cmd) && !before.includes(p.pid)).map((p) => p.pid);
    // The real road first: the phone encodes only while an agent asks for pictures.
    const page = await browser.newPage({ viewport: { width: 405, height: 900 } });
    page.on("request", (r) => {
      const m = /\/telemetry\?(.*)$/.exec(r.url());
      if (m) telemetry.push(Object.fromEntries([...new URLSearchParams(m[1])].map(([k, v]) => [k, Number(v)])));
    });
    await page.goto(engine.url);
    await h.waitFor("painted frames", async () => (await engine.stats()).rendered >= 10, { timeout: 120000 });
    const orvaneRenderers = newRenderers(own);
    const barePage = await browser.newPage({ viewport: { width: 405, height: 900 } });
    await barePage.goto(bare.url);
    await h.waitFor("bare page frames", () => barePage.evaluate(() => window.bare.decoded >= 10), { timeout: 120000 });
    const bareRenderers = newRenderers([...own, ...orvaneRenderers]);
    return await measure({
      browser: "chromium", tap, engine, telemetry,
      roads: [
        { name: "bare", pids: bareRenderers, read: (s) => readStamps(barePage, s) },
        { name: "orvane", pids: orvaneRenderers, read: (s) => readStamps(page, s) },
      ],
    });
  } finally {
    await browser.close();
  }
}

// Runs both roads' read-backs at once and puts the figures side by side.
async function measure({ browser, tap, engine, telemetry, roads }) {
  await h.sleep(2000);  // past the first key frame's hump
  const warm = telemetry.length;
  const t0 = Date.now();
  const units0 = tap.units;
  const engine0 = cpuTicks(engine.child.pid);
  const cpu0 = roads.map((r) => cpuOf(r.pids));
  const results = await Promise.all(roads.map((r) => r.read(SECONDS)));
  const elapsed = (Date.now() - t0) / 1000;
  const made = tap.units - units0;
  const engineCpu = (cpuTicks(engine.child.pid) - engine0) / TICKS_PER_SECOND;
  const cpu = roads.map((r, i) => (cpuOf(r.pids) - cpu0[i]) / TICKS_PER_SECOND);
  const reports = telemetry.slice(warm);
  const first = reports[0] || {}, last = reports[reports.length - 1] || {};
  const out = { browser, seconds: elapsed, made, roads: {} };
  roads.forEach((r, i) => {
    const shown = new Set(results[i].seen).size;
    out.roads[r.name] = {
      glass_to_glass_ms: summary(results[i].delays),
      shown,
      dropped: Math.max(0, made - shown),
      page_cpu_ms_per_frame: shown ? (cpu[i] * 1000) / shown : NaN,
    };
  });
  out.roads.orvane.engine_cpu_ms_per_frame = made ? (engineCpu * 1000) / made : NaN;
  if (reports.length) {
    out.roads.orvane.page_telemetry = {
      decoded: last.decoded - first.decoded, dropped: last.dropped - first.dropped,
      recoveries: last.recoveries - first.recoveries, queue_max: Math.max(...reports.map((x) => x.queue)),
      decode_p95_ms: summary(reports.map((x) => x.decode_p95).filter((v) => v > 0)).median,
      render_p95_ms: summary(reports.map((x) => x.render_p95).filter((v) => v > 0)).median,
    };
  }
  return out;
}

// ---------------------------------------------------------------- WebKitGTK roads
async function webkitRoads(phone, tap, bare) {
  const probe = path.join(h.BUILD, "bin/viewer_bench_probe");
  if (!fs.existsSync(probe)) return { browser: "webkitgtk", skipped: "not built: " + probe };
  const { startXvfb } = require("../support/xvfb");
  const x = await startXvfb();
  const { spawn } = require("node:child_process");
  let engine, bareWindow;
  try {
    engine = await h.Engine.start(phone, { window: x, autostop: String(SECONDS + 240) });
    const env = { ...process.env, DISPLAY: x.display };
    bareWindow = spawn(probe, ["window", bare.url, "Bare WebKitGTK"], { env, stdio: "ignore" });
    await h.waitFor("frames painted in the engine's window", async () => (await engine.stats()).rendered >= 10,
      { timeout: 120000 });
    await h.sleep(3000);
    // The page's share: the web processes WebKitGTK starts for each window.
    const webProcesses = (root) => descendants(root).filter((p) => /WebKit/.test(p.cmd)).map((p) => p.pid);
    const readWindow = (title) => new Promise((resolve) => {
      const [pw, ph] = SCREEN.split("x");
      const child = spawn(probe, ["read", title, String(SECONDS), pw, ph], { env, stdio: ["ignore", "pipe", "inherit"] });
      let text = "";
      child.stdout.on("data", (d) => { text += d; });
      child.on("exit", () => {
        try { resolve(JSON.parse(text)); } catch (_) { resolve({ delays: [], seen: [] }); }
      });
    });
    return await measure({
      browser: "webkitgtk", tap, engine, telemetry: [],
      roads: [
        { name: "bare", pids: webProcesses(bareWindow.pid), read: () => readWindow("Bare WebKitGTK") },
        { name: "orvane", pids: webProcesses(engine.child.pid), read: () => readWindow("Orvane Connect — Pixel Sim") },
      ],
    });
  } finally {
    if (bareWindow) bareWindow.kill("SIGTERM");
    if (engine) await engine.stop();
    x.stop();
  }
}

// ---------------------------------------------------------------- report
function fmt(v) { return Number.isFinite(v) ? v.toFixed(1) : "-"; }

function table(result) {
  const rows = [["road", "g2g median ms", "g2g p95 ms", "shown", "dropped", "page cpu ms/frame", "engine cpu ms/frame"]];
  for (const name of ["bare", "orvane"]) {
    const r = result.roads[name];
    rows.push([`${name} (${result.browser})`, fmt(r.glass_to_glass_ms.median), fmt(r.glass_to_glass_ms.p95),
      String(r.shown), String(r.dropped), fmt(r.page_cpu_ms_per_frame), fmt(r.engine_cpu_ms_per_frame)]);
  }
  const b = result.roads.bare, o = result.roads.orvane;
  rows.push(["orvane - bare", fmt(o.glass_to_glass_ms.median - b.glass_to_glass_ms.median),
    fmt(o.glass_to_glass_ms.p95 - b.glass_to_glass_ms.p95), String(o.shown - b.shown),
    String(o.dropped - b.dropped), fmt(o.page_cpu_ms_per_frame - b.page_cpu_ms_per_frame), ""]);
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  return rows.map((r) => r.map((c, i) => (i ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join("  ")).join("\n");
}

function shareLine(result) {
  const b = result.roads.bare, o = result.roads.orvane;
  return `orvane share: median ${fmt(o.glass_to_glass_ms.median - b.glass_to_glass_ms.median)} ms, ` +
    `p95 ${fmt(o.glass_to_glass_ms.p95 - b.glass_to_glass_ms.p95)} ms; dropped: bare ${b.dropped}, orvane ${o.dropped}`;
}

function encoderLines(dir) {
  try {
    return fs.readFileSync(path.join(dir, "logcat.txt"), "utf8").split("\n").filter((l) => / OrvaneScreen: encoder /.test(l))
      .map((l) => l.slice(l.indexOf("encoder ")));
  } catch (_) {
    return [];
  }
}

(async () => {
  const phone = await h.Phone.start({ screen: SCREEN });
  await phone.ctl("set", "video.fps", "30");
  await phone.ctl("set", "screen.stamp", "true");
  const tap = await Tap.open(phone.dir);
  const bare = await startBareServer(tap);
  const results = [];
  const loadBefore = os.loadavg();
  try {
    if (BROWSERS.includes("chromium")) {
      const engine = await h.Engine.start(phone);
      try {
        results.push(await chromiumRoads(phone, engine, tap, bare));
      } finally {
        await engine.stop();
      }
    }
    if (BROWSERS.includes("webkit")) results.push(await webkitRoads(phone, tap, bare));
  } finally {
    tap.close();
    bare.close();
    await phone.stop();
  }
  const encoder = encoderLines(phone.dir).slice(-3);
  fs.rmSync(phone.base, { recursive: true, force: true });
  const measured = results.filter((r) => !r.skipped);
  console.log(JSON.stringify({
    screen: SCREEN, seconds: SECONDS, load_before: loadBefore, load_after: os.loadavg(),
    encoder, results,
  }, null, 1));
  for (const r of results) if (r.skipped) console.log(`${r.browser}: not measured (${r.skipped})`);
  for (const r of measured) console.log("\n" + table(r));
  if (!measured.length) throw new Error("no road was measured");
  console.log(`load average (1 min) before ${loadBefore[0].toFixed(2)}, after ${os.loadavg()[0].toFixed(2)}`);
  // The product's own window is the figure that counts; it comes last when measured.
  for (const r of measured.slice(0, -1)) console.log(`${r.browser}: ${shareLine(r)}`);
  console.log(shareLine(measured[measured.length - 1]));
})().catch((e) => { console.error(e); process.exit(1); });
