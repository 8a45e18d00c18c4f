// What the two page suites (tests/browser, tests/viewer) share: the build's
// folders, Debian's Chromium through playwright-core, a private home for the
// programs under test, `orvane --serve-ui` and its address line, page errors,
// waiting, free ports and running programs.
"use strict";

const { spawn, execFile } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const ROOT = path.resolve(__dirname, "../..");
const BUILD = process.env.ORVANE_BUILD_DIR || path.join(ROOT, "build/debug");
const CHROMIUM = process.env.ORVANE_CHROMIUM || "/usr/bin/chromium";

// playwright-core lives in the running suite's own node_modules.
function chromium() {
  const where = [process.cwd(), path.join(ROOT, "tests/browser"), path.join(ROOT, "tests/viewer")];
  return require(require.resolve("playwright-core", { paths: where })).chromium;
}

// The folder a suite saves its screenshots in, made on first use.
function artifactsDir(suite) {
  const dir = path.join(ROOT, "test-artifacts", suite);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until `check` (sync or async) gives something truthy, and gives that;
// a check that throws counts as not yet. Past the limit it throws, naming `what`.
async function waitFor(what, check, { timeout = 20000, every = 100 } = {}) {
  const until = Date.now() + timeout;
  let last;
  while (Date.now() < until) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(every);
  }
  throw new Error(`timed out waiting for ${what}` + (last instanceof Error ? `: ${last.message}` : ""));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

// Runs a program to its end: {code, out} with standard error after standard output.
function run(program, args, options = {}) {
  return new Promise((resolve) => {
    execFile(program, args, { timeout: options.timeout || 120000, env: { ...process.env, ...(options.env || {}) } },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? -1) : 0, out: String(stdout) + String(stderr) }));
  });
}

// Fresh home, XDG and temporary folders under `base`, and the environment
// that points a program at them (nothing else of ours leaks in).
function privateHome(base) {
  const home = path.join(base, "home");
  const env = {
    PATH: "/usr/bin:/bin",
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_DOCUMENTS_DIR: path.join(home, "Documents"),
    TMPDIR: path.join(base, "tmp"),
    LANG: "C.UTF-8",
  };
  for (const d of [home, env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_DOCUMENTS_DIR, env.TMPDIR]) {
    fs.mkdirSync(d, { recursive: true });
  }
  return { home, env };
}

// Starts `program --serve-ui` and resolves with {child, url, output()} once it
// printed its page address. It runs until its standard input closes, so that
// stays a pipe.
function startServeUi(program, env, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ["--serve-ui"], { env, stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const timer = setTimeout(() => { child.kill("SIGKILL"); reject(new Error("no address from --serve-ui: " + out + err)); },
      timeoutMs);
    child.stdout.on("data", (d) => {
      out += d;
      const m = /Orvane UI: (http:\/\/127\.0\.0\.1:\d+\/[^\s/]+\/)/.exec(out);
      if (m) { clearTimeout(timer); resolve({ child, url: m[1], output: () => out + err }); }
    });
    child.stderr.on("data", (d) => { err += d; });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`--serve-ui exited (${code}): ${out}${err}`)); });
  });
}

// Headless Chromium (no sandbox: tests may run as root) with `args` added.
function launchChromium({ args = [] } = {}) {
  return chromium().launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox", ...args] });
}

// The same with a fresh profile folder of its own: {context, userData}.
async function launchPersistentChromium({ viewport, args = [] } = {}) {
  const userData = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-chromium-"));
  const context = await chromium().launchPersistentContext(userData, {
    executablePath: CHROMIUM, headless: true, args: ["--no-sandbox", ...args], viewport,
  });
  return { context, userData };
}

// The messages of the page's uncaught errors, collected as they happen.
function collectPageErrors(page) {
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  return errors;
}

module.exports = {
  ROOT, BUILD, CHROMIUM, artifactsDir, sleep, waitFor, freePort, run, privateHome, startServeUi, launchChromium,
  launchPersistentChromium, collectPageErrors,
};
