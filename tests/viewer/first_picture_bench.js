// Time to the first picture of a mirror window (not a test; run by hand:
// `node tests/viewer/first_picture_bench.js [runs]`).
//
// For each run the engine starts a session on the virtual phone with its own
// window on a private Xvfb screen, as the desktop app starts it. A small probe
// program watches the X screen: it notes when the window is first shown, and
// when the phone's clock (a row of blocks the virtual phone draws into its
// screen) is first seen in it. Both are measured from the moment the engine
// program was started.
//
// BENCH_BASELINE_ENGINE=/path/to/orvane-engine runs that engine too, in turns
// with the build's, so both meet the same load; the machine's load is printed
// with each run. BENCH_SCREEN (default 1080x2340), ORVANE_BUILD_DIR (the build
// whose engine, phone and probe run; default build/release).
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
require("./release_build");
const h = require("./harness");
const { startXvfb } = require("../support/xvfb");

const RUNS = Number(process.argv[2] || 5);
const SCREEN = process.env.BENCH_SCREEN || "1080x2340";
const [PW, PH] = SCREEN.split("x").map(Number);
const TITLE = "Orvane Connect — Pixel Sim";
const PROBE = path.join(h.BUILD, "bin/viewer_bench_probe");

function firstSight(env) {
  return new Promise((resolve) => {
    const child = spawn(PROBE, ["first", TITLE, "60", String(PW), String(PH)], { env, stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => { out += d; });
    child.on("exit", () => {
      try { resolve(JSON.parse(out)); } catch (_) { resolve({ window_ms: 0, picture_ms: 0 }); }
    });
  });
}

async function oneRun(phone, x, binary) {
  const load = os.loadavg()[0];
  const seen = firstSight({ ...process.env, DISPLAY: x.display });
  await h.sleep(200);  // the probe is looking before the engine starts
  const started = Date.now();
  const engine = await h.Engine.start(phone, { window: x, binary, autostop: "150" });
  try {
    const r = await seen;
    return {
      window: r.window_ms ? r.window_ms - started : NaN,
      picture: r.picture_ms ? r.picture_ms - started : NaN,
      load,
    };
  } finally {
    await engine.stop();
    await h.sleep(1000);  // the phone ends the session's agents
  }
}

function median(values) {
  const s = values.filter((v) => !Number.isNaN(v)).sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
}

async function main() {
  for (const p of [PROBE, ...h.missingBuilds()]) if (!fs.existsSync(p)) throw new Error("not built: " + p);
  const engines = [["build", undefined]];
  if (process.env.BENCH_BASELINE_ENGINE) engines.unshift(["baseline", process.env.BENCH_BASELINE_ENGINE]);
  const x = await startXvfb();
  const phone = await h.Phone.start({ screen: SCREEN });
  await phone.ctl("set", "screen.stamp", "true");  // the clock row the probe reads
  const results = Object.fromEntries(engines.map(([name]) => [name, []]));
  try {
    for (let i = 0; i < RUNS; i++) {
      for (const [name, binary] of engines) {
        const r = await oneRun(phone, x, binary);
        results[name].push(r);
        console.log(`run ${i + 1} ${name}: window ${r.window} ms, first picture ${r.picture} ms (load ${r.load.toFixed(2)})`);
      }
    }
  } finally {
    await phone.stop();
    x.stop();
  }
  console.log(`\n${os.cpus().length} cores; ${SCREEN} phone; ${RUNS} runs each`);
  console.log("engine    window median ms  first picture median ms  min..max ms  load 1 min (median)");
  for (const [name] of engines) {
    const rs = results[name];
    const pictures = rs.map((r) => r.picture).filter((v) => !Number.isNaN(v));
    console.log(`${name.padEnd(9)} ${String(median(rs.map((r) => r.window))).padStart(16)}  ` +
      `${String(median(rs.map((r) => r.picture))).padStart(23)}  ${Math.min(...pictures)}..${Math.max(...pictures)}`.padEnd(12) +
      `  ${median(rs.map((r) => r.load)).toFixed(2)}`);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
