// The engine's own window under Xvfb: the viewer page decodes the phone's
// stream inside WebKitGTK, the window has the phone's shape, its picture keeps
// up with the phone on the screen itself, and the session ends when the window
// closes at its deadline.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./harness");
const { startXvfb, screenshotDisplay } = require("../support/xvfb");

const missing = h.missingBuilds();
const skip = missing.length ? "not built: " + missing.join(", ") : false;

// The phone's clock stamps the window shows on the X screen over `seconds`
// (read by the benchmark's probe): how many new ones appeared.
function stampsShown(display, title, seconds, [pw, ph]) {
  const probe = path.join(h.BUILD, "bin/viewer_bench_probe");
  const out = execFileSync(probe, ["read", title, String(seconds), String(pw), String(ph)],
    { env: { ...process.env, DISPLAY: display } }).toString();
  return JSON.parse(out).seen.length;
}

function windowGeometry(display, title) {
  const env = { ...process.env, DISPLAY: display };
  const id = execFileSync("xdotool", ["search", "--name", "^" + title + "$"], { env }).toString().trim().split("\n")[0];
  const out = execFileSync("xdotool", ["getwindowgeometry", "--shell", id], { env }).toString();
  const get = (k) => Number(new RegExp("^" + k + "=(\\d+)", "m").exec(out)[1]);
  return { width: get("WIDTH"), height: get("HEIGHT") };
}

test("the engine's window shows the live picture through WebKitGTK and closes at its deadline", { skip, timeout: 300000 },
  async () => {
    const x = await startXvfb();
    const phone = await h.Phone.start({ screen: "720x1600" });
    let engine;
    try {
      await phone.ctl("set", "screen.stamp", "true");  // the clock row the probe reads off the screen
      engine = await h.Engine.start(phone, { window: x, autostop: "75" });
      const title = "Orvane Connect — Pixel Sim";
      const size = await h.waitFor("the window", () => {
        try { return windowGeometry(x.display, title); } catch (_) { return null; }
      }, { timeout: 60000 });
      assert.deepEqual(size, { width: 405, height: 900 }, "default size for a 720 x 1600 phone");
      await h.waitFor("frames painted in the window", async () => (await engine.stats()).rendered >= 3,
        { timeout: 120000 });
      // Pictures painted are on the screen too, not only on the page's canvas:
      // the phone's clock moves in the window (a stuck picture shows none or few).
      const before = (await engine.stats()).rendered;
      const shown = stampsShown(x.display, title, 4, [720, 1600]);
      const painted = (await engine.stats()).rendered - before;
      assert.ok(shown >= 15, `the window showed ${shown} new pictures in 4 s while the page painted ${painted}`);
      await h.sleep(1000);
      const file = h.artifact("viewer-window-webkitgtk.png");
      screenshotDisplay(x.display, file);
      assert.ok(fs.statSync(file).size > 0);
      const stats = await engine.stats();
      assert.equal(stats.decoded >= stats.rendered, true, JSON.stringify(stats));
      const ended = await Promise.race([engine.exited, h.sleep(150000).then(() => null)]);
      assert.ok(ended, "the engine ends once its window has closed");
      assert.equal(ended.code, 0, engine.output);
      assert.match(fs.readFileSync(engine.stateFile, "utf8"), /^-?\d+ -?\d+ 405 900$/);
    } finally {
      if (engine) await engine.stop();
      await phone.stop();
      x.stop();
    }
  });

test("the engine's window is up while the phone's agents are still starting, and its picture follows",
  { skip, timeout: 300000 }, async () => {
    const x = await startXvfb();
    const phone = await h.Phone.start({ screen: "720x1600" });
    let engine;
    const title = "Orvane Connect — Pixel Sim";
    try {
      // Agents start on the phone but do not answer until released: a window
      // that waits for the whole start never shows up meanwhile.
      await phone.ctl("hold-agent-start");
      const starting = h.Engine.start(phone, { window: x, autostop: "120" });
      starting.catch(() => {});
      await h.waitFor("the window while the agents are held", () => {
        try { return windowGeometry(x.display, title); } catch (_) { return null; }
      }, { timeout: 60000 });
      // Released at once: an agent held past its readiness time fails the start.
      await phone.ctl("release-agent-start");
      screenshotDisplay(x.display, h.artifact("viewer-window-connecting.png"));
      engine = await starting;
      await h.waitFor("frames painted in the window", async () => (await engine.stats()).rendered >= 3,
        { timeout: 120000 });
    } finally {
      await phone.ctl("release-agent-start");
      if (engine) await engine.stop();
      await phone.stop();
      x.stop();
    }
  });

test("after the phone turns, the window shows the turned picture at its new shape", { skip, timeout: 300000 }, async () => {
  const x = await startXvfb();
  const phone = await h.Phone.start({ screen: "720x1600" });
  let engine;
  const title = "Orvane Connect — Pixel Sim";
  try {
    await phone.ctl("set", "screen.stamp", "true");
    engine = await h.Engine.start(phone, { window: x, autostop: "120" });
    await h.waitFor("frames painted in the window", async () => (await engine.stats()).rendered >= 3,
      { timeout: 120000 });
    assert.ok(stampsShown(x.display, title, 2, [720, 1600]) >= 5, "the portrait picture moves");
    await phone.ctl("rotate", "landscape");
    // The phone's clock is read where a 1600 x 720 picture shows it: a decoder
    // that kept the portrait size squeezes it elsewhere, and none is read.
    const shown = await h.waitFor("the landscape picture on the screen",
      () => { const n = stampsShown(x.display, title, 2, [1600, 720]); return n >= 5 ? n : null; }, { timeout: 30000 })
      .catch(() => 0);
    screenshotDisplay(x.display, h.artifact("viewer-window-webkitgtk-turned.png"));
    assert.ok(shown >= 5, "the turned picture moves in the window at its own shape");
  } finally {
    if (engine) await engine.stop();
    await phone.stop();
    x.stop();
  }
});
