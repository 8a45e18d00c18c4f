// The link-lost panel and the cable offer on a live session: a dropped Wi-Fi
// link shows the panel, "Retry over Wi-Fi" brings the picture back, and a
// plugged cable offers the switch to USB, which moves the session.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./harness");

const missing = h.missingBuilds();
// The reconnect and cable routes come with the engine's link supervision.
const server = fs.readFileSync(path.join(h.ROOT, "engine/server/server.cpp"), "utf8");
const linkRoutes = server.includes('"reconnect"') && server.includes('"usb"');
const skip = missing.length ? "not built: " + missing.join(", ")
  : !linkRoutes ? "the engine has no reconnect and cable routes yet" : false;

test.describe("link panel and cable bar", { skip }, () => {
  let phone, engine, browser, page;

  test.before(async () => {
    phone = await h.Phone.start({ screen: "720x1600" });
    engine = await h.Engine.start(phone, { env: { ORVANE_WIFI_ADDRESS: phone.serial } });
    browser = await h.launchChromium();
    page = await browser.newPage({ viewport: { width: 405, height: 900 } });
    await h.recordControl(page, engine);
    // Counts the page's timers: while the link is down only its poll should run.
    await page.addInitScript(() => {
      const setTimer = window.setTimeout;
      window.testTimers = 0;
      window.setTimeout = function (...args) { window.testTimers++; return setTimer.apply(this, args); };
    });
    await page.goto(engine.url);
    await h.waitFor("painted frames", async () => (await engine.stats()).rendered >= 3, { timeout: 120000 });
  });

  test.after(async () => {
    if (browser) await browser.close();
    if (engine) await engine.stop();
    if (phone) await phone.stop();
  });

  const text = (id) => page.locator("#" + id).textContent();
  const rendered = async () => (await engine.stats()).rendered;

  test("a dropped link shows the panel and Retry over Wi-Fi brings the picture back", async () => {
    await phone.ctl("drop-link");
    await page.waitForSelector("#linkOverlay.on", { timeout: 60000 });
    assert.equal(await text("linkTitle"), "Wi-Fi connection lost");
    assert.equal(await text("linkBody"),
      "The phone stopped responding. Retry over Wi-Fi, or plug in the cable and switch to USB.");
    assert.equal(await text("linkPrimary"), "Retry over Wi-Fi");
    assert.equal(await text("linkSecondary"), "Switch to USB");
    assert.match(await text("linkFoot"), /^This window closes on its own in \d+s\.$/);
    await page.screenshot({ path: h.artifact("viewer-link-lost.png") });
    // Down, the page polls the link once a second and nothing else waits on timers.
    const timers = () => page.evaluate(() => window.testTimers);
    const before3s = await timers();
    await h.sleep(3000);
    const used = (await timers()) - before3s;
    assert.ok(used <= 5, "timers in 3 s while the link is down: " + used);

    await phone.ctl("restore-link");
    const before = await rendered();
    await page.click("#linkPrimary");
    await page.waitForSelector("#linkOverlay:not(.on)", { state: "attached", timeout: 60000 });
    await h.waitFor("new frames", async () => (await rendered()) > before + 2, { timeout: 90000 });
  });

  test("a phone that adb lists again brings the picture back without a click", async () => {
    await phone.ctl("drop-link");
    await page.waitForSelector("#linkOverlay.on", { timeout: 60000 });
    await phone.ctl("restore-link");
    const before = await rendered();
    await phone.adb("connect", phone.serial);  // as the desktop app's watcher or the user would
    await page.waitForSelector("#linkOverlay:not(.on)", { state: "attached", timeout: 30000 });
    await h.waitFor("new frames", async () => (await rendered()) > before + 2, { timeout: 90000 });
    const link = await (await fetch(engine.route("link"))).json();
    assert.equal(link.state, "up");
  });

  test("a phone back on a new port that nobody announces: the panel asks, and the typed address brings it back",
    { timeout: 180000 }, async () => {
      await phone.ctl("drop-link");
      await page.waitForSelector("#linkOverlay.on", { timeout: 60000 });
      const fresh = (await phone.ctl("restore-link", "new")).out.trim().split("\n").pop();
      assert.notEqual(fresh, phone.serial);
      await page.click("#linkPrimary");
      await page.waitForSelector("#linkAddressForm:not([hidden])", { timeout: 60000 });
      assert.equal(await text("linkError"), "The phone is not at " + phone.serial + " any more, and it does not announce " +
        "a new address on this network. If Wireless debugging on the phone shows a new IP address and port, type them below.");
      assert.equal(await text("linkFoot"), "This window stays open until you connect or close it.");
      await page.screenshot({ path: h.artifact("viewer-link-ask-address.png") });
      const before = await rendered();
      await page.fill("#linkAddress", fresh);
      await page.click("#linkAddressBtn");
      await page.waitForSelector("#linkOverlay:not(.on)", { state: "attached", timeout: 60000 });
      await h.waitFor("new frames", async () => (await rendered()) > before + 2, { timeout: 90000 });
    });

  test("a plugged cable is offered and Switch to USB moves the session", async () => {
    await phone.ctl("plug-cable");
    await page.waitForSelector("#usbBar.on", { timeout: 30000 });
    assert.equal(await text("usbBarText"), "A USB cable is connected. This window is still mirroring over Wi-Fi.");
    await page.screenshot({ path: h.artifact("viewer-cable-offer.png") });
    const before = await rendered();
    await page.click("#usbSwitchBtn");
    await page.waitForSelector("#usbBar:not(.on)", { state: "attached", timeout: 60000 });
    const link = await (await fetch(engine.route("link"))).json();
    assert.equal(link.kind, "usb");
    await h.waitFor("new frames over the cable", async () => (await rendered()) > before + 2, { timeout: 90000 });
  });
});
