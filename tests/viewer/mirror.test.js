// The whole road on the virtual phone: the desktop page's "Mirror" starts the
// real engine, whose window (under Xvfb) shows the phone's live picture; closing
// the window ends the session and the row goes back to "Connected".
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const h = require("./harness");
const pages = require("../support/pages");
const { startXvfb, screenshotDisplay } = require("../support/xvfb");

const APP = path.join(h.BUILD, "app-dir/orvane");
const X11_CLOSE = path.join(h.BUILD, "bin/x11-close");
const missing = [...h.missingBuilds(), ...[APP, X11_CLOSE].filter((p) => !fs.existsSync(p))];
const skip = missing.length ? "not built: " + missing.join(", ") : false;

// A private app folder: the app, the real engine next to it and the build's adb as its platform tools.
function appFolder(phone) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-mirror-"));
  const appDir = path.join(base, "app");
  for (const d of [path.join(appDir, "engine"), path.join(appDir, "platform-tools")]) fs.mkdirSync(d, { recursive: true });
  fs.copyFileSync(APP, path.join(appDir, "orvane"));
  fs.copyFileSync(h.built.engine, path.join(appDir, "engine/orvane-engine"));
  fs.chmodSync(path.join(appDir, "orvane"), 0o755);
  fs.chmodSync(path.join(appDir, "engine/orvane-engine"), 0o755);
  fs.symlinkSync(h.ADB, path.join(appDir, "platform-tools/adb"));
  // The connection watcher the wizard's Finish installs.
  fs.copyFileSync(path.join(h.ROOT, "app/windows_setup/watcher.sh"), path.join(appDir, "watcher.sh"));
  const env = { ...pages.privateHome(base).env, ADB_SERVER_SOCKET: "tcp:localhost:" + phone.adbPort };
  return { base, appDir, env };
}

function serveUi(folder) {
  return pages.startServeUi(path.join(folder.appDir, "orvane"), folder.env);
}

// The desktop page's own files, as the app embeds them; its commands go to the real app.
async function openPage(browser, server) {
  const page = await browser.newPage({ viewport: { width: 620, height: 860 } });
  const ui = path.join(h.ROOT, "app/ui");
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };
  await page.route((u) => u.href.startsWith(server.url) && !u.pathname.includes("/cmd/"), (route) => {
    const name = new URL(route.request().url()).pathname.split("/").pop() || "index.html";
    const file = path.join(ui, name);
    if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: "not found" });
    return route.fulfill({ contentType: types[path.extname(name)], body: fs.readFileSync(file) });
  });
  await page.goto(server.url + "index.html");
  return page;
}

// Clicks Mirror on the row and waits for the engine's window to paint frames; the window's id.
async function mirrorRow(row, title, x, folder) {
  await h.waitFor("the Mirror button", async () => (await row.locator(".device-action").textContent()) === "Mirror",
    { timeout: 30000 });
  await row.locator(".device-action").click();
  await h.waitFor("the Mirroring label", async () => (await row.locator(".status-label").textContent()) === "Mirroring",
    { timeout: 30000 });
  const engineLogs = () => fs.readdirSync(folder.appDir).filter((n) => /^orvane-engine-.*\.log$/.test(n))
    .map((f) => fs.readFileSync(path.join(folder.appDir, f), "utf8")).join("\n");
  const windowId = await h.waitFor("the engine's window", () => findWindow(x.display, title), { timeout: 90000 })
    .catch((e) => { throw new Error(e.message + "; engine log: " + engineLogs().slice(-3000)); });
  const log = await h.waitFor("the engine's page address", () => {
    for (const f of fs.readdirSync(folder.appDir).filter((n) => /^orvane-engine-.*\.log$/.test(n))) {
      const m = /Visor local: (\S+)/.exec(fs.readFileSync(path.join(folder.appDir, f), "utf8"));
      if (m) return m[1];
    }
    return null;
  }, { timeout: 60000 });
  await h.waitFor("frames painted in the window", async () => (await (await fetch(log + "stats")).json()).rendered >= 3,
    { timeout: 120000 });
  return windowId;
}

function findWindow(display, title) {
  try {
    const exact = "^" + title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$";
    return execFileSync("xdotool", ["search", "--name", exact], { env: { ...process.env, DISPLAY: display } })
      .toString().trim().split("\n")[0] || null;
  } catch (_) {
    return null;
  }
}

test("Mirror on a saved device opens the live window; closing it brings the row back to Connected",
  { skip, timeout: 400000 }, async () => {
    const x = await startXvfb();
    const phone = await h.Phone.start({ screen: "720x1600" });
    const folder = appFolder(phone);
    folder.env.DISPLAY = x.display;
    let server, browser;
    try {
      server = await serveUi(folder);
      const command = async (name, args) => {
        const r = await fetch(server.url + "cmd/" + name, { method: "POST", body: JSON.stringify(args) });
        assert.ok(r.ok, name + ": " + r.status);
        return r.text();
      };
      const added = await command("add_device", { alias: "Pixel Sim", hostPort: phone.serial, serial: null });
      assert.match(added, /Pixel Sim/);
      browser = await h.launchChromium();
      const page = await openPage(browser, server);
      const row = page.locator(".device-row[data-id]").filter({ hasText: "Pixel Sim" });
      const windowId = await mirrorRow(row, "Orvane Connect — Pixel Sim", x, folder);
      const title = "Orvane Connect — Pixel Sim";
      await h.sleep(1000);
      screenshotDisplay(x.display, h.artifact("mirror-end-to-end-window.png"));
      await page.screenshot({ path: h.artifact("mirror-end-to-end-app.png") });

      // The user closes the window: the session ends and the row is Connected again.
      execFileSync(X11_CLOSE, [windowId], { env: { ...process.env, DISPLAY: x.display } });
      await h.waitFor("the window to go", () => !findWindow(x.display, title), { timeout: 30000 });
      await h.waitFor("the Connected label", async () => (await row.locator(".status-label").textContent()) === "Connected",
        { timeout: 60000 });
      assert.equal(await row.locator(".device-action").textContent(), "Mirror");
      const forwards = await phone.adb("forward", "--list");
      assert.equal(forwards.out.trim(), "", "the session's port forwards are gone");
    } finally {
      if (browser) await browser.close();
      if (server) server.child.kill("SIGKILL");
      await phone.stop();
      x.stop();
      fs.rmSync(folder.base, { recursive: true, force: true });
    }
  });

// Android 11+ wireless debugging end to end through the real adb: the phone's
// connect service speaks TLS only, so the wizard pairs by code first, then
// connects, saves the phone, and the mirror opens over that TLS link.
test("The wizard pairs by code with a TLS-only phone, connects, saves it, and Mirror opens its screen",
  { skip, timeout: 400000 }, async () => {
    const x = await startXvfb();
    const phone = await h.Phone.start({ screen: "720x1600", extra: ["--tls"] });
    const folder = appFolder(phone);
    folder.env.DISPLAY = x.display;
    let server, browser;
    try {
      server = await serveUi(folder);
      browser = await h.launchChromium();
      const page = await openPage(browser, server);
      await page.locator("#dmEmptyBtn").click();

      // The phone's "Pair device with pairing code" screen.
      const opened = await phone.ctl("pair-code");
      assert.equal(opened.code, 0, opened.out);
      const [pairAddress, code] = opened.out.trim().split(" ");
      await page.locator("#pairAddress").fill(pairAddress);
      await page.locator("#pairCode").fill(code);
      await page.locator("#pairBtn").click();
      const pairOutput = page.locator("#pairOutput");
      await h.waitFor("the pairing answer", async () => /Successfully paired to /.test(await pairOutput.textContent()),
        { timeout: 60000 });
      assert.match(await pairOutput.textContent(), new RegExp("Successfully paired to " + pairAddress.replace(/\./g, "\\.")));

      await page.locator("#wizNext").click();
      await page.locator("#connectAddress").fill(phone.serial);
      await page.locator("#connectBtn").click();
      const connectOutput = page.locator("#connectOutput");
      await h.waitFor("the connect answer", async () => /Grant permission:/.test(await connectOutput.textContent()),
        { timeout: 120000 });
      assert.match(await connectOutput.textContent(), new RegExp("Connect: connected to " + phone.serial.replace(/\./g, "\\.")));
      await page.screenshot({ path: h.artifact("wireless-wizard-connected.png") });

      await page.locator("#wizNext").click();  // Finish
      const row = page.locator(".device-row[data-id]").filter({ hasText: "Device (127.0.0.1)" });
      await h.waitFor("the saved phone's row", async () => (await row.count()) === 1, { timeout: 60000 })
        .catch(async (e) => { throw new Error(e.message + "; the connect output says: " + (await connectOutput.textContent())); });
      const title = "Orvane Connect — Device (127.0.0.1)";
      const windowId = await mirrorRow(row, title, x, folder);
      screenshotDisplay(x.display, h.artifact("wireless-mirror-window.png"));
      execFileSync(X11_CLOSE, [windowId], { env: { ...process.env, DISPLAY: x.display } });
      await h.waitFor("the window to go", () => !findWindow(x.display, title), { timeout: 30000 });
    } finally {
      if (browser) await browser.close();
      if (server) server.child.kill("SIGKILL");
      await phone.stop();
      x.stop();
      fs.rmSync(folder.base, { recursive: true, force: true });
    }
  });
