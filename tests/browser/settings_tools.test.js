// Settings (theme, shortcut capture) and the Device tools view.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { openApp, until, row } = require("./harness");

const shortcutRow = (page, name) => page.locator(".shortcut-row").filter({ has: page.locator(".setting-name", { hasText: name }) });

test("shortcut capture: clash, modifier alone, single key, escape and reset", async (t) => {
  const app = await openApp();
  t.after(() => app.close());
  const { page } = app;
  await page.click("#dmSettingsBtn");
  await page.waitForSelector("#view-settings.active");
  const names = await page.locator(".shortcut-row .setting-name").allTextContents();
  assert.deepEqual(names, ["Turn the phone screen off", "Go to home screen", "Recent apps", "Rotate the mirror view"], "game-mode rows hidden");
  const message = page.locator("#shortcutMessage");
  assert.equal(await message.isHidden(), true);

  const recent = shortcutRow(page, "Recent apps");
  await recent.locator(".shortcut-box").click();
  assert.equal(await recent.locator(".shortcut-box").textContent(), "Press a key…");
  assert.equal(await message.textContent(), "Press the combination you want. Escape cancels.");
  await page.keyboard.press("Control");
  assert.equal(await recent.locator(".shortcut-box").textContent(), "Press a key…", "a modifier alone is ignored");
  await page.keyboard.press("F1");
  assert.equal(await message.textContent(), "F1 is already used by \"Go to home screen\".");
  assert.equal(fs.existsSync(app.dataFile("keybindings.json")), false, "nothing saved on a clash");
  await page.keyboard.press("Escape");
  assert.equal(await message.isHidden(), true);
  assert.equal(await recent.locator(".shortcut-box").textContent(), "F2");

  const power = shortcutRow(page, "Turn the phone screen off");
  await power.locator(".shortcut-box").click();
  // W is also the key of "Swipe up", which this page never shows (game mode is
  // off): no clash is named after it, and W is taken.
  await page.keyboard.press("w");
  await until(async () => (await message.textContent()).startsWith("Saved as W."), "W saved");
  await power.locator(".shortcut-box").click();
  await page.keyboard.press("q");
  await until(async () => (await message.textContent()).startsWith("Saved as Q."), "saved");
  assert.equal(await message.textContent(),
    "Saved as Q. A single key only acts while game mode is on - with it off, that key is typed into the phone as usual. Mirror windows you open from now on will use it.");
  assert.match(await power.locator(".setting-desc").textContent(), / Works while game mode is on\.$/);
  // Every action is written, in registry order, the others at their defaults.
  assert.equal(fs.readFileSync(app.dataFile("keybindings.json"), "utf8"),
    '{"panel_power":"Q","home":"F1","recent_apps":"F2","rotate_view":"Ctrl+R","game_mode":"F12","swipe_up":"W","swipe_down":"S","swipe_left":"A","swipe_right":"D","drag_up":"","drag_down":"","drag_left":"","drag_right":""}');

  await recent.locator(".shortcut-box").click();
  await page.keyboard.press("Control+Shift+KeyO");
  await until(async () => (await message.textContent()) === "Saved as Ctrl+Shift+O. Mirror windows you open from now on will use it.", "saved message");
  assert.equal(await recent.locator(".shortcut-box").textContent(), "Ctrl+Shift+O");
  assert.equal(await shortcutRow(page, "Go to home screen").locator("[data-shortcut-reset]").count(), 0, "no Reset at the default");

  await power.locator("[data-shortcut-reset]").click();
  await until(async () => (await message.textContent()) === "Back to Ctrl+S.", "reset message");
  assert.equal(await power.locator(".shortcut-box").textContent(), "Ctrl+S");
  assert.equal(await power.locator("[data-shortcut-reset]").count(), 0);
  assert.equal(JSON.parse(fs.readFileSync(app.dataFile("keybindings.json"), "utf8")).panel_power, "Ctrl+S");

  // A new page load reads the saved map back.
  await page.reload();
  await page.click("#dmSettingsBtn");
  assert.equal(await shortcutRow(page, "Recent apps").locator(".shortcut-box").textContent(), "Ctrl+Shift+O");
});

test("every fixed key of the mirror window is listed, and no shortcut can take one", async (t) => {
  const app = await openApp();
  t.after(() => app.close());
  const { page } = app;
  await page.click("#dmSettingsBtn");
  await page.waitForSelector("#view-settings.active");
  assert.deepEqual(await page.locator("#fixedKeyList .fixed-key").allTextContents(), ["Esc", "Enter", "Backspace, Delete",
    "Tab", "Arrow keys", "Home, End, Page Up, Page Down", "Ctrl+V", "Ctrl+Shift+R", "Ctrl+Shift+S", "Other keys", "Right-click", "Middle-click", "Ctrl+wheel"]);
  await app.screenshot("settings-fixed-keys");
  const message = page.locator("#shortcutMessage");
  const home = shortcutRow(page, "Go to home screen");
  await home.locator(".shortcut-box").click();
  for (const [press, text] of [
    ["ArrowUp", "ArrowUp is fixed in the mirror window (Move the cursor or the selection). Choose another key."],
    ["Shift+Tab", "Shift+Tab is fixed in the mirror window (Move to the next field). Choose another key."],
    ["Control+v", "Ctrl+V is fixed in the mirror window (Paste this computer's text into the phone). Choose another key."],
    ["Enter", "Enter is fixed in the mirror window (Enter on the phone). Choose another key."],
    ["Control+Shift+R", "Ctrl+Shift+R is fixed in the mirror window (Start or stop recording the mirror to a video in the Videos folder). Choose another key."],
    ["Control+Shift+S", "Ctrl+Shift+S is fixed in the mirror window (Save the phone's picture as a PNG next to the recordings). Choose another key."],
  ]) {
    await page.keyboard.press(press);
    assert.equal(await message.textContent(), text);
  }
  assert.equal(fs.existsSync(app.dataFile("keybindings.json")), false, "nothing saved");
  // A key no action and no fixed key uses is free: F3 takes over from F1, and
  // F1 then does nothing in the mirror window.
  await page.keyboard.press("F3");
  await until(async () => (await message.textContent()).startsWith("Saved as F3."), "F3 saved");
  assert.equal(JSON.parse(fs.readFileSync(app.dataFile("keybindings.json"), "utf8")).home, "F3");
});

test("leaving Settings stops a shortcut recording; a key typed elsewhere is not saved", async (t) => {
  const app = await openApp();
  t.after(() => app.close());
  const { page } = app;
  await page.click("#dmSettingsBtn");
  await page.waitForSelector("#view-settings.active");
  const recent = shortcutRow(page, "Recent apps");
  await recent.locator(".shortcut-box").click();
  assert.equal(await recent.locator(".shortcut-box").textContent(), "Press a key…");
  await page.click("#view-settings .back-link");
  await page.waitForSelector("#view-device-manager.active");
  await page.keyboard.press("q");
  await page.click("#dmSettingsBtn");
  await page.waitForSelector("#view-settings.active");
  assert.equal(await recent.locator(".shortcut-box").textContent(), "F2");
  assert.equal(fs.existsSync(app.dataFile("keybindings.json")), false, "nothing saved");
});

test("keys the mirror window cannot read back are refused, not saved", async (t) => {
  const app = await openApp();
  t.after(() => app.close());
  const { page } = app;
  await page.click("#dmSettingsBtn");
  await page.waitForSelector("#view-settings.active");
  const message = page.locator("#shortcutMessage");
  const recent = shortcutRow(page, "Recent apps");
  await recent.locator(".shortcut-box").click();
  for (const [key, char] of [["\"", "\""], ["\\", "\\"], ["<", "<"], [">", ">"], ["Control+Backslash", "\\"]]) {
    await page.keyboard.press(key);
    const text = await message.textContent();
    assert.ok(text.endsWith(" can't be used as a shortcut: mirror windows could not read it back. Choose another key."), `${key}: ${text}`);
    assert.ok(text.split(" ")[0].endsWith(char), `${key}: ${text}`);
    assert.equal(await recent.locator(".shortcut-box").textContent(), "Press a key…", `${key}: still recording`);
  }
  // A control character, as some keyboards deliver for a key.
  await page.evaluate(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "\u001b[", bubbles: true })));
  assert.match(await message.textContent(), /can't be used as a shortcut/);
  assert.equal(fs.existsSync(app.dataFile("keybindings.json")), false, "nothing saved");
  await page.keyboard.press("Escape");
  assert.equal(await recent.locator(".shortcut-box").textContent(), "F2");
});

test("the MPL-2.0 source entry is offered only when its archive is next to the app", async (t) => {
  const app = await openApp();
  t.after(() => app.close());
  const { page } = app;
  const entry = page.locator("#view-licenses .about-entry", { has: page.locator(".about-name", { hasText: "MPL-2.0 source code" }) });
  const visit = async () => {
    await page.click("#view-device-manager [data-goto='view-licenses']");
    await page.waitForSelector("#view-licenses.active");
  };
  await visit();
  assert.equal(await entry.count(), 1);
  await page.waitForTimeout(500);  // the answer about the files is in
  assert.equal(await entry.isVisible(), false, "no archive, no entry");
  assert.equal(await page.locator("#view-licenses .about-entry:visible").count(), 4, "the other entries stay");
  await page.click("#view-licenses .back-link");
  fs.writeFileSync(require("node:path").join(app.folder.appDir, "mpl-source-code.zip"), "PK");
  await visit();
  await until(() => entry.isVisible(), "the entry once the archive is there");
});

test("theme switch applies at once, is saved and comes back on the next start", async (t) => {
  const app = await openApp();
  t.after(() => app.close());
  const { page } = app;
  assert.equal(await page.getAttribute("html", "data-theme"), "light");
  await page.click("#dmSettingsBtn");
  await page.click(".seg-btn[data-theme-value='dark']");
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  assert.equal(await page.locator(".seg-btn[data-theme-value='dark']").getAttribute("aria-pressed"), "true");
  await until(async () => fs.existsSync(app.dataFile("theme.json")), "theme saved");
  assert.deepEqual(JSON.parse(fs.readFileSync(app.dataFile("theme.json"), "utf8")), { theme: "dark" });
  const bg = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim());
  assert.equal(bg, "#070914");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
});

test("clipboard sharing is on until turned off, is saved and comes back on the next start", async (t) => {
  const app = await openApp();
  t.after(() => app.close());
  const { page } = app;
  await page.click("#dmSettingsBtn");
  const box = page.locator("#clipboardSync");
  await until(async () => box.isChecked(), "on by default");
  await box.uncheck();
  await until(async () => fs.existsSync(app.dataFile("mirror.json")), "setting saved");
  assert.deepEqual(JSON.parse(fs.readFileSync(app.dataFile("mirror.json"), "utf8")), { clipboard_sync: false });
  assert.equal(await page.locator("#clipboardSyncMessage").isHidden(), true);
  await page.reload();
  await page.click("#dmSettingsBtn");
  await until(async () => !(await page.locator("#clipboardSync").isChecked()), "off after a restart");
});

test("device tools with an unreachable phone, then a reachable one", async (t) => {
  const app = await openApp({
    devices: [{ alias: "Pixel 7", hostPort: "192.0.2.20:41235", serial: null }],
    rules: [{ glob: "-s 192.0.2.20:41235 shell getprop ro.product.model", err: "error: device '192.0.2.20:41235' not found\n", exit_code: 1 }],
  });
  t.after(() => app.close());
  const { page } = app;
  await row(page, "Pixel 7").locator(".device-menu-btn").click();
  await page.click('[data-menu-action="tools"]');
  await page.waitForSelector("#view-device-tools.active");
  assert.equal(await page.locator("#toolsTitle").textContent(), "Pixel 7");
  await page.waitForSelector("#toolsGrid.unreachable");
  await until(async () => (await page.locator("#toolsGrid dd").allTextContents()).every((v) => v === "—"), "dashes");

  // Cancelling the bug report confirmation changes nothing.
  await page.click("#toolsBugreport");
  assert.equal(await page.locator("#confirmTitle").textContent(), "Generate bug report?");
  assert.equal(await page.locator("#confirmOk").textContent(), "Generate bug report");
  await page.click("#confirmCancel");
  assert.equal(await page.locator("#toolsBugreport").isEnabled(), true);
  assert.equal(await page.locator("#toolsOutput").isHidden(), true);

  // Generating it for an unreachable phone answers the command's own text.
  await page.click("#toolsBugreport");
  await page.click("#confirmOk");
  await until(async () => (await page.locator("#toolsOutput").textContent()).startsWith("Error: Pixel 7 isn't connected right now."), "bug report refused", 20000);
  assert.equal(await page.locator("#toolsBugreport").textContent(), "Bug report");

  // The phone comes up over Wi-Fi under a new port: the live transport is used.
  app.adb.setRules([
    { glob: "-s 192.0.2.20:40000 shell getprop ro.product.model", out: "Pixel 7\n" },
    { glob: "-s 192.0.2.20:40000 shell dumpsys battery", out: "Current Battery Service state:\n  level: 87\n" },
    { glob: "-s 192.0.2.20:40000 shell getprop ro.build.version.release", out: "14\n" },
    { glob: "-s 192.0.2.20:40000 shell getprop ro.serialno", out: "SER7\n" },
    { glob: "-s 192.0.2.20:40000 shell cat /proc/uptime", out: "90061.2 1\n" },
  ]);
  app.adb.setDevices("List of devices attached\n192.0.2.20:40000 device product:panther model:Pixel_7 transport_id:3\n");
  await page.waitForTimeout(3500); // one status poll
  await page.click("#toolsRefresh");
  await until(async () => !(await page.locator("#toolsGrid").getAttribute("class")).includes("unreachable"), "reachable");
  const values = Object.fromEntries(await page.locator("#toolsGrid dd").evaluateAll((els) => els.map((e) => [e.dataset.field, e.textContent])));
  assert.deepEqual(values, { battery: "87%", storage: "—", android: "Android 14", model: "Pixel 7", serial: "SER7", uptime: "1d 1h", ip: "—" });
});

test("device tools: a long alias wraps, and Open the folder says when no file manager could open it", async (t) => {
  const alias = "Phone-" + "x".repeat(300);
  const app = await openApp({
    devices: [{ alias, hostPort: "192.0.2.20:41235", serial: null }],
    env: (folder) => {
      const bin = folder.base + "/bin";
      fs.mkdirSync(bin, { recursive: true });
      fs.writeFileSync(bin + "/xdg-open", "#!/bin/sh\nexit 3\n", { mode: 0o755 });
      return { PATH: bin + ":/usr/bin:/bin" };
    },
  });
  t.after(() => app.close());
  const { page } = app;
  await page.locator(".device-menu-btn").click();
  await page.click('[data-menu-action="tools"]');
  await page.waitForSelector("#view-device-tools.active");
  const sideways = await page.evaluate(() => document.scrollingElement.scrollWidth - document.scrollingElement.clientWidth);
  assert.ok(sideways <= 0, "sideways scroll of " + sideways + " px");
  await page.click("#toolsOpenFolder");
  await until(async () => (await page.locator("#toolsOutput").textContent()).startsWith(
    "Error: the file manager could not open the folder. The bug reports are in " + app.documents("Phone-xxx")), "failure said", 10000);
});

test("platform tools and the PC's changes in Settings: the Linux form", async (t) => {
  const app = await openApp();
  t.after(() => app.close());
  const { page } = app;
  // The app folder has its adb, so the first-run offer stays away.
  assert.equal(await page.locator("#adbNotice").isHidden(), true);
  await page.click("#dmSettingsBtn");
  await page.waitForSelector("#view-settings.active");
  await until(async () => (await page.locator("#ptStatus").textContent()).startsWith("Orvane uses "), "adb shown");

  // On Linux the action says how to get adb from the distribution; no licence, no download.
  await page.click("#ptGetBtn");
  const message = page.locator("#ptMessage");
  await until(async () => !(await message.isHidden()), "advice shown");
  assert.match(await message.textContent(), /^On Linux, install adb from your distribution instead: .*sudo apt install adb/);
  assert.equal(await page.locator("#ptLicense").isHidden(), true);
  assert.equal(await page.locator("#ptProgress").isHidden(), true);

  // The repository address: only http(s) is kept; empty means Google's again.
  const input = page.locator("#ptRepository");
  assert.equal(await input.getAttribute("placeholder"), "https://dl.google.com/android/repository/repository2-1.xml");
  await input.fill("file:///etc/repository2-1.xml");
  await page.click("#ptRepositorySave");
  await until(async () => (await message.textContent()).startsWith("Error: "), "refused address");
  assert.equal(fs.existsSync(app.dataFile("sdk_repository.json")), false);
  await input.fill("http://127.0.0.1:9/repository2-1.xml");
  await page.click("#ptRepositorySave");
  await until(async () => (await message.textContent()) === "Saved.", "saved address");
  assert.equal(JSON.parse(fs.readFileSync(app.dataFile("sdk_repository.json"), "utf8")).url, "http://127.0.0.1:9/repository2-1.xml");
  await input.fill("");
  await page.click("#ptRepositorySave");
  await until(async () => !fs.existsSync(app.dataFile("sdk_repository.json")), "back to the default");

  // Removing the PC's changes asks first; on Linux it removes the watcher's user unit.
  await page.click("#sysCleanupBtn");
  await page.waitForSelector("#confirmOverlay:not([hidden])");
  assert.equal(await page.locator("#confirmTitle").textContent(), "Remove Orvane's system changes?");
  await page.click("#confirmOk");
  const cleanup = page.locator("#sysCleanupMessage");
  await until(async () => !(await cleanup.isHidden()), "cleanup answered");
  assert.match(await cleanup.textContent(), /^Done\. .*No firewall rules are made on this system\.$/);
});
