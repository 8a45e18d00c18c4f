// Benchmarks of the desktop page (built and run by hand, never by the tests):
//   node bench.js
// 1. From process start to the page's first list_devices call, in the real
//    window on a private virtual display (goal: under 1.5 s).
// 2. One status poll's re-render of the Device Manager with 50 saved devices,
//    layout included, in headless Chromium (goal: under 16 ms).
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const { openApp, makeAppFolder } = require("./harness");
const { startXvfb } = require("../support/xvfb");

// CPU seconds (user + system) used so far by a process and its direct children
// (the web view's helper processes), from /proc; clock ticks are 1/100 s.
function cpuMsOfTree(pid) {
  let ticks = 0;
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(name) === pid || Number(fields[1]) === pid) ticks += Number(fields[11]) + Number(fields[12]);
    } catch (_) { /* gone */ }
  }
  return ticks * 10;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };

async function startToFirstList(runs) {
  const x = await startXvfb();
  const times = [];
  const cpu = [];
  try {
    for (let i = 0; i < runs; i++) {
      const folder = makeAppFolder();
      const t0 = process.hrtime.bigint();
      const child = spawn(folder.program, [], {
        env: { ...folder.env, DISPLAY: x.display, ORVANE_TRACE_BRIDGE: "1", GDK_BACKEND: "x11", NO_AT_BRIDGE: "1" },
        stdio: ["ignore", "ignore", "pipe"],
      });
      const ms = await new Promise((resolve, reject) => {
        let err = "";
        const timer = setTimeout(() => reject(new Error("no list_devices: " + err)), 30000);
        child.stderr.on("data", (d) => {
          err += d;
          if (err.includes("bridge: list_devices")) {
            clearTimeout(timer);
            cpu.push(cpuMsOfTree(child.pid));
            resolve(Number(process.hrtime.bigint() - t0) / 1e6);
          }
        });
      });
      child.kill("SIGKILL");
      await new Promise((r) => child.once("exit", r));
      fs.rmSync(folder.base, { recursive: true, force: true });
      times.push(ms);
    }
  } finally {
    x.stop();
  }
  return { times, cpu };
}

async function pollRender(iterations) {
  const devices = [];
  let status = "List of devices attached\n";
  for (let i = 1; i <= 50; i++) {
    const ip = `10.1.${Math.floor(i / 200)}.${i % 200 + 1}`;
    devices.push({ alias: `Phone ${i}`, hostPort: `${ip}:5555`, serial: i % 5 === 0 ? `SER${i}` : null });
    if (i % 2 === 0) status += `${ip}:5555 device product:p model:Model_${i} device:d transport_id:${i}\n`;
  }
  // The other half of the phones connected: every row changes on each poll.
  let flipped = "List of devices attached\n";
  for (let i = 1; i <= 50; i += 2) flipped += `10.1.${Math.floor(i / 200)}.${i % 200 + 1}:5555 device product:p model:M transport_id:${i}\n`;
  const app = await openApp({ devices, devicesText: status });
  try {
    await app.page.waitForFunction(() => document.querySelectorAll(".device-row[data-id]").length === 50);
    // The machine is shared, so besides wall time each batch reports the page's
    // main-thread CPU time per render (Chromium's thread-ticks task durations).
    const cdp = await app.page.context().newCDPSession(app.page);
    await cdp.send("Performance.enable", { timeDomain: "threadTicks" });
    const taskTime = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
    const batch = async (which) => {
      const before = await taskTime();
      const wall = await app.page.evaluate(async ({ n, texts, which }) => {
        const p = window.orvaneTestHook;
        const out = [];
        for (let i = 0; i < n; i++) {
          // Every poll brings a new text, so parsing is part of each run.
          p.setStatusText((which === "same" ? texts[0] : texts[i % 2]) + "\n" + i);
          const t0 = performance.now();
          p.renderDeviceList();
          void document.body.offsetHeight; // style and layout of the changed rows
          out.push(performance.now() - t0);
          await new Promise((r) => setTimeout(r, 0));
        }
        return out;
      }, { n: iterations, texts: [status, flipped], which });
      return { wall, cpu: ((await taskTime()) - before) * 1000 / iterations };
    };
    return { same: await batch("same"), changed: await batch("changed") };
  } finally {
    await app.close();
  }
}

// `node bench.js start` or `node bench.js render` runs one of the two.
const only = process.argv[2];

(async () => {
  if (only !== "render") {
    const { times, cpu } = await startToFirstList(5);
    console.log(`start to first list_devices (window, 5 runs): wall median ${median(times).toFixed(0)} ms, ` +
      `max ${Math.max(...times).toFixed(0)} ms; CPU of the app and its web processes median ${median(cpu).toFixed(0)} ms [goal < 1500 ms]`);
  }
  if (only === "start") return;
  const renders = await pollRender(200);
  for (const [what, r] of [["no row changed", renders.same], ["every row changed", renders.changed]]) {
    console.log(`status poll re-render, 50 devices, ${what} (200 runs): main-thread CPU ${r.cpu.toFixed(2)} ms per poll; ` +
      `wall median ${median(r.wall).toFixed(2)} ms, p95 ${pct(r.wall, 0.95).toFixed(2)} ms [goal < 16 ms]`);
  }
})().catch((e) => { console.error(e); process.exit(1); });

