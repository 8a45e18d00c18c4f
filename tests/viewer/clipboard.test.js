// The clipboard both ways on a live session with the virtual phone: what the
// user copies on the phone reaches the page's clipboard bridge, and Ctrl+V in
// the mirror puts the PC's clip on the phone's clipboard, pastes it and leaves it there.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./harness");

const missing = h.missingBuilds();
const skip = missing.length ? "not built: " + missing.join(", ") : false;

test.describe("clipboard on a live session", { skip }, () => {
  let phone, engine, browser, page, sent;

  // The user copies on the phone: the clipboard service's file, replaced at once.
  const copyOnPhone = (text) => {
    const next = path.join(phone.dir, "clipboard.txt.user");
    fs.writeFileSync(next, text);
    fs.renameSync(next, path.join(phone.dir, "clipboard.txt"));
  };
  const phoneClip = () => {
    const file = path.join(phone.dir, "clipboard.txt");
    return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : null;
  };
  // What reached the native window's clipboard bridge (stood in for here: the page runs in Chromium).
  const bridged = () => page.evaluate(() => window.orvaneTestClips.slice());

  test.before(async () => {
    phone = await h.Phone.start({ screen: "480x960" });
    copyOnPhone("copied before the mirror started");
    engine = await h.Engine.start(phone);
    browser = await h.launchChromium();
    page = await browser.newPage({ viewport: { width: 300, height: 600 } });
    await page.addInitScript(() => {
      window.orvaneTestClips = [];
      window.webkit = { messageHandlers: { orvaneViewer: { postMessage: async (m) => {
        window.orvaneTestClips.push(m);
        return true;
      } } } };
    });
    sent = await h.recordControl(page, engine);
    await page.goto(engine.url);
    await h.waitFor("the phone's clip being watched", () => fs.existsSync(path.join(phone.dir, "logcat.txt")) &&
      fs.readFileSync(path.join(phone.dir, "logcat.txt"), "utf8").includes("clipboard_watch started"), { timeout: 60000 });
  });

  test.after(async () => {
    if (browser) await browser.close();
    if (engine) await engine.stop();
    if (phone) await phone.stop();
  });

  test("a copy on the phone reaches the PC's clipboard, once, and the clip already there does not", async () => {
    const text = "Copié sur le téléphone — 复制 📋\nsecond line";
    copyOnPhone(text);
    await h.waitFor("the clip at the bridge", async () => (await bridged()).length > 0, { timeout: 10000 });
    const clips = await bridged();
    assert.deepEqual(clips, [{ cmd: "set_pc_clipboard", args: { text } }]);
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal((await bridged()).length, 1, "each copy once");
    const log = fs.readFileSync(path.join(phone.dir, "logcat.txt"), "utf8") + engine.output;
    assert.ok(!log.includes("Copié") && !log.includes("before the mirror"), "no clip text in any log");
  });

  test("Ctrl+V pastes the PC's long clip whole into the phone, where it stays and is not sent back", async () => {
    let text = "";
    for (let i = 0; text.length < 6000; i++) text += `línea ${i}: Grüße, 世界, مرحبا 🙂\n`;
    const before = (await bridged()).length;
    const keysBefore = phone.events().filter((e) => / key action=1 code=279 /.test(e)).length;
    await page.evaluate((t) => {
      const data = new DataTransfer();
      data.setData("text/plain", t);
      document.body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true }));
    }, text);
    await h.waitFor("the clip on the phone", () => phoneClip() === text, { timeout: 15000 });
    await h.waitFor("the paste key", () => phone.events().filter((e) => / key action=1 code=279 /.test(e)).length
      === keysBefore + 1, { timeout: 10000 });
    const pieces = await sent.since(0, "clip");
    assert.ok(pieces.length > 1, "sent in pieces");
    assert.equal(pieces.filter((p) => p.flags & 1).length, 1, "one last piece");
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(phoneClip(), text, "still on the phone: the user's clip now");
    assert.equal((await bridged()).length, before, "not echoed back to the PC");
  });
});

test.describe("clipboard sharing turned off", { skip }, () => {
  let phone, engine, browser, page, sent;

  test.before(async () => {
    phone = await h.Phone.start({ screen: "480x960" });
    engine = await h.Engine.start(phone, { env: { ORVANE_CLIPBOARD_SYNC: "off" } });
    browser = await h.launchChromium();
    page = await browser.newPage({ viewport: { width: 300, height: 600 } });
    await page.addInitScript(() => {
      window.orvaneTestClips = [];
      window.webkit = { messageHandlers: { orvaneViewer: { postMessage: async (m) => { window.orvaneTestClips.push(m); } } } };
    });
    sent = await h.recordControl(page, engine);
    await page.goto(engine.url);
    await h.waitFor("the control socket", () => page.evaluate(() => control !== null && control.readyState === 1),
      { timeout: 60000 });
  });

  test.after(async () => {
    if (browser) await browser.close();
    if (engine) await engine.stop();
    if (phone) await phone.stop();
  });

  test("a paste is typed as before and the phone's clip never leaves it", async () => {
    const clipFile = path.join(phone.dir, "clipboard.txt");
    fs.writeFileSync(clipFile + ".n", "the user's own clip");
    fs.renameSync(clipFile + ".n", clipFile);
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData("text/plain", "héllo 👋");
      document.body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true }));
    });
    await h.waitFor("the text message", async () => (await sent.since(0, "text")).length === 1, { timeout: 10000 });
    assert.deepEqual(await sent.since(0, "clip"), [], "no clipboard pieces, not even a watch request");
    await h.waitFor("the user's clip back on the phone", () => fs.readFileSync(clipFile, "utf8") === "the user's own clip",
      { timeout: 10000 });
    await new Promise((r) => setTimeout(r, 1500));
    assert.deepEqual(await page.evaluate(() => window.orvaneTestClips), []);
    const answer = await (await fetch(engine.route("clipboard?after=0"))).json();
    assert.deepEqual(answer, { sync: false, sequence: 0 });
  });
});
