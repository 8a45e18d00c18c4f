// The viewer page against a scripted server of the test's own: packets cut
// anywhere by the network, pictures written as several slices (one packet each),
// bad headers, the stream retry back-off, the link panel and cable bar texts,
// and the audio worklet's 80 ms bound. The page template is the one the engine
// embeds, filled in here the way the engine fills it.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const h = require("./harness");

const TOKEN = "ab".repeat(20);
const TEMPLATE = fs.readFileSync(path.join(h.ROOT, "engine/viewer_page/viewer.html"), "utf8");
const KEYBINDINGS = '{"panel_power":"Ctrl+S","home":"F1","recent_apps":"F2","rotate_view":"Ctrl+R","game_mode":"F12",' +
  '"swipe_up":"W","swipe_down":"S","swipe_left":"A","swipe_right":"D","drag_up":"","drag_down":"","drag_left":"","drag_right":""}';

function page(width, height, keybindings = KEYBINDINGS) {
  return TEMPLATE.replaceAll("__TOKEN__", TOKEN).replaceAll("__WINDOW_TITLE__", "Orvane Connect — Test")
    .replaceAll("__DEVICE_WIDTH__", String(width)).replaceAll("__DEVICE_HEIGHT__", String(height))
    .replaceAll("__KEYBINDINGS__", keybindings).replaceAll("__GAME_HINT_DISMISSED__", "false")
    .replaceAll("__CLIPBOARD_SYNC__", "false");
}

// Real H.264 of `size` whose pictures are each written as `slices` slices.
function encodeClip(frames, slices = 2, size = "320x240") {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "orvane-clip-")), "clip.h264");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", `testsrc=size=${size}:rate=30`,
    "-frames:v", String(frames), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
    "-x264-params", `slices=${slices}:threads=1:keyint=10`, "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", file]);
  return fs.readFileSync(file);
}

function nalUnits(data) {
  const starts = [];
  for (let i = 0; i + 3 <= data.length; i++) {
    if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) {
      starts.push(i > 0 && data[i - 1] === 0 ? i - 1 : i);
      i += 2;
    }
  }
  return starts.map((s, n) => {
    const unit = data.subarray(s, n + 1 < starts.length ? starts[n + 1] : data.length);
    const header = unit[2] === 1 ? 3 : 4;
    return { type: unit[header] & 31, bytes: unit };
  });
}

function packet(flags, pts, payload, sequence = 0) {
  const header = Buffer.alloc(24);
  header.write("ORV1", 0, "ascii");
  header[4] = 1;
  header[5] = flags;
  header.writeUInt16BE(24, 6);
  header.writeUInt32BE(payload.length, 8);
  header.writeUInt32BE(sequence, 12);
  header.writeBigInt64BE(BigInt(pts), 16);
  return Buffer.concat([header, payload]);
}

// The clip as the agent sends it: the parameter sets once as a configuration
// packet, then one packet per slice, the slices of a picture sharing its time.
// One buffer per picture, so that a test can send them at the frame rate; the
// first picture's time is that of picture `first`.
function videoPackets(clip, first = 0) {
  const pictures = [];
  let config = null, frame = first - 1, pending = [];
  for (const nal of nalUnits(clip)) {
    if (nal.type === 9) {
      if (pending.length) pictures.push(Buffer.concat(pending));
      pending = [];
      frame++;
      continue;
    }
    if (nal.type === 7 || nal.type === 8) {
      config = config ? Buffer.concat([config, nal.bytes]) : Buffer.from(nal.bytes);
      continue;
    }
    if (config) { pending.push(packet(1, 0, config)); config = null; }
    if (nal.type === 6) continue;
    pending.push(packet(nal.type === 5 ? 2 : 0, frame * 33333, nal.bytes));
  }
  if (pending.length) pictures.push(Buffer.concat(pending));
  return { pictures, frames: pictures.length };
}

// A scripted viewer server; `script` answers each route.
async function scriptedServer(script, keybindings = KEYBINDINGS) {
  const log = [];
  const server = http.createServer(async (req, res) => {
    const route = req.url.slice(("/" + TOKEN + "/").length);
    log.push({ at: Date.now(), method: req.method, route });
    if (req.url === "/" + TOKEN + "/") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      return res.end(page(320, 240, keybindings));
    }
    const handler = script[route.split("?")[0]];
    if (handler) return handler(req, res, route);
    if (route.startsWith("telemetry")) { res.writeHead(204); return res.end(); }
    if (route === "link") return json(res, { state: "up", kind: "wifi", attempting: false, closing_in_ms: 0,
      wifi_paired: true, usb_offer: false, error: "" });
    if (route === "stream" || route === "audio") {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      return;  // held open, silent
    }
    res.writeHead(404);
    res.end("Not found");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${server.address().port}/${TOKEN}/`;
  const telemetry = () => log.filter((e) => e.route.startsWith("telemetry?"))
    .map((e) => Object.fromEntries([...new URLSearchParams(e.route.slice(10))].map(([k, v]) => [k, Number(v)])));
  return { server, url, log, telemetry, close: () => { server.closeAllConnections(); server.close(); } };
}

function json(res, body) {
  res.writeHead(200, { "Content-Type": "application/json" });
  res.end(JSON.stringify(body));
}

// Sends the pictures at about 30 per second, each written in pieces of `size`
// bytes with a 1 ms pause after every `every` pieces, then holds the response open.
async function trickle(res, pictures, size, every) {
  res.writeHead(200, { "Content-Type": "application/octet-stream" });
  res.socket.setNoDelay(true);
  for (const bytes of pictures) {
    for (let i = 0, n = 1; i < bytes.length; i += size, n++) {
      res.write(bytes.subarray(i, i + size));
      if (n % every === 0) await h.sleep(1);
    }
    await h.sleep(33);
  }
}

const skip = fs.existsSync("/usr/bin/chromium") ? false : "no chromium";

test.describe("viewer page against a scripted server", { skip }, () => {
  let browser;
  const clip = videoPackets(encodeClip(24));
  // One slice a picture: no read of the network can cut a picture in two.
  const wholeClip = videoPackets(encodeClip(24, 1));
  test.before(async () => { browser = await h.launchChromium(); });
  test.after(async () => { if (browser) await browser.close(); });

  // `page` (one function or several) runs in the page before its own script;
  // `roads` wherever the page's roads run (see h.roadHook).
  async function open(script, { page = null, roads = null, keybindings = KEYBINDINGS } = {}) {
    const s = await scriptedServer(script, keybindings);
    const context = await browser.newContext({ viewport: { width: 320, height: 480 } });
    for (const f of [].concat(page || [])) await context.addInitScript(f);
    if (roads) await context.addInitScript(h.roadHook(roads));
    const p = await context.newPage();
    await p.goto(s.url);
    s.page = p;
    return { s, p, close: async () => { await context.close(); s.close(); } };
  }

  for (const [name, size, every] of [["whole", 1 << 20, 1], ["cut into 7-byte pieces", 7, 16],
    ["cut into 1000-byte pieces", 1000, 1]]) {
    test(`pictures of several slices are decoded whole (${name})`, async () => {
      const { s, p, close } = await open({ stream: (req, res) => trickle(res, clip.pictures, size, every) });
      try {
        // When the network cuts a picture between its slices, the page finds out at
        // the first late slice and from the next key frame on waits for whole
        // pictures; the last group of pictures (20 to 23) is always decoded.
        await h.waitFor("the pictures decoded", () => {
          const t = s.telemetry().at(-1);
          return t && t.decoded >= 4 && t.packet_gap > 1000;
        }, { timeout: 30000 }).catch((e) => { throw new Error(e.message + " " + JSON.stringify(s.telemetry().at(-1))); });
        const t = s.telemetry().at(-1);
        assert.ok(t.decoded <= clip.frames, "no picture decoded in parts: " + JSON.stringify(t));
        assert.equal(t.decoder_errors, 0, JSON.stringify(t));
        assert.ok(t.rendered >= 1 && t.rendered + t.dropped <= clip.frames, JSON.stringify(t));
        const looks = await h.canvasLooks(p);
        assert.equal(looks.width, 320);
        assert.ok(looks.levels > 3, JSON.stringify(looks));
      } finally {
        await close();
      }
    });
  }

  for (const [name, bytes, text] of [
    ["a wrong magic", Buffer.concat([Buffer.from("XRV1"), Buffer.alloc(20)]), "Error: Cabecera de video Orvane invalida"],
    ["a header length of 20", (() => { const b = packet(0, 0, Buffer.alloc(0)); b.writeUInt16BE(20, 6); return b; })(),
      "Error: Cabecera de video Orvane invalida"],
    ["a payload over 16 MiB", (() => { const b = packet(0, 0, Buffer.alloc(0)); b.writeUInt32BE(16 * 1024 * 1024 + 1, 8); return b; })(),
      "Error: Cuadro de video demasiado grande"],
  ]) {
    test(`a stream with ${name} is dropped with its message and asked for again`, async () => {
      const { s, p, close } = await open({ stream: (req, res) => { res.writeHead(200); res.write(bytes); } });
      try {
        await h.waitFor("the message", async () =>
          (await p.locator("#status").textContent()) === text || s.log.filter((e) => e.route === "stream").length > 1,
        { timeout: 10000 });
        await h.waitFor("a second stream request", () => s.log.filter((e) => e.route === "stream").length >= 2,
          { timeout: 10000 });
      } finally {
        await close();
      }
    });
  }

  // Waits until the whole clip has arrived and been handled.
  async function clipHandled(s) {
    await h.waitFor("the pictures decoded", () => {
      const t = s.telemetry().at(-1);
      return t && t.decoded >= 4 && t.packet_gap > 1000;
    }, { timeout: 30000 }).catch((e) => { throw new Error(e.message + " " + JSON.stringify(s.telemetry().at(-1))); });
    return s.telemetry().at(-1);
  }

  test("new parameter sets get a decoder configured for them, and the same ones again change nothing", async () => {
    // The phone turns (new sizes in new parameter sets), then its encoder starts
    // again with the same ones: two configurations, and pictures of the new size.
    const wide = videoPackets(encodeClip(12, 1), 0);
    const tall = videoPackets(encodeClip(12, 1, "240x320"), 12);
    const tallAgain = videoPackets(encodeClip(12, 1, "240x320"), 24);
    const { s, p, close } = await open({
      stream: (req, res) => trickle(res, [...wide.pictures, ...tall.pictures, ...tallAgain.pictures], 1 << 20, 1),
    }, { roads: () => {
      if (typeof VideoDecoder !== "function") return;
      globalThis.testConfigured = [];
      const configure = VideoDecoder.prototype.configure;
      VideoDecoder.prototype.configure = function (config) {
        globalThis.testConfigured.push(config.codec);
        return configure.call(this, config);
      };
    } });
    try {
      const t = await clipHandled(s);
      assert.equal(t.decoder_errors, 0, JSON.stringify(t));
      const configured = await (await h.videoRoad(p)).evaluate(() => globalThis.testConfigured);
      assert.equal(configured.length, 2, JSON.stringify(configured));
      assert.deepEqual(await p.evaluate(() => [frameWidth, frameHeight]), [240, 320]);
      assert.ok(t.rendered >= 24, "pictures after each new start were painted: " + JSON.stringify(t));
    } finally {
      await close();
    }
  });

  test("a decoder that falls behind starts again at a key frame, never at a picture whose reference it lost", async () => {
    // The decoder reports a long queue once, at the fourth picture (key frames at 0, 10, 20).
    const { s, p, close } = await open({ stream: (req, res) => trickle(res, wholeClip.pictures, 1 << 20, 1) }, { roads: () => {
      if (typeof VideoDecoder !== "function") return;
      globalThis.testSubmitted = [];
      let lagOnce = false;
      const decode = VideoDecoder.prototype.decode;
      VideoDecoder.prototype.decode = function (chunk) {
        globalThis.testSubmitted.push([chunk.type, chunk.timestamp]);
        if (globalThis.testSubmitted.length === 3) lagOnce = true;
        return decode.call(this, chunk);
      };
      const queue = Object.getOwnPropertyDescriptor(VideoDecoder.prototype, "decodeQueueSize").get;
      Object.defineProperty(VideoDecoder.prototype, "decodeQueueSize", {
        configurable: true,
        get() { if (lagOnce) { lagOnce = false; return 5; } return queue.call(this); },
      });
    } });
    try {
      const t = await clipHandled(s);
      const submitted = await (await h.videoRoad(p)).evaluate(() => globalThis.testSubmitted);
      assert.equal(submitted[0][0], "key", JSON.stringify(submitted));
      for (let i = 1; i < submitted.length; i++) {
        const [type, pts] = submitted[i];
        if (pts !== submitted[i - 1][1] + 33333) assert.equal(type, "key", "after a gap: " + JSON.stringify(submitted));
      }
      assert.ok(submitted.some(([type, pts]) => type === "key" && pts > 0), "decoding went on at a later key frame");
      assert.ok(submitted.length < wholeClip.frames, "pictures after the lost one were skipped: " + JSON.stringify(submitted));
      // Skipping is no recovery: the decoder goes on; the skipped pictures count as dropped.
      assert.equal(t.recoveries, 0, JSON.stringify({ t, submitted }));
      assert.ok(t.dropped >= wholeClip.frames - submitted.length, JSON.stringify({ t, submitted }));
      assert.equal(t.decoder_errors, 0, JSON.stringify(t));
    } finally {
      await close();
    }
  });

  test("a decoder slower than the pictures never gets a long queue: pictures are dropped before decoding, up to a key frame", async () => {
    // A decoder that takes 250 ms a picture for pictures sent every 33 ms: its
    // queue is its own (a reset empties it), and every decode call notes how
    // long it is afterwards and whether the decoder had given a picture by then.
    const { s, close } = await open({ stream: (req, res) => trickle(res, wholeClip.pictures, 1 << 20, 1) }, { roads: () => {
      const Real = globalThis.VideoDecoder;
      if (typeof Real !== "function") return;
      globalThis.testSubmitted = [];
      globalThis.VideoDecoder = class SlowDecoder extends Real {
        constructor(init) {
          super({ ...init, output: (frame) => { this.gave = true; init.output(frame); } });
          this.held = [];
          this.gave = false;
          this.timer = setInterval(() => {
            const chunk = this.held.shift();
            if (chunk && this.state === "configured") super.decode(chunk);
          }, 250);
        }
        get decodeQueueSize() { return this.held.length + super.decodeQueueSize; }
        decode(chunk) {
          this.held.push(chunk);
          globalThis.testSubmitted.push([chunk.type, chunk.timestamp, this.decodeQueueSize, this.gave]);
        }
        reset() { this.held = []; super.reset(); }
        close() { clearInterval(this.timer); this.held = []; super.close(); }
      };
    } });
    try {
      const t = await clipHandled(s);
      const submitted = await (await h.videoRoad(s.page)).evaluate(() => globalThis.testSubmitted);
      // A decoder still starting (no picture yet) may hold a few more than one that runs.
      const queues = (running) => submitted.filter(([, , , gave]) => gave === running).map(([, , queue]) => queue);
      assert.ok(Math.max(...queues(true)) <= 4, "the queue grew: " + JSON.stringify(submitted));
      assert.ok(Math.max(...queues(false)) <= 6, "the queue grew while starting: " + JSON.stringify(submitted));
      assert.ok(submitted.length < wholeClip.frames, "pictures dropped before decoding: " + JSON.stringify(submitted));
      assert.equal(t.recoveries, 0, JSON.stringify(t));
      assert.ok(t.dropped >= wholeClip.frames - submitted.length, JSON.stringify({ t, submitted }));
      for (let i = 1; i < submitted.length; i++) {
        if (submitted[i][1] !== submitted[i - 1][1] + 33333) assert.equal(submitted[i][0], "key", "after a gap: " + JSON.stringify(submitted));
      }
      assert.ok(s.log.some((e) => e.route === "sync"), "a key frame was asked for");
      assert.equal(t.decoder_errors, 0, JSON.stringify(t));
      assert.ok(t.decoded <= submitted.length, "a picture decoded is one submitted: " + JSON.stringify({ t, submitted }));
      assert.ok(t.rendered >= 1, JSON.stringify(t));
    } finally {
      await close();
    }
  });

  test("every decoded picture is closed: painted, replaced before painting or dropped at a recovery", async () => {
    // Animation frames every 100 ms make pictures replace each other; the
    // decoder refuses a picture once (the recovery drops the waiting picture);
    // a capture takes a copy. Frames are counted as they come out and as they close.
    const { s, p, close } = await open({ stream: (req, res) => trickle(res, wholeClip.pictures, 1 << 20, 1) }, { roads: () => {
      const Real = globalThis.VideoDecoder;
      if (typeof Real !== "function") return;
      globalThis.requestAnimationFrame = (f) => setTimeout(() => f(performance.now()), 100);
      const open = new Set();
      globalThis.testFrames = { out: 0, open };
      const closeFrame = VideoFrame.prototype.close;
      VideoFrame.prototype.close = function () { open.delete(this); return closeFrame.call(this); };
      const cloneFrame = VideoFrame.prototype.clone;
      VideoFrame.prototype.clone = function () { const c = cloneFrame.call(this); open.add(c); return c; };
      let refused = false;
      globalThis.VideoDecoder = class CountingDecoder extends Real {
        constructor(init) {
          super({ ...init, output: (frame) => { globalThis.testFrames.out++; open.add(frame); init.output(frame); } });
        }
        decode(chunk) {
          // Once, while a picture waits for its animation frame (the road's own).
          if (!refused && waitingFrame) { refused = true; throw new Error("refused once"); }
          return super.decode(chunk);
        }
      };
    } });
    try {
      await h.waitFor("pictures", () => (s.telemetry().at(-1) || {}).rendered >= 1, { timeout: 30000 });
      const png = p.evaluate(async () => {
        const blob = await currentPicturePng();
        return blob ? blob.size : 0;
      });
      const t = await clipHandled(s);
      assert.ok(await png > 0, "the capture got its picture");
      const frames = await (await h.videoRoad(p)).evaluate(() => ({ out: globalThis.testFrames.out, open: globalThis.testFrames.open.size }));
      assert.equal(frames.out, t.decoded, JSON.stringify({ frames, t }));
      assert.ok(t.dropped > 0 && t.recoveries >= 1 && t.decoder_errors === 1, "pictures were replaced and dropped: " + JSON.stringify(t));
      assert.equal(frames.open, 0, "frames left open: " + JSON.stringify({ frames, t }));
    } finally {
      await close();
    }
  });

  // The video road runs in a worker where the browser decodes in software (as
  // this headless Chromium does); where it decodes on the graphics card, or a
  // piece of the worker road is missing, the page decodes and paints on its
  // own thread. The sound is read in a worker wherever there are workers.
  // Which thread reads a stream shows in the page's own fetches.
  const recordFetches = () => {
    const fetchOnPage = window.fetch;
    window.testFetched = [];
    window.fetch = function (url, options) {
      window.testFetched.push(String(url).split("/").pop());
      return fetchOnPage.call(this, url, options);
    };
  };
  for (const [name, hook, video, sound] of [
    ["nothing missing", {}, "worker", "worker"],
    ["decoding on the graphics card", { page: () => {
      // This browser's software decoder, said to be and taken as the card's.
      const software = (config) => ({ ...config, hardwareAcceleration: "no-preference" });
      const ask = VideoDecoder.isConfigSupported.bind(VideoDecoder);
      VideoDecoder.isConfigSupported = async (config) => ({ ...(await ask(software(config))), config });
      const configure = VideoDecoder.prototype.configure;
      VideoDecoder.prototype.configure = function (config) { return configure.call(this, software(config)); };
    } }, "page", "worker"],
    ["no OffscreenCanvas", { page: () => { delete window.OffscreenCanvas; } }, "page", "worker"],
    ["no canvas hand-over", { page: () => { delete HTMLCanvasElement.prototype.transferControlToOffscreen; } }, "page", "worker"],
    ["no decoder in workers", { roads: () => { if (typeof document === "undefined") delete self.VideoDecoder; } }, "page", "worker"],
    ["no workers", { page: () => { delete window.Worker; } }, "page", "page"],
  ]) {
    test(`the video and sound roads run in workers, or on the page (${name})`, async () => {
      const pcm = Buffer.alloc(40000);
      const { s, p, close } = await open({
        stream: (req, res) => trickle(res, clip.pictures, 1 << 20, 1),
        audio: (req, res) => { res.writeHead(200); res.write(pcm); },
      }, { ...hook, page: [recordFetches, ...[].concat(hook.page || [])] });
      try {
        const t = await clipHandled(s);
        assert.ok(t.rendered >= 1 && t.decoder_errors === 0, JSON.stringify(t));
        assert.ok((await h.canvasLooks(p)).levels > 3, "a picture on the canvas");
        const road = await h.videoRoad(p);
        assert.equal(road === p ? "page" : "worker", video);
        await h.waitFor("the sound", () => (s.telemetry().at(-1) || {}).audio_bytes === pcm.length, { timeout: 10000 });
        const fetched = await p.evaluate(() => window.testFetched);
        assert.deepEqual(["stream", "audio"].map((route) => (fetched.includes(route) ? "page" : "worker")), [video, sound],
          "the page itself fetched " + JSON.stringify(fetched));
      } finally {
        await close();
      }
    });
  }

  test("a page waiting for a key frame that does not come asks again about once a second", async () => {
    // The configuration, then only the pictures between key frames, three times over.
    const first = clip.pictures[0];
    const config = first.subarray(0, 24 + first.readUInt32BE(8));
    const deltas = clip.pictures.filter((_, i) => i % 10 !== 0);
    const { s, close } = await open({ stream: (req, res) => trickle(res, [config, ...deltas, ...deltas, ...deltas], 1 << 20, 1) });
    try {
      await h.waitFor("the pictures handled", () => {
        const t = s.telemetry().at(-1);
        return t && t.packets > 0 && t.packet_gap > 1000;
      }, { timeout: 30000 });
      const asked = s.log.filter((e) => e.route === "sync").map((e) => e.at);
      assert.ok(asked.length >= 2 && asked.length <= 5, "key-frame requests at " + JSON.stringify(asked.map((a) => a - asked[0])));
      for (let i = 1; i < asked.length; i++) assert.ok(asked[i] - asked[i - 1] >= 900, JSON.stringify(asked));
      assert.equal(s.telemetry().at(-1).decoded, 0);
    } finally {
      await close();
    }
  });

  test("a decoded picture is drawn at once, and at most one per animation frame", async () => {
    // No animation frame ever comes where the road paints: only the first picture may be drawn.
    const { s, p, close } = await open({ stream: (req, res) => trickle(res, clip.pictures, 1 << 20, 1) }, { roads: () => {
      globalThis.requestAnimationFrame = () => 0;
    } });
    try {
      const t = await clipHandled(s);
      assert.equal(t.rendered, 1, JSON.stringify(t));
      assert.equal(t.dropped, t.decoded - 2, "each later picture replaced the one waiting: " + JSON.stringify(t));
      const looks = await h.canvasLooks(p);
      assert.ok(looks.levels > 3, JSON.stringify(looks));
    } finally {
      await close();
    }
  });

  test("a picture drawn between animation frames is shown by the next one; a later picture waits for the frame after", async () => {
    // Animation frames come only when the test runs them; pictures are made where the road runs.
    const { p, close } = await open({ stream: (req, res) => res.writeHead(200) }, { roads: () => {
      globalThis.testFrames = [];
      globalThis.requestAnimationFrame = (f) => globalThis.testFrames.push(f);
    } });
    try {
      const steps = await (await h.videoRoad(p)).evaluate(() => {
        const source = new OffscreenCanvas(64, 128);
        const g = source.getContext("2d");
        let n = 0;
        const picture = (colour) => {
          g.fillStyle = colour;
          g.fillRect(0, 0, 64, 128);
          return new VideoFrame(source, { timestamp: ++n });
        };
        const shownFrame = () => { const f = globalThis.testFrames.splice(0); f.forEach((cb) => cb(performance.now())); };
        const state = () => ({ rendered: stats.rendered, dropped: stats.dropped, asked: globalThis.testFrames.length });
        const out = {};
        onFrame(picture("red"));
        out.first = state();          // drawn at once
        onFrame(picture("green"));
        out.second = state();         // red is not shown yet: green waits
        shownFrame();
        out.redShown = state();       // this frame shows red; green waits for the next
        shownFrame();
        out.greenShown = state();     // drawn inside the frame
        onFrame(picture("blue"));
        onFrame(picture("white"));
        onFrame(picture("black"));
        out.burst = state();          // blue at once; white replaced by black
        shownFrame();
        shownFrame();
        out.after = state();
        shownFrame();
        out.idle = state();           // nothing left: no more frames asked for
        return out;
      });
      assert.deepEqual(steps, {
        first: { rendered: 1, dropped: 0, asked: 1 },
        second: { rendered: 1, dropped: 0, asked: 1 },
        redShown: { rendered: 1, dropped: 0, asked: 1 },
        greenShown: { rendered: 2, dropped: 0, asked: 0 },
        burst: { rendered: 3, dropped: 1, asked: 1 },
        after: { rendered: 4, dropped: 1, asked: 0 },
        idle: { rendered: 4, dropped: 1, asked: 0 },
      });
    } finally {
      await close();
    }
  });

  test("short-lived streams are retried after 400, 800, 1200 ms", async () => {
    const { s, close } = await open({ stream: (req, res) => { res.writeHead(409); res.end("A video stream is already active"); } });
    try {
      await h.waitFor("four stream requests", () => s.log.filter((e) => e.route === "stream").length >= 4, { timeout: 15000 });
      const at = s.log.filter((e) => e.route === "stream").map((e) => e.at);
      const gaps = at.slice(1, 4).map((t, i) => t - at[i]);
      gaps.forEach((gap, i) => assert.ok(gap >= 400 * (i + 1) - 30, "gaps " + gaps.join(", ")));
    } finally {
      await close();
    }
  });

  test("while the link is down the panel shows and no stream is asked for", async () => {
    let down = true;
    const downState = { state: "down", kind: "wifi", attempting: false, closing_in_ms: 41200, wifi_paired: true,
      usb_offer: false, error: "" };
    const { s, p, close } = await open({
      stream: (req, res) => { res.writeHead(409); res.end("gone"); },
      link: (req, res) => json(res, down ? downState : { ...downState, state: "up", closing_in_ms: 0 }),
      reconnect: (req, res) => json(res, { ok: false, reason: "not_found", message: "The phone was not found." }),
    });
    try {
      await p.waitForSelector("#linkOverlay.on", { timeout: 10000 });
      assert.equal(await p.locator("#linkTitle").textContent(), "Wi-Fi connection lost");
      assert.equal(await p.locator("#linkFoot").textContent(), "This window closes on its own in 42s.");
      const streams = s.log.filter((e) => e.route === "stream").length;
      await h.sleep(2500);
      assert.equal(s.log.filter((e) => e.route === "stream").length, streams, "no stream while down");
      await p.click("#linkSecondary");
      await h.waitFor("the reconnect request", () => s.log.some((e) => e.route === "reconnect?via=usb"));
      await p.waitForSelector("#linkError:not([hidden])");
      assert.equal(await p.locator("#linkError").textContent(), "The phone was not found.");
      assert.equal(await p.locator("#linkPrimary").isEnabled(), true);
      down = false;
      await p.waitForSelector("#linkOverlay.on", { state: "hidden", timeout: 10000 });
    } finally {
      await close();
    }
  });

  test("a failed cable switch shows the server's message and keeps both buttons", async () => {
    const { s, p, close } = await open({
      link: (req, res) => json(res, { state: "up", kind: "wifi", attempting: false, closing_in_ms: 0, wifi_paired: true,
        usb_offer: true, error: "" }),
      usb: (req, res) => json(res, { ok: false, reason: "not_found",
        message: "The cable is not connected any more. Nothing changed - this window is still on Wi-Fi." }),
    });
    try {
      await p.waitForSelector("#usbBar.on", { timeout: 10000 });
      await p.click("#usbSwitchBtn");
      await h.waitFor("the answer", async () => (await p.locator("#usbBarText").textContent()).startsWith("The cable"));
      assert.equal(await p.locator("#usbBar").evaluate((e) => e.classList.contains("on")), true);
      assert.equal(await p.locator("#usbSwitchBtn").isEnabled(), true);
      assert.equal(await p.locator("#usbStayBtn").isEnabled(), true);
      await p.click("#usbStayBtn");
      await h.waitFor("the decline", () => s.log.some((e) => e.route === "usb?action=stay"));
      await p.waitForSelector("#usbBar.on", { state: "hidden" });
    } finally {
      await close();
    }
  });

  const noteShown = (p) => p.evaluate(() => {
    const note = document.getElementById("note");
    return getComputedStyle(note).display !== "none" ? note.textContent : null;
  });

  test("the window says Connecting to the phone… from its first frame until the first picture", async () => {
    const { s, p, close } = await open({
      stream: async (req, res) => { await h.sleep(1500); await trickle(res, clip.pictures, 1 << 20, 1); },
    }, { page: () => {
      document.addEventListener("DOMContentLoaded", () => {
        const note = document.getElementById("note");
        window.testNoteAtFirstFrame = getComputedStyle(note).display !== "none" ? note.textContent : null;
      });
    } });
    try {
      assert.equal(await p.evaluate(() => window.testNoteAtFirstFrame), "Connecting to the phone…");
      assert.equal(await noteShown(p), "Connecting to the phone…");
      await p.screenshot({ path: h.artifact("viewer-connecting.png") });
      await h.waitFor("the first picture", () => (s.telemetry().at(-1) || {}).rendered >= 1, { timeout: 30000 });
      await h.waitFor("the note gone", async () => (await noteShown(p)) === null);
      assert.ok((await h.canvasLooks(p)).levels > 3);
    } finally {
      await close();
    }
  });

  test("a cable switch keeps the last picture with a note until the cable's stream shows its first", async () => {
    let streams = 0, switched = false, wifiSent = false;
    const { s, p, close } = await open({
      link: (req, res) => json(res, { state: "up", kind: switched ? "usb" : "wifi", attempting: false, closing_in_ms: 0,
        wifi_paired: true, usb_offer: !switched, error: "" }),
      usb: (req, res) => { switched = true; json(res, { ok: true, transport: "emulator-5554" }); },
      stream: async (req, res) => {
        const n = ++streams;
        if (n === 1) {
          await trickle(res, clip.pictures, 1 << 20, 1);
          wifiSent = true;
          await h.waitFor("the switch", () => switched, { timeout: 60000 }).catch(() => {});
          return res.end();  // the Wi-Fi agent is ended by the switch
        }
        await h.sleep(5000);  // the cable's agent takes a while to start
        await trickle(res, clip.pictures, 1 << 20, 1);
      },
    });
    try {
      await p.waitForSelector("#usbBar.on", { timeout: 10000 });
      // The whole Wi-Fi clip first: a key frame of the old stream would be a new picture too.
      await h.waitFor("pictures over Wi-Fi", () => wifiSent && (s.telemetry().at(-1) || {}).rendered >= 1,
        { timeout: 60000 });
      const before = s.telemetry().at(-1).rendered;
      await p.click("#usbSwitchBtn");
      await h.waitFor("the note", async () => (await noteShown(p)) === "Moving to the cable…");
      await h.sleep(1000);
      assert.equal(await noteShown(p), "Moving to the cable…", "still waiting for the cable's stream");
      assert.ok((await h.canvasLooks(p)).levels > 3, "the last picture stays");
      await p.screenshot({ path: h.artifact("viewer-moving-to-cable.png") });
      await h.waitFor("the cable's pictures", () => streams >= 2 && (s.telemetry().at(-1) || {}).rendered > before,
        { timeout: 60000 });
      await h.waitFor("the note gone", async () => (await noteShown(p)) === null);
    } finally {
      await close();
    }
  });

  test("a phone back on an address nobody announces: the panel asks for it and the typed one is tried", async () => {
    let reconnects = [];
    const message = "The phone is not at 127.0.0.1:5555 any more, and it does not announce a new address on this network. " +
      "If Wireless debugging on the phone shows a new IP address and port, type them below.";
    const { p, close } = await open({
      stream: (req, res) => { res.writeHead(409); res.end("gone"); },
      link: (req, res) => json(res, { state: "down", kind: "wifi", attempting: false, closing_in_ms: 0, wifi_paired: true,
        usb_offer: false, error: message, ask_address: true }),
      reconnect: (req, res, route) => { reconnects.push(route); json(res, { ok: false, reason: "not_found", message }); },
    });
    try {
      await p.waitForSelector("#linkAddressForm:not([hidden])", { timeout: 10000 });
      assert.equal(await p.locator("#linkError").textContent(), message);
      assert.equal(await p.locator("#linkFoot").textContent(), "This window stays open until you connect or close it.");
      assert.equal(await p.evaluate(() => document.activeElement.id), "linkAddress");
      await p.screenshot({ path: h.artifact("viewer-ask-address.png") });
      // Typing goes into the field, not to the phone.
      await p.keyboard.type("nonsense");
      await p.keyboard.press("Enter");
      assert.match(await p.locator("#linkError").textContent(), /^Type the address the way Wireless debugging shows it/);
      assert.deepEqual(reconnects, []);
      await p.fill("#linkAddress", " 127.0.0.1:41000 ");
      await p.click("#linkAddressBtn");
      await h.waitFor("the reconnect", () => reconnects.length === 1);
      assert.equal(reconnects[0], "reconnect?via=wifi&host=127.0.0.1&port=41000");
    } finally {
      await close();
    }
  });

  test("keys freed from their shortcut send nothing; their new keys act", async () => {
    const moved = KEYBINDINGS.replace('"home":"F1"', '"home":"Ctrl+H"').replace('"recent_apps":"F2"', '"recent_apps":"Ctrl+J"');
    const { s, p, close } = await open({}, { keybindings: moved });
    try {
      const keys = () => s.log.filter((e) => e.route.startsWith("key?")).map((e) => e.route);
      await p.locator("#screen").focus();
      for (const key of ["F1", "F2", "F3", "F4"]) await p.keyboard.press(key);
      await p.keyboard.press("Control+h");
      await p.keyboard.press("Control+j");
      await h.waitFor("the two shortcuts", () => keys().length >= 2);
      await h.sleep(300);
      assert.deepEqual(keys(), ["key?code=3", "key?code=187"]);
    } finally {
      await close();
    }
  });

  test("a burst of sound is held to about 80 ms by dropping old blocks", async () => {
    const second = Buffer.alloc(48000 * 4);  // one second of stereo 16-bit silence at once
    const { s, close } = await open({
      audio: async (req, res) => {
        res.writeHead(200);
        for (let i = 0; i < 48; i++) {
          res.write(second.subarray(i * 4000, (i + 1) * 4000));
          await h.sleep(2);
        }
      },
    });
    try {
      await h.waitFor("all the sound and drops", () => {
        const t = s.telemetry().at(-1) || {};
        return t.audio_bytes === 48 * 4000 && t.audio_drops > 0;
      }, { timeout: 15000 });
      const t = s.telemetry().at(-1);
      assert.ok(t.audio_buffer <= 80, JSON.stringify(t));
    } finally {
      await close();
    }
  });
});
