// The real app window on a private virtual display: it starts, loads the
// embedded page and talks through the web view's bridge to the real back end,
// which runs the stand-in adb for the page's start-up calls.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { makeAppFolder, until, ARTIFACTS } = require("./harness");
const { startXvfb, screenshotDisplay } = require("../support/xvfb");

for (const theme of ["light", "dark"]) {
  test(`the app window starts and its page talks through the bridge (${theme})`, async (t) => {
    const folder = makeAppFolder();
    folder.adb.setDevices("List of devices attached\n192.0.2.20:41235 device product:panther model:Pixel_7 transport_id:3\n");
    const dataDir = path.join(folder.env.XDG_DATA_HOME, "com.vobra.assistant");
    fs.mkdirSync(dataDir, { recursive: true });
    fs.writeFileSync(path.join(dataDir, "theme.json"), JSON.stringify({ theme }));
    fs.writeFileSync(path.join(dataDir, "devices.json"),
      JSON.stringify([{ id: 1, alias: "Pixel 7", host_port: "192.0.2.20:41235", serial: null }], null, 2));
    const x = await startXvfb();
    const app = spawn(folder.program, [], {
      env: { ...folder.env, DISPLAY: x.display, ORVANE_TRACE_BRIDGE: "1", GDK_BACKEND: "x11", NO_AT_BRIDGE: "1" },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let stderr = "";
    app.stderr.on("data", (d) => { stderr += d; });
    t.after(() => { app.kill("SIGKILL"); x.stop(); fs.rmSync(folder.base, { recursive: true, force: true }); });

    // The page's start-up reaches adb through the bridge: reconcile (adb devices)
    // and the status poll (adb devices -l).
    await until(() => {
      const calls = folder.adb.calls();
      return calls.includes("devices") && calls.includes("devices -l");
    }, "start-up adb calls; stderr: " + stderr, 30000);
    await until(() => stderr.includes("bridge: list_devices"), "list_devices through the bridge", 10000);
    const names = stderr.split("\n").filter((l) => l.startsWith("bridge: ")).map((l) => l.slice(8));
    assert.deepEqual(names.slice(0, 3), ["get_theme", "get_keybindings", "get_status"]);
    // Let the first poll draw the row, then keep a picture of the window.
    await new Promise((r) => setTimeout(r, 1500));
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `window-smoke-${theme}.png`);
    screenshotDisplay(x.display, file);
    assert.ok(fs.statSync(file).size > 10000);
    assert.equal(app.exitCode, null, "the window is still open");
    t.diagnostic("screenshot: " + file);
  });
}
