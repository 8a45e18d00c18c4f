// Screenshots of every view in both themes (test-artifacts/browser/), at the
// window's default width and at the narrowest and a wide window.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { openApp, row } = require("./harness");

const STATUS = "List of devices attached\n" +
  "192.0.2.20:41235 device product:panther model:Pixel_7 transport_id:3\n" +
  "adb-R58M123-AbCdEf (2)._adb-tls-connect._tcp device product:dm1q model:SM_S911B transport_id:4\n" +
  "R3CT70ABCD device usb:1-1 product:husky model:Pixel_8_Pro transport_id:5\n";

const DEVICES = [
  { alias: "Pixel 7", hostPort: "192.0.2.20:41235", serial: null },
  { alias: "Galaxy S23", hostPort: "192.0.2.31:5555", serial: "R58M123" },
  { alias: "Kitchen tablet", hostPort: "192.0.2.40:40111", serial: null },
  { alias: "Test phone (USB)", hostPort: "", serial: "HT7A1B" },
];

for (const theme of ["light", "dark"]) {
  test(`every view in the ${theme} theme`, async (t) => {
    const app = await openApp({
      devices: DEVICES, devicesText: STATUS, open: false,
      files: theme === "dark" ? { "home/.local/share/com.vobra.assistant/theme.json": '{"theme":"dark"}' } : {},
    });
    t.after(() => app.close());
    const { page } = app;
    await page.route("**/cmd/start_qr_pairing", async (r) => {
      // A real QR image when the daemon is there; the page's own icon otherwise.
      const res = await r.fetch();
      const body = await res.text();
      if (body.startsWith('"data:image')) return r.fulfill({ response: res });
      const icon = await (await fetch(app.url + "icon.png")).arrayBuffer();
      return r.fulfill({ contentType: "application/json", body: JSON.stringify("data:image/png;base64," + Buffer.from(icon).toString("base64")) });
    });
    await app.open();
    await page.waitForFunction((th) => document.documentElement.getAttribute("data-theme") === th, theme);
    await row(page, "Galaxy S23").locator(".status-label").filter({ hasText: "Connected" }).waitFor();
    const shots = [];
    const shot = async (name) => shots.push(await app.screenshot(`${name}-${theme}`));

    for (const width of [480, 1400]) {
      await page.setViewportSize({ width, height: 860 });
      await shot(`device-manager-${width}`);
    }
    await page.setViewportSize({ width: 620, height: 860 });
    await shot("device-manager");
    await row(page, "Pixel 7").locator(".device-menu-btn").click();
    await shot("device-manager-menu");
    await page.keyboard.press("Escape");

    await page.click("#dmAddBtn");
    await page.locator("#qrImage").waitFor({ state: "visible" });
    await shot("wizard-step1");
    await page.setViewportSize({ width: 480, height: 860 });
    await shot("wizard-step1-480");
    await page.setViewportSize({ width: 620, height: 860 });
    await page.click(".wiz-tab[data-step='2']");
    await page.fill("#connectAddress", "192.0.2.20:41235");
    await page.waitForTimeout(3300);
    await shot("wizard-step2");
    await page.click("#wizHome");
    await shot("confirm-dialog");
    await page.click("#confirmOk");

    await row(page, "Pixel 7").locator(".device-menu-btn").click();
    await page.click('[data-menu-action="tools"]');
    await page.waitForFunction(() => !Array.from(document.querySelectorAll("#toolsGrid dd")).some((d) => d.textContent === "…"));
    await shot("device-tools");
    await page.click("#view-device-tools .back-link");

    await page.click("#dmSettingsBtn");
    await page.locator(".shortcut-row .shortcut-box").nth(1).click();
    await shot("settings");
    await page.keyboard.press("Escape");
    await page.click("#view-settings .back-link");

    await page.click("#view-device-manager [data-goto='view-licenses']");
    await page.waitForFunction(() => document.getElementById("aboutVersion").textContent !== "Version");
    await shot("about");
    await page.click("[data-goto='view-license-full']");
    await page.waitForFunction(() => document.getElementById("licenseText").textContent !== "Loading...");
    await shot("license-full");

    await page.click("#view-license-full .back-link");
    await page.click("#view-licenses .back-link");
    for (const d of await app.command("list_devices")) await app.command("remove_device", { id: d.id });
    app.adb.setDevices("List of devices attached\n\n");
    await page.reload();
    await page.locator("#dmEmpty").waitFor({ state: "visible" });
    await shot("device-manager-empty");

    assert.deepEqual(app.errors, []);
    assert.ok(shots.length >= 12);
    t.diagnostic("screenshots: " + shots.join(", "));
  });
}
