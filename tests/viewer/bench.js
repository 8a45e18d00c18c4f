// Glass-to-glass timing of the mirror road beside a bare reference road (not a
// test; run by hand: `node tests/viewer/bench.js [seconds]`).
//
// The virtual phone's screen carries its wall clock as a row of blocks. The
// real road (agent, adb, engine relay, viewer page) runs first, alone; a tap on
// the phone's encoder records every access unit it makes meanwhile, with the
// moment the unit was handed on. Then, in the same browser and the same run,
// a bare page that only decodes with WebCodecs and paints is fed exactly those
// units with exactly that spacing. One road at a time, so on a small machine
// the two never fight for the CPU; while the bare road replays, the phone
// keeps encoding for a reader that throws the units away, and keeps sending
// its sound through an engine session (agent, adb, relay) to a reader that
// throws it away too, so the phone's own load is the same on both sides (on
// a real phone that work is not on the computer at all). The page playing
// the sound stays Orvane's.
//
// Every canvas is read back on every animation frame (WebKitGTK: off the X
// screen); each new clock value is one sample.
//   real road:  glass-to-glass = painted - stamp
//   bare road:  glass-to-glass = (painted - replayed send) + (handed on - stamp)
// where "handed on" is the recorded moment the tap got the unit (the moment the
// agent's codec gets it too) and the stamp is the phone's clock in the
// picture: the capture-to-hand-on time of the original unit plus what the bare
// page took from its send to its paint. A stamp is matched to its unit through
// the unit's presentation time (the phone's monotonic clock when it drew the
// picture) moved to the wall clock; pictures are 33 ms apart, so the nearest
// unit within half a picture is the one. A unit handed on in the measured
// window that no canvas showed counts as dropped by that road. The difference
// of the two roads is Orvane's own share (agent hop, adb, engine relay, page).
//
// Roads: headless Chromium, and (when Xvfb and the engine's window can run)
// WebKitGTK: the engine's own window, then a bare WebKitGTK window of the same
// size, both read back by a small probe program. The machine's load is printed
// beside the figures of each road, and each page's CPU by thread.
//
// Environment: BENCH_SCREEN (default 1080x2340), BENCH_BROWSERS (chromium,webkit),
// ORVANE_BUILD_DIR (the build whose engine and phone run; default build/release:
// a debug engine's relay and a debug agent host would be measured otherwise).
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
require("./release_build");
const h = require("./harness");

const SECONDS = Number(process.argv[2] || 30);
const SCREEN = process.env.BENCH_SCREEN || "1080x2340";
const BROWSERS = (process.env.BENCH_BROWSERS || "chromium,webkit").split(",").filter(Boolean);
const [PW, PH] = SCREEN.split("x").map(Number);
const FPS = 30;
const WARM_MS = 3000;
const CHROMIUM_VIEWPORT = { width: 405, height: 900 };  // after the first painted frames, before measuring

function summary(samples) {
  const s = samples.slice().sort((a, b) => a - b);
  const at = (q) => (s.length ? s[Math.min(s.length - 1, Math.floor(s.length * q))] : NaN);
  return { count: s.length, median: at(0.5), p95: at(0.95), min: s[0], max: s[s.length - 1] };
}

// The wall clock minus the monotonic clock the phone's presentation times use.
function wallMinusMonotonicMs() {
  return Date.now() - Number(process.hrtime.bigint() / 1000000n);
}

const load = () => os.loadavg()[0];

// ---------------------------------------------------------------- the phone's tap
// Every access unit the phone's encoder makes: u32 length, u8 flags, u64 pts, bytes.
// While recording, each unit is kept with the moment it was handed on.
class Tap {
  static open(dir) {
    return new Promise((resolve, reject) => {
      const tap = new Tap();
      tap.recording = null;
      let pending = Buffer.alloc(0);
      tap.socket = net.connect(path.join(dir, "screen.sock"), () => {
        tap.socket.write("tap\n");
        resolve(tap);
      });
      tap.socket.on("error", reject);
      tap.socket.on("data", (d) => {
        const at = Date.now();
        pending = pending.length ? Buffer.concat([pending, d]) : d;
        while (pending.length >= 13) {
          const length = pending.readUInt32BE(0);
          if (pending.length < 13 + length) break;
          const unit = {
            key: (pending[4] & 2) !== 0,
            pts: Number(pending.readBigUInt64BE(5)),
            bytes: Buffer.from(pending.subarray(13, 13 + length)),
            at,
          };
          pending = pending.subarray(13 + length);
          const r = tap.recording;
          if (r && (r.units.length || unit.key)) r.units.push(unit);
        }
      });
    });
  }

  // Keeps the units from the next key frame on, until `stop`.
  record() {
    const recording = { units: [], offset: wallMinusMonotonicMs() };
    this.recording = recording;
    return recording;
  }

  stop() { this.recording = null; }

  close() { this.socket.destroy(); }
}

// Makes the phone work as it does for the real road, for readers that drop it
// all: its encoder, and its sound through a headless engine session.
async function busyPhone(phone) {
  const socket = net.connect(path.join(phone.dir, "screen.sock"), () => socket.write(`${PW} ${PH} ${FPS} 8000000\n`));
  socket.on("data", () => {});
  socket.on("error", () => {});
  const engine = await h.Engine.start(phone);
  const sound = new AbortController();
  const response = await fetch(engine.route("audio"), { signal: sound.signal });
  const draining = (async () => { for await (const _ of response.body) { /* dropped */ } })().catch(() => {});
  return {
    close: async () => {
      socket.destroy();
      sound.abort();
      await draining;
      await engine.stop();
    },
  };
}

// The recorded unit whose picture carries `stamp` (wall ms), or null.
function unitOf(recording, stamp) {
  const u = recording.units;
  const est = (i) => u[i].pts / 1000 + recording.offset;
  let lo = 0, hi = u.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (est(mid) < stamp) lo = mid + 1; else hi = mid;
  }
  let best = null;
  for (const i of [lo - 1, lo]) {
    if (i >= 0 && i < u.length && Math.abs(est(i) - stamp) < 500 / FPS && (!best || Math.abs(est(i) - stamp) < Math.abs(est(best.i) - stamp))) {
      best = { i, unit: u[i] };
    }
  }
  return best;
}

// ---------------------------------------------------------------- the bare page
const BARE_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>bare</title>
<style>html,body{margin:0;height:100%;background:#000;overflow:hidden}
canvas{position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);display:block}</style></head>
<body><canvas id="screen"></canvas><script>
"use strict";
const canvas = document.getElementById("screen");
const ctx = canvas.getContext("2d", { alpha: false, desynchronized: true });
// Each decoded picture is drawn as it comes, fitted to the window at its device
// pixels (drawing the phone's full picture and scaling it on screen costs a
// browser several times the work); a decoder more than three units behind skips
// to the next key frame of the stream, the rule any live viewer needs.
let decoder = null, n = 0, waitKey = false;
window.bare = { decoded: 0, errors: 0, skipped: 0 };
function fit(w, h) {
  const scale = Math.min(innerWidth / w, innerHeight / h);
  const cw = Math.max(1, Math.floor(w * scale)), ch = Math.max(1, Math.floor(h * scale));
  canvas.style.width = cw + "px";
  canvas.style.height = ch + "px";
  canvas.width = Math.min(w, Math.round(cw * devicePixelRatio));
  canvas.height = Math.min(h, Math.round(ch * devicePixelRatio));
}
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
        if (!canvas.style.width) fit(f.displayWidth, f.displayHeight);
        ctx.drawImage(f, 0, 0, canvas.width, canvas.height);
        f.close();
        window.bare.decoded++;
      },
      error: () => { window.bare.errors++; },
    });
    decoder.configure({ codec: codecOf(data), optimizeForLatency: true });
  }
  if (decoder.decodeQueueSize > 3) waitKey = true;
  if (waitKey && !key) { window.bare.skipped++; return; }
  waitKey = false;
  decoder.decode(new EncodedVideoChunk({ type: key ? "key" : "delta", timestamp: n++, data }));
};
</script></body></html>`;

// Serves the bare page; each WebSocket that opens is handed to `onPage`.
function startBareServer() {
  const waiting = [];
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
    socket.on("error", () => {});
    const w = waiting.shift();
    if (w) w(socket); else socket.destroy();
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    // "localhost" puts the bare page in a renderer process of its own.
    url: `http://localhost:${server.address().port}/`,
    nextPage: () => new Promise((r) => waiting.push(r)),
    close: () => server.close(),
  })));
}

function sendUnit(socket, unit) {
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
}

// Sends the recorded units with their recorded spacing; notes each one's send time.
async function replay(socket, recording) {
  const u = recording.units;
  const sent = new Array(u.length);
  const start = Date.now() + 200;
  const base = u[0].at;
  for (let i = 0; i < u.length && !socket.destroyed; i++) {
    const due = start + (u[i].at - base);
    let wait = due - Date.now();
    if (wait > 1) await h.sleep(wait - 1);
    while (Date.now() < due) await new Promise((r) => setImmediate(r));
    sendUnit(socket, u[i]);
    sent[i] = Date.now();
  }
  return sent;
}

// ---------------------------------------------------------------- CPU of processes
// User and system ticks from a /proc stat line (the fields after the name).
function ticksOfStat(stat) {
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(f[11]) + Number(f[12]);
}

function cpuTicks(pid) {
  try {
    return ticksOfStat(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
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

// CPU ticks of every thread of `pids`, keyed "process/thread" by their names
// (threads of one name are added up), so a road's cost can be placed.
function threadTicks(pids) {
  const out = new Map();
  for (const pid of pids) {
    let procName, tasks;
    try {
      procName = fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch (_) { continue; }
    for (const tid of tasks) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
        const key = `${procName}/${name}`;
        out.set(key, (out.get(key) || 0) + ticksOfStat(stat));
      } catch (_) { /* gone */ }
    }
  }
  return out;
}

// ms per frame by thread between two snapshots, largest first.
function threadCost(before, after, frames) {
  const rows = [];
  for (const [key, ticks] of after) {
    const ms = ((ticks - (before.get(key) || 0)) * 1000) / TICKS_PER_SECOND / Math.max(1, frames);
    if (ms > 0) rows.push([key, ms]);
  }
  return rows.sort((a, b) => b[1] - a[1]);
}
const TICKS_PER_SECOND = 100;

// ---------------------------------------------------------------- read-back
// Reads the canvas's clock row on every animation frame for `seconds`: every new
// stamp with the wall time it was first seen. The canvas may hold the picture at
// the size it is shown: positions are taken in the phone's pixels and scaled.
// Orvane's page may have handed its canvas to the worker that paints it
// (`surface` there): it is read in that worker, on the worker's animation
// frames, as reading it from the page would fetch every picture across threads.
async function readStamps(page, seconds) {
  let where = page;
  for (const worker of page.workers()) {
    if (await worker.evaluate(() => typeof surface !== "undefined" && surface !== null).catch(() => false)) where = worker;
  }
  const r = await where.evaluate(([s, pw, ph]) => new Promise((resolve) => {
    const canvas = typeof document === "undefined" ? surface : document.getElementById("screen");
    const probe = typeof document === "undefined" ? new OffscreenCanvas(1, 1) : document.createElement("canvas");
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
  }), [seconds, PW, PH]);
  return r.seen.map((stamp, i) => ({ stamp, painted: stamp + r.delays[i] }));
}

function readWindow(probe, env, title, seconds) {
  return new Promise((resolve) => {
    const child = spawn(probe, ["read", title, String(seconds), String(PW), String(PH)], { env, stdio: ["ignore", "pipe", "inherit"] });
    let text = "";
    child.stdout.on("data", (d) => { text += d; });
    child.on("exit", () => {
      let r = { width: 0, height: 0, delays: [], seen: [] };
      try { r = JSON.parse(text); } catch (_) { /* nothing read */ }
      resolve({ size: [r.width, r.height], samples: r.seen.map((stamp, i) => ({ stamp, painted: stamp + r.delays[i] })) });
    });
  });
}

// ---------------------------------------------------------------- one browser's two roads
// `real` runs the real road and returns { samples, window: [t0, t1], pids, engine... };
// `bare` opens the bare page and returns { read(seconds), pids }.
async function measureBrowser(browser, phone, tap, realRoad, bareRoad) {
  const recording = tap.record();
  const real = await realRoad(recording);
  tap.stop();
  if (!recording.units.length) throw new Error(browser + ": the phone made no picture");
  const [t0, t1] = real.window;
  const inWindow = (u) => u.at >= t0 && u.at < t1;
  const made = recording.units.filter(inWindow);

  // The bare road, alone, on the same units.
  await h.sleep(2000);
  const busy = await busyPhone(phone);
  const loadBare0 = load();
  const replaySeconds = (recording.units[recording.units.length - 1].at - recording.units[0].at) / 1000 + 2;
  let bareResult;
  try {
    bareResult = await bareRoad(async (socket, pids) => {
      const cpu0 = cpuOf(pids());
      const threads0 = threadTicks(pids());
      const [samples, sent] = await Promise.all([bareRoad.read(replaySeconds), replay(socket, recording)]);
      return { samples, sent, cpu: (cpuOf(pids()) - cpu0) / TICKS_PER_SECOND, threads: [threads0, threadTicks(pids())] };
    });
  } finally {
    await busy.close();
  }
  const loadBare1 = load();

  const shownBy = (samples, delay) => {
    const shown = new Map();  // unit index -> glass-to-glass ms
    for (const s of samples) {
      const m = unitOf(recording, s.stamp);
      if (!m || !inWindow(m.unit) || shown.has(m.i)) continue;
      const g2g = delay(s, m);
      if (Number.isFinite(g2g)) shown.set(m.i, g2g);
    }
    return shown;
  };
  const orvane = shownBy(real.samples, (s) => s.painted - s.stamp);
  const bare = shownBy(bareResult.samples, (s, m) => s.painted - bareResult.sent[m.i] + (m.unit.at - s.stamp));
  let onlyOrvane = 0;
  recording.units.forEach((u, i) => { if (inWindow(u) && bare.has(i) && !orvane.has(i)) onlyOrvane++; });
  const road = (shown, cpuSeconds, samples, threads) => ({
    glass_to_glass_ms: summary([...shown.values()]),
    shown: shown.size,
    dropped: made.length - shown.size,
    page_cpu_ms_per_frame: samples.length ? (cpuSeconds * 1000) / samples.length : NaN,
    page_threads_ms_per_frame: Object.fromEntries(threadCost(threads[0], threads[1], samples.length)),
  });
  const out = {
    browser, seconds: (t1 - t0) / 1000, made: made.length,
    roads: {
      bare: { ...road(bare, bareResult.cpu, bareResult.samples, bareResult.threads), load: [loadBare0, loadBare1] },
      orvane: { ...road(orvane, real.pageCpu, real.samples, real.threads), load: real.load, engine_cpu_ms_per_frame: made.length ? (real.engineCpu * 1000) / made.length : NaN,
        recoveries: real.recoveries, page: real.page },
    },
    dropped_by_orvane_only: onlyOrvane,
  };
  return out;
}

// The real road's read-back over the measured window, with CPU and the page's counters.
async function measureReal({ engine, pids, read }) {
  await h.sleep(WARM_MS);
  const stats0 = await engine.stats();
  const engine0 = cpuTicks(engine.child.pid);
  const cpu0 = cpuOf(pids);
  const threads0 = threadTicks(pids);
  const load0 = load();
  const t0 = Date.now();
  const samplesPromise = read(SECONDS + 1.5);
  await h.sleep(SECONDS * 1000);
  const t1 = Date.now();
  const stats1 = await engine.stats();
  const samples = await samplesPromise;
  return {
    samples, window: [t0, t1], load: [load0, load()],
    pageCpu: (cpuOf(pids) - cpu0) / TICKS_PER_SECOND,
    threads: [threads0, threadTicks(pids)],
    engineCpu: (cpuTicks(engine.child.pid) - engine0) / TICKS_PER_SECOND,
    recoveries: stats1.recoveries - stats0.recoveries,
    page: {
      decoded: stats1.decoded - stats0.decoded, rendered: stats1.rendered - stats0.rendered,
      dropped: stats1.dropped - stats0.dropped,
      decode_p95_ms: stats1.decode_p95_ms, render_p95_ms: stats1.render_p95_ms,
    },
  };
}

// ---------------------------------------------------------------- Chromium
async function chromiumRoads(phone, tap, bareServer) {
  const browser = await h.launchChromium();
  try {
    const renderers = () => descendants(process.pid).filter((p) => / --type=renderer/.test(p.cmd)).map((p) => p.pid);
    const realRoad = async () => {
      const engine = await h.Engine.start(phone);
      const before = renderers();
      const page = await browser.newPage({ viewport: CHROMIUM_VIEWPORT });
      try {
        await page.goto(engine.url);
        await h.waitFor("painted frames", async () => (await engine.stats()).rendered >= 10, { timeout: 120000 });
        const pids = renderers().filter((p) => !before.includes(p));
        return await measureReal({ engine, pids, read: (s) => readStamps(page, s) });
      } finally {
        await page.close();
        await engine.stop();
      }
    };
    let barePage = null;
    const bareRoad = async (run) => {
      const before = renderers();
      barePage = await browser.newPage({ viewport: CHROMIUM_VIEWPORT });
      try {
        const connected = bareServer.nextPage();
        await barePage.goto(bareServer.url);
        const socket = await connected;
        const pids = renderers().filter((p) => !before.includes(p));
        return await run(socket, () => pids);
      } finally {
        await barePage.close();
      }
    };
    bareRoad.read = (s) => readStamps(barePage, s);
    return { ...(await measureBrowser("chromium", phone, tap, realRoad, bareRoad)),
      version: "Chromium " + browser.version(), window: `${CHROMIUM_VIEWPORT.width}x${CHROMIUM_VIEWPORT.height}` };
  } finally {
    await browser.close();
  }
}

// ---------------------------------------------------------------- WebKitGTK
async function webkitRoads(phone, tap, bareServer) {
  const probe = path.join(h.BUILD, "bin/viewer_bench_probe");
  if (!fs.existsSync(probe)) return { browser: "webkitgtk", skipped: "not built: " + probe };
  const { startXvfb } = require("../support/xvfb");
  const x = await startXvfb();
  const env = { ...process.env, DISPLAY: x.display };
  // The page's share: the web processes WebKitGTK starts for each window.
  const webProcesses = (root) => descendants(root).filter((p) => /WebKit/.test(p.cmd)).map((p) => p.pid);
  let windowSize = [405, 900];
  try {
    const realRoad = async () => {
      const engine = await h.Engine.start(phone, { window: x, autostop: String(SECONDS + 240) });
      try {
        await h.waitFor("frames painted in the engine's window", async () => (await engine.stats()).rendered >= 10,
          { timeout: 120000 });
        return await measureReal({ engine, pids: webProcesses(engine.child.pid), read: async (s) => {
          const r = await readWindow(probe, env, "Orvane Connect — Pixel Sim", s);
          if (r.size[0] > 0) windowSize = r.size;
          return r.samples;
        } });
      } finally {
        await engine.stop();
      }
    };
    const bareRoad = async (run) => {
      const connected = bareServer.nextPage();
      // The same size as the engine's window: both pages then paint the same pixels.
      const window = spawn(probe, ["window", bareServer.url, "Bare WebKitGTK", ...windowSize.map(String)],
        { env, stdio: "ignore" });
      try {
        const socket = await connected;
        await h.sleep(500);  // mapped on the X screen
        return await run(socket, () => webProcesses(window.pid));
      } finally {
        window.kill("SIGTERM");
      }
    };
    bareRoad.read = async (s) => (await readWindow(probe, env, "Bare WebKitGTK", s)).samples;
    const result = await measureBrowser("webkitgtk", phone, tap, realRoad, bareRoad);
    const version = (await h.run(probe, ["version"])).out.trim();
    return { ...result, version: "WebKitGTK " + version, window: windowSize.join("x") };
  } finally {
    x.stop();
  }
}

// ---------------------------------------------------------------- report
function fmt(v) { return Number.isFinite(v) ? v.toFixed(1) : "-"; }

function table(result) {
  const rows = [["road", "g2g median ms", "g2g p95 ms", "shown", "dropped", "page cpu ms/frame", "engine cpu ms/frame", "load 1 min"]];
  for (const name of ["bare", "orvane"]) {
    const r = result.roads[name];
    rows.push([`${name} (${result.browser})`, fmt(r.glass_to_glass_ms.median), fmt(r.glass_to_glass_ms.p95),
      String(r.shown), String(r.dropped), fmt(r.page_cpu_ms_per_frame), fmt(r.engine_cpu_ms_per_frame),
      `${r.load[0].toFixed(2)} -> ${r.load[1].toFixed(2)}`]);
  }
  const b = result.roads.bare, o = result.roads.orvane;
  rows.push(["orvane - bare", fmt(o.glass_to_glass_ms.median - b.glass_to_glass_ms.median),
    fmt(o.glass_to_glass_ms.p95 - b.glass_to_glass_ms.p95), String(o.shown - b.shown),
    String(o.dropped - b.dropped), fmt(o.page_cpu_ms_per_frame - b.page_cpu_ms_per_frame), "", ""]);
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  const lines = [`${result.version}; engine and phone from ${h.BUILD}`,
    ...rows.map((r) => r.map((c, i) => (i ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join("  "))];
  // Where the page's CPU goes: the busiest threads of either road.
  const bt = b.page_threads_ms_per_frame, ot = o.page_threads_ms_per_frame;
  const names = [...new Set([...Object.keys(bt), ...Object.keys(ot)])]
    .sort((x, y) => Math.max(ot[y] || 0, bt[y] || 0) - Math.max(ot[x] || 0, bt[x] || 0)).slice(0, 8);
  for (const n of names) lines.push(`  page thread ${n.padEnd(40)} bare ${fmt(bt[n] || 0).padStart(6)}  orvane ${fmt(ot[n] || 0).padStart(6)} ms/frame`);
  lines.push(`window ${result.window}; pictures made ${result.made} in ${result.seconds.toFixed(1)} s; shown by the bare page but not by Orvane: ` +
    `${result.dropped_by_orvane_only}; decoder recoveries ${o.recoveries}; page counted decoded ${o.page.decoded}, ` +
    `painted ${o.page.rendered}, replaced before paint ${o.page.dropped}`);
  return lines.join("\n");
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
  await phone.ctl("set", "video.fps", String(FPS));
  await phone.ctl("set", "screen.stamp", "true");
  const tap = await Tap.open(phone.dir);
  const bare = await startBareServer();
  const results = [];
  const loadBefore = os.loadavg();
  try {
    if (BROWSERS.includes("chromium")) results.push(await chromiumRoads(phone, tap, bare));
    if (BROWSERS.includes("webkit")) results.push(await webkitRoads(phone, tap, bare));
  } finally {
    tap.close();
    bare.close();
    await phone.stop();
  }
  const encoder = encoderLines(phone.dir);
  fs.rmSync(phone.base, { recursive: true, force: true });
  const measured = results.filter((r) => !r.skipped);
  console.log(JSON.stringify({
    screen: SCREEN, seconds: SECONDS, load_before: loadBefore, load_after: os.loadavg(),
    encoder: encoder.slice(-4), results,
  }, null, 1));
  for (const r of results) if (r.skipped) console.log(`${r.browser}: not measured (${r.skipped})`);
  for (const r of measured) console.log("\n" + table(r));
  if (!measured.length) throw new Error("no road was measured");
  if (encoder.length) console.log("\nphone " + encoder[encoder.length - 1]);
  console.log(`load average (1 min) before ${loadBefore[0].toFixed(2)}, after ${os.loadavg()[0].toFixed(2)}`);
  // The product's own window is the figure that counts; it comes last when measured.
  for (const r of measured.slice(0, -1)) console.log(`${r.browser}: ${shareLine(r)}`);
  console.log(shareLine(measured[measured.length - 1]));
})().catch((e) => { console.error(e); process.exit(1); });
