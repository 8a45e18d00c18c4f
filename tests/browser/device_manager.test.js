// Device Manager against the real command server and the scripted stand-in adb.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { openApp, until, row } = require("./harness");

const LIST = "List of devices attached\n";

test("status labels come from real adb devices -l texts", async (t) => {
  const app = await openApp({
    devices: [
      { alias: "Pixel 7", hostPort: "192.0.2.20:41235", serial: null },
      { alias: "Galaxy", hostPort: "192.0.2.31:5555", serial: "R58M123" },
      { alias: "Old tablet", hostPort: "192.0.2.40:40111", serial: null },
      { alias: "Cable phone", hostPort: "", serial: "HT7A1B" },
    ],
    devicesText: LIST +
      "192.0.2.20:41235     device product:panther model:Pixel_7 device:panther transport_id:3\n" +
      "adb-R58M123-AbCdEf (2)._adb-tls-connect._tcp device product:dm1q model:SM_S911B device:dm1q transport_id:4\n" +
      "192.0.2.40:40111     offline transport_id:5\n",
  });
  t.after(() => app.close());
  const { page } = app;

  const label = (alias) => row(page, alias).locator(".status-label");
  await until(async () => (await label("Galaxy").textContent()) === "Connected", "mDNS row connected");
  assert.equal(await label("Pixel 7").textContent(), "Connected");
  assert.equal(await label("Old tablet").textContent(), "Disconnected", "offline is not connected");
  assert.equal(await label("Cable phone").textContent(), "Disconnected");
  // The mDNS name with a space is one wireless address: no USB offer for it.
  assert.equal(await page.locator(".offer-row").count(), 0);
  // Link icons differ by shape: all arcs when connected, a slash when disconnected, the USB drawing for the cable phone.
  const shape = (alias) => row(page, alias).locator(".link-icon").getAttribute("data-shape");
  assert.equal(await shape("Pixel 7"), "wifi-on");
  assert.equal(await shape("Old tablet"), "wifi-off");
  assert.equal(await shape("Cable phone"), "usb-off");
  assert.equal(await row(page, "Cable phone").locator(".link-icon").getAttribute("title"), "Connected by USB");
  // Action buttons: Mirror when connected, Connect with an address, none for a USB-only phone.
  assert.equal(await row(page, "Pixel 7").locator(".device-action").textContent(), "Mirror");
  assert.equal(await row(page, "Old tablet").locator(".device-action").textContent(), "Connect");
  assert.equal(await row(page, "Cable phone").locator(".device-action").count(), 0);
  // A click on the unplugged USB-only phone explains instead of trying.
  await row(page, "Cable phone").locator(".device-main").click();
  assert.equal(await page.locator("#confirmTitle").textContent(), "Cable not connected");
  assert.equal(await page.locator("#confirmBody").textContent(),
    "\"Cable phone\" was added over USB and Orvane cannot see it right now. Plug the cable back in, then try again.");
  await page.click("#confirmOk");

  // The Wi-Fi phone drops: within the grace time it reads "Reconnecting..." with only the inner arc lit.
  app.adb.setDevices(LIST + "adb-R58M123-AbCdEf (2)._adb-tls-connect._tcp device product:dm1q model:SM_S911B transport_id:4\n");
  await until(async () => (await label("Pixel 7").textContent()) === "Reconnecting...", "reconnecting label");
  assert.equal(await shape("Pixel 7"), "wifi-partial");
  assert.deepEqual(app.errors, []);
});

test("a saved device's new port is learned and saved on one poll; a serial is learned from the mDNS name", async (t) => {
  const app = await openApp({
    devices: [
      { alias: "Pixel 7", hostPort: "192.0.2.20:41235", serial: null },
      { alias: "Note", hostPort: "192.0.2.77:5555", serial: null },
    ],
    devicesText: LIST + "192.0.2.20:37999 device product:panther model:Pixel_7 transport_id:7\n",
  });
  t.after(() => app.close());
  const { page } = app;
  await until(async () => (await row(page, "Pixel 7").locator(".status-label").textContent()) === "Connected", "connected by IP");
  const saved = await until(async () => {
    const list = await app.command("list_devices");
    const d = list.find((x) => x.alias === "Pixel 7");
    return d.host_port === "192.0.2.20:37999" ? list : null;
  }, "new port saved");
  assert.equal(saved.find((x) => x.alias === "Note").host_port, "192.0.2.77:5555");
  await until(async () => (await row(page, "Pixel 7").locator(".device-address").textContent()) === "192.0.2.20:37999", "row shows new port");

  // "Note" shows up only under its mDNS name; mdns_transports resolves it to its IP,
  // so it is matched, its serial saved and its port synced.
  app.adb.setRules([{ args: ["mdns", "services"], out: "List of discovered mdns services\nadb-NOTE42-x1y2z3\t_adb-tls-connect._tcp\t192.0.2.77:41001\n" }]);
  app.adb.setDevices(LIST + "adb-NOTE42-x1y2z3._adb-tls-connect._tcp device product:n model:Note transport_id:9\n");
  const note = await until(async () => {
    const d = (await app.command("list_devices")).find((x) => x.alias === "Note");
    return d.serial === "NOTE42" && d.host_port === "192.0.2.77:41001" ? d : null;
  }, "serial and port learned");
  assert.equal(note.serial, "NOTE42");
});

test("the USB offer adds a phone found on the cable", async (t) => {
  const app = await openApp({
    devicesText: LIST + "R3CT70ABCD             device usb:1-1 product:husky model:Pixel_8_Pro device:husky transport_id:2\n",
  });
  t.after(() => app.close());
  const { page } = app;
  await until(async () => (await page.locator("#dmEmptyTitle").textContent()) === "Pixel 8 Pro is connected by cable", "offer in empty state");
  assert.equal(await page.locator("#dmEmptyBody").textContent(), "Add it and you can mirror it right away — over USB there is nothing to pair.");
  await page.click("#dmEmptyBtn");
  await until(async () => (await app.command("list_devices")).length === 1, "device added");
  const [d] = await app.command("list_devices");
  assert.deepEqual({ alias: d.alias, host_port: d.host_port, serial: d.serial }, { alias: "Pixel 8 Pro", host_port: "", serial: "R3CT70ABCD" });
  await until(async () => (await row(page, "Pixel 8 Pro").locator(".status-label").textContent()) === "Connected", "cable phone connected");
  assert.equal(await page.locator(".offer-row").count(), 0, "a saved phone is not offered again");
});

test("two quick clicks start one engine; Show brings the open mirror forward", async (t) => {
  const app = await openApp({
    devices: [{ alias: "Pixel 7", hostPort: "192.0.2.20:41235", serial: null }],
    devicesText: LIST + "192.0.2.20:41235 device product:panther model:Pixel_7 transport_id:3\n",
  });
  t.after(() => app.close());
  const { page } = app;
  const r = row(page, "Pixel 7");
  await until(async () => (await r.locator(".device-action").textContent()) === "Mirror", "Mirror button");
  await r.locator(".device-main").dblclick();
  await until(async () => (await r.locator(".status-label").textContent()) === "Mirroring", "mirroring label");
  await page.waitForTimeout(1000);
  assert.equal(app.engineStarts().length, 1);
  assert.equal(app.engineStarts()[0], "mirror 192.0.2.20:41235");
  assert.equal(await r.locator(".device-action").textContent(), "Show");
  assert.equal(await r.locator(".device-main").getAttribute("title"), "Already mirroring - click to bring its window to the front");

  // The engine here has no window: focus_mirror answers "not-found", and once
  // a window would have been up (the page waits 10 s after the launch) the page explains.
  await r.locator(".device-action").click();
  await page.waitForSelector("#confirmOverlay:not([hidden])", { timeout: 30000 });
  assert.equal(await page.locator("#confirmTitle").textContent(), "Already open");
  assert.equal(await page.locator("#confirmBody").textContent(),
    "\"Pixel 7\" is already being mirrored. Its window could not be brought to the front - look for \"Orvane Connect\" on the taskbar.");
  assert.equal(await page.locator("#confirmCancel").isHidden(), true);
  await page.click("#confirmOk");
  assert.equal(app.engineStarts().length, 1, "Show never starts a second engine");
});

test("a failed launch shows Mirror failed on the row and a notice", async (t) => {
  const app = await openApp({
    devices: [{ alias: "Pixel 7", hostPort: "192.0.2.20:41235", serial: null }],
    // Listed by -l (the page sees it connected) but adb devices says offline: not ready.
    devicesText: LIST + "192.0.2.20:41235 device product:panther transport_id:3\n",
    rules: [{ args: ["devices"], out: LIST + "192.0.2.20:41235\toffline\n" }],
  });
  t.after(() => app.close());
  const { page } = app;
  const r = row(page, "Pixel 7");
  await until(async () => (await r.locator(".device-action").textContent()) === "Mirror", "Mirror button");
  await r.locator(".device-action").click();
  await page.waitForSelector("#confirmOverlay:not([hidden])");
  assert.equal(await page.locator("#confirmTitle").textContent(), "Couldn't open the mirror");
  assert.match(await page.locator("#confirmBody").textContent(), /^192\.0\.2\.20:41235 is not connected right now\./);
  assert.equal(await r.locator(".status-label").textContent(), "Mirror failed");
  await page.click("#confirmOk");
  assert.equal(app.engineStarts().length, 0);
});

test("rename in place, and remove with the bug-report checkbox", async (t) => {
  const app = await openApp({
    devices: [
      { alias: "Pixel 7", hostPort: "192.0.2.20:41235", serial: null },
      { alias: "Work phone", hostPort: "192.0.2.31:5555", serial: null },
    ],
  });
  t.after(() => app.close());
  const { page } = app;
  const openMenu = async (alias) => { await row(page, alias).locator(".device-menu-btn").click(); };

  await openMenu("Pixel 7");
  await page.click('[data-menu-action="rename"]');
  const input = page.locator(".device-alias-input");
  assert.equal(await input.inputValue(), "Pixel 7");
  await page.waitForTimeout(3500); // a status poll passes without rebuilding the list
  assert.equal(await input.count(), 1);
  await input.fill("  Living room  ");
  await input.press("Enter");
  await until(async () => (await app.command("list_devices")).some((d) => d.alias === "Living room"), "renamed");
  await row(page, "Living room").waitFor();
  assert.equal(app.engineStarts().length, 0, "editing never starts a mirror");

  // Escape cancels.
  await openMenu("Work phone");
  await page.click('[data-menu-action="rename"]');
  await page.locator(".device-alias-input").fill("Nope");
  await page.locator(".device-alias-input").press("Escape");
  assert.equal(await row(page, "Work phone").count(), 1);

  fs.mkdirSync(app.documents("Work_phone"), { recursive: true });
  fs.writeFileSync(app.documents("Work_phone", "bugreport-1.zip"), "x");
  await openMenu("Work phone");
  await page.click('[data-menu-action="remove"]');
  assert.equal(await page.locator("#confirmTitle").textContent(), "Remove this device?");
  assert.equal(await page.locator("#confirmBody").textContent(),
    "\"Work phone\" will be removed from Orvane. You can add it again later by pairing it once more.");
  assert.equal(await page.locator("#confirmCheckLabel").textContent(), "Also delete its saved bug reports");
  assert.equal(await page.locator("#confirmCheck").isChecked(), false);
  await page.check("#confirmCheck");
  await page.click("#confirmOk");
  await until(async () => (await app.command("list_devices")).length === 1, "removed");
  assert.equal(fs.existsSync(app.documents("Work_phone")), false, "bug reports deleted");
  assert.ok(app.adb.calls().includes("disconnect 192.0.2.31:5555"));
  await until(async () => (await page.locator(".device-row[data-id]").count()) === 1, "row gone");
});

test("a rename in progress survives the redraws of a failed launch", async (t) => {
  const app = await openApp({
    devices: [
      { alias: "Pixel 7", hostPort: "192.0.2.20:41235", serial: null },
      { alias: "Work phone", hostPort: "192.0.2.31:5555", serial: null },
    ],
    devicesText: LIST + "192.0.2.31:5555 device product:x transport_id:4\n",
    rules: [{ args: ["devices"], out: LIST + "192.0.2.31:5555\toffline\n" }],
  });
  t.after(() => app.close());
  const { page } = app;
  const work = row(page, "Work phone");
  await until(async () => (await work.locator(".device-action").textContent()) === "Mirror", "Mirror button");
  await work.locator(".device-action").click();
  await page.waitForSelector("#confirmOverlay:not([hidden])");
  await page.click("#confirmOk");
  // Rename the other phone while the failed launch's timer is still to run.
  await row(page, "Pixel 7").locator(".device-menu-btn").click();
  await page.click('[data-menu-action="rename"]');
  const input = page.locator(".device-alias-input");
  await input.fill("Kitchen");
  await page.waitForTimeout(6000); // the failure timer (5 s) redraws the list
  assert.equal(await input.count(), 1, "the rename box is still there");
  assert.equal(await input.inputValue(), "Kitchen");
  await input.press("Enter");
  await until(async () => (await app.command("list_devices")).some((d) => d.alias === "Kitchen"), "renamed");
  await row(page, "Kitchen").waitFor();
});

test("bulk remove deletes reports and records in selection order", async (t) => {
  const aliases = ["Alpha", "Bravo", "Charlie", "Delta"];
  const app = await openApp({
    devices: aliases.map((a, i) => ({ alias: a, hostPort: `198.51.100.${i + 1}:5555`, serial: null })),
  });
  t.after(() => app.close());
  const { page } = app;
  for (const a of aliases) fs.mkdirSync(app.documents(a), { recursive: true });
  await page.waitForSelector("#dmToolbar:not([hidden])");
  await page.click("#dmBulkBtn");
  await page.click('[data-bulk="select"]');
  assert.equal(await page.locator("#dmSelectionCount").textContent(), "0 selected");
  assert.equal(await page.locator("#dmSelectionRemove").isDisabled(), true);
  assert.equal(await page.locator(".device-menu-btn").count(), 0, "no menus while selecting");
  for (const a of ["Charlie", "Alpha", "Delta"]) await row(page, a).click();
  assert.equal(await page.locator("#dmSelectionCount").textContent(), "3 selected");
  await page.click("#dmSelectionRemove");
  assert.equal(await page.locator("#confirmTitle").textContent(), "Remove 3 devices?");
  assert.equal(await page.locator("#confirmBody").textContent(),
    "Charlie, Alpha, Delta will be removed from Orvane. You can add them again later by pairing each once more.");
  assert.equal(await page.locator("#confirmCheckLabel").textContent(), "Also delete their saved bug reports");
  await page.check("#confirmCheck");
  await page.click("#confirmOk");
  await until(async () => (await app.command("list_devices")).length === 1, "three removed");
  assert.deepEqual(app.adb.calls().filter((c) => c.startsWith("disconnect ")),
    ["disconnect 198.51.100.3:5555", "disconnect 198.51.100.1:5555", "disconnect 198.51.100.4:5555"]);
  const log = fs.readFileSync(app.documents("activity.log"), "utf8").split("\n").filter(Boolean)
    .map((l) => l.replace(/^\[\d+\] /, ""));
  assert.deepEqual(log, ["deleted diagnostics folder for Charlie", "deleted diagnostics folder for Alpha", "deleted diagnostics folder for Delta"]);
  assert.equal(fs.existsSync(app.documents("Bravo")), true);
  // One device left: selection mode ended and the toolbar is gone.
  await page.waitForSelector("#dmSelectionBar", { state: "hidden" });
  await page.waitForSelector("#dmToolbar", { state: "hidden" });
});

test("toolbar search, filter and natural sort", async (t) => {
  const app = await openApp({
    devices: ["Device 10", "Device 2", "Élan", "alpha"].map((a, i) => ({ alias: a, hostPort: `198.51.100.1${i + 1}:5555`, serial: null })),
    devicesText: LIST + "198.51.100.12:5555 device transport_id:1\n",
  });
  t.after(() => app.close());
  const { page } = app;
  const names = () => page.locator(".device-row[data-id] .device-alias").allTextContents();
  await page.waitForSelector("#dmToolbar:not([hidden])");
  assert.deepEqual(await names(), ["alpha", "Device 2", "Device 10", "Élan"]);
  await page.selectOption("#dmSort", "name-desc");
  assert.deepEqual(await names(), ["Élan", "Device 10", "Device 2", "alpha"]);
  await page.selectOption("#dmSort", "added-desc");
  assert.deepEqual(await names(), ["alpha", "Élan", "Device 2", "Device 10"]);
  await page.fill("#dmSearch", "198.51.100.13");
  assert.deepEqual(await names(), ["Élan"]);
  await page.fill("#dmSearch", "DEVICE");
  assert.deepEqual(await names(), ["Device 2", "Device 10"]);
  await until(async () => (await row(page, "Device 2").locator(".status-label").textContent()) === "Connected", "connected");
  await page.selectOption("#dmFilter", "connected");
  assert.deepEqual(await names(), ["Device 2"]);
  await page.selectOption("#dmFilter", "disconnected");
  assert.deepEqual(await names(), ["Device 10"]);
});

// Aliases that differ only in letters a folder name cannot hold once shared one
// folder; removing one phone with its reports deleted the other's.
test("removing a phone with its bug reports keeps every other phone's", async (t) => {
  const phone = "\u0422\u0435\u043b\u0435\u0444\u043e\u043d";
  const tablet = "\u041f\u043b\u0430\u043d\u0448\u0435\u0442";
  const app = await openApp({
    devices: [
      { alias: phone, hostPort: "192.0.2.41:5555", serial: null },
      { alias: tablet, hostPort: "192.0.2.42:5555", serial: null },
    ],
    // What an earlier version left: one folder for both.
    files: { "home/Documents/Orvane/_______/bugreport-1.zip": "tablet's report" },
    env: (folder) => {
      const bin = folder.base + "/bin";
      fs.mkdirSync(bin, { recursive: true });
      fs.writeFileSync(bin + "/xdg-open", "#!/bin/sh\nexit 0\n", { mode: 0o755 });
      return { PATH: bin + ":/usr/bin:/bin" };
    },
  });
  t.after(() => app.close());
  const { page } = app;
  await row(page, phone).locator(".device-menu-btn").click();
  await page.click('[data-menu-action="remove"]');
  await page.check("#confirmCheck");
  await page.click("#confirmOk");
  await until(async () => (await app.command("list_devices")).length === 1, "removed");
  assert.equal(fs.readFileSync(app.documents("_______", "bugreport-1.zip"), "utf8"), "tablet's report");

  // The tablet, alone with the old folder now, takes it as its own.
  const opened = await app.command("open_tools_folder", { alias: tablet });
  assert.match(opened, /^Done\. /);
  const folder = opened.slice(6);
  assert.notEqual(folder, app.documents("_______"));
  assert.equal(fs.readFileSync(folder + "/bugreport-1.zip", "utf8"), "tablet's report");
});

test("Send file says why it failed, and where the file went", async (t) => {
  const app = await openApp({
    devices: [{ alias: "Pixel 7", hostPort: "192.0.2.20:41235", serial: null }],
    devicesText: LIST + "192.0.2.20:41235 device product:panther model:Pixel_7 transport_id:3\n",
    rules: [
      { glob: "-s 192.0.2.20:41235 push /home/me/big.iso *", err: "adb: error: failed to copy '/home/me/big.iso' to '/sdcard/Download/big.iso': remote No space left on device\n", exit_code: 1 },
      { glob: "-s 192.0.2.20:41235 push *", out: "/home/me/photo.jpg: 1 file pushed, 0 skipped. 3.1 MB/s (52311 bytes in 0.016s)\n" },
    ],
    open: false,
  });
  t.after(() => app.close());
  const { page } = app;
  let picked = "/home/me/big.iso";
  await page.route("**/cmd/pick_file", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify(picked) }));
  await app.open();
  const send = async () => {
    await until(async () => (await row(page, "Pixel 7").locator(".device-action").textContent()) === "Mirror", "connected");
    await row(page, "Pixel 7").locator(".device-menu-btn").click();
    await page.click('[data-menu-action="send"]');
    await page.waitForSelector("#confirmOverlay:not([hidden])", { timeout: 20000 });
    const notice = [await page.locator("#confirmTitle").textContent(), await page.locator("#confirmBody").textContent()];
    await page.click("#confirmOk");
    return notice;
  };
  assert.deepEqual(await send(), ["Couldn't send the file",
    "big.iso was not sent to \"Pixel 7\". adb: error: failed to copy '/home/me/big.iso' to '/sdcard/Download/big.iso': remote No space left on device"]);
  picked = "/home/me/photo.jpg";
  assert.deepEqual(await send(), ["File sent", "photo.jpg is on \"Pixel 7\". Sent to /sdcard/Download/ on the phone."]);
});

test("Show while the mirror's window is still starting waits for it; a dropped link reads Link lost", async (t) => {
  const app = await openApp({
    devices: [{ alias: "Pixel 7", hostPort: "192.0.2.20:41235", serial: null }],
    devicesText: LIST + "192.0.2.20:41235 device product:panther model:Pixel_7 transport_id:3\n",
  });
  t.after(() => app.close());
  const { page } = app;
  const [d] = await app.command("list_devices");
  // The engine has started; its window appears only at the third look.
  await page.route("**/cmd/list_open_mirrors", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify([{ key: String(d.id), kind: "" }]) }));
  let looks = 0;
  await page.route("**/cmd/focus_mirror", (r) => {
    looks++;
    r.fulfill({ contentType: "application/json", body: JSON.stringify(looks < 3 ? "not-found" : "focused") });
  });
  const r = row(page, "Pixel 7");
  await until(async () => (await r.locator(".device-action").textContent()) === "Mirror", "Mirror button");
  await r.locator(".device-main").click();
  await until(async () => (await r.locator(".status-label").textContent()) === "Mirroring", "mirroring label");
  await r.locator(".device-action").click();
  await until(() => looks >= 3, "the window looked for until it is there");
  await page.waitForTimeout(500);
  assert.equal(await page.locator("#confirmOverlay").isHidden(), true, "no 'could not be brought to the front' notice");
  assert.equal(looks, 3);

  // adb stops listing the phone: the row says so instead of "Mirroring".
  app.adb.setDevices(LIST);
  await until(async () => (await r.locator(".status-label").textContent()) === "Link lost", "link lost label", 15000);
  assert.equal(await r.locator(".device-status").getAttribute("title"), "The mirror window is waiting for the phone to come back");
  await app.screenshot("device-row-link-lost");
  app.adb.setDevices(LIST + "192.0.2.20:41235 device product:panther model:Pixel_7 transport_id:4\n");
  await until(async () => (await r.locator(".status-label").textContent()) === "Mirroring", "mirroring again", 15000);
});

test("Re-pair opens the wizard with an empty pairing address, never the connect port", async (t) => {
  const app = await openApp({
    devices: [{ alias: "Pixel 7", hostPort: "192.0.2.20:41235", serial: null }],
  });
  t.after(() => app.close());
  const { page } = app;
  await row(page, "Pixel 7").locator(".device-menu-btn").click();
  await page.click('[data-menu-action="repair"]');
  await page.waitForSelector("#view-wizard.active");
  assert.equal(await page.locator("#pairAddress").inputValue(), "");
});
