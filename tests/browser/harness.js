// Test harness for the desktop page: a private copy of the app folder with the
// scripted stand-in adb and a stand-in engine, the real `orvane --serve-ui`
// started on it with its own home folders, and Debian's Chromium driving the page.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const pages = require("../support/pages");

const { ROOT, BUILD, sleep } = pages;
const ARTIFACTS = path.join(ROOT, "test-artifacts/browser");

function findBuilt(name) {
  for (const dir of [path.join(BUILD, "app-dir"), path.join(BUILD, "bin")]) {
    const p = path.join(dir, name);
    if (fs.existsSync(p)) return p;
  }
  throw new Error(`${name} not found under ${BUILD}: build the project first`);
}

// The stand-in engine: records how it was started, then stays up like a
// mirror window would until it is killed.
const ENGINE_SCRIPT = `#!/bin/sh
printf '%s\\n' "$*" >> "$ORVANE_TEST_ENGINE_LOG"
printf 'wifi' > "$ORVANE_TRANSPORT_FILE" 2>/dev/null
exec sleep 600
`;

// Rules are written here as {args|glob|regex, out, err, exit_code, times, delay_ms};
// the stand-in reads stdout, stderr and exit.
function standinRule({ out, err, exit_code: exit, ...rest }) {
  return { ...rest, stdout: out || "", stderr: err || "", exit: exit || 0 };
}

class AdbScript {
  constructor(folder) {
    this.script = path.join(folder, "adb-script.json");
    this.log = path.join(folder, "adb-calls.log");
    this.rules = [];
    this.fallback = { out: "", exit_code: 0 };
    this.devicesText = "List of devices attached\n\n";
    this.write();
  }
  // The text `adb devices -l` prints; `adb devices` gets the same lines without the details.
  setDevices(text) {
    this.devicesText = text;
    this.write();
  }
  // Extra rules, tried in order before the device listing: {args|glob|regex, out, err, exit_code, times, delay_ms}.
  setRules(rules) {
    this.rules = rules;
    this.write();
  }
  write() {
    const plain = this.devicesText.split("\n").map((l) => {
      const m = /^(.*?\S)\s+(device|offline|unauthorized|authorizing|connecting|bootloader|recovery|sideload|host|no permissions)(?:\s|$)/.exec(l.trim());
      return m ? `${m[1]}\t${m[2]}` : l;
    }).join("\n");
    const rules = [
      ...this.rules,
      { args: ["devices", "-l"], out: this.devicesText },
      { args: ["devices"], out: plain },
      { args: ["start-server"], out: "" },
      { args: ["kill-server"], out: "" },
    ];
    const tmp = this.script + ".tmp";
    fs.writeFileSync(tmp, JSON.stringify({ rules: rules.map(standinRule), fallback: standinRule(this.fallback) }, null, 1));
    fs.renameSync(tmp, this.script);
  }
  calls() {
    if (!fs.existsSync(this.log)) return [];
    return fs.readFileSync(this.log, "utf8").split("\n").filter(Boolean).map((l) => {
      try { return JSON.parse(l).args.join(" "); } catch (_) { return ""; }
    });
  }
}

// A private app folder, home and adb script for one test program.
function makeAppFolder() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-page-"));
  const appDir = path.join(base, "app");
  const { home, env: homeEnv } = pages.privateHome(base);
  for (const d of [appDir, path.join(appDir, "engine"), path.join(appDir, "platform-tools")]) {
    fs.mkdirSync(d, { recursive: true });
  }
  fs.copyFileSync(findBuilt("orvane"), path.join(appDir, "orvane"));
  fs.chmodSync(path.join(appDir, "orvane"), 0o755);
  fs.copyFileSync(findBuilt("adb-standin"), path.join(appDir, "platform-tools/adb"));
  fs.chmodSync(path.join(appDir, "platform-tools/adb"), 0o755);
  fs.writeFileSync(path.join(appDir, "engine/orvane-engine"), ENGINE_SCRIPT, { mode: 0o755 });
  fs.writeFileSync(path.join(appDir, "THIRD_PARTY_LICENSES.txt"), "Apache License\nVersion 2.0, January 2004\n");
  for (const doc of ["EULA.txt", "PRIVACY.txt", "COMPONENT-INVENTORY.txt"]) fs.writeFileSync(path.join(appDir, doc), doc + "\n");
  const adb = new AdbScript(base);
  const env = {
    ...homeEnv,
    ORVANE_ADB_SCRIPT: adb.script,
    ORVANE_ADB_LOG: adb.log,
    ORVANE_TEST_ENGINE_LOG: path.join(base, "engine-starts.log"),
  };
  return { base, appDir, home, adb, env, program: path.join(appDir, "orvane") };
}

// Starts `orvane --serve-ui` on the folder and resolves with its page address.
function startServer(folder) {
  return pages.startServeUi(folder.program, folder.env, 15000);
}

// Headless Chromium with a fresh profile folder of its own.
function launchBrowser(viewport) {
  return pages.launchPersistentChromium({
    viewport: viewport || { width: 620, height: 860 },
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// One running app and one browser page on it.
async function openApp(opts = {}) {
  const folder = makeAppFolder();
  // Extra environment for the app, made from its folder (for stand-in desktop programs).
  if (opts.env) Object.assign(folder.env, opts.env(folder));
  if (opts.devicesText) folder.adb.setDevices(opts.devicesText);
  if (opts.rules) folder.adb.setRules(opts.rules);
  if (opts.files) for (const [rel, text] of Object.entries(opts.files)) {
    const p = path.join(folder.base, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, text);
  }
  const server = await startServer(folder);
  const { context, userData } = await launchBrowser(opts.viewport);
  const page = context.pages()[0] || await context.newPage();
  const errors = pages.collectPageErrors(page);
  const app = {
    folder, server, context, page, errors, adb: folder.adb,
    url: server.url,
    // Calls a command the way the page does, for setting up and checking state.
    async command(name, args = {}) {
      const res = await fetch(server.url + "cmd/" + name, { method: "POST", body: JSON.stringify(args), headers: { "Content-Type": "application/json" } });
      const text = await res.text();
      if (!res.ok) throw new Error(`${name}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    dataFile(name) { return path.join(folder.env.XDG_DATA_HOME, "com.vobra.assistant", name); },
    documents(...parts) { return path.join(folder.home, "Documents", "Orvane", ...parts); },
    engineStarts() {
      const p = folder.env.ORVANE_TEST_ENGINE_LOG;
      return fs.existsSync(p) ? fs.readFileSync(p, "utf8").split("\n").filter(Boolean) : [];
    },
    async open() {
      await page.goto(server.url);
      await page.waitForFunction(() => !!window.orvaneTestHook);
    },
    async screenshot(name) {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      const file = path.join(ARTIFACTS, name + ".png");
      await page.screenshot({ path: file, fullPage: true });
      return file;
    },
    async close() {
      await context.close().catch(() => {});
      server.child.kill("SIGKILL");
      killEngines(folder);
      fs.rmSync(userData, { recursive: true, force: true });
      fs.rmSync(folder.base, { recursive: true, force: true });
    },
  };
  if (opts.devices) for (const d of opts.devices) await app.command("add_device", d);
  if (opts.open !== false) await app.open();
  return app;
}

// Ends the stand-in engines of one app folder: they are `sleep` processes whose
// environment names this folder's engine log.
function killEngines(folder) {
  for (const pid of fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const env = fs.readFileSync(`/proc/${pid}/environ`, "utf8");
      if (env.includes(`ORVANE_TEST_ENGINE_LOG=${folder.env.ORVANE_TEST_ENGINE_LOG}\0`)) process.kill(Number(pid), "SIGKILL");
    } catch (_) { /* gone or not ours */ }
  }
}

// Waits for a condition checked in node (files, logs) with a time limit.
function until(check, what, timeoutMs = 10000) {
  return pages.waitFor(what, check, { timeout: timeoutMs });
}

// A row of the device list by alias.
function row(page, alias) {
  return page.locator(".device-row[data-id]").filter({ has: page.locator(".device-alias", { hasText: new RegExp("^" + alias.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$") }) });
}

module.exports = { openApp, makeAppFolder, startServer, launchBrowser, until, sleep, row, ARTIFACTS, ROOT, BUILD, findBuilt, killEngines };
