// The viewer page in headless Chromium against a real engine session on the
// virtual phone: picture, sound, input, link panel, cable bar and telemetry.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const h = require("./harness");

const missing = h.missingBuilds();
const skip = missing.length ? "not built: " + missing.join(", ") : false;
const SCREEN = [720, 1600];

test.describe("viewer page on a live session", { skip }, () => {
  let phone, engine, browser, page, sent, telemetry;

  test.before(async () => {
    // A smaller screen than a real phone's keeps encoding and decoding light on a busy machine.
    phone = await h.Phone.start({ screen: SCREEN.join("x") });
    engine = await h.Engine.start(phone);
    browser = await h.launchChromium();
    page = await browser.newPage({ viewport: { width: 405, height: 900 } });
    telemetry = [];
    page.on("request", (r) => {
      const m = /\/telemetry\?(.*)$/.exec(r.url());
      if (m && r.method() === "POST") telemetry.push(Object.fromEntries(new URLSearchParams(m[1])));
    });
    sent = await h.recordControl(page, engine);
    await page.goto(engine.url);
  });

  test.after(async () => {
    if (browser) await browser.close();
    if (engine) await engine.stop();
    if (phone) await phone.stop();
  });

  // Messages of one kind sent since `from`.
  const since = (from, kind) => sent.since(from, kind);

  test("decodes and paints the phone's picture and reports it to the engine", async () => {
    await h.waitFor("painted frames", async () => (await engine.stats()).rendered >= 5, { timeout: 120000 });
    const looks = await h.canvasLooks(page);
    assert.ok(looks.levels > 3, "the canvas shows a picture, not one flat colour: " + JSON.stringify(looks));
    assert.ok(looks.width > 0 && looks.height > looks.width, "portrait frame size " + JSON.stringify(looks));
    await page.screenshot({ path: h.artifact("viewer-page.png") });
    const stats = await engine.stats();
    assert.ok(stats.decoded >= stats.rendered && stats.packets > 0, JSON.stringify(stats));
    const last = telemetry[telemetry.length - 1];
    assert.deepEqual(Object.keys(last), ["queue", "backlog", "recoveries", "fps", "packets", "decoded", "rendered",
      "dropped", "pending", "packet_gap", "decode_gap", "render_gap", "decode_p95", "render_p95", "decoder_errors",
      "canvas_errors", "source_freezes", "render_freezes", "audio_bytes", "audio_buffer", "audio_drops",
      "control_reconnects"]);
    assert.equal(await page.title(), "Orvane Connect — Pixel Sim");
  });

  test("sound arrives and is played through the PCM worklet", async () => {
    await h.waitFor("audio bytes in the telemetry", () => telemetry.some((t) => Number(t.audio_bytes) > 0),
      { timeout: 30000 });
    const bytes = Number(telemetry[telemetry.length - 1].audio_bytes);
    assert.equal(bytes % 4, 0, "whole stereo frames only");
    // Old blocks are dropped beyond 80 ms; one large network chunk may stand alone above it.
    const buffered = telemetry.map((t) => Number(t.audio_buffer)).sort((x, y) => x - y);
    assert.ok(buffered[Math.floor(buffered.length / 2)] <= 100, "buffered ms: " + buffered.join(","));
  });

  test("the PCM worklet plays 16-bit little-endian stereo as floats, left then right, then silence", async () => {
    const out = await page.evaluate(async () => {
      const context = new OfflineAudioContext(2, 128, AUDIO_RATE);
      const url = URL.createObjectURL(new Blob([PCM_WORKLET], { type: "text/javascript" }));
      await context.audioWorklet.addModule(url);
      const node = new AudioWorkletNode(context, "orvane-pcm",
        { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
      node.connect(context.destination);
      // Two frames: (-32768, 32767) and (16384, -16384).
      const pcm = new Uint8Array([0x00, 0x80, 0xff, 0x7f, 0x00, 0x40, 0x00, 0xc0]);
      node.port.postMessage(pcm.buffer, [pcm.buffer]);
      await new Promise((r) => setTimeout(r, 200));  // the block reaches the worklet before it renders
      const rendered = await context.startRendering();
      return [0, 1].map((c) => Array.from(rendered.getChannelData(c).slice(0, 3)));
    });
    assert.deepEqual(out, [[-1, 16384 / 32768, 0], [32767 / 32768, -16384 / 32768, 0]]);
  });

  test("a click on the canvas reaches the phone as a touch where it was clicked", async () => {
    await h.waitFor("a painted frame", async () => (await engine.stats()).rendered > 0, { timeout: 30000 });
    const box = await page.locator("#screen").boundingBox();
    const from = await sent.count();
    const eventsFrom = phone.eventCount();
    await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.5);
    await h.waitFor("pointer down and up", async () => (await since(from, "pointer")).length >= 2);
    const [down, up] = await since(from, "pointer");
    assert.equal(down.action, 0);
    assert.equal(up.action, 1);
    assert.ok(Math.abs(down.x - 0.25) < 0.01 && Math.abs(down.y - 0.5) < 0.01, JSON.stringify(down));
    const touch = await h.waitFor("the touch on the phone", () =>
      phone.events(eventsFrom).map(h.parseEvent).find((e) => e.kind === "motion" && e.action === "0"));
    assert.ok(Math.abs(Number(touch.x0) - SCREEN[0] * 0.25) < 12, JSON.stringify(touch));
    assert.ok(Math.abs(Number(touch.y0) - SCREEN[1] * 0.5) < 24, JSON.stringify(touch));
  });

  test("typed text and named keys reach the phone", async () => {
    const from = await sent.count();
    const eventsFrom = phone.eventCount();
    await page.locator("#screen").focus();
    await page.keyboard.type("Hi w");
    await page.keyboard.press("Backspace");
    await h.waitFor("text and key messages", async () => (await since(from)).length >= 5);
    assert.deepEqual((await since(from)).map((m) => m.text ?? m.code), ["H", "i", " ", "w", 67]);
    await h.waitFor("typed characters on the phone", () => {
      const typed = phone.events(eventsFrom).map(h.parseEvent).filter((e) => e.kind === "key" && e.action === "0");
      return typed.some((e) => e.unicode === String("w".charCodeAt(0)));
    });
  });

  test("a right-click sends only wake and BACK", async () => {
    await h.sleep(1100);  // past the wake key's one-second guard
    const box = await page.locator("#screen").boundingBox();
    const from = await sent.count();
    await page.mouse.click(box.x + 50, box.y + 50, { button: "right" });
    await h.waitFor("the keys", async () => (await since(from)).length >= 2);
    await h.sleep(200);
    assert.deepEqual(await since(from), [{ kind: "key", code: 224 }, { kind: "key", code: 4 }]);
  });

  test("wheel notches: -250 scrolls 2.5, -1000 is held to 3", async () => {
    const box = await page.locator("#screen").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const from = await sent.count();
    await page.mouse.wheel(0, -250);
    await h.waitFor("a scroll", async () => (await since(from, "scroll")).length >= 1);
    await page.mouse.wheel(0, -1000);
    await h.waitFor("two scrolls", async () => (await since(from, "scroll")).length >= 2);
    const [a, b] = await since(from, "scroll");
    assert.equal(a.notches, 2.5);
    assert.equal(b.notches, 3);
    assert.ok(Math.abs(a.x - 0.5) < 0.01 && Math.abs(a.y - 0.5) < 0.01);
  });

  test("after Ctrl+R the top-left corner of the picture is the phone's bottom-left", async () => {
    await page.keyboard.press("Control+r");
    await h.waitFor("the rotated canvas", () => page.evaluate(() =>
      document.getElementById("screen").style.transform.includes("rotate(90deg)")));
    const box = await page.locator("#screen").boundingBox();
    assert.ok(box.width > box.height, "the picture lies on its side: " + JSON.stringify(box));
    const from = await sent.count();
    await page.mouse.click(box.x + 0.5, box.y + 0.5);
    await h.waitFor("pointer down", async () => (await since(from, "pointer")).length >= 1);
    const down = (await since(from, "pointer"))[0];
    assert.ok(down.x < 0.01 && down.y > 0.99, JSON.stringify(down));
    // Three more turns bring it back upright.
    for (let i = 0; i < 3; i++) await page.keyboard.press("Control+r");
    await page.screenshot({ path: h.artifact("viewer-page-after-input.png") });
  });

  test("with the default shortcuts W is typed, F1 is HOME and F2 recent apps", async () => {
    const from = await sent.count();
    await page.keyboard.press("w");
    await page.keyboard.press("F1");
    await page.keyboard.press("F2");
    await h.waitFor("three messages", async () => (await since(from)).length >= 3);
    assert.deepEqual(await since(from), [{ kind: "text", text: "w" }, { kind: "key", code: 3 }, { kind: "key", code: 187 }]);
  });

  test("a panel flip goes out, the page asks for the panel state and flashes it; the toast leaves the layout", async () => {
    const toast = () => page.evaluate(() => {
      const t = document.getElementById("modeToast");
      return { display: getComputedStyle(t).display, text: t.textContent };
    });
    // Hidden, the toast is not laid out at all: an invisible layer over the
    // picture would still be composited with every picture.
    assert.equal((await toast()).display, "none");
    const from = await sent.count();
    const panelAsked = page.waitForRequest((r) => r.url().endsWith("/panel"), { timeout: 5000 });
    await page.keyboard.press("Control+s");
    await h.waitFor("the panel message", async () => (await since(from, "panel")).length >= 1);
    assert.equal((await since(from, "panel"))[0].action, 2);
    await panelAsked;
    await h.waitFor("the toast shown", async () => (await toast()).display === "block", { timeout: 5000 });
    assert.match((await toast()).text, /^Screen (off|on)$/);
    await h.waitFor("the toast out of the layout again", async () => (await toast()).display === "none",
      { timeout: 5000 });
  });
  test("a panel flip the phone refuses says so instead of a screen on or off", async () => {
    // The phone's answer as the engine reports it after the agent's refusal record.
    await page.route("**/panel", (r) => r.fulfill({ contentType: "application/json", body: '{"off":false,"refusals":1}' }));
    try {
      await page.keyboard.press("Control+s");
      await h.waitFor("the refusal shown", async () => (await page.evaluate(
        () => document.getElementById("modeToast").textContent)) === "This phone cannot turn its screen off while mirroring",
      { timeout: 5000 });
    } finally {
      await page.unroute("**/panel");
    }
  });
  test("a long paste goes out in pieces cut where characters begin, in order; the socket stays open", async () => {
    const text = "Grüße aus Köln — ✓ 😀 ".repeat(60);  // about 1.8 kB of UTF-8
    const from = await sent.count();
    await page.evaluate((t) => {
      const data = new DataTransfer();
      data.setData("text/plain", t);
      window.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, cancelable: true }));
    }, text);
    // With the clipboard shared (the default) a paste travels as clipboard pieces, the last one marked.
    const pieceText = (m) => Buffer.from(m.bytes).toString("utf8");
    await h.waitFor("the whole text", async () => (await since(from, "clip")).some((m) => m.flags & 1));
    const pieces = await since(from, "clip");
    assert.equal(pieces.map(pieceText).join(""), text);
    assert.ok(pieces.length >= 7, "pieces: " + pieces.length);
    assert.deepEqual(pieces.map((m) => m.flags), [...Array(pieces.length - 1).fill(2), 3], "paste on each, last on the last");
    for (const p of pieces) {
      assert.ok(p.bytes.length <= 254, "piece of " + p.bytes.length + " bytes");
      assert.ok(!pieceText(p).includes("\ufffd"), "a piece holds half a character");
    }
    await h.sleep(500);
    assert.equal(await page.evaluate(() => control !== null && control.readyState === WebSocket.OPEN), true, "socket open");
  });

  test("a control socket that closed while the page was hidden opens again when it is shown", async () => {
    const show = (state) => page.evaluate((s) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => s });
      document.dispatchEvent(new Event("visibilitychange"));
    }, state);
    await show("hidden");
    await page.evaluate(() => { window.testOldControl = control; control.close(); });
    await h.sleep(1000);  // past the page's own reopen delay, which waits for a shown page
    assert.equal(await page.evaluate(() => control), null, "no socket while hidden");
    await show("visible");
    await page.evaluate(() => { delete document.visibilityState; });
    await h.waitFor("a new open socket", () => page.evaluate(() =>
      control !== null && control !== window.testOldControl && control.readyState === WebSocket.OPEN), { timeout: 10000 });
  });

  test("arrival times of pictures replaced before painting are dropped at once", async () => {
    // Pictures keep coming while none is painted (where the video road paints):
    // each replaces the one waiting.
    const road = await h.videoRoad(page);
    await road.evaluate(() => {
      globalThis.testRaf = globalThis.requestAnimationFrame;
      globalThis.requestAnimationFrame = () => 0;
    });
    try {
      const decoded = await road.evaluate(() => stats.decoded);
      await h.waitFor("twenty more decoded pictures", () => road.evaluate((d) => stats.decoded >= d + 20, decoded),
        { timeout: 60000 });
      const kept = await road.evaluate(() => arrivals.size);
      assert.ok(kept <= 4, "arrival times kept: " + kept);
    } finally {
      await road.evaluate(() => { globalThis.requestAnimationFrame = globalThis.testRaf; frameAsked = false; });
    }
  });
});
