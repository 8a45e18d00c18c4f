// Orvane desktop page: every view of the app, driven by the native commands.
// The page keeps no durable state; everything lasting lives behind the commands.
if (!window.__VOBRA_MAIN_LOADED__) {
window.__VOBRA_MAIN_LOADED__ = true;
(function () {
  "use strict";

  // ---------------------------------------------------------------------------
  // Command bridge
  // ---------------------------------------------------------------------------

  const BRIDGE_NAME = "orvane";
  const NO_BRIDGE_TEXT = "Error: this page only works inside the Orvane app. Open Orvane to manage your devices.";

  function bridgeHandler() {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return handlers && handlers[BRIDGE_NAME] ? handlers[BRIDGE_NAME] : null;
  }

  // The headless command server serves this page under /TOKEN/ and answers
  // POST /TOKEN/cmd/NAME next to it.
  function commandEndpoint(name) {
    if (location.protocol !== "http:" && location.protocol !== "https:") return null;
    return new URL("cmd/" + encodeURIComponent(name), location.href).href;
  }

  async function postCommand(url, args) {
    const res = await fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
      cache: "no-store",
    });
    const text = await res.text();
    if (!res.ok) throw new Error(text || res.status + " " + res.statusText);
    return text === "" ? null : JSON.parse(text);
  }

  function errorText(err) {
    if (err && typeof err === "object" && "message" in err) return String(err.message);
    return String(err);
  }

  // Never throws: a failure comes back as "Error: " + its text.
  async function callBackend(name, args) {
    const payload = args || {};
    try {
      const handler = bridgeHandler();
      if (handler) return await handler.postMessage({ cmd: name, args: payload });
      const url = commandEndpoint(name);
      if (url) return await postCommand(url, payload);
      return NO_BRIDGE_TEXT;
    } catch (err) {
      return "Error: " + errorText(err);
    }
  }

  const isText = (v) => typeof v === "string";
  const isErrorText = (v) => isText(v) && v.startsWith("Error:");
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

  // ---------------------------------------------------------------------------
  // Small helpers
  // ---------------------------------------------------------------------------

  const $ = (id) => document.getElementById(id);
  const now = () => Date.now();
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  function escapeHtml(s) {
    return String(s == null ? "" : s)
      .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }

  function hostOf(hostPort) {
    const s = hostPort || "";
    const i = s.indexOf(":");
    return i < 0 ? s : s.slice(0, i);
  }

  function showOutput(el, text) {
    el.textContent = text;
    el.hidden = text === "";
  }

  function setButtonBusy(btn, busyLabel) {
    const label = btn.textContent;
    btn.disabled = true;
    btn.textContent = busyLabel;
    return () => { btn.disabled = false; btn.textContent = label; };
  }

  // ---------------------------------------------------------------------------
  // Views and dialogs
  // ---------------------------------------------------------------------------

  function showView(id) {
    const leavingWizard = isActive("view-wizard") && id !== "view-wizard";
    // A shortcut box records only while Settings is on screen.
    if (isActive("view-settings") && id !== "view-settings" && listeningActionId !== null) {
      listeningActionId = null;
      setShortcutMessage("");
      renderShortcuts();
    }
    for (const v of document.querySelectorAll(".view")) v.classList.toggle("active", v.id === id);
    window.scrollTo(0, 0);
    // A QR pairing lives only while the wizard is on screen.
    if (leavingWizard) {
      discoverGeneration++;
      stopQrPoll();
      cancelAutoConnect();
      callBackend("cancel_qr_pairing");
    }
  }

  const isActive = (id) => { const v = $(id); return !!v && v.classList.contains("active"); };

  let confirmResolve = null;

  function closeConfirm(result) {
    const resolve = confirmResolve;
    confirmResolve = null;
    $("confirmOverlay").hidden = true;
    $("confirmCancel").hidden = false;
    if (resolve) resolve(result);
  }

  function showConfirm(title, body, okLabel, checkboxLabel) {
    if (confirmResolve) closeConfirm(false);
    $("confirmTitle").textContent = title;
    $("confirmBody").textContent = body;
    $("confirmOk").textContent = okLabel || "OK";
    $("confirmCheck").checked = false;
    $("confirmCheckRow").hidden = !checkboxLabel;
    $("confirmCheckLabel").textContent = checkboxLabel || "";
    $("confirmOverlay").hidden = false;
    $("confirmOk").focus();
    return new Promise((resolve) => { confirmResolve = resolve; });
  }

  function showNotice(title, body) {
    const p = showConfirm(title, body, "OK");
    $("confirmCancel").hidden = true;
    return p;
  }

  // ---------------------------------------------------------------------------
  // Theme and shortcuts (preferences)
  // ---------------------------------------------------------------------------

  const SHORTCUT_ACTIONS = [
    { id: "panel_power", name: "Turn the phone screen off", description: "Blanks the phone while the mirror keeps running. Press it again to bring the screen back.", default: "Ctrl+S" },
    { id: "home", name: "Go to home screen", description: "Same as pressing the circle/home button on Android. Middle-click in the mirror window does this too.", default: "F1" },
    { id: "recent_apps", name: "Recent apps", description: "Same as pressing the square/overview button on Android - shows apps running in the background.", default: "F2" },
    { id: "rotate_view", name: "Rotate the mirror view", description: "Puts the window back to the shape of the picture it is showing. Only needed by hand when the phone changed shape without the window following on its own.", default: "Ctrl+R" },
    { id: "game_mode", name: "Game mode", description: "While it is on, single keys act as shortcuts instead of being typed into the phone. This is what makes W A S D usable.", default: "F12" },
    { id: "swipe_up", name: "Swipe up", description: "Scrolls up, the way the Up arrow or a scroll wheel would - so you see what is above.", default: "W" },
    { id: "swipe_down", name: "Swipe down", description: "Scrolls down - so you see what is below.", default: "S" },
    { id: "swipe_left", name: "Swipe left", description: "Moves left, the way the Left arrow would.", default: "A" },
    { id: "swipe_right", name: "Swipe right", description: "Moves right, the way the Right arrow would.", default: "D" },
    { id: "drag_up", name: "Drag up (hold)", description: "While held, drags up continuously - like holding the left mouse button and moving, not a quick flick. Needs a different key than Swipe up.", default: "" },
    { id: "drag_down", name: "Drag down (hold)", description: "While held, drags down continuously. Needs a different key than Swipe down.", default: "" },
    { id: "drag_left", name: "Drag left (hold)", description: "While held, drags left continuously. Needs a different key than Swipe left.", default: "" },
    { id: "drag_right", name: "Drag right (hold)", description: "While held, drags right continuously. Needs a different key than Swipe right.", default: "" },
  ];
  const GAME_MODE_ACTION_IDS = new Set(["game_mode", "swipe_up", "swipe_down", "swipe_left", "swipe_right",
    "drag_up", "drag_down", "drag_left", "drag_right"]);
  const MODIFIER_KEYS = new Set(["Control", "Alt", "Shift", "Meta"]);
  // What the mirror window does with keys and clicks no shortcut can take
  // (`keys`: the shortcut texts they would have). Settings lists them all.
  const MIRROR_FIXED_KEYS = [
    { label: "Esc", keys: ["Escape"], does: "Escape on the phone: closes menus and dialogs in most apps" },
    { label: "Enter", keys: ["Enter"], does: "Enter on the phone" },
    { label: "Backspace, Delete", keys: ["Backspace", "Delete"], does: "Delete the text before or after the cursor" },
    { label: "Tab", keys: ["Tab"], does: "Move to the next field" },
    { label: "Arrow keys", keys: ["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"], does: "Move the cursor or the selection" },
    { label: "Home, End, Page Up, Page Down", keys: ["Home", "End", "PageUp", "PageDown"], does: "Jump through text and lists" },
    { label: "Ctrl+V", keys: ["Ctrl+V"], does: "Paste this computer's text into the phone" },
    { label: "Ctrl+Shift+R", keys: ["Ctrl+Shift+R"], does: "Start or stop recording the mirror to a video in the Videos folder" },
    { label: "Ctrl+Shift+S", keys: ["Ctrl+Shift+S"], does: "Save the phone's picture as a PNG next to the recordings" },
    { label: "Other keys", keys: [], does: "Letters, digits and signs are typed into the phone" },
    { label: "Right-click", keys: [], does: "Back (it also wakes the phone's screen)" },
    { label: "Middle-click", keys: [], does: "Home screen" },
    { label: "Ctrl+wheel", keys: [], does: "Pinch to zoom" },
  ];

  // The fixed key a shortcut text would take over, if any: the key itself,
  // also with Shift (the mirror window sends a Shift+arrow as the arrow).
  function fixedKeyOf(sc) {
    const parts = sc.split("+");
    const bare = !parts.includes("Ctrl") && !parts.includes("Alt");
    return MIRROR_FIXED_KEYS.find((f) => f.keys.includes(sc) || (bare && f.keys.includes(parts[parts.length - 1])));
  }

  let shortcutOverrides = {};
  let listeningActionId = null;

  function applyTheme(theme) {
    const value = theme === "dark" ? "dark" : "light";
    document.documentElement.setAttribute("data-theme", value);
    for (const b of document.querySelectorAll(".seg-btn")) {
      const on = b.dataset.themeValue === value;
      b.classList.toggle("active", on);
      b.setAttribute("aria-pressed", on ? "true" : "false");
    }
  }

  async function loadTheme() {
    applyTheme(await callBackend("get_theme"));
  }

  async function chooseTheme(value) {
    applyTheme(value);
    await callBackend("set_theme", { theme: value });
  }

  async function loadClipboardSync() {
    $("clipboardSync").checked = (await callBackend("get_clipboard_sync")) !== false;
  }

  async function chooseClipboardSync() {
    const on = $("clipboardSync").checked;
    const answer = await callBackend("set_clipboard_sync", { on });
    const message = $("clipboardSyncMessage");
    message.hidden = !isErrorText(answer);
    message.textContent = isErrorText(answer) ? answer : "";
    if (isErrorText(answer)) $("clipboardSync").checked = !on;
  }

  // Modifiers always in the order Ctrl, Alt, Shift, then the key; the mirror
  // window builds the same text from its own key events.
  function describeKey(e) {
    if (MODIFIER_KEYS.has(e.key)) return "";
    const parts = [];
    if (e.ctrlKey) parts.push("Ctrl");
    if (e.altKey) parts.push("Alt");
    if (e.shiftKey) parts.push("Shift");
    parts.push(e.key.length === 1 ? e.key.toUpperCase() : e.key);
    return parts.join("+");
  }

  function bindingNeedsGameMode(shortcut) {
    if (!shortcut) return false;
    const parts = shortcut.split("+");
    if (parts.includes("Ctrl") || parts.includes("Alt")) return false;
    return parts[parts.length - 1].length === 1;
  }

  function currentShortcut(action) {
    return Object.prototype.hasOwnProperty.call(shortcutOverrides, action.id)
      ? shortcutOverrides[action.id] : action.default;
  }

  async function loadShortcuts() {
    const answer = await callBackend("get_keybindings");
    shortcutOverrides = {};
    if (!isText(answer)) return;
    try {
      const parsed = JSON.parse(answer);
      if (isObject(parsed)) {
        for (const [k, v] of Object.entries(parsed)) if (isText(v)) shortcutOverrides[k] = v;
      }
    } catch (_) { /* unreadable: no overrides */ }
  }

  // Writes all 13 actions so the file alone says what every action is bound to.
  async function saveShortcuts() {
    const map = {};
    for (const a of SHORTCUT_ACTIONS) map[a.id] = currentShortcut(a);
    const answer = await callBackend("set_keybindings", { bindings: JSON.stringify(map) });
    if (isText(answer) && answer !== "") {
      setShortcutMessage("Could not save the shortcut. " + answer);
      return false;
    }
    return true;
  }

  function setShortcutMessage(text) {
    const el = $("shortcutMessage");
    el.textContent = text;
    el.hidden = text === "";
  }

  function renderShortcuts() {
    const rows = [];
    for (const a of SHORTCUT_ACTIONS) {
      if (GAME_MODE_ACTION_IDS.has(a.id)) continue;
      const sc = currentShortcut(a);
      const listening = listeningActionId === a.id;
      const box = listening ? "Press a key…" : (sc || "Not set");
      const desc = a.description + (bindingNeedsGameMode(sc) ? " Works while game mode is on." : "");
      rows.push(
        `<div class="shortcut-row" data-action="${a.id}">` +
          `<div class="shortcut-text"><div class="setting-name">${escapeHtml(a.name)}</div>` +
          `<div class="setting-desc">${escapeHtml(desc)}</div></div>` +
          `<div class="shortcut-controls">` +
          `<button type="button" class="shortcut-box${listening ? " listening" : ""}" data-shortcut-box="${a.id}">${escapeHtml(box)}</button>` +
          (sc !== a.default ? `<button type="button" class="btn btn-small btn-ghost" data-shortcut-reset="${a.id}">Reset</button>` : "") +
          `</div></div>`);
    }
    $("shortcutList").innerHTML = rows.join("");
    $("fixedKeyList").innerHTML = MIRROR_FIXED_KEYS.map((f) =>
      `<div class="shortcut-row"><div class="shortcut-text"><div class="setting-desc">${escapeHtml(f.does)}</div></div>` +
      `<div class="fixed-key">${escapeHtml(f.label)}</div></div>`).join("");
  }

  function toggleListening(actionId) {
    if (listeningActionId === actionId) {
      listeningActionId = null;
      setShortcutMessage("");
    } else {
      listeningActionId = actionId;
      setShortcutMessage("Press the combination you want. Escape cancels.");
    }
    renderShortcuts();
  }

  // The mirror window reads its shortcuts back from a file that cannot hold
  // these characters; a shortcut made of one would never work.
  function shortcutReadable(sc) {
    return !/["\\<>\u0000-\u001f\u007f]/.test(sc);
  }

  async function onShortcutKey(e) {
    if (!listeningActionId || !isActive("view-settings")) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "Escape") {
      listeningActionId = null;
      setShortcutMessage("");
      renderShortcuts();
      return;
    }
    const sc = describeKey(e);
    if (!sc) return;
    if (!shortcutReadable(sc)) {
      setShortcutMessage(sc + " can't be used as a shortcut: mirror windows could not read it back. Choose another key.");
      return;
    }
    const fixed = fixedKeyOf(sc);
    if (fixed) {
      setShortcutMessage(sc + " is fixed in the mirror window (" + fixed.does + "). Choose another key.");
      return;
    }
    const action = SHORTCUT_ACTIONS.find((a) => a.id === listeningActionId);
    // Only shortcuts this page shows: the game-mode group is switched off, and
    // every shown action comes before it in the mirror window's order anyway.
    const other = SHORTCUT_ACTIONS.find((a) => a.id !== action.id && !GAME_MODE_ACTION_IDS.has(a.id) &&
      currentShortcut(a) === sc);
    if (other) {
      setShortcutMessage(sc + " is already used by \"" + other.name + "\".");
      return;
    }
    shortcutOverrides[action.id] = sc;
    listeningActionId = null;
    renderShortcuts();
    if (await saveShortcuts()) {
      setShortcutMessage(bindingNeedsGameMode(sc)
        ? "Saved as " + sc + ". A single key only acts while game mode is on " +
          "- with it off, that key is typed into the phone as usual. " +
          "Mirror windows you open from now on will use it."
        : "Saved as " + sc + ". Mirror windows you open from now on will use it.");
    }
    renderShortcuts();
  }

  async function resetShortcut(actionId) {
    const action = SHORTCUT_ACTIONS.find((a) => a.id === actionId);
    if (!action) return;
    delete shortcutOverrides[actionId];
    if (listeningActionId === actionId) listeningActionId = null;
    renderShortcuts();
    if (await saveShortcuts()) setShortcutMessage("Back to " + action.default + ".");
    renderShortcuts();
  }

  // ---------------------------------------------------------------------------
  // adb device listing
  // ---------------------------------------------------------------------------

  const ADB_LINE = /^(.*?)\s+(device|offline|unauthorized|authorizing|connecting|bootloader|recovery|sideload|host|no permissions)(?:\s|$)/;
  const DOTTED_ADDRESS = /^\d[\d.]*:\d+$/;
  const CONNECT_TIMEOUT_MS = 30000;
  const RECONNECT_GRACE_MS = 120000;
  const MIRROR_FAILED_MS = 5000;
  const STATUS_POLL_MS = 3000;
  const QR_POLL_MS = 1500;

  function parseAdbLine(line) {
    const m = ADB_LINE.exec(line.trim());
    if (!m) return null;
    const address = m[1].trim();
    return address ? { address, state: m[2], line: line.trim() } : null;
  }

  // Parsed once per distinct status text: a render asks for it several times per row.
  let parsedFor = null;
  let parsedLines = [];
  let parsedConnected = [];
  function statusLines() {
    if (parsedFor !== lastStatusText) {
      parsedFor = lastStatusText;
      parsedLines = [];
      for (const raw of lastStatusText.split("\n")) {
        const p = parseAdbLine(raw);
        if (p) parsedLines.push(p);
      }
      parsedConnected = parsedLines.filter((l) => l.state === "device").map((l) => l.address);
    }
    return parsedLines;
  }

  function connectedAddresses() {
    statusLines();
    return parsedConnected;
  }

  function isUsbAddress(address) {
    return !address.includes(":") && !address.includes("._tcp") && !address.includes(" ") && !address.startsWith("adb-");
  }

  // The transport adb has for a saved device right now; USB wins when both are up.
  function liveTransport(d) {
    const connected = connectedAddresses();
    const serial = d.serial || "";
    const saved = d.host_port || "";
    const ip = hostOf(saved);
    let hit;
    if (serial && (hit = connected.find((a) => isUsbAddress(a) && a.includes(serial)))) return { address: hit, kind: "usb" };
    if (saved && connected.includes(saved)) return { address: saved, kind: "wifi" };
    if (ip && (hit = connected.find((a) => a.startsWith(ip + ":")))) return { address: hit, kind: "wifi" };
    if (serial && (hit = connected.find((a) => a.includes(serial)))) return { address: hit, kind: "wifi" };
    if (ip && mdnsMap.size > 0 && (hit = connected.find((a) => mdnsMap.has(a) && hostOf(mdnsMap.get(a)) === ip))) {
      return { address: hit, kind: "wifi" };
    }
    return { address: null, kind: null };
  }

  const findLiveAddress = (d) => liveTransport(d).address;

  // ---------------------------------------------------------------------------
  // Device Manager state
  // ---------------------------------------------------------------------------

  let devices = [];
  let lastStatusText = "";
  let dmSearchQuery = "";
  let dmStatusFilter = "all";
  let dmSortMode = "name-asc";
  let dmSelectionMode = false;
  let dmSelectedIds = new Set();
  let openMenuDeviceId = null;
  const connectingUntil = new Map();
  // Devices whose start_mirror has not answered yet. A connected row drops its
  // connecting state on the next redraw, so this is what stops a second click
  // from launching a second engine meanwhile.
  const mirrorLaunching = new Set();
  const failedUntil = new Map();
  const lastSeenConnected = new Map();
  const lastTransportKind = new Map();
  let openMirrors = new Set();
  const mirrorKind = new Map();
  // When this page launched each open mirror: its window takes a few seconds
  // to appear, and Show meanwhile waits for it.
  const mirrorLaunchedAt = new Map();
  const MIRROR_WINDOW_WAIT_MS = 10000;
  const focusWaiting = new Set();
  let mdnsMap = new Map();
  let systemHealth = null;
  let systemNoticeDismissed = false;
  let systemNoticeMessage = "";
  let systemNoticeDone = "";
  // Transient labels of a row menu's "Send file" entry, kept across rebuilds.
  const sendFileLabel = new Map();
  let statusTimer = null;

  const keyOf = (d) => String(d.id);
  const deviceById = (id) => devices.find((d) => String(d.id) === String(id));
  const aliasEditing = () => !!document.querySelector(".device-alias-input");

  function connectingInFlight(id) {
    const until = connectingUntil.get(id);
    if (until === undefined) return false;
    if (until > now()) return true;
    connectingUntil.delete(id);
    return false;
  }

  function deviceStatus(d) {
    const markSeen = () => { lastSeenConnected.set(d.id, now()); connectingUntil.delete(d.id); return "connected"; };
    if (openMirrors.has(keyOf(d))) return markSeen();
    if (findLiveAddress(d)) return markSeen();
    if (connectingInFlight(d.id)) return "connecting";
    if (!d.host_port) return "disconnected";
    const seen = lastSeenConnected.get(d.id);
    if (seen !== undefined && now() - seen < RECONNECT_GRACE_MS) return "reconnecting";
    return "disconnected";
  }

  const STATUS_LABELS = { connected: "Connected", connecting: "Connecting...", reconnecting: "Reconnecting...", disconnected: "Disconnected" };

  function mirrorFailure(id) {
    const f = failedUntil.get(id);
    if (!f) return null;
    if (f.until > now()) return f;
    failedUntil.delete(id);
    return null;
  }

  const nameCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

  function visibleDevices() {
    const q = dmSearchQuery.trim().toLowerCase();
    let list = devices.slice();
    if (q) list = list.filter((d) => (d.alias || "").toLowerCase().includes(q) || (d.host_port || "").toLowerCase().includes(q));
    if (dmStatusFilter !== "all") {
      list = list.filter((d) => (deviceStatus(d) === "connected") === (dmStatusFilter === "connected"));
    }
    const byName = (a, b) => nameCollator.compare(a.alias || "", b.alias || "");
    const sorts = {
      "name-asc": byName,
      "name-desc": (a, b) => byName(b, a),
      "added-desc": (a, b) => b.id - a.id,
      "added-asc": (a, b) => a.id - b.id,
    };
    return list.sort(sorts[dmSortMode] || byName);
  }

  function usbCandidates() {
    const savedSerials = new Set(devices.map((d) => d.serial).filter(Boolean));
    const liveAddresses = new Set(devices.map(findLiveAddress).filter(Boolean));
    const out = [];
    for (const l of statusLines()) {
      if (l.state !== "device" || !isUsbAddress(l.address)) continue;
      if (savedSerials.has(l.address) || liveAddresses.has(l.address)) continue;
      const m = /(?:^|\s)model:(\S+)/.exec(l.line);
      out.push({ serial: l.address, model: m ? m[1].replace(/_/g, " ") : null });
    }
    return out;
  }

  // ---------------------------------------------------------------------------
  // Row rendering
  // ---------------------------------------------------------------------------

  // The link icon's states differ by shape (styles.css draws each shape): all
  // three arcs lit when connected, only the inner arc while (re)connecting,
  // all dimmed under a slash when disconnected.
  function linkIconModel(kind, status) {
    const shape = status === "connected" ? "on" : (status === "disconnected" ? "off" : "partial");
    const usb = kind === "usb";
    return {
      shape: usb ? (shape === "off" ? "usb-off" : "usb-on") : "wifi-" + shape,
      cls: "link-icon state-" + status,
      label: usb ? "USB" : "Wi-Fi",
      title: usb ? "Connected by USB" : "Wi-Fi",
    };
  }

  function linkIconHtml(icon) {
    return `<span class="${icon.cls}" data-shape="${icon.shape}" role="img" aria-label="${icon.label}" title="${icon.title}"></span>`;
  }

  function rowMenu(d, upward) {
    const send = sendFileLabel.get(d.id);
    const entries = [
      ["tools", "Device tools…"],
      ["send", send ? send.label : "Send file", send && send.busy],
      ["restart", "Restart device"],
      ["rename", "Edit alias"],
      ["repair", "Re-pair this device"],
      ["remove", "Remove device", false, "menu-item-danger"],
    ];
    return `<div class="menu row-menu${upward ? " menu-up" : ""}" role="menu">` +
      entries.map(([act, label, disabled, cls]) =>
        `<button type="button" class="menu-item${cls ? " " + cls : ""}" data-menu-action="${act}"${disabled ? " disabled" : ""}>${escapeHtml(label)}</button>`).join("") +
      `</div>`;
  }

  // What one device row shows. Rows are drawn from this model, and a poll that
  // changes only texts and states patches those into the existing elements.
  function rowModel(d, index, count) {
    const key = keyOf(d);
    const status = deviceStatus(d);
    const live = liveTransport(d);
    if (live.kind) lastTransportKind.set(d.id, live.kind);
    const mirroring = openMirrors.has(key);
    // A phone saved without a Wi-Fi address can only ever be on the cable.
    const kind = (mirroring && mirrorKind.get(key)) || live.kind || lastTransportKind.get(d.id) || (d.host_port ? "wifi" : "usb");
    const failure = mirrorFailure(d.id);
    let label = STATUS_LABELS[status];
    let labelClass = "status-" + status;
    let labelTitle = "";
    // An open mirror whose phone adb no longer lists waits for it to come back.
    const linkDown = mirroring && !findLiveAddress(d);
    if (failure) { label = "Mirror failed"; labelClass = "status-failed"; labelTitle = failure.reason; }
    else if (linkDown) {
      label = "Link lost";
      labelClass = "status-reconnecting";
      labelTitle = "The mirror window is waiting for the phone to come back";
    } else if (mirroring) label = "Mirroring";
    const selected = dmSelectedIds.has(d.id);
    let action = null;
    if (!dmSelectionMode) {
      if (status === "connecting") action = { text: "Connecting...", cls: "btn-secondary", disabled: true };
      else if (status === "connected") action = { text: mirroring ? "Show" : "Mirror", cls: "btn-primary", disabled: false };
      else if (d.host_port) action = { text: "Connect", cls: "btn-secondary", disabled: false };
    }
    const menuOpen = !dmSelectionMode && openMenuDeviceId === d.id;
    return {
      key: "d" + d.id,
      id: d.id,
      rowClass: "device-row" + (selected ? " selected" : "") + (dmSelectionMode ? " selecting" : "") + (menuOpen ? " menu-open" : ""),
      mainClass: "device-main" + (status === "connecting" && !dmSelectionMode ? " busy" : ""),
      mainTitle: dmSelectionMode ? "Click to select"
        : mirroring ? "Already mirroring - click to bring its window to the front" : "Click to mirror this device",
      check: dmSelectionMode ? selected : null,
      icon: linkIconModel(kind, linkDown ? "reconnecting" : status),
      alias: d.alias,
      statusClass: "device-status " + labelClass,
      statusTitle: labelTitle,
      label,
      address: d.host_port ? d.host_port : (d.serial ? "USB · " + d.serial : "USB"),
      action,
      menu: menuOpen ? rowMenu(d, count >= 3 && index >= count - 2) : "",
    };
  }

  // Rows whose layout differs (checkbox, action button, open menu) are redrawn whole.
  const rowStructure = (m) => (m.html !== undefined ? m.html : `${m.check === null}|${m.action === null}|${m.menu}`);

  function rowHtml(m) {
    if (m.html !== undefined) return m.html;
    const action = m.action
      ? `<button type="button" class="btn btn-small ${m.action.cls} device-action" data-row-action="mirror"${m.action.disabled ? " disabled" : ""}>${m.action.text}</button>`
      : "";
    const menu = m.check !== null ? "" :
      `<div class="menu-anchor"><button type="button" class="btn btn-icon menu-btn device-menu-btn" data-row-action="menu" title="More actions" aria-label="More actions">⋮</button>${m.menu}</div>`;
    return `<div class="${m.rowClass}" data-id="${m.id}" data-key="${m.key}">` +
      `<div class="${m.mainClass}" title="${escapeHtml(m.mainTitle)}">` +
      (m.check !== null ? `<input type="checkbox" class="device-check" tabindex="-1"${m.check ? " checked" : ""}>` : "") +
      linkIconHtml(m.icon) +
      `<div class="device-text"><div class="device-alias">${escapeHtml(m.alias)}</div>` +
      `<div class="${m.statusClass}" title="${escapeHtml(m.statusTitle)}"><span class="status-label">${escapeHtml(m.label)}</span></div>` +
      `<div class="device-address">${escapeHtml(m.address)}</div></div></div>` +
      `<div class="device-side">${action}${menu}</div></div>`;
  }

  function setText(el, text) { if (el.textContent !== text) el.textContent = text; }
  function setAttr(el, name, value) { if (el.getAttribute(name) !== value) el.setAttribute(name, value); }

  function patchRow(el, m) {
    setAttr(el, "class", m.rowClass);
    const main = el.firstElementChild;
    setAttr(main, "class", m.mainClass);
    setAttr(main, "title", m.mainTitle);
    const check = main.querySelector(".device-check");
    if (check) check.checked = m.check;
    const icon = main.querySelector(".link-icon");
    setAttr(icon, "class", m.icon.cls);
    setAttr(icon, "data-shape", m.icon.shape);
    setAttr(icon, "aria-label", m.icon.label);
    setAttr(icon, "title", m.icon.title);
    setText(main.querySelector(".device-alias"), m.alias);
    const st = main.querySelector(".device-status");
    setAttr(st, "class", m.statusClass);
    setAttr(st, "title", m.statusTitle);
    setText(st.firstElementChild, m.label);
    setText(main.querySelector(".device-address"), m.address);
    const btn = el.querySelector(".device-action");
    if (btn && m.action) {
      setAttr(btn, "class", "btn btn-small " + m.action.cls + " device-action");
      btn.disabled = m.action.disabled;
      setText(btn, m.action.text);
    }
  }

  function offerRowModel(c) {
    return { key: "offer", html: `<div class="device-row offer-row" data-key="offer">` +
      `<div class="device-main offer-main">${linkIconHtml(linkIconModel("usb", "connected"))}<div class="device-text">` +
      `<div class="device-alias">${escapeHtml(c.model || c.serial)}</div>` +
      `<div class="device-address">Connected by cable — not added yet</div></div></div>` +
      `<div class="device-side"><button type="button" class="btn btn-small btn-primary" data-usb-add="${escapeHtml(c.serial)}">Add device</button></div></div>` };
  }

  // While an alias is being edited the list stays as it is: every redraw
  // (poll, mirror launch, failure timer, row menu, send file) waits for the
  // rename to finish, which redraws.
  function renderDeviceList() {
    if (aliasEditing()) return;
    const list = $("deviceList");
    if (devices.length === 0) {
      list.hidden = true;
      $("dmNoMatch").hidden = true;
      renderEmptyState();
      return;
    }
    $("dmEmpty").hidden = true;
    list.hidden = false;
    const visible = visibleDevices();
    const rows = visible.map((d, i) => rowModel(d, i, visible.length));
    if (!dmSelectionMode) {
      const c = usbCandidates()[0];
      if (c) rows.push(offerRowModel(c));
    }
    patchRows(list, rows);
    $("dmNoMatch").hidden = visible.length > 0;
    renderToolbar();
  }

  // A poll mostly redraws rows that did not change: keep those elements, patch
  // rows whose texts or states changed, redraw a row whose layout changed, and
  // rebuild everything only when the set or order of rows changed.
  let shownRows = [];
  function patchRows(list, rows) {
    const current = list.children;
    const sameRows = current.length === rows.length && shownRows.length === rows.length &&
      rows.every((m, i) => current[i].dataset.key === m.key && shownRows[i].key === m.key);
    if (!sameRows) {
      list.innerHTML = rows.map(rowHtml).join("");
    } else {
      for (let i = 0; i < rows.length; i++) {
        if (rowStructure(rows[i]) !== rowStructure(shownRows[i])) current[i].outerHTML = rowHtml(rows[i]);
        else if (rows[i].html === undefined) patchRow(current[i], rows[i]);
      }
    }
    shownRows = rows;
  }

  function renderEmptyState() {
    const c = usbCandidates()[0];
    $("dmEmpty").hidden = false;
    $("deviceList").hidden = true;
    $("dmToolbar").hidden = true;
    $("dmSelectionBar").hidden = true;
    const btn = $("dmEmptyBtn");
    if (c) {
      $("dmEmptyTitle").textContent = (c.model || c.serial) + " is connected by cable";
      $("dmEmptyBody").textContent = "Add it and you can mirror it right away — over USB there is nothing to pair.";
      if (!btn.disabled) btn.textContent = "Add device";
      btn.dataset.usbAdd = c.serial;
    } else {
      $("dmEmptyTitle").textContent = "No devices yet";
      $("dmEmptyBody").textContent = "Add your first Android device to connect and control it over your local network.";
      btn.textContent = "+ Add device";
      btn.disabled = false;
      delete btn.dataset.usbAdd;
    }
  }

  function renderToolbar() {
    $("dmToolbar").hidden = devices.length < 2;
    const bar = $("dmSelectionBar");
    bar.hidden = !dmSelectionMode;
    $("dmSelectionCount").textContent = dmSelectedIds.size + " selected";
    $("dmSelectionRemove").disabled = dmSelectedIds.size === 0;
  }

  // ---------------------------------------------------------------------------
  // Loading, polling and keeping the saved list current
  // ---------------------------------------------------------------------------

  async function loadDevices(reconcile) {
    if (reconcile) await callBackend("reconcile_devices");
    const answer = await callBackend("list_devices");
    devices = Array.isArray(answer) ? answer : [];
    if (devices.length < 2 && dmSelectionMode) { dmSelectionMode = false; dmSelectedIds = new Set(); }
    if (openMenuDeviceId !== null && !deviceById(openMenuDeviceId)) openMenuDeviceId = null;
    renderDeviceList();
  }

  async function refreshOpenMirrors() {
    const answer = await callBackend("list_open_mirrors");
    if (!Array.isArray(answer)) return;
    const keys = new Set();
    for (const entry of answer) {
      const key = isObject(entry) && "key" in entry ? String(entry.key) : String(entry);
      keys.add(key);
      if (isObject(entry) && entry.kind) mirrorKind.set(key, entry.kind);
    }
    for (const k of [...mirrorKind.keys()]) if (!keys.has(k)) mirrorKind.delete(k);
    for (const k of [...mirrorLaunchedAt.keys()]) if (!keys.has(k)) mirrorLaunchedAt.delete(k);
    openMirrors = keys;
  }

  async function refreshMdnsIfNeeded() {
    mdnsMap = new Map();
    const needed = devices.some((d) => d.host_port && !findLiveAddress(d));
    if (!needed) return;
    const answer = await callBackend("mdns_transports");
    if (!Array.isArray(answer)) return;
    const map = new Map();
    for (const pair of answer) if (Array.isArray(pair) && pair.length >= 2) map.set(String(pair[0]), String(pair[1]));
    mdnsMap = map;
  }

  async function learnMissingSerials() {
    for (const d of devices.slice()) {
      if (d.serial) continue;
      const live = findLiveAddress(d);
      const m = live && /^adb-([A-Za-z0-9]+)-/.exec(live);
      if (!m) continue;
      const answer = await callBackend("update_device", { id: d.id, alias: null, hostPort: null, serial: m[1] });
      if (Array.isArray(answer)) devices = answer;
      else d.serial = m[1];
    }
  }

  async function syncDeviceAddresses() {
    for (const d of devices.slice()) {
      const live = findLiveAddress(d);
      if (!live) continue;
      const address = DOTTED_ADDRESS.test(live) ? live : mdnsMap.get(live);
      if (!address || !DOTTED_ADDRESS.test(address) || address === d.host_port) continue;
      const answer = await callBackend("update_device", { id: d.id, alias: null, hostPort: address, serial: null });
      if (Array.isArray(answer)) devices = answer;
      else d.host_port = address;
    }
  }

  async function refreshStatus() {
    statusTimer = null;
    try {
      const answer = await callBackend("get_status");
      lastStatusText = isText(answer) ? answer : "";
      renderLiveStatus();
      if (isActive("view-device-manager")) {
        if (devices.length === 0) renderEmptyState();
        else if (!aliasEditing()) {
          await refreshOpenMirrors();
          await refreshMdnsIfNeeded();
          await learnMissingSerials();
          await syncDeviceAddresses();
          if (!aliasEditing()) renderDeviceList();
        }
      }
    } catch (err) {
      console.error("status poll", err);
    } finally {
      statusTimer = setTimeout(refreshStatus, STATUS_POLL_MS);
    }
  }

  function startStatusPoll() {
    if (statusTimer === null) refreshStatus();
  }

  // ---------------------------------------------------------------------------
  // Mirror, menu actions, USB offer
  // ---------------------------------------------------------------------------

  async function connectAndMirror(id) {
    let d = deviceById(id);
    if (!d || mirrorLaunching.has(d.id) || connectingInFlight(d.id)) return;
    const key = keyOf(d);
    if (openMirrors.has(key)) {
      let answer = await callBackend("focus_mirror", { key });
      // Launched moments ago: its window comes up by itself, so wait for it
      // and bring it forward then.
      const starting = () => mirrorLaunchedAt.has(key) && now() - mirrorLaunchedAt.get(key) < MIRROR_WINDOW_WAIT_MS;
      if (answer === "not-found" && starting()) {
        if (focusWaiting.has(key)) return;
        focusWaiting.add(key);
        try {
          while (answer === "not-found" && starting()) {
            await sleep(400);
            answer = await callBackend("focus_mirror", { key });
          }
        } finally {
          focusWaiting.delete(key);
        }
      }
      if (answer === "focused") return;
      if (answer === "not-found") {
        await showNotice("Already open", "\"" + d.alias + "\" is already being mirrored. Its window could not be brought to the front - look for \"Orvane Connect\" on the taskbar.");
        return;
      }
      openMirrors.delete(key);
      mirrorKind.delete(key);
      if (mirrorLaunching.has(d.id) || connectingInFlight(d.id)) return;
    }
    if (!d.host_port && !findLiveAddress(d)) {
      await showNotice("Cable not connected", "\"" + d.alias + "\" was added over USB and Orvane cannot see it right now. Plug the cable back in, then try again.");
      return;
    }
    connectingUntil.set(d.id, now() + CONNECT_TIMEOUT_MS);
    mirrorLaunching.add(d.id);
    try {
      await launchMirror(d, key);
    } finally {
      mirrorLaunching.delete(d.id);
    }
  }

  async function launchMirror(d, key) {
    const id = d.id;
    renderDeviceList();
    let saved = d.host_port || "";
    if (saved && !findLiveAddress(d)) {
      const res = await callBackend("connect_and_grant", { hostPort: saved, serial: d.serial || null });
      if (isObject(res) && isText(res.host_port) && res.host_port && res.host_port !== saved) {
        const answer = await callBackend("update_device", { id: d.id, alias: null, hostPort: res.host_port, serial: null });
        if (Array.isArray(answer)) devices = answer;
        saved = res.host_port;
        d = deviceById(id) || d;
        d.host_port = saved;
      }
    }
    const live = liveTransport(d);
    const target = live.address || saved;
    const answer = await callBackend("start_mirror", {
      hostPort: target, deviceKey: key, wifiAddress: saved || null, alias: d.alias || null,
    });
    if (isText(answer) && answer.startsWith("Already open")) {
      openMirrors.add(key);
      connectingUntil.delete(d.id);
      renderDeviceList();
      return;
    }
    if (isText(answer) && answer.startsWith("Opening")) {
      openMirrors.add(key);
      mirrorLaunchedAt.set(key, now());
      if (live.kind) mirrorKind.set(key, live.kind);
      renderDeviceList();
      return;
    }
    connectingUntil.delete(d.id);
    const reason = isText(answer) && answer ? answer : "Unknown error.";
    failedUntil.set(d.id, { until: now() + MIRROR_FAILED_MS, reason });
    setTimeout(() => { mirrorFailure(d.id); renderDeviceList(); }, MIRROR_FAILED_MS + 10);
    renderDeviceList();
    await showNotice("Couldn't open the mirror", reason);
  }

  function closeMenus() {
    let changed = false;
    if (openMenuDeviceId !== null) { openMenuDeviceId = null; changed = true; }
    $("dmBulkMenu").hidden = true;
    if (changed && !aliasEditing()) renderDeviceList();
  }

  function toggleRowMenu(id) {
    const open = openMenuDeviceId === id ? null : id;
    $("dmBulkMenu").hidden = true;
    openMenuDeviceId = open;
    renderDeviceList();
  }

  function usablePath(answer) {
    return isText(answer) && answer.trim() !== "" && !answer.startsWith("Error:") && !/^Timed out/.test(answer) ? answer.trim() : null;
  }

  async function sendFile(d) {
    const picked = await callBackend("pick_file");
    if (isText(picked) && /isn't implemented/i.test(picked)) {
      sendFileLabel.set(d.id, { label: "Not supported", busy: false });
      renderDeviceList();
      await sleep(2000);
    } else {
      const path = usablePath(picked);
      if (!path) { closeMenus(); return; }
      sendFileLabel.set(d.id, { label: "Sending...", busy: true });
      renderDeviceList();
      const target = findLiveAddress(d) || d.host_port;
      const answer = await callBackend("push_file", { hostPort: target, localPath: path });
      const failed = !isText(answer) || isErrorText(answer);
      sendFileLabel.set(d.id, { label: failed ? "Failed" : "Sent!", busy: true });
      renderDeviceList();
      const name = path.split(/[\\/]/).pop();
      if (failed) {
        await showNotice("Couldn't send the file", name + " was not sent to \"" + d.alias + "\". " +
          (isText(answer) ? answer.replace(/^Error:\s*/, "") : "Unknown error."));
      } else {
        // The first line names the folder on the phone; adb's transfer report follows.
        await showNotice("File sent", name + " is on \"" + d.alias + "\". " + answer.split("\n")[0]);
      }
    }
    sendFileLabel.delete(d.id);
    if (openMenuDeviceId === d.id) openMenuDeviceId = null;
    if (!aliasEditing()) renderDeviceList();
  }

  async function restartDevice(d) {
    closeMenus();
    const ok = await showConfirm("Restart this device?",
      "\"" + d.alias + "\" will restart. Anything unsaved on the phone is lost, and it drops off for about half a minute.", "Restart");
    if (!ok) return;
    const answer = await callBackend("device_reboot", { target: findLiveAddress(d) || d.host_port, alias: d.alias });
    if (isErrorText(answer)) await showNotice("Couldn't restart the device", answer);
  }

  function startRename(d) {
    openMenuDeviceId = null;
    renderDeviceList();
    const row = document.querySelector(`.device-row[data-id="${d.id}"]`);
    const aliasEl = row && row.querySelector(".device-alias");
    if (!aliasEl) return;
    const input = document.createElement("input");
    input.type = "text";
    input.className = "input device-alias-input";
    input.value = d.alias;
    input.spellcheck = false;
    aliasEl.replaceChildren(input);
    shownRows = []; // the row's markup no longer matches: rebuild it next time
    input.focus();
    input.select();
    let done = false;
    const finish = async (save) => {
      if (done) return;
      done = true;
      const text = input.value.trim();
      input.remove();
      if (save && text && text !== d.alias) {
        const answer = await callBackend("update_device", { id: d.id, alias: text, hostPort: null, serial: null });
        if (isErrorText(answer)) await showNotice("Couldn't rename the device", answer);
        await loadDevices(false);
      } else {
        renderDeviceList();
      }
    };
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") { e.preventDefault(); finish(true); }
      else if (e.key === "Escape") { e.preventDefault(); finish(false); }
    });
    input.addEventListener("blur", () => finish(true));
    for (const type of ["click", "mousedown", "dblclick"]) input.addEventListener(type, (e) => e.stopPropagation());
  }

  async function removeDevice(d) {
    closeMenus();
    const ok = await showConfirm("Remove this device?",
      "\"" + d.alias + "\" will be removed from Orvane. You can add it again later by pairing it once more.",
      "Remove", "Also delete its saved bug reports");
    if (!ok) return;
    const kept = $("confirmCheck").checked ? await deleteReports(d) : "";
    const answer = await callBackend("remove_device", { id: d.id });
    if (isErrorText(answer)) await showNotice("Couldn't remove the device", answer);
    await loadDevices(false);
    if (kept) await showNotice("Bug reports kept", kept);
  }

  // Deletes a device's saved bug reports before the device is removed (the
  // app tells whose folder is whose from the saved list); the reason when
  // they were kept, else "".
  async function deleteReports(d) {
    const answer = await callBackend("delete_tools_folder", { alias: d.alias });
    if (isText(answer) && /^done\./i.test(answer)) return "";
    return "\"" + d.alias + "\": " + (isText(answer) ? answer.replace(/^skipped\.\s*/i, "") : "Unknown error.");
  }

  async function onRowMenuAction(d, action) {
    switch (action) {
      case "tools": closeMenus(); openDeviceTools(d); break;
      case "send": await sendFile(d); break;
      case "restart": await restartDevice(d); break;
      case "rename": startRename(d); break;
      // The pairing service has a port of its own, never the saved connect port.
      case "repair": closeMenus(); openWizard(); rePairingDeviceId = d.id; $("pairAddress").value = ""; break;
      case "remove": await removeDevice(d); break;
    }
  }

  async function addUsbDevice(btn, serial) {
    const c = usbCandidates().find((x) => x.serial === serial) || { serial, model: null };
    const restore = setButtonBusy(btn, "Adding...");
    const answer = await callBackend("add_device", { alias: c.model || "Device (USB)", hostPort: "", serial: c.serial });
    restore();
    if (Array.isArray(answer)) await loadDevices(false);
    else await showNotice("Couldn't add the device", isText(answer) ? answer : "Unknown error.");
  }

  // Bulk actions over every saved device.
  async function bulkSendFile() {
    const path = usablePath(await callBackend("pick_file"));
    if (!path || /isn't implemented/i.test(path)) return;
    for (const d of devices.slice()) {
      const target = findLiveAddress(d) || d.host_port;
      if (target) await callBackend("push_file", { hostPort: target, localPath: path });
    }
  }

  async function bulkRestart() {
    const n = devices.length;
    const ok = await showConfirm("Restart all " + n + " devices?",
      "Anything unsaved on each phone is lost, and each one drops off for about half a minute.", "Restart all");
    if (!ok) return;
    for (const d of devices.slice()) {
      const target = findLiveAddress(d) || d.host_port;
      if (target) await callBackend("device_reboot", { target, alias: d.alias });
    }
  }

  function setSelectionMode(on) {
    dmSelectionMode = on;
    dmSelectedIds = new Set();
    openMenuDeviceId = null;
    renderDeviceList();
  }

  async function removeSelected() {
    const ids = [...dmSelectedIds].filter((id) => deviceById(id));
    if (ids.length === 0) return;
    const aliases = ids.map((id) => deviceById(id).alias);
    const title = "Remove " + ids.length + (ids.length === 1 ? " device" : " devices") + "?";
    const ok = await showConfirm(title,
      aliases.join(", ") + " will be removed from Orvane. You can add them again later by pairing each once more.",
      "Remove", "Also delete their saved bug reports");
    if (!ok) return;
    const withReports = $("confirmCheck").checked;
    const kept = [];
    for (const id of ids) {
      const d = deviceById(id);
      if (withReports) kept.push(await deleteReports(d));
      await callBackend("remove_device", { id });
    }
    dmSelectionMode = false;
    dmSelectedIds = new Set();
    await loadDevices(false);
    if (kept.some(Boolean)) await showNotice("Bug reports kept", kept.filter(Boolean).join("\n"));
  }

  // ---------------------------------------------------------------------------
  // Windows setup notice
  // ---------------------------------------------------------------------------

  async function refreshSystemHealth() {
    const answer = await callBackend("system_health");
    if (isObject(answer)) systemHealth = answer;
    renderSystemNotice();
  }

  function systemProblems(h) {
    const problems = [];
    if (h.firewall === "blocked") problems.push("a firewall rule is blocking Orvane");
    else if (h.needs_firewall_fix) problems.push("this version's firewall rules are missing");
    if (h.needs_watcher_fix) {
      problems.push(h.watcher === "stale" ? "the auto-reconnect watcher points at a deleted folder"
        : h.watcher === "disabled" ? "the auto-reconnect watcher is disabled" : "the auto-reconnect watcher is gone");
    }
    return problems;
  }

  function renderSystemNotice() {
    const box = $("systemNotice");
    const text = $("systemNoticeText");
    const repair = $("systemNoticeRepair");
    const dismiss = $("systemNoticeDismiss");
    const h = systemHealth;
    const needsFix = !!h && (h.needs_firewall_fix || h.needs_watcher_fix || h.firewall === "blocked");
    box.classList.remove("notice-info");
    repair.hidden = false;
    dismiss.textContent = "Not now";
    if (systemNoticeDone) {
      box.hidden = false;
      box.classList.add("notice-info");
      repair.hidden = true;
      dismiss.textContent = "Got it";
      text.innerHTML = "<b>Windows setup repaired.</b> " + escapeHtml(systemNoticeDone);
      return;
    }
    if (systemNoticeDismissed || !needsFix) { box.hidden = true; return; }
    box.hidden = false;
    if (systemNoticeMessage) { text.textContent = systemNoticeMessage; return; }
    const problems = systemProblems(h);
    const joined = problems.length === 2 ? problems[0] + ", and " + problems[1] : problems.join("");
    text.innerHTML = "<b>Windows setup needs a repair.</b> " +
      escapeHtml("Right now " + joined + ". Repair asks for administrator once.");
  }

  async function repairSystem() {
    const h = systemHealth || {};
    const restore = setButtonBusy($("systemNoticeRepair"), "Repairing...");
    const answer = await callBackend("repair_system", { watcher: !!h.needs_watcher_fix, firewall: !!h.needs_firewall_fix });
    restore();
    const text = isText(answer) ? answer : "";
    if (/^done\./i.test(text)) {
      systemNoticeMessage = "";
      systemNoticeDone = text.slice(5).trim() || "Everything is in order again.";
      renderSystemNotice();
      await refreshSystemHealth();
    } else {
      systemNoticeMessage = text.replace(/^skipped\.\s*/i, "") || "Unknown error.";
      renderSystemNotice();
    }
  }

  function dismissSystemNotice() {
    if (systemNoticeDone) systemNoticeDone = "";
    else systemNoticeDismissed = true;
    renderSystemNotice();
  }

  // ---------------------------------------------------------------------------
  // Android platform tools and the PC's changes (Settings)
  // ---------------------------------------------------------------------------

  const PT_RUNNING = new Set(["manifest", "downloading", "verifying", "installing"]);
  let platformTools = null;
  let platformOffer = null;
  let adbNoticeDismissed = false;
  let ptPollTimer = null;

  function megabytes(bytes) { return (bytes / 1048576).toFixed(1) + " MB"; }

  function setPanelMessage(id, text) {
    const el = $(id);
    el.textContent = text || "";
    el.hidden = !text;
  }

  async function refreshPlatformTools() {
    const state = await callBackend("platform_tools_state");
    if (!isObject(state)) return;
    platformTools = state;
    renderPlatformTools();
    if (PT_RUNNING.has(state.fetch && state.fetch.state)) showFetchProgress(state.fetch);
  }

  function renderPlatformTools() {
    const s = platformTools;
    if (!s) return;
    $("ptStatus").textContent = s.bundled ? "Orvane uses " + s.adb + "."
      : s.found ? "Orvane uses the adb it finds on the PATH." + (s.supported ? " Get Android's own copy to keep it next to Orvane." : "")
      : "No adb found yet: Orvane needs it to talk to your phones.";
    const input = $("ptRepository");
    input.placeholder = s.defaultRepository;
    if (document.activeElement !== input) input.value = s.repository === s.defaultRepository ? "" : s.repository;
    $("adbNotice").hidden = s.found || adbNoticeDismissed;
  }

  async function getPlatformTools() {
    if (!platformTools) await refreshPlatformTools();
    setPanelMessage("ptMessage", "");
    if (platformTools && !platformTools.supported) { setPanelMessage("ptMessage", platformTools.advice); return; }
    const restore = setButtonBusy($("ptGetBtn"), "Reading Google's list...");
    const offer = await callBackend("platform_tools_offer");
    restore();
    if (!isObject(offer)) { setPanelMessage("ptMessage", isText(offer) ? offer : "Error: no answer."); return; }
    platformOffer = offer;
    $("ptLicenseTitle").textContent = "Android SDK Platform-Tools " + offer.revision + " (" + megabytes(offer.size) + ")";
    $("ptLicenseText").textContent = offer.licenseText;
    $("ptLicense").hidden = false;
    $("ptLicenseText").scrollTop = 0;
  }

  function declinePlatformTools() {
    $("ptLicense").hidden = true;
    platformOffer = null;
    setPanelMessage("ptMessage", "Nothing was downloaded: the licence was not accepted.");
  }

  async function acceptPlatformTools() {
    if (!platformOffer) return;
    $("ptLicense").hidden = true;
    const answer = await callBackend("platform_tools_fetch", { licenseHash: platformOffer.licenseHash });
    platformOffer = null;
    if (answer !== "Started.") { setPanelMessage("ptMessage", isText(answer) ? answer : "Error: no answer."); return; }
    showFetchProgress({ state: "manifest", received: 0, total: 0, message: "Starting..." });
  }

  function showFetchProgress(st) {
    $("ptProgress").hidden = false;
    $("ptGetBtn").disabled = true;
    $("ptCancel").disabled = false;
    $("ptBar").value = st.total ? Math.floor((st.received * 100) / st.total) : 0;
    $("ptProgressText").textContent = st.message + (st.state === "downloading" && st.total
      ? " " + megabytes(st.received) + " of " + megabytes(st.total) : "");
    if (!ptPollTimer) ptPollTimer = setTimeout(pollPlatformTools, 400);
  }

  async function pollPlatformTools() {
    ptPollTimer = null;
    const st = await callBackend("platform_tools_status");
    if (!isObject(st)) { ptPollTimer = setTimeout(pollPlatformTools, 1000); return; }
    if (PT_RUNNING.has(st.state)) { showFetchProgress(st); return; }
    $("ptProgress").hidden = true;
    $("ptGetBtn").disabled = false;
    setPanelMessage("ptMessage", st.message);
    await refreshPlatformTools();
  }

  async function cancelPlatformTools() {
    $("ptCancel").disabled = true;
    await callBackend("platform_tools_cancel");
  }

  async function saveRepository() {
    const answer = await callBackend("set_sdk_repository", { url: $("ptRepository").value.trim() });
    setPanelMessage("ptMessage", answer === "Done." ? "Saved." : answer);
    await refreshPlatformTools();
  }

  async function removeSystemChanges() {
    const ok = await showConfirm("Remove Orvane's system changes?",
      "This removes the auto-reconnect watcher's start-up task and Orvane's firewall rules. Windows asks for administrator permission once. Phones stay saved; Repair brings both back.",
      "Remove");
    if (!ok) return;
    const restore = setButtonBusy($("sysCleanupBtn"), "Removing...");
    const answer = await callBackend("remove_system_changes");
    restore();
    setPanelMessage("sysCleanupMessage", isText(answer) ? answer : "Error: no answer.");
    await refreshSystemHealth();
  }

  // ---------------------------------------------------------------------------
  // Setup assistant
  // ---------------------------------------------------------------------------

  const TOTAL_STEPS = 2;
  const STEP_TITLES = {
    1: ["Pair with the phone", "Whichever is faster for you - both work the same."],
    2: ["Connect & grant permission", "Orvane will try to find and connect to the phone automatically. Finishing also sets up auto-reconnect after every reboot."],
  };
  const FIREWALL_HINT = "Orvane's Windows Firewall rules are missing or blocked, which can cause exactly this. " +
    "Press \"Fix connection issues\" below to rebuild them (asks for administrator once).";
  const RETRY_NOTE = "Connection issue detected - restarting ADB and retrying...";

  let currentStep = 1;
  let rePairingDeviceId = null;
  let lastPairedSerial = null;
  let qrPollTimer = null;
  // Bumped whenever a QR flow starts or stops, so late answers of an old flow are dropped.
  let qrFlowGeneration = 0;
  // The automatic connect after a QR pairing belongs to that pairing: leaving
  // the wizard or going back to the QR code bumps this and the connect's result is dropped.
  let autoConnectGeneration = 0;
  let finishing = false;
  // The address that connected in this wizard run, and the one whose last
  // connect failed: Finish saves an address only once it connected.
  let connectedAddress = null;
  let failedAddress = null;
  // Bumped when step 2 is left, so a search that answers late changes nothing.
  let discoverGeneration = 0;

  function cancelAutoConnect() {
    autoConnectGeneration++;
    if (!finishing) $("wizNext").disabled = false;
  }

  function openWizard() {
    rePairingDeviceId = null;
    lastPairedSerial = null;
    connectedAddress = null;
    failedAddress = null;
    for (const id of ["connectAddress", "pairAddress", "pairCode"]) $(id).value = "";
    for (const id of ["pairOutput", "connectOutput"]) showOutput($(id), "");
    for (const id of ["troubleStep1", "troubleStep2"]) $(id).hidden = true;
    showView("view-wizard");
    $("liveStatus").textContent = "Checking...";
    goToStep(1);
  }

  function stopQrPoll() {
    qrFlowGeneration++;
    if (qrPollTimer !== null) { clearTimeout(qrPollTimer); qrPollTimer = null; }
  }

  // `search`: whether entering step 2 with no address starts the search for
  // the phone by itself (the QR flow brings its own address).
  function goToStep(n, search = true) {
    currentStep = n;
    discoverGeneration++;
    $("wizStep1").hidden = n !== 1;
    $("wizStep2").hidden = n !== 2;
    $("wizTitle").textContent = STEP_TITLES[n][0];
    $("wizSubtitle").textContent = STEP_TITLES[n][1];
    $("wizCounter").textContent = "Step " + n + " of " + TOTAL_STEPS;
    for (const t of document.querySelectorAll(".wiz-tab")) t.classList.toggle("active", Number(t.dataset.step) === n);
    for (const s of document.querySelectorAll(".wiz-seg")) s.classList.toggle("filled", Number(s.dataset.seg) <= n);
    $("wizBack").disabled = n === 1;
    $("wizNext").textContent = n === TOTAL_STEPS ? "Finish" : "Next";
    if (n === 1 && isActive("view-wizard")) {
      cancelAutoConnect();
      startQrPairingFlow();
    } else {
      stopQrPoll();
      callBackend("cancel_qr_pairing");
    }
    if (n === 2 && isActive("view-wizard")) {
      const address = $("connectAddress").value.trim();
      if (address) setSearchBanner("ready", address);
      else if (search) autoDiscover(true);
      else setSearchBanner("missing");
    }
  }

  // The banner on top of step 2: a spinner only while something searches.
  function setSearchBanner(state, address) {
    const texts = {
      searching: ["Searching for the device on your network", "Using the IP:Port shown on the phone's Wireless debugging screen."],
      found: ["Found the phone at " + address, "Connect & grant permission connects to it."],
      ready: ["Ready to connect to " + address, "Connect & grant permission connects to it."],
      connected: ["Connected to " + address, "Finish saves the phone."],
      missing: ["Couldn't find the phone on your network",
        "Enter the IP:Port shown on the phone's Wireless debugging screen, or press Auto-discover to search again."],
    };
    $("searchSpinner").hidden = state !== "searching";
    $("searchBanner").dataset.state = state;
    $("searchTitle").textContent = texts[state][0];
    $("searchHint").textContent = texts[state][1];
  }

  async function startQrPairingFlow() {
    stopQrPoll();
    const gen = qrFlowGeneration;
    lastPairedSerial = null;
    const img = $("qrImage");
    img.hidden = true;
    img.removeAttribute("src");
    $("qrPlaceholder").hidden = false;
    $("qrPlaceholder").textContent = "Generating...";
    $("qrStatus").textContent = "";
    $("qrRetry").hidden = true;
    const answer = await callBackend("start_qr_pairing");
    if (gen !== qrFlowGeneration) return;
    if (!isText(answer) || !answer.startsWith("data:image")) {
      $("qrPlaceholder").textContent = "Couldn't generate the QR code.";
      $("qrStatus").textContent = isText(answer) ? answer : "";
      $("qrRetry").hidden = false;
      return;
    }
    img.src = answer;
    img.hidden = false;
    $("qrPlaceholder").hidden = true;
    $("qrStatus").textContent = "Waiting for the phone to scan...";
    scheduleQrPoll(gen);
  }

  function scheduleQrPoll(gen) {
    qrPollTimer = setTimeout(() => { qrPollTimer = null; pollQrPairingStatus(gen); }, QR_POLL_MS);
  }

  async function pollQrPairingStatus(gen) {
    const st = await callBackend("get_qr_pairing_status");
    if (gen !== qrFlowGeneration) return;
    if (!isObject(st)) { scheduleQrPoll(gen); return; }
    if (st.status === "success") {
      $("qrStatus").textContent = "Paired successfully!";
      const address = isText(st.connect) ? st.connect : null;
      lastPairedSerial = isText(st.serial) ? st.serial : null;
      goToStep(2, false);
      const out = $("connectOutput");
      if (address) {
        $("connectAddress").value = address;
        renderLiveStatus();
        setSearchBanner("found", address);
        showOutput(out, "Paired! Connecting automatically to " + address + "...");
        const run = ++autoConnectGeneration;
        const current = () => run === autoConnectGeneration;
        $("wizNext").disabled = true;
        let connected = false;
        try {
          connected = await runConnectFlow();
        } finally {
          if (current()) $("wizNext").disabled = false;
        }
        if (connected && current()) {
          showOutput(out, out.textContent + "\n\nFinishing setup automatically...");
          await finishSetup(current);
        }
      } else {
        showOutput(out, "Paired! Couldn't auto-detect the connect address - enter the IP:Port from the phone's Wireless debugging screen, then click Connect.");
      }
      return;
    }
    if (st.status === "error") {
      // The phone has used this code up: a new scan needs a new code.
      $("qrImage").hidden = true;
      $("qrPlaceholder").hidden = false;
      $("qrPlaceholder").textContent = "This code can't be scanned again.";
      $("qrStatus").textContent = "Error: " + (st.message || "");
      $("qrRetry").hidden = false;
      return;
    }
    $("qrStatus").textContent = "Waiting for the phone to scan...";
    scheduleQrPoll(gen);
  }

  // What restarting the adb server would cut off: every connected phone and
  // every open mirror lose their link ("" when nothing).
  async function whatAdbRestartCutsOff() {
    const status = await callBackend("get_status");
    const phones = (isText(status) ? status.split("\n") : []).map(parseAdbLine).filter((l) => l && l.state === "device").length;
    const listed = await callBackend("list_open_mirrors");
    const mirrors = Array.isArray(listed) ? listed.length : 0;
    const parts = [];
    if (phones) parts.push(phones + (phones === 1 ? " connected phone" : " connected phones"));
    if (mirrors) parts.push(mirrors + (mirrors === 1 ? " open mirror" : " open mirrors"));
    return parts.join(" and ");
  }

  const RESTART_EFFECT = " (a mirror shows \"Wi-Fi connection lost\" until its phone is back)";

  // After a failed try: restarts ADB, with a read-only health check, and says
  // so before the retry (true). When a restart would cut off phones or
  // mirrors it does not: it says why and offers "Restart ADB" (false).
  async function fixBeforeRetry(out, failed, card, retrying) {
    const cut = await whatAdbRestartCutsOff();
    if (cut) {
      showOutput(out, failed + "\n\nADB was not restarted automatically: that would disconnect " + cut + RESTART_EFFECT +
        ". Check the details above, or use \"Restart ADB\" below.");
      card.hidden = false;
      return false;
    }
    let text = failed + "\n\n" + RETRY_NOTE;
    showOutput(out, text);
    await callBackend("restart_adb");
    const health = await callBackend("system_health");
    if (isObject(health) && health.needs_firewall_fix === true) text += "\n" + FIREWALL_HINT;
    showOutput(out, text + "\n" + retrying);
    return true;
  }

  async function pairByCode() {
    const out = $("pairOutput");
    const hostPort = $("pairAddress").value.trim();
    const code = $("pairCode").value.trim();
    if (!hostPort || !code) { showOutput(out, "Enter both the pairing IP:Port and the 6-digit code."); return; }
    const restore = setButtonBusy($("pairBtn"), "Pairing...");
    try {
      $("troubleStep1").hidden = true;
      showOutput(out, "Pairing...");
      const paired = (a) => isText(a) && a.toLowerCase().includes("successfully paired");
      let answer = await callBackend("pair", { hostPort, code });
      if (!paired(answer)) {
        // An "Error:" answer (an address or code that cannot be right, said
        // plainly) is not something a retry fixes.
        if (isErrorText(answer)) { showOutput(out, answer); return; }
        if (!(await fixBeforeRetry(out, String(answer), $("troubleStep1"), "Retrying pairing..."))) return;
        answer = await callBackend("pair", { hostPort, code });
        if (!paired(answer)) {
          showOutput(out, String(answer) + "\n\nAutomatic fixes didn't resolve it. Make sure the phone is awake, on the same Wi-Fi network, and that the IP:Port/code are current (they change every time you reopen Wireless debugging pairing on the phone).");
          $("troubleStep1").hidden = false;
          return;
        }
      }
      showOutput(out, answer);
    } finally {
      restore();
    }
  }

  function connectSucceeded(text) {
    const t = String(text || "").toLowerCase();
    return t.includes("connected to") && !t.includes("failed") && !t.includes("cannot") && !t.includes("unable");
  }

  function describeConnect(res) {
    return isObject(res) ? "Connect: " + res.connect + "\nGrant permission: " + res.grant : String(res);
  }

  async function runConnectFlow() {
    const out = $("connectOutput");
    const field = $("connectAddress");
    const hostPort = field.value.trim();
    if (!hostPort) { showOutput(out, "Enter the IP:Port shown on the phone's Wireless debugging screen."); return false; }
    const btn = $("connectBtn");
    btn.disabled = true;
    try {
      $("troubleStep2").hidden = true;
      showOutput(out, "Working...");
      let res = await callBackend("connect_and_grant", { hostPort, serial: lastPairedSerial });
      const failed = () => {
        failedAddress = hostPort;
        if (connectedAddress === hostPort) connectedAddress = null;
        return false;
      };
      if (isObject(res) && isErrorText(res.connect)) { showOutput(out, res.connect); return failed(); }
      if (isObject(res) && !connectSucceeded(res.connect)) {
        if (!(await fixBeforeRetry(out, describeConnect(res), $("troubleStep2"), "Retrying connection..."))) return failed();
        res = await callBackend("connect_and_grant", { hostPort, serial: lastPairedSerial });
        if (isObject(res) && !connectSucceeded(res.connect)) {
          showOutput(out, describeConnect(res) + "\n\nAutomatic fixes didn't resolve it. Make sure the phone is awake, on the same Wi-Fi network, and that the IP:Port is current.");
          $("troubleStep2").hidden = false;
          return failed();
        }
      }
      if (isObject(res) && isText(res.host_port) && res.host_port && res.host_port !== field.value.trim()) {
        field.value = res.host_port;
        renderLiveStatus();
      }
      showOutput(out, describeConnect(res));
      if (!isObject(res) || !connectSucceeded(res.connect)) return failed();
      connectedAddress = field.value.trim();
      setSearchBanner("connected", connectedAddress);
      return true;
    } finally {
      btn.disabled = false;
    }
  }

  // `auto`: started by entering step 2; then an address the user typed
  // meanwhile is kept.
  async function autoDiscover(auto) {
    const gen = discoverGeneration;
    const out = $("connectOutput");
    const restore = setButtonBusy($("discoverBtn"), "Searching...");
    setSearchBanner("searching");
    showOutput(out, "Searching for the phone via mDNS...");
    const answer = await callBackend("discover_port");
    restore();
    if (gen !== discoverGeneration) return;
    const text = isText(answer) ? answer : String(answer);
    showOutput(out, text);
    const m = /\d{1,3}(?:\.\d{1,3}){3}:\d+/.exec(text);
    const field = $("connectAddress");
    if (m && !(auto && field.value.trim())) { field.value = m[0]; renderLiveStatus(); }
    setSearchBanner(m ? "found" : "missing", m ? m[0] : null);
  }

  async function troubleAction(card, which, btn) {
    const out = card.querySelector(".trouble-output");
    if (which === "fix") {
      const restore = setButtonBusy(btn, "Working...");
      showOutput(out, "Working...");
      const answer = await callBackend("firewall_fix");
      restore();
      showOutput(out, isText(answer) ? answer : String(answer));
    } else {
      const cut = await whatAdbRestartCutsOff();
      if (cut && !(await showConfirm("Restart ADB?",
        "Restarting ADB disconnects " + cut + RESTART_EFFECT + ". Restart it anyway?", "Restart ADB"))) return;
      const restore = setButtonBusy(btn, "Restarting...");
      const answer = await callBackend("restart_adb");
      restore();
      showOutput(out, isText(answer) ? answer : String(answer));
    }
  }

  // `wanted` says whether the run that asked is still current (the automatic
  // connect's pairing); a manual Finish always is.
  async function finishSetup(wanted = () => true) {
    if (finishing) return false;
    const btn = $("wizNext");
    const out = $("connectOutput");
    const address = $("connectAddress").value.trim();
    if (!address) {
      showOutput(out, "Nothing was added: there is no phone address yet. Connect to the phone first (Auto-discover, or the IP:Port from its Wireless debugging screen), or press Home to leave setup.");
      return false;
    }
    if (address !== connectedAddress) {
      if (address === failedAddress) {
        showOutput(out, "Not saved: connecting to " + address + " failed, and a failed address never replaces a working one. Correct the IP:Port and connect again, or press Home to leave setup.");
        return false;
      }
      finishing = true;
      const ok = await showConfirm("Save without connecting?",
        "Orvane has not connected to " + address + " yet, so it cannot tell whether that address is right. Save it anyway?", "Save anyway");
      finishing = false;
      if (!ok) return false;
    }
    finishing = true;
    btn.disabled = true;
    btn.textContent = "Finishing setup...";
    let answer;
    try {
      answer = await callBackend("install_watcher");
    } finally {
      finishing = false;
      btn.disabled = false;
      btn.textContent = currentStep === TOTAL_STEPS ? "Finish" : "Next";
    }
    if (!wanted()) return false;
    const text = isText(answer) ? answer : String(answer);
    if (!/^(done\.|skipped\.)/i.test(text)) {
      showOutput(out, "Could not finish setup: " + text);
      return false;
    }
    let serial = lastPairedSerial;
    if (!serial) {
      const s = await callBackend("device_serial", { hostPort: address });
      serial = isText(s) && s && !s.startsWith("Error:") ? s : null;
    }
    const saved = rePairingDeviceId !== null
      ? await callBackend("update_device", { id: rePairingDeviceId, alias: null, hostPort: address, serial })
      : await callBackend("add_device", { alias: "Device (" + hostOf(address) + ")", hostPort: address, serial });
    if (!Array.isArray(saved)) {
      showOutput(out, "Could not save the phone: " + (isText(saved) ? saved : "Unknown error."));
      return false;
    }
    rePairingDeviceId = null;
    await loadDevices(false);
    refreshSystemHealth();
    showView("view-device-manager");
    renderDeviceList();
    return true;
  }

  function confirmLeaveSetup() {
    return showConfirm("Leave setup?", "Your progress will be lost and you'll need to start pairing over from Step 1.", "Leave");
  }

  async function wizardHome() {
    if (!(await confirmLeaveSetup())) return;
    rePairingDeviceId = null;
    showView("view-device-manager");
    goToStep(1);
    await loadDevices(true);
  }

  function renderLiveStatus() {
    const el = $("liveStatus");
    if (!el || !isActive("view-wizard")) return;
    const m = /^(\d{1,3}(?:\.\d{1,3}){3})/.exec($("connectAddress").value.trim());
    const lines = m ? lastStatusText.split("\n").map((l) => l.replace(/\r$/, "")).filter((l) => l.startsWith(m[1] + ":")) : [];
    el.textContent = lines.length ? "List of devices attached\n" + lines.join("\n") : "Waiting for the device to connect...";
  }

  // ---------------------------------------------------------------------------
  // Device tools
  // ---------------------------------------------------------------------------

  let toolsDevice = null;

  function toolsTarget() {
    if (!toolsDevice) return "";
    const fresh = deviceById(toolsDevice.id) || toolsDevice;
    return findLiveAddress(fresh) || fresh.host_port || "";
  }

  function openDeviceTools(d) {
    toolsDevice = d;
    $("toolsTitle").textContent = d.alias;
    showOutput($("toolsOutput"), "");
    showView("view-device-tools");
    refreshDeviceInfo();
  }

  async function refreshDeviceInfo() {
    if (!toolsDevice) return;
    const grid = $("toolsGrid");
    const cells = grid.querySelectorAll("dd[data-field]");
    for (const c of cells) c.textContent = "…";
    const restore = setButtonBusy($("toolsRefresh"), "Refresh");
    const info = await callBackend("device_info", { target: toolsTarget() });
    restore();
    const ok = isObject(info);
    grid.classList.toggle("unreachable", !ok || info.reachable === false);
    for (const c of cells) {
      const v = ok ? info[c.dataset.field] : "";
      c.textContent = isText(v) && v !== "" ? v : "—";
    }
  }

  async function runCapture() {
    if (!toolsDevice) return;
    const ok = await showConfirm("Generate bug report?",
      "This creates Android's standard bug report for this device. It can include the device's serial number, installed apps, system logs and other diagnostic details. " +
      "It's saved only on this PC — Orvane does not upload it anywhere. Review it before sharing it with anyone.",
      "Generate bug report");
    if (!ok) return;
    const out = $("toolsOutput");
    const restore = setButtonBusy($("toolsBugreport"), "Up to 7 minutes...");
    showOutput(out, "Working...");
    const answer = await callBackend("capture_bugreport", { target: toolsTarget(), alias: toolsDevice.alias });
    restore();
    showOutput(out, isText(answer) ? answer : String(answer));
  }

  async function openToolsFolder() {
    if (!toolsDevice) return;
    const answer = await callBackend("open_tools_folder", { alias: toolsDevice.alias });
    if (!isText(answer) || !answer.startsWith("Done.")) showOutput($("toolsOutput"), isText(answer) ? answer : "Error: Unknown error.");
  }

  // ---------------------------------------------------------------------------
  // About views
  // ---------------------------------------------------------------------------

  let licenseLoaded = false;

  async function openLicenseFull() {
    showView("view-license-full");
    if (licenseLoaded) return;
    const text = await callBackend("get_third_party_licenses");
    $("licenseText").textContent = isText(text) ? text : String(text);
    licenseLoaded = true;
  }

  async function revealDocument(command) {
    const answer = await callBackend(command);
    if (isErrorText(answer)) await showNotice("Couldn't show the file", answer);
  }

  // ---------------------------------------------------------------------------
  // Wiring
  // ---------------------------------------------------------------------------

  // An about entry that shows a shipped file appears only when the file is there.
  async function showShippedDocuments() {
    const answer = await callBackend("shipped_documents");
    const present = new Set(Array.isArray(answer) ? answer : []);
    for (const el of document.querySelectorAll("[data-document]")) el.hidden = !present.has(el.dataset.document);
  }

  async function goTo(id) {
    if (isActive("view-wizard") && id !== "view-wizard") {
      if (!(await confirmLeaveSetup())) return;
      rePairingDeviceId = null;
    }
    if (id === "view-license-full") { openLicenseFull(); return; }
    if (id === "view-licenses") showShippedDocuments();
    if (id === "view-device-manager") { showView(id); loadDevices(true); return; }
    if (id === "view-settings") { listeningActionId = null; setShortcutMessage(""); renderShortcuts(); refreshPlatformTools(); }
    showView(id);
  }

  function onDeviceListClick(e) {
    const usbBtn = e.target.closest("[data-usb-add]");
    if (usbBtn) { addUsbDevice(usbBtn, usbBtn.dataset.usbAdd); return; }
    const row = e.target.closest(".device-row[data-id]");
    if (!row) return;
    const d = deviceById(row.dataset.id);
    if (!d) return;
    if (dmSelectionMode) {
      if (dmSelectedIds.has(d.id)) dmSelectedIds.delete(d.id); else dmSelectedIds.add(d.id);
      renderDeviceList();
      return;
    }
    const item = e.target.closest("[data-menu-action]");
    if (item) { if (!item.disabled) onRowMenuAction(d, item.dataset.menuAction); return; }
    if (e.target.closest(".device-alias-input")) return;
    const act = e.target.closest("[data-row-action]");
    if (act && act.dataset.rowAction === "menu") { toggleRowMenu(d.id); return; }
    if (act && act.dataset.rowAction === "mirror") { closeMenus(); connectAndMirror(d.id); return; }
    if (e.target.closest(".device-main")) { closeMenus(); connectAndMirror(d.id); }
  }

  function onDeviceListContextMenu(e) {
    const row = e.target.closest(".device-row[data-id]");
    if (!row || dmSelectionMode || e.target.closest(".device-alias-input")) return;
    const d = deviceById(row.dataset.id);
    if (d && openMenuDeviceId !== d.id) toggleRowMenu(d.id);
  }

  function wire() {
    document.addEventListener("contextmenu", (e) => e.preventDefault());
    document.addEventListener("click", (e) => {
      if (e.target.closest(".menu") || e.target.closest(".menu-btn")) return;
      if (openMenuDeviceId !== null || !$("dmBulkMenu").hidden) closeMenus();
    }, true);
    window.addEventListener("keydown", onShortcutKey, true);
    document.addEventListener("keydown", (e) => {
      if ($("confirmOverlay").hidden) {
        if (e.key === "Escape" && (openMenuDeviceId !== null || !$("dmBulkMenu").hidden)) closeMenus();
        return;
      }
      if (e.key === "Escape") { e.preventDefault(); closeConfirm(false); }
    });

    $("confirmOk").addEventListener("click", () => closeConfirm(true));
    $("confirmCancel").addEventListener("click", () => closeConfirm(false));
    $("confirmOverlay").addEventListener("click", (e) => { if (e.target === $("confirmOverlay") && !$("confirmCancel").hidden) closeConfirm(false); });

    for (const el of document.querySelectorAll("[data-goto]")) el.addEventListener("click", () => goTo(el.dataset.goto));
    for (const el of document.querySelectorAll("[data-reveal]")) el.addEventListener("click", () => revealDocument(el.dataset.reveal));

    // Device Manager
    $("dmAddBtn").addEventListener("click", openWizard);
    $("dmSettingsBtn").addEventListener("click", () => goTo("view-settings"));
    $("dmEmptyBtn").addEventListener("click", () => {
      const btn = $("dmEmptyBtn");
      if (btn.dataset.usbAdd) addUsbDevice(btn, btn.dataset.usbAdd); else openWizard();
    });
    $("deviceList").addEventListener("click", onDeviceListClick);
    $("deviceList").addEventListener("contextmenu", onDeviceListContextMenu);
    $("dmSearch").addEventListener("input", (e) => { dmSearchQuery = e.target.value; renderDeviceList(); });
    $("dmFilter").addEventListener("change", (e) => { dmStatusFilter = e.target.value; renderDeviceList(); });
    $("dmSort").addEventListener("change", (e) => { dmSortMode = e.target.value; renderDeviceList(); });
    $("dmBulkBtn").addEventListener("click", () => {
      const menu = $("dmBulkMenu");
      const open = menu.hidden;
      if (openMenuDeviceId !== null) { openMenuDeviceId = null; renderDeviceList(); }
      menu.hidden = !open;
    });
    $("dmBulkMenu").addEventListener("click", (e) => {
      const item = e.target.closest("[data-bulk]");
      if (!item) return;
      $("dmBulkMenu").hidden = true;
      if (item.dataset.bulk === "send") bulkSendFile();
      else if (item.dataset.bulk === "restart") bulkRestart();
      else setSelectionMode(true);
    });
    $("dmSelectionCancel").addEventListener("click", () => setSelectionMode(false));
    $("dmSelectionRemove").addEventListener("click", removeSelected);
    $("systemNoticeRepair").addEventListener("click", repairSystem);
    $("systemNoticeDismiss").addEventListener("click", dismissSystemNotice);

    // Setup assistant
    for (const t of document.querySelectorAll(".wiz-tab")) t.addEventListener("click", () => goToStep(Number(t.dataset.step)));
    $("wizBack").addEventListener("click", () => { if (currentStep > 1) goToStep(currentStep - 1); });
    $("wizNext").addEventListener("click", () => { if (currentStep < TOTAL_STEPS) goToStep(currentStep + 1); else finishSetup(); });
    $("wizHome").addEventListener("click", wizardHome);
    $("pairBtn").addEventListener("click", pairByCode);
    $("connectBtn").addEventListener("click", runConnectFlow);
    $("discoverBtn").addEventListener("click", () => autoDiscover(false));
    $("qrRetry").addEventListener("click", startQrPairingFlow);
    $("connectAddress").addEventListener("input", renderLiveStatus);
    for (const card of [$("troubleStep1"), $("troubleStep2")]) {
      card.addEventListener("click", (e) => {
        const b = e.target.closest("[data-trouble]");
        if (b) troubleAction(card, b.dataset.trouble, b);
      });
    }

    // Device tools
    $("toolsRefresh").addEventListener("click", refreshDeviceInfo);
    $("toolsBugreport").addEventListener("click", runCapture);
    $("toolsOpenFolder").addEventListener("click", openToolsFolder);

    // Settings
    for (const b of document.querySelectorAll(".seg-btn")) b.addEventListener("click", () => chooseTheme(b.dataset.themeValue));
    $("clipboardSync").addEventListener("change", chooseClipboardSync);
    $("ptGetBtn").addEventListener("click", getPlatformTools);
    $("ptAccept").addEventListener("click", acceptPlatformTools);
    $("ptDecline").addEventListener("click", declinePlatformTools);
    $("ptCancel").addEventListener("click", cancelPlatformTools);
    $("ptRepositorySave").addEventListener("click", saveRepository);
    $("sysCleanupBtn").addEventListener("click", removeSystemChanges);
    $("adbNoticeGet").addEventListener("click", () => { goTo("view-settings"); getPlatformTools(); });
    $("adbNoticeDismiss").addEventListener("click", () => { adbNoticeDismissed = true; renderPlatformTools(); });
    $("shortcutList").addEventListener("click", (e) => {
      const box = e.target.closest("[data-shortcut-box]");
      if (box) { toggleListening(box.dataset.shortcutBox); return; }
      const reset = e.target.closest("[data-shortcut-reset]");
      if (reset) resetShortcut(reset.dataset.shortcutReset);
    });
  }

  async function start() {
    wire();
    await loadTheme();
    await loadShortcuts();
    renderShortcuts();
    startStatusPoll();
    showView("view-device-manager");
    goToStep(1);
    callBackend("app_version").then((v) => { $("aboutVersion").textContent = "Version " + (isText(v) ? v : ""); });
    loadClipboardSync();
    await loadDevices(true);
    await refreshPlatformTools();
    await refreshSystemHealth();
  }

  // Test hook: the browser suite waits for it as the sign that the page's script ran,
  // and the render benchmark feeds a status text and re-renders through it. The page
  // itself never reads it.
  window.orvaneTestHook = {
    renderDeviceList,
    setStatusText(text) { lastStatusText = text; },
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
}
