// Setup assistant: code pairing with its automatic retry, the QR flow states,
// connecting and finishing, against the real command server and stand-in adb.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, until } = require("./harness");

const PAIR_FAIL = "Failed: Unable to start pairing client.\n";

// A phone would have to scan the QR code, and the watcher needs the system's
// service manager: where a test needs those, it answers the one command
// (start_qr_pairing, get_qr_pairing_status, install_watcher) in the browser;
// everything else goes to the real command server.
function answer(page, name, fn) {
  return page.route("**/cmd/" + name, (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify(fn()) }));
}

async function openWizard(app) {
  await app.page.click("#dmAddBtn");
  await app.page.waitForSelector("#view-wizard.active");
}

test("code pairing retries once after the automatic fixes, then shows the troubleshooting card", async (t) => {
  const app = await openApp({ rules: [{ glob: "pair *", out: PAIR_FAIL }] });
  t.after(() => app.close());
  const { page } = app;
  await openWizard(app);
  await page.click("#pairBtn");
  assert.equal(await page.locator("#pairOutput").textContent(), "Enter both the pairing IP:Port and the 6-digit code.");
  await page.fill("#pairAddress", " 192.168.1.7:37251 ");
  await page.fill("#pairCode", "123456");
  await page.click("#pairBtn");
  await page.waitForSelector("#troubleStep1:not([hidden])", { timeout: 20000 });
  assert.equal(await page.locator("#pairOutput").textContent(),
    PAIR_FAIL.trim() + "\n\nAutomatic fixes didn't resolve it. Make sure the phone is awake, on the same Wi-Fi network, and that the IP:Port/code are current (they change every time you reopen Wireless debugging pairing on the phone).");
  const calls = app.adb.calls();
  const pairs = calls.map((c, i) => [c, i]).filter(([c]) => c === "pair 192.168.1.7:37251 123456");
  assert.equal(pairs.length, 2);
  const between = calls.slice(pairs[0][1] + 1, pairs[1][1]);
  assert.ok(between.includes("kill-server") && between.includes("start-server"), "ADB restarted between the tries: " + between);

  // The card's Restart ADB disables itself while it runs.
  await page.locator("#troubleStep1 [data-trouble=restart]").click();
  await until(async () => (await page.locator("#troubleStep1 [data-trouble=restart]").textContent()) === "Restart ADB", "button restored");
});

test("code pairing that succeeds on the automatic retry shows adb's answer", async (t) => {
  const app = await openApp({
    rules: [
      { glob: "pair *", out: PAIR_FAIL, times: 1 },
      { glob: "pair *", out: "Successfully paired to 192.168.1.7:37251 [guid=adb-XYZ-abc]\n" },
    ],
  });
  t.after(() => app.close());
  const { page } = app;
  await openWizard(app);
  await page.fill("#pairAddress", "192.168.1.7:37251");
  await page.fill("#pairCode", "654321");
  await page.click("#pairBtn");
  await until(async () => (await page.locator("#pairOutput").textContent()).startsWith("Successfully paired"), "paired", 20000);
  assert.equal(await page.locator("#troubleStep1").isHidden(), true);
  assert.equal(await page.locator("#wizCounter").textContent(), "Step 1 of 2", "the wizard stays on step 1");
});

test("QR flow: success with an address connects, finishes and saves the phone", async (t) => {
  const app = await openApp({
    rules: [
      { args: ["connect", "192.168.1.50:40449"], out: "connected to 192.168.1.50:40449\n" },
      { glob: "-s 192.168.1.50:40449 shell pm grant *", out: "" },
    ],
    open: false,
  });
  t.after(() => app.close());
  const { page } = app;
  let polls = 0;
  await page.route("**/cmd/start_qr_pairing", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify("data:image/png;base64,iVBORw0KGgo=") }));
  await page.route("**/cmd/get_qr_pairing_status", (r) => {
    polls++;
    const body = polls < 2 ? { status: "waiting" } : { status: "success", connect: "192.168.1.50:40449", serial: "QRSERIAL1" };
    r.fulfill({ contentType: "application/json", body: JSON.stringify(body) });
  });
  await answer(page, "install_watcher", () => "Skipped. The auto-reconnect watcher needs a user service manager.");
  await app.open();
  await openWizard(app);
  await until(async () => (await page.locator("#qrStatus").textContent()) === "Waiting for the phone to scan...", "waiting");
  assert.equal(await page.locator("#qrImage").isVisible(), true);
  await page.waitForSelector("#view-device-manager.active", { timeout: 20000 });
  const [d] = await app.command("list_devices");
  assert.deepEqual({ alias: d.alias, host_port: d.host_port, serial: d.serial },
    { alias: "Device (192.168.1.50)", host_port: "192.168.1.50:40449", serial: "QRSERIAL1" });
  assert.ok(app.adb.calls().includes("connect 192.168.1.50:40449"));
  assert.ok(polls >= 2);
});

test("QR flow: success without an address asks for it on step 2; an error stops polling", async (t) => {
  const app = await openApp({ open: false });
  t.after(() => app.close());
  const { page } = app;
  let answer = { status: "success", connect: null, serial: null };
  let polls = 0;
  await page.route("**/cmd/start_qr_pairing", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify("data:image/png;base64,iVBORw0KGgo=") }));
  await page.route("**/cmd/get_qr_pairing_status", (r) => { polls++; r.fulfill({ contentType: "application/json", body: JSON.stringify(answer) }); });
  await app.open();
  await openWizard(app);
  await until(async () => (await page.locator("#wizCounter").textContent()) === "Step 2 of 2", "moved to step 2", 10000);
  assert.equal(await page.locator("#connectOutput").textContent(),
    "Paired! Couldn't auto-detect the connect address - enter the IP:Port from the phone's Wireless debugging screen, then click Connect.");
  assert.equal(await page.locator("#connectAddress").inputValue(), "");

  answer = { status: "error", message: "Timed out waiting for the phone to scan the QR code." };
  await page.click(".wiz-tab[data-step='1']");
  await until(async () => (await page.locator("#qrStatus").textContent()) === "Error: Timed out waiting for the phone to scan the QR code.", "error shown");
  const after = polls;
  await page.waitForTimeout(3500);
  assert.equal(polls, after, "no polls after an error");
});

test("QR code that cannot be generated says so", async (t) => {
  const app = await openApp({ open: false });
  t.after(() => app.close());
  const { page } = app;
  await page.route("**/cmd/start_qr_pairing", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify("could not start mDNS browse: no daemon") }));
  await app.open();
  await openWizard(app);
  await until(async () => (await page.locator("#qrPlaceholder").textContent()) === "Couldn't generate the QR code.", "placeholder");
  assert.equal(await page.locator("#qrStatus").textContent(), "could not start mDNS browse: no daemon");
});

test("connect flow retries, then finishing saves the device; Home asks first", async (t) => {
  let watcher = "Error: could not write the watcher's unit file.";
  const app = await openApp({
    open: false,
    rules: [
      { args: ["connect", "192.168.1.60:5555"], out: "failed to connect to 192.168.1.60:5555\n", times: 2 },
      { args: ["connect", "192.168.1.60:5555"], out: "connected to 192.168.1.60:5555\n" },
      { glob: "-s 192.168.1.60:5555 shell getprop ro.serialno", out: "SER60\n" },
      { args: ["mdns", "services"], out: "List of discovered mdns services\nadb-SER60-q\t_adb-tls-connect._tcp\t192.168.1.60:5555\n" },
    ],
  });
  t.after(() => app.close());
  const { page } = app;
  await answer(page, "install_watcher", () => watcher);
  await app.open();
  await openWizard(app);
  await page.click("#wizNext");
  await page.click("#connectBtn");
  assert.equal(await page.locator("#connectOutput").textContent(), "Enter the IP:Port shown on the phone's Wireless debugging screen.");
  await page.click("#discoverBtn");
  await until(async () => (await page.locator("#connectAddress").inputValue()) === "192.168.1.60:5555", "discovered address");
  await page.click("#connectBtn");
  await page.waitForSelector("#troubleStep2:not([hidden])", { timeout: 30000 });
  assert.match(await page.locator("#connectOutput").textContent(),
    /^Connect: failed to connect to 192\.168\.1\.60:5555[\s\S]*\n\nAutomatic fixes didn't resolve it\. Make sure the phone is awake, on the same Wi-Fi network, and that the IP:Port is current\.$/);
  await page.click("#connectBtn");
  await until(async () => (await page.locator("#connectOutput").textContent()).startsWith("Connect: connected to 192.168.1.60:5555\nGrant permission: "), "connected", 20000);
  assert.equal(await page.locator("#troubleStep2").isHidden(), true);

  await page.click("#wizNext"); // Finish: the watcher fails, nothing is saved
  await until(async () => (await page.locator("#connectOutput").textContent()) === "Could not finish setup: " + watcher, "finish refused");
  assert.equal(await page.locator("#wizNext").textContent(), "Finish");
  assert.deepEqual(await app.command("list_devices"), []);
  watcher = "Done. The auto-reconnect watcher is installed.";
  await page.click("#wizNext");
  await page.waitForSelector("#view-device-manager.active", { timeout: 20000 });
  const [d] = await app.command("list_devices");
  assert.deepEqual({ alias: d.alias, host_port: d.host_port, serial: d.serial },
    { alias: "Device (192.168.1.60)", host_port: "192.168.1.60:5555", serial: "SER60" });

  await page.click("#dmAddBtn");
  await page.click("#wizHome");
  assert.equal(await page.locator("#confirmTitle").textContent(), "Leave setup?");
  assert.equal(await page.locator("#confirmBody").textContent(), "Your progress will be lost and you'll need to start pairing over from Step 1.");
  assert.equal(await page.locator("#confirmOk").textContent(), "Leave");
  await page.click("#confirmOk");
  await page.waitForSelector("#view-device-manager.active");
});

test("leaving the wizard for another view stops the QR pairing", async (t) => {
  const app = await openApp({ open: false });
  t.after(() => app.close());
  const { page } = app;
  let polls = 0;
  let cancels = 0;
  await answer(page, "start_qr_pairing", () => "data:image/png;base64,iVBORw0KGgo=");
  await answer(page, "get_qr_pairing_status", () => { polls++; return { status: "waiting" }; });
  await page.route("**/cmd/cancel_qr_pairing", (r) => { cancels++; r.continue(); });
  await app.open();
  await openWizard(app);
  await until(() => polls >= 1, "polling");
  const before = cancels;
  await page.click("#view-wizard [data-goto='view-licenses']");
  await until(() => cancels > before, "pairing cancelled");
  const after = polls;
  await page.waitForTimeout(3200);
  assert.equal(polls, after, "no polls once the wizard is gone");
});

// The QR flow up to its automatic connect, which the stand-in adb keeps busy
// for a while; counts the watcher installs.
async function pairedByQrWithSlowConnect(t) {
  const app = await openApp({
    rules: [
      { args: ["connect", "192.168.1.50:40449"], out: "connected to 192.168.1.50:40449\n", delay_ms: 2500 },
      { glob: "-s 192.168.1.50:40449 shell pm grant *", out: "" },
    ],
    open: false,
  });
  t.after(() => app.close());
  const { page } = app;
  const seen = { installs: 0, connects: 0 };
  await answer(page, "start_qr_pairing", () => "data:image/png;base64,iVBORw0KGgo=");
  await answer(page, "get_qr_pairing_status", () => ({ status: "success", connect: "192.168.1.50:40449", serial: "QRSERIAL1" }));
  await answer(page, "install_watcher", () => { seen.installs++; return "Skipped. The auto-reconnect watcher needs a user service manager."; });
  page.on("response", (r) => { if (r.url().endsWith("/cmd/connect_and_grant")) seen.connects++; });
  await app.open();
  await openWizard(app);
  await until(async () => (await page.locator("#wizCounter").textContent()) === "Step 2 of 2" &&
    (await page.locator("#connectOutput").textContent()) === "Working...", "connecting", 10000);
  return { app, page, seen };
}

test("QR flow: Finish waits for the automatic connect, and the watcher is installed once", async (t) => {
  const { app, page, seen } = await pairedByQrWithSlowConnect(t);
  assert.equal(await page.locator("#wizNext").textContent(), "Finish");
  assert.equal(await page.locator("#wizNext").isDisabled(), true, "Finish is off while connecting");
  await page.click("#wizNext", { force: true });
  await page.waitForSelector("#view-device-manager.active", { timeout: 20000 });
  assert.equal(seen.installs, 1);
  assert.equal((await app.command("list_devices")).length, 1);
});

test("QR flow: leaving the wizard cancels the automatic connect", async (t) => {
  const { app, page, seen } = await pairedByQrWithSlowConnect(t);
  await page.click("#view-wizard [data-goto='view-licenses']");
  await page.waitForSelector("#view-licenses.active");
  await until(() => seen.connects >= 1, "the connect answered", 20000);
  // A connect that still counted would go on at once to the watcher and the saved phone.
  await page.waitForTimeout(1000);
  assert.equal(seen.installs, 0);
  assert.deepEqual(await app.command("list_devices"), []);
  assert.equal(await page.locator("#view-licenses.active").count(), 1, "the user stays where they went");
});
