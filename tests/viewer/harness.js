// Test harness for the viewer page: the virtual phone behind the real adb
// on a private server port, a real engine session on it, and Debian's Chromium
// (or the engine's own window under Xvfb) showing the page.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const pages = require("../support/pages");

const { ROOT, BUILD, sleep, waitFor, run, freePort } = pages;
// The adb the built app ships in its platform-tools folder, else Debian's.
const ADB = [path.join(BUILD, "app-dir/platform-tools/adb")].find((p) => fs.existsSync(p)) || "/usr/bin/adb";

const built = {
  engine: path.join(BUILD, "app-dir/engine/orvane-engine"),
  phoneSim: path.join(BUILD, "bin/phone-sim"),
  agentHostJar: path.join(BUILD, "agent/orvane-agent-host.jar"),
};

function missingBuilds() {
  return Object.values(built).filter((p) => !fs.existsSync(p));
}

// The virtual phone with its own adb server; stop() ends both.
class Phone {
  // `extra`: more options of `phone-sim start` (for example "--tls").
  static async start({ screen, extra = [] } = {}) {
    const phone = new Phone();
    phone.base = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-viewer-"));
    phone.dir = path.join(phone.base, "phone");
    phone.home = path.join(phone.base, "home");
    fs.mkdirSync(phone.home, { recursive: true });
    phone.adbPort = String(await freePort());
    const started = await run(built.phoneSim, ["start", "--dir", phone.dir, "--adb", ADB, "--adb-port", phone.adbPort,
      "--agent-classpath", built.agentHostJar, "--model", "Pixel Sim", ...extra], { timeout: 120000 });
    if (started.code !== 0) throw new Error("phone-sim start failed: " + started.out);
    phone.serial = started.out.split("\n")[0].trim();
    if (screen) await phone.ctl("screen", screen);
    return phone;
  }

  ctl(...args) {
    return run(built.phoneSim, ["ctl", "--dir", this.dir, ...args]);
  }

  adb(...args) {
    return run(ADB, ["-P", this.adbPort, ...args]);
  }

  // The phone's event lines ("<ms> motion action=0 ...") written after `from` lines.
  events(from = 0) {
    const file = path.join(this.dir, "events.txt");
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).slice(from);
  }

  eventCount() {
    return this.events().length;
  }

  async stop() {
    await run(built.phoneSim, ["stop", "--dir", this.dir]);
    await run(ADB, ["-P", this.adbPort, "kill-server"]);
  }
}

// Fields of one event line: {kind, time, x0: "12.5", ...}.
function parseEvent(line) {
  const words = line.split(" ");
  const out = { time: Number(words[0]), kind: words[1] };
  for (const w of words.slice(2)) {
    const eq = w.indexOf("=");
    if (eq > 0) out[w.slice(0, eq)] = w.slice(eq + 1);
  }
  return out;
}

// One engine session on the phone. With `window` it shows its own window on
// the given display; otherwise it runs headless and prints its page address.
class Engine {
  // `binary`: another engine program than the build's (a benchmark's baseline).
  static async start(phone, { window = null, env = {}, autostop = "300", binary = built.engine } = {}) {
    const engine = new Engine();
    engine.phone = phone;
    engine.stateFile = path.join(phone.home, "window-state.txt");
    const childEnv = {
      ...process.env,
      ADB_SERVER_SOCKET: "tcp:localhost:" + phone.adbPort,
      HALVERO_ADB: ADB,
      HALVERO_NO_DIALOG: "",
      HALVERO_AUTOSTOP_SECONDS: autostop,
      HOME: phone.home,
      TMPDIR: phone.home,
      XDG_DATA_HOME: path.join(phone.home, ".local/share"),
      XDG_CONFIG_HOME: path.join(phone.home, ".config"),
      XDG_CACHE_HOME: path.join(phone.home, ".cache"),
      ORVANE_TRANSPORT_FILE: path.join(phone.home, "transport"),
      ORVANE_WINDOW_STATE_FILE: engine.stateFile,
      ORVANE_GAME_HINT_FILE: path.join(phone.home, "game-hint"),
      ...env,
    };
    if (window) childEnv.DISPLAY = window.display;
    else childEnv.HALVERO_NO_OPEN = "";
    engine.output = "";
    engine.child = spawn(binary, ["mirror", phone.serial], { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
    engine.exited = new Promise((resolve) => engine.child.on("exit", (code, signal) => resolve({ code, signal })));
    engine.child.stdout.on("data", (d) => { engine.output += d; });
    engine.child.stderr.on("data", (d) => { engine.output += d; });
    engine.url = await waitFor("the engine's page address", () => {
      const m = /Visor local: (\S+)/.exec(engine.output);
      if (m) return m[1];
      if (engine.child.exitCode !== null) throw new Error("engine exited: " + engine.output);
      return null;
    }, { timeout: 90000 });
    return engine;
  }

  route(part) {
    return this.url + part;
  }

  async stats() {
    const r = await fetch(this.route("stats"));
    return r.json();
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGTERM");
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 15000);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

// The engine's control WebSocket must accept a real opening handshake with
// "101 Switching Protocols"; anything else fails the test that needs it.
function requireControlRoute(engine) {
  const url = new URL(engine.route("control"));
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port), url.hostname, () => {
      socket.write(`GET ${url.pathname} HTTP/1.1\r\nHost: ${url.host}\r\nUpgrade: websocket\r\n` +
        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    });
    let answer = "";
    let settled = false;
    const done = (error) => {
      if (settled) return;
      settled = true;
      socket.destroy();
      if (error) reject(new Error(`the engine's control route did not answer 101: ${error}`));
      else resolve();
    };
    const judge = () => done(answer.startsWith("HTTP/1.1 101") ? null : JSON.stringify(answer.split("\r\n")[0] || "no answer"));
    socket.on("data", (d) => {
      answer += d;
      if (answer.includes("\r\n")) judge();
    });
    socket.on("close", judge);
    socket.on("error", (e) => done(e.message));
    socket.setTimeout(10000, () => done("no answer within 10 s"));
  });
}

function launchChromium() {
  return pages.launchChromium({ args: ["--autoplay-policy=no-user-gesture-required"] });
}

// Decodes control messages the page sent (see the control WebSocket's layouts).
function decodeControl(buffer) {
  const b = Buffer.from(buffer);
  const f = (o) => b.readFloatBE(o);
  switch (b[0]) {
    case 1: return { kind: "pointer", action: b[1], x: f(2), y: f(6) };
    case 2: return { kind: "key", code: b.readUInt32BE(2) };
    case 3: return { kind: "keyframe" };
    case 4: return { kind: "text", text: b.subarray(1).toString("utf8") };
    case 5: return { kind: "panel", action: b[1] };
    case 6: return { kind: "pinch", action: b[1], x1: f(2), y1: f(6), x2: f(10), y2: f(14) };
    case 7: return { kind: "scroll", x: f(1), y: f(5), notches: f(9) };
    case 8: return { kind: "clip", flags: b[1], bytes: b.subarray(2) };
    default: return { kind: "unknown", bytes: [...b] };
  }
}

// Records every control message the page sends, inside the page, so that
// the messages still go straight to the engine. The engine must have its
// control route.
async function recordControl(page, engine) {
  await requireControlRoute(engine);
  await page.addInitScript(() => {
    const send = WebSocket.prototype.send;
    window.orvaneTestSent = [];
    WebSocket.prototype.send = function (data) {
      const bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
        : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      window.orvaneTestSent.push(Array.from(bytes));
      return send.call(this, data);
    };
  });
  const all = async () => (await page.evaluate(() => window.orvaneTestSent || [])).map((b) => decodeControl(Buffer.from(b)));
  return {
    // The decoded messages sent since message number `from`, optionally of one
    // kind. Without a kind, the decoder's own key-frame requests and the
    // requests to watch the phone's clip are left out: a loaded machine can
    // make the page ask for a key frame at any moment, a new socket asks for
    // the clips, and neither is what the user did.
    async since(from = 0, kind = null) {
      const own = (m) => m.kind === "keyframe" || (m.kind === "clip" && m.flags === 4);
      return (await all()).slice(from).filter((m) => (kind ? m.kind === kind : !own(m)));
    },
    async count() {
      return (await all()).length;
    },
  };
}

// An init script that runs `hook` (a function) wherever the page's roads may
// run: in the page before its own script, and first thing in every worker the
// page starts (the worker's own script is loaded after it). A hook speaks of
// `globalThis`, which is the page's window or the worker's own global.
function roadHook(hook) {
  const source = String(hook);
  const wrapWorkers = (hookSource) => {
    const Original = window.Worker;
    if (typeof Original !== "function") return;
    window.Worker = function Worker(url, options) {
      const prelude = "(" + hookSource + ")();\nimportScripts(" + JSON.stringify(String(url)) + ");\n";
      return new Original(URL.createObjectURL(new Blob([prelude], { type: "text/javascript" })), options);
    };
    window.Worker.prototype = Original.prototype;
  };
  return { content: `(${source})();\n(${wrapWorkers})(${JSON.stringify(source)});` };
}

// Where the page's video road runs once it has its canvas: the worker that
// holds it, or the page itself. Both answer `evaluate` as Playwright's do.
async function videoRoad(page, { timeout = 30000 } = {}) {
  const ready = () => typeof onFrame === "function" && typeof surface !== "undefined" && surface !== null;
  return waitFor("the video road", async () => {
    for (const where of [page, ...page.workers()]) {
      if (await where.evaluate(ready).catch(() => false)) return where;
    }
    return null;
  }, { timeout });
}

function artifact(name) {
  return path.join(pages.artifactsDir("viewer"), name);
}

// Mean brightness of the canvas and the share of distinct grey levels (blank = one level).
async function canvasLooks(page) {
  return page.evaluate(() => {
    const c = document.getElementById("screen");
    const probe = document.createElement("canvas");
    probe.width = 64;
    probe.height = 128;
    const g = probe.getContext("2d");
    g.drawImage(c, 0, 0, probe.width, probe.height);
    const data = g.getImageData(0, 0, probe.width, probe.height).data;
    const levels = new Set();
    let sum = 0;
    for (let i = 0; i < data.length; i += 4) { levels.add(data[i] >> 3); sum += data[i]; }
    return { width: c.width, height: c.height, levels: levels.size, mean: sum / (data.length / 4) };
  });
}

module.exports = {
  ROOT, BUILD, ADB, built, missingBuilds, sleep, waitFor, run, freePort, Phone, Engine, parseEvent, requireControlRoute,
  launchChromium, recordControl, decodeControl, artifact, canvasLooks, roadHook, videoRoad,
};
