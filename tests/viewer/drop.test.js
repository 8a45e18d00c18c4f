// Files dropped on the mirror window on a live session with the virtual phone:
// apks reach the phone's package installer through the real adb (alone, or a
// split set together), other files land in the phone's Download folder, and a
// refused or failed file says which and why while the rest go on.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const h = require("./harness");

const missing = h.missingBuilds();
const skip = missing.length ? "not built: " + missing.join(", ") : false;

test.describe("files dropped on the mirror", { skip }, () => {
  let phone, engine, browser, page;

  const download = () => path.join(phone.dir, "fs/sdcard/Download");
  // Every row the window finished, in order, with what it said (finished rows
  // that went well leave the window after a while, so they are noted as they finish).
  const finished = () => page.evaluate(() => window.testFinished.slice());
  const watchRows = () => page.evaluate(() => {
    window.testFinished = [];
    new MutationObserver((changes) => {
      for (const c of changes) {
        const li = c.target;
        if (c.attributeName !== "class" || li.tagName !== "LI" || li.dataset.noted) continue;
        if (!li.classList.contains("done") && !li.classList.contains("failed")) continue;
        li.dataset.noted = "1";
        window.testFinished.push({ name: li.querySelector(".drop-name").textContent,
          state: li.querySelector(".drop-state").textContent, failed: li.classList.contains("failed") });
      }
    }).observe(document.getElementById("dropList"), { subtree: true, attributes: true });
  });
  const waitFinished = (count) => h.waitFor(count + " finished rows", async () => (await finished()).length >= count,
    { timeout: 60000 });
  // Drops files made in the page (name, text) on the picture, as the window's web view does.
  const drop = (files) => page.evaluate((list) => {
    const data = new DataTransfer();
    for (const [name, text] of list) data.items.add(new File([text], name));
    const target = document.getElementById("screen");
    target.dispatchEvent(new DragEvent("dragover", { dataTransfer: data, bubbles: true, cancelable: true }));
    const drop = new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true });
    target.dispatchEvent(drop);
    return drop.defaultPrevented;
  }, files);
  const installs = () => phone.events().map((e) => e.split(" ").slice(1).join(" ")).filter((e) => e.startsWith("install"));

  test.before(async () => {
    phone = await h.Phone.start({ screen: "480x960" });
    engine = await h.Engine.start(phone);
    browser = await h.launchChromium();
    page = await browser.newPage({ viewport: { width: 300, height: 600 } });
    await page.goto(engine.url);
    await watchRows();
    await h.waitFor("the control socket", () => page.evaluate(() => control !== null && control.readyState === 1),
      { timeout: 60000 });
  });

  test.after(async () => {
    if (browser) await browser.close();
    if (engine) await engine.stop();
    if (phone) await phone.stop();
  });

  test("an apk installs, other files land in Download, a broken apk fails and the rest go on", async () => {
    const apk = "PK\u0003\u0004 a tiny app";
    const notes = "Notizen über Übergrößen — 笔记 🙂\n".repeat(2000);
    assert.equal(await drop([["Notes été 笔记.txt", notes], ["Maps.APK", apk]]), true, "the page keeps the drop");
    assert.equal(await drop([["broken.apk", "not a zip at all"]]), true);
    await drop([["photo's (1).jpg", "jpeg bytes"]]);
    await waitFinished(4);
    const r = await finished();
    // The apks of a drop go first, then its other files, then later drops in order.
    assert.deepEqual(r.map((x) => [x.name, x.failed]),
      [["Maps.APK", false], ["Notes été 笔记.txt", false], ["broken.apk", true], ["photo's (1).jpg", false]]);
    assert.match(r.find((x) => x.name === "Maps.APK").state, /^Installed\n[\s\S]*Success/);
    assert.match(r.find((x) => x.name === "broken.apk").state, /^Failed: .*INSTALL_PARSE_FAILED_NOT_APK/s);
    assert.ok(!r.find((x) => x.name === "broken.apk").state.includes(phone.home), "no temporary path shown");
    assert.deepEqual(installs(), ["install " + Buffer.byteLength(apk)]);
    assert.equal(fs.readFileSync(path.join(download(), "Notes été 笔记.txt"), "utf8"), notes);
    assert.equal(fs.readFileSync(path.join(download(), "photo's (1).jpg"), "utf8"), "jpeg bytes");
    assert.deepEqual(fs.readdirSync(phone.home).filter((n) => n.startsWith("orvane-drop-")), [], "temporary files removed");
  });

  test("the apks of one drop install together as a split set", async () => {
    const before = (await finished()).length;
    await drop([["base.apk", "PK\u0003\u0004 base"], ["split_config.xxhdpi.apk", "PK\u0003\u0004 density"]]);
    await waitFinished(before + 1);
    const row = (await finished())[before];
    assert.equal(row.name, "App in 2 parts: base.apk, split_config.xxhdpi.apk");
    assert.equal(row.failed, false, row.state);
    assert.deepEqual(installs().slice(-1), ["install-multiple 2"]);
  });

  test("a name that would leave the Download folder is refused and nothing is written", async () => {
    const names = ["../escaped.txt", "..", ".", "a/b.txt", "a\\b.txt", "bell\u0007.txt", "new\nline.txt", "", "x".repeat(256)];
    const answers = await page.evaluate(async (list) => {
      const out = [];
      for (const name of list) {
        const r = await fetch(BASE + "drop?name=" + encodeURIComponent(name) + "&size=2", { method: "POST", body: "hi" });
        out.push([name, r.status, await r.json()]);
      }
      return out;
    }, names);
    for (const [name, status, body] of answers) {
      assert.equal(status, 400, JSON.stringify(name));
      assert.equal(body.ok, false);
      assert.match(body.message, /file name/, JSON.stringify(name));
    }
    const seen = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
      e.isDirectory() ? seen(path.join(dir, e.name)) : [e.name]);
    assert.ok(!seen(path.join(phone.dir, "fs")).some((n) => n.includes("escaped") || n === "b.txt"));
    // A file the page says is longer than what it sends is refused, not stored short.
    const short = await page.evaluate(async () => {
      const r = await fetch(BASE + "drop?name=short.txt&size=10", { method: "POST", body: "abc" });
      return [r.status, (await r.json()).ok];
    });
    assert.deepEqual(short, [400, false]);
    assert.ok(!fs.existsSync(path.join(download(), "short.txt")));
  });

  test("a drop from another site's page is refused", async () => {
    const status = await new Promise((resolve, reject) => {
      const req = http.request(new URL("drop?name=other.txt&size=2", engine.url), {
        method: "POST", headers: { Origin: "http://198.51.100.7", "Content-Length": 2 },
      }, (res) => { res.resume(); resolve(res.statusCode); });
      req.on("error", reject);
      req.end("hi");
    });
    assert.equal(status, 403);
    assert.ok(!fs.existsSync(path.join(download(), "other.txt")));
  });
});
