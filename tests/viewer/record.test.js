// Recording the mirror and capturing its picture, from the page's button and
// keys, on a live session: the files are read back with Debian's ffprobe.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const h = require("./harness");

const missing = h.missingBuilds();
const skip = missing.length ? "not built: " + missing.join(", ")
  : !fs.existsSync("/usr/bin/ffprobe") ? "ffprobe (Debian's ffmpeg) is not installed" : false;

async function probe(file) {
  const r = await h.run("/usr/bin/ffprobe", ["-v", "error", "-count_frames", "-show_entries",
    "stream=codec_type,codec_name,width,height,nb_read_frames,duration:format=duration", "-of", "json", file]);
  assert.equal(r.code, 0, r.out);
  return JSON.parse(r.out);
}

// The presentation times of one track's packets, in seconds, in file order.
async function packetTimes(file, track) {
  const r = await h.run("/usr/bin/ffprobe", ["-v", "error", "-select_streams", track, "-show_entries",
    "packet=pts_time", "-of", "csv=p=0", file]);
  assert.equal(r.code, 0, r.out);
  // A line may carry side data after the time ("-0.021333,side_data,"); the time comes first.
  return r.out.split("\n").map((line) => line.split(",")[0]).filter(Boolean).map(Number);
}

test.describe("record and capture", { skip }, () => {
  let phone, engine, browser, page;

  test.before(async () => {
    phone = await h.Phone.start();
    engine = await h.Engine.start(phone, { env: { ORVANE_DEVICE_ALIAS: "Test/Phone", ORVANE_WIFI_ADDRESS: phone.serial } });
    browser = await h.launchChromium();
    page = await browser.newPage({ viewport: { width: 405, height: 877 } });
    await page.goto(engine.url);
    await h.waitFor("painted frames", async () => (await engine.stats()).rendered >= 3, { timeout: 120000 });
  });

  test.after(async () => {
    if (browser) await browser.close();
    if (engine) await engine.stop();
    if (phone) await phone.stop();
  });

  const videos = () => path.join(phone.home, "Videos", "Orvane");
  const note = () => page.locator("#mediaNote").textContent();
  const packets = async () => (await engine.stats()).packets;
  // The count of the page's next report, not of one up to a second old.
  const freshPackets = async () => {
    const old = await packets();
    let now = old;
    await h.waitFor("the page's next report", async () => (now = await packets()) !== old, { timeout: 10000 });
    return now;
  };

  // Stops the recording with the button and answers the files the window names.
  // The bar shows while the mouse moves; the click is dispatched at once, as
  // a loaded machine may take longer than the bar lingers to judge a real click.
  async function clickRecord() {
    await page.mouse.move(100 + Math.random() * 100, 100 + Math.random() * 100);
    await page.waitForSelector("#mediaBar.on", { timeout: 5000 });
    await page.locator("#recordBtn").dispatchEvent("click");
  }

  // Both answer when their click went out and when the window showed the
  // answer: a file's length lies between the two spans they bound.
  async function stopRecording() {
    const clicked = Date.now();
    await clickRecord();
    const text = await h.waitFor("the saved note", async () => {
      const t = await note();
      return t.startsWith("Recording saved to ") ? t : null;
    }, { timeout: 30000 });
    assert.equal(await page.locator("#recordBtn.recording").count(), 0);
    return { files: text.slice("Recording saved to ".length).split(" and "), clicked, answered: Date.now() };
  }

  async function startRecording() {
    const clicked = Date.now();
    await clickRecord();
    await page.waitForSelector("#recordBtn.recording", { timeout: 10000 });
    return { clicked, answered: Date.now() };
  }

  // The file's length against the time between the clicks: at most the whole
  // span, at least the inner span less the wait for the first key frame.
  function assertLength(seconds, start, stop) {
    const longest = (stop.answered - start.clicked) / 1000 + 0.3;
    const shortest = (stop.clicked - start.answered) / 1000 - 1.5;
    assert.ok(seconds >= shortest && seconds <= longest, `file ${seconds} s, clicks ${shortest}..${longest} s apart`);
  }

  test("a 10 s recording is an MP4 with the phone's H.264 and AAC sound, its length and its pictures", async () => {
    const before = await freshPackets();
    const start = await startRecording();
    await h.sleep(10000);
    assert.match(await page.locator("#recordText").textContent(), /^Stop 0:(09|[1-5]\d)$/);
    await page.screenshot({ path: h.artifact("viewer-recording.png") });
    const stop = await stopRecording();
    // The page reports what it received once a second: the second report
    // after the stop has counted every picture sent before it.
    await freshPackets();
    const sent = (await freshPackets()) - before;
    const files = stop.files;
    await page.screenshot({ path: h.artifact("viewer-recording-saved.png") });
    assert.equal(files.length, 1);
    const file = files[0];
    // The file's name comes from the engine: the alias made safe, then the date and time.
    assert.equal(path.dirname(file), videos());
    assert.match(path.basename(file), /^Test_Phone \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.mp4$/);

    const info = await probe(file);
    const video = info.streams.find((s) => s.codec_type === "video");
    const audio = info.streams.find((s) => s.codec_type === "audio");
    assert.equal(video.codec_name, "h264");
    assert.equal(audio.codec_name, "aac");
    assert.deepEqual([video.width, video.height], [1080, 2340]);
    assertLength(Number(info.format.duration), start, stop);
    assert.ok(Math.abs(Number(audio.duration) - Number(video.duration)) < 0.5, JSON.stringify(info.streams));
    // The pictures the phone sent meanwhile (counted from a little before the
    // start to a little after the stop), less those before the first key frame.
    const frames = Number(video.nb_read_frames);
    assert.ok(frames <= sent && frames >= sent * 0.7, `frames ${frames}, sent ${sent}`);
    const rate = frames / Number(video.duration);
    assert.ok(rate > 20 && rate < 65, "pictures per second " + rate);
  });

  test("a link drop during a recording keeps the gap, and times only rise", async () => {
    const start = await startRecording();
    await h.sleep(3000);
    await phone.ctl("drop-link");
    await page.waitForSelector("#linkOverlay.on", { timeout: 60000 });
    await h.sleep(1500);
    await phone.ctl("restore-link");
    const before = (await engine.stats()).rendered;
    await phone.adb("connect", phone.serial);
    await page.waitForSelector("#linkOverlay:not(.on)", { state: "attached", timeout: 60000 });
    await h.waitFor("new frames", async () => (await engine.stats()).rendered > before + 30, { timeout: 90000 });
    const stop = await stopRecording();
    const files = stop.files;
    assert.equal(files.length, 1);

    const times = await packetTimes(files[0], "v");
    for (let i = 1; i < times.length; i++) assert.ok(times[i] > times[i - 1], `picture ${i}: ${times[i - 1]} then ${times[i]}`);
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    assert.ok(Math.max(...gaps) > 1, "the link's gap is in the file: " + Math.max(...gaps));
    const sound = await packetTimes(files[0], "a");
    for (let i = 1; i < sound.length; i++) assert.ok(sound[i] > sound[i - 1], `sound ${i}`);
    assertLength(Number((await probe(files[0])).format.duration), start, stop);
  });

  test("a rotation during a recording goes on in a second part at the new size", async () => {
    await startRecording();
    await h.sleep(2500);
    await phone.ctl("rotate");
    await h.waitFor("landscape pictures", () => page.evaluate(() => frameWidth > frameHeight), { timeout: 30000 });
    await h.sleep(2500);
    const { files } = await stopRecording();
    await phone.ctl("rotate");
    assert.equal(files.length, 2, files.join(", "));
    assert.equal(path.basename(files[1]), path.basename(files[0], ".mp4") + " part 2.mp4");
    const sizes = [];
    for (const file of files) {
      const video = (await probe(file)).streams.find((s) => s.codec_type === "video");
      sizes.push([video.width, video.height]);
      assert.ok(Number(video.nb_read_frames) > 20, file + ": " + video.nb_read_frames);
    }
    assert.deepEqual(sizes, [[1080, 2340], [2340, 1080]]);
    await h.waitFor("portrait again", () => page.evaluate(() => frameWidth < frameHeight), { timeout: 30000 });
  });

  test("Ctrl+Shift+S saves the picture as a PNG of the screen's size next to the recordings", async () => {
    await page.locator("#screen").focus();
    await page.keyboard.press("Control+Shift+S");
    const text = await h.waitFor("the saved note", async () => {
      const t = await note();
      return t.startsWith("Picture saved to ") ? t : null;
    }, { timeout: 15000 });
    await page.screenshot({ path: h.artifact("viewer-capture-saved.png") });
    const file = text.slice("Picture saved to ".length);
    assert.equal(path.dirname(file), videos());
    assert.match(path.basename(file), /^Test_Phone .*\.png$/);
    const info = await probe(file);
    assert.equal(info.streams[0].codec_name, "png");
    assert.deepEqual([info.streams[0].width, info.streams[0].height], [1080, 2340]);
    // The keys went to the window, not to the phone as typed text.
    assert.ok(!phone.events().some((l) => / text /.test(l) && /[Ss]/.test(l.split(" text ")[1] || "")));
  });

  test("Ctrl+Shift+R starts and stops a recording like the button", async () => {
    await page.locator("#screen").focus();
    await page.keyboard.press("Control+Shift+R");
    await page.waitForSelector("#recordBtn.recording", { timeout: 10000 });
    await h.sleep(1500);
    await page.keyboard.press("Control+Shift+R");
    const text = await h.waitFor("the saved note", async () => {
      const t = await note();
      return /^Recording saved to |^Nothing was recorded/.test(t) ? t : null;
    }, { timeout: 30000 });
    assert.match(text, /^Recording saved to .*\.mp4$/);
  });
});
