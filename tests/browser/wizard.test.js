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
  await page.fill("#pairAddress", " 192.0.2.7:37251 ");
  await page.fill("#pairCode", "123456");
  await page.click("#pairBtn");
  await page.waitForSelector("#troubleStep1:not([hidden])", { timeout: 20000 });
  assert.equal(await page.locator("#pairOutput").textContent(),
    PAIR_FAIL.trim() + "\n\nAutomatic fixes didn't resolve it. Make sure the phone is awake, on the same Wi-Fi network, and that the IP:Port/code are current (they change every time you reopen Wireless debugging pairing on the phone).");
  const calls = app.adb.calls();
  const pairs = calls.map((c, i) => [c, i]).filter(([c]) => c === "pair 192.0.2.7:37251 123456");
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
      { glob: "pair *", out: "Successfully paired to 192.0.2.7:37251 [guid=adb-XYZ-abc]\n" },
    ],
  });
  t.after(() => app.close());
  const { page } = app;
  await openWizard(app);
  await page.fill("#pairAddress", "192.0.2.7:37251");
  await page.fill("#pairCode", "654321");
  await page.click("#pairBtn");
  await until(async () => (await page.locator("#pairOutput").textContent()).startsWith("Successfully paired"), "paired", 20000);
  assert.equal(await page.locator("#troubleStep1").isHidden(), true);
  assert.equal(await page.locator("#wizCounter").textContent(), "Step 1 of 2", "the wizard stays on step 1");
});

test("QR flow: success with an address connects, finishes and saves the phone", async (t) => {
  const app = await openApp({
    rules: [
      { args: ["connect", "192.0.2.50:40449"], out: "connected to 192.0.2.50:40449\n" },
      { glob: "-s 192.0.2.50:40449 shell pm grant *", out: "" },
    ],
    open: false,
  });
  t.after(() => app.close());
  const { page } = app;
  let polls = 0;
  await page.route("**/cmd/start_qr_pairing", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify("data:image/png;base64,iVBORw0KGgo=") }));
  await page.route("**/cmd/get_qr_pairing_status", (r) => {
    polls++;
    const body = polls < 2 ? { status: "waiting" } : { status: "success", connect: "192.0.2.50:40449", serial: "QRSERIAL1" };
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
    { alias: "Device (192.0.2.50)", host_port: "192.0.2.50:40449", serial: "QRSERIAL1" });
  assert.ok(app.adb.calls().includes("connect 192.0.2.50:40449"));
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
      { args: ["connect", "192.0.2.60:5555"], out: "failed to connect to 192.0.2.60:5555\n", times: 2 },
      { args: ["connect", "192.0.2.60:5555"], out: "connected to 192.0.2.60:5555\n" },
      { glob: "-s 192.0.2.60:5555 shell getprop ro.serialno", out: "SER60\n" },
      { args: ["mdns", "services"], out: "List of discovered mdns services\nadb-SER60-q\t_adb-tls-connect._tcp\t192.0.2.60:5555\n" },
    ],
  });
  t.after(() => app.close());
  const { page } = app;
  await answer(page, "install_watcher", () => watcher);
  await app.open();
  await openWizard(app);
  await page.click("#wizNext");
  // Step 2 looks for the phone by itself.
  await until(async () => (await page.locator("#connectAddress").inputValue()) === "192.0.2.60:5555", "found by itself");
  await page.fill("#connectAddress", "");
  await page.click("#connectBtn");
  assert.equal(await page.locator("#connectOutput").textContent(), "Enter the IP:Port shown on the phone's Wireless debugging screen.");
  await page.click("#discoverBtn");
  await until(async () => (await page.locator("#connectAddress").inputValue()) === "192.0.2.60:5555", "discovered address");
  await page.click("#connectBtn");
  await page.waitForSelector("#troubleStep2:not([hidden])", { timeout: 30000 });
  assert.match(await page.locator("#connectOutput").textContent(),
    /^Connect: failed to connect to 192\.0\.2\.60:5555[\s\S]*\n\nAutomatic fixes didn't resolve it\. Make sure the phone is awake, on the same Wi-Fi network, and that the IP:Port is current\.$/);
  await page.click("#connectBtn");
  await until(async () => (await page.locator("#connectOutput").textContent()).startsWith("Connect: connected to 192.0.2.60:5555\nGrant permission: "), "connected", 20000);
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
    { alias: "Device (192.0.2.60)", host_port: "192.0.2.60:5555", serial: "SER60" });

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
  await page.click("#confirmOk");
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
      { args: ["connect", "192.0.2.50:40449"], out: "connected to 192.0.2.50:40449\n", delay_ms: 2500 },
      { glob: "-s 192.0.2.50:40449 shell pm grant *", out: "" },
    ],
    open: false,
  });
  t.after(() => app.close());
  const { page } = app;
  const seen = { installs: 0, connects: 0 };
  await answer(page, "start_qr_pairing", () => "data:image/png;base64,iVBORw0KGgo=");
  await answer(page, "get_qr_pairing_status", () => ({ status: "success", connect: "192.0.2.50:40449", serial: "QRSERIAL1" }));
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
  await page.click("#confirmOk");
  await page.waitForSelector("#view-licenses.active");
  await until(() => seen.connects >= 1, "the connect answered", 20000);
  // A connect that still counted would go on at once to the watcher and the saved phone.
  await page.waitForTimeout(1000);
  assert.equal(seen.installs, 0);
  assert.deepEqual(await app.command("list_devices"), []);
  assert.equal(await page.locator("#view-licenses.active").count(), 1, "the user stays where they went");
});

// A phone already in use: adb lists it as connected.
const IN_USE = "List of devices attached\n192.0.2.10:5555 device product:panther model:Pixel_7 transport_id:1\n";

test("a typo never reaches adb, and a failure never restarts adb under a connected phone", async (t) => {
  const fault = "error: protocol fault (couldn't read status message): Success";
  const app = await openApp({
    devicesText: IN_USE,
    devices: [{ alias: "Work phone", hostPort: "192.0.2.10:5555", serial: null }],
    rules: [
      { args: ["pair", "192.0.2.20:37251", "123456"], err: fault + "\n", exit_code: 1 },
      { glob: "pair *", out: PAIR_FAIL },
    ],
  });
  t.after(() => app.close());
  const { page } = app;
  await openWizard(app);
  const out = page.locator("#pairOutput");
  const pairWith = async (address, code) => {
    await page.fill("#pairAddress", address);
    await page.fill("#pairCode", code);
    await page.click("#pairBtn");
    await until(async () => (await page.locator("#pairBtn").textContent()) === "Pair device", "pairing finished", 20000);
    return out.textContent();
  };

  assert.equal(await pairWith("192.0.2.20:3725l", "123456"), "Error: The port in \"192.0.2.20:3725l\" must be a number from 1 to 65535.");
  assert.equal(await pairWith("192.0.2.20:37251", "12345"),
    "Error: The pairing code must be the 6 digits the phone shows under \"Pair device with pairing code\".");
  assert.ok(!app.adb.calls().some((c) => c.startsWith("pair")), "nothing reached adb");
  await app.screenshot("i33-typo");

  // adb's protocol fault for an address that is not a pairing service, said plainly.
  assert.match(await pairWith("192.0.2.20:37251", "123456"),
    /^Error: nothing at 192\.0\.2\.20:37251 answered as a phone's pairing service\. Check the IP:Port under "Pair device with pairing code" on the phone/);

  // A real failure while a phone is connected: no restart by itself, "Restart ADB" offered with the warning.
  assert.match(await pairWith("192.0.2.21:37251", "123456"),
    /^Failed: Unable to start pairing client\.\n\nADB was not restarted automatically: that would disconnect 1 connected phone \(a mirror shows "Wi-Fi connection lost" until its phone is back\)\./);
  assert.equal(await page.locator("#troubleStep1").isVisible(), true);
  await app.screenshot("i33-no-restart");
  assert.ok(!app.adb.calls().includes("kill-server"), "the adb server was not restarted");
  await page.locator("#troubleStep1 [data-trouble=restart]").click();
  await page.waitForSelector("#confirmOverlay:not([hidden])");
  assert.equal(await page.locator("#confirmTitle").textContent(), "Restart ADB?");
  assert.match(await page.locator("#confirmBody").textContent(), /^Restarting ADB disconnects 1 connected phone /);
  await page.click("#confirmCancel");
  assert.ok(!app.adb.calls().includes("kill-server"));
  await page.locator("#troubleStep1 [data-trouble=restart]").click();
  await page.waitForSelector("#confirmOverlay:not([hidden])");
  await page.click("#confirmOk");
  await until(() => app.adb.calls().includes("kill-server"), "restarted when asked");
});

test("Finish saves only an address that connected, never a failed one over a working one", async (t) => {
  const app = await openApp({
    devicesText: IN_USE,
    devices: [{ alias: "Work phone", hostPort: "192.0.2.10:5555", serial: null }],
    rules: [
      { args: ["connect", "192.0.2.10:5556"], out: "failed to connect to '192.0.2.10:5556': Connection refused\n" },
      { args: ["mdns", "services"], out: "List of discovered mdns services\n" },
    ],
    open: false,
  });
  t.after(() => app.close());
  const { page } = app;
  let installs = 0;
  await answer(page, "install_watcher", () => { installs++; return "Done. The auto-reconnect watcher is installed."; });
  await app.open();
  await openWizard(app);
  await page.click("#wizNext");
  const out = page.locator("#connectOutput");
  await until(async () => (await page.locator("#searchTitle").textContent()) === "Couldn't find the phone on your network", "search over");

  await page.click("#wizNext"); // Finish with nothing in the field
  assert.match(await out.textContent(), /^Nothing was added: there is no phone address yet\./);

  for (const typed of ["192.0.2.10:5556", "192.0.2.10:5555; rm -rf ~"]) {
    await page.fill("#connectAddress", typed);
    await page.click("#connectBtn");
    await until(async () => (await page.locator("#connectBtn").isEnabled()), "connect finished", 20000);
    await page.click("#wizNext");
    await until(async () => (await out.textContent()).startsWith("Not saved: connecting to " + typed + " failed"), "refused: " + typed);
  }
  // One never tried is saved only when the user says so.
  await page.fill("#connectAddress", "192.0.2.10:5557");
  await page.click("#wizNext");
  assert.equal(await page.locator("#confirmTitle").textContent(), "Save without connecting?");
  await page.click("#confirmCancel");
  assert.equal(installs, 0);
  const [d] = await app.command("list_devices");
  assert.equal(d.host_port, "192.0.2.10:5555", "the working address stays");
  assert.ok(!app.adb.calls().includes("kill-server"));
});

test("after pairing by code, step 2 looks for the phone by itself", async (t) => {
  const app = await openApp({
    rules: [
      { glob: "pair *", out: "Successfully paired to 192.0.2.30:37251 [guid=adb-SER30-x]\n" },
      { args: ["mdns", "services"], out: "List of discovered mdns services\nadb-SER30-x\t_adb-tls-connect._tcp\t192.0.2.30:40449\n", times: 1 },
      { args: ["mdns", "services"], out: "List of discovered mdns services\n" },
    ],
  });
  t.after(() => app.close());
  const { page } = app;
  await openWizard(app);
  await page.fill("#pairAddress", "192.0.2.30:37251");
  await page.fill("#pairCode", "123456");
  await page.click("#pairBtn");
  await until(async () => (await page.locator("#pairOutput").textContent()).startsWith("Successfully paired"), "paired");
  await page.click("#wizNext");
  await until(async () => (await page.locator("#connectAddress").inputValue()) === "192.0.2.30:40449", "address found", 20000);
  assert.equal(await page.locator("#searchTitle").textContent(), "Found the phone at 192.0.2.30:40449");
  assert.equal(await page.locator("#searchSpinner").isHidden(), true);
  await app.screenshot("i33-step2-found");

  // Nothing on the network: the spinner stops and the page says what to do.
  await page.fill("#connectAddress", "");
  await page.click(".wiz-tab[data-step='1']");
  await page.click(".wiz-tab[data-step='2']");
  await until(async () => (await page.locator("#searchTitle").textContent()) === "Couldn't find the phone on your network", "not found", 20000);
  assert.equal(await page.locator("#searchSpinner").isHidden(), true);
  assert.equal(await page.locator("#searchHint").textContent(),
    "Enter the IP:Port shown on the phone's Wireless debugging screen, or press Auto-discover to search again.");
  await app.screenshot("i33-step2-missing");
});

test("QR: a failed scan offers Try again with a new code; no mDNS daemon says what to start", async (t) => {
  const app = await openApp({
    open: false,
    files: { "home/.android/adbkey.pub": "key\n" },
    // No system bus: the mDNS daemon cannot be reached.
    env: (folder) => ({ DBUS_SYSTEM_BUS_ADDRESS: "unix:path=" + folder.base + "/no-bus" }),
  });
  t.after(() => app.close());
  const { page } = app;
  let starts = 0;
  page.on("request", (r) => { if (r.url().endsWith("/cmd/start_qr_pairing")) starts++; });
  await app.open();
  await openWizard(app);
  await until(async () => (await page.locator("#qrPlaceholder").textContent()) === "Couldn't generate the QR code.", "no code");
  assert.match(await page.locator("#qrStatus").textContent(), /avahi-daemon[\s\S]*Start it/);
  assert.equal(await page.locator("#qrRetry").isVisible(), true);
  const before = starts;
  await page.click("#qrRetry");
  await until(() => starts > before, "tried again");

  // A scan that fails: the spent code goes, and Try again makes a new one.
  await page.route("**/cmd/start_qr_pairing", (r) => r.fulfill({ contentType: "application/json", body: JSON.stringify("data:image/png;base64,iVBORw0KGgo=") }));
  await answer(page, "get_qr_pairing_status", () => ({ status: "error", message: "failed to decrypt peer info (wrong password or corrupted data)" }));
  await page.click("#qrRetry");
  await until(async () => (await page.locator("#qrStatus").textContent()).startsWith("Error: failed to decrypt"), "scan failed");
  assert.equal(await page.locator("#qrImage").isHidden(), true, "the spent code is gone");
  assert.equal(await page.locator("#qrPlaceholder").textContent(), "This code can't be scanned again.");
  const again = starts;
  await page.click("#qrRetry");
  await until(() => starts > again, "a new code");
});

test("the wizard's Licenses link asks before leaving setup", async (t) => {
  const app = await openApp({});
  t.after(() => app.close());
  const { page } = app;
  await openWizard(app);
  await page.click("#view-wizard [data-goto='view-licenses']");
  assert.equal(await page.locator("#confirmTitle").textContent(), "Leave setup?");
  await page.click("#confirmCancel");
  assert.equal(await page.locator("#view-wizard.active").count(), 1, "still in setup");
  await page.click("#view-wizard [data-goto='view-licenses']");
  await page.click("#confirmOk");
  await page.waitForSelector("#view-licenses.active");
});
