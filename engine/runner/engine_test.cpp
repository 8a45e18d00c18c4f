// Parsers, texts and the small operations of the session record, without sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "core/protocol/protocol.h"
#include "engine/runner/runner.h"
#include "engine/server/relay.h"
#include "engine/server/server.h"
#include "engine/session/agent.h"
#include "engine/session/link.h"
#include "engine/session/test_fixture.h"

namespace orvane::engine {
namespace {

using testing::SessionFixture;

// The token is 16 hex digits of secret, 16 of clock and 8 of process id, padded with zeros to 40
// in all; 6699 is 0x1a2b and ends the text as 00001a2b.
TEST(SessionToken, SecretThenClockThenPid) {
  std::string token = format_session_token(0x00c0ffee00000001ull, 0x181a2b3c4d5e6f70ull, 6699);
  EXPECT_EQ(token, "00c0ffee00000001181a2b3c4d5e6f7000001a2b");
  auto now = make_session_token();
  ASSERT_TRUE(now.ok());
  ASSERT_EQ(now->size(), 40u);
  // npos means that no character lies outside lowercase hex.
  EXPECT_EQ(now->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two tokens of the same process differ in their secret half.
  auto again = make_session_token();
  ASSERT_TRUE(again.ok());
  // The clock and pid halves may well agree here, so only the first 16 digits are compared.
  EXPECT_NE(now->substr(0, 16), again->substr(0, 16));
}

TEST(SessionNames, DerivedFromToken) {
  EXPECT_EQ(local_agent_file_name("ab"), "orvane-connect-agent-ab.jar");
  EXPECT_EQ(remote_agent_path("ab"), "/data/local/tmp/orvane-connect-ab.jar");
  // The three escaped bytes are an em dash in UTF-8.
  EXPECT_EQ(make_window_title("Pixel"), "Orvane Connect \xE2\x80\x94 Pixel");
}

TEST(CaptureSize, LongSideAtMost2340AndEven) {
  // The long side shrinks from 3200 to 2340, which makes the short one 1440 * 2340 / 3200 = 1053,
  // rounded down to the even 1052.
  EXPECT_EQ(capture_size({1440, 3200}), (Size{1052, 2340}));
  EXPECT_EQ(capture_size({1080, 2400}), (Size{1052, 2340}));
  EXPECT_EQ(capture_size({1080, 2340}), (Size{1080, 2340}));
  EXPECT_EQ(capture_size({2341, 1}), (Size{2340, 2}));  // a side never drops below 2
  // Below the limit nothing is scaled; each side is only rounded down to an even number.
  EXPECT_EQ(capture_size({721, 1281}), (Size{720, 1280}));
  // An unknown size passes through as zero, since the minimum of 2 does not apply to it.
  EXPECT_EQ(capture_size({0, 0}), (Size{0, 0}));
}

TEST(ScreenSize, LastValidSizeWordWins) {
  EXPECT_EQ(parse_screen_size("Physical size: 1080x2400\nOverride size: 720x1600\n"), (Size{720, 1600}));
  EXPECT_EQ(parse_screen_size("Physical size: 1080x2400\n"), (Size{1080, 2400}));
  // A plus sign in front of either number is accepted.
  EXPECT_EQ(parse_screen_size("Physical size: +1080x+2400"), (Size{1080, 2400}));
  // A zero size is not valid, so the override line is passed over and the physical size stands.
  EXPECT_EQ(parse_screen_size("Physical size: 1080x2400\nOverride size: 0x0"), (Size{1080, 2400}));
  EXPECT_EQ(parse_screen_size("Physical size: 0x0"), std::nullopt);
  // Both numbers and the "x" must form one word; spaces around the "x" break the match.
  EXPECT_EQ(parse_screen_size("size: 1080 x 2400"), std::nullopt);
  EXPECT_EQ(parse_screen_size(""), std::nullopt);
}

TEST(DeviceName, ModelTrimmedCleanedAndBounded) {
  EXPECT_EQ(device_name_from_model("  Pixel 8\r\n"), "Pixel 8");
  // The word "null" is treated as no name, just like blank output.
  EXPECT_EQ(device_name_from_model("null\n"), std::nullopt);
  EXPECT_EQ(device_name_from_model("  \n"), std::nullopt);
  // Control characters inside the name are removed, not replaced by a space.
  EXPECT_EQ(device_name_from_model("Pi\x01xel"), "Pixel");
  EXPECT_EQ(device_name_from_model(std::string(100, 'a'))->size(), 80u);
}

// The configuration read from a given set of variables.
EngineConfig config_of(const std::map<std::string, std::string>& variables) {
  // The reader gets a lookup function instead of touching the process environment. Returning
  // nullopt for an absent name keeps "not set" apart from "set to nothing", which the flags below
  // depend on.
  return read_engine_config([&](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  });
}

TEST(EngineConfiguration, ReadOnceFromTheVariables) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> autostop = {
      {"30", 30}, {"+30", 30}, {" 30", std::nullopt}, {"30s", std::nullopt}, {"0", 0}};
  // The number must fill the whole text: a leading plus is fine, but a space or a unit leaves the
  // setting unset. Zero is a value of its own and not the same as unset.
  for (const auto& [text, seconds] : autostop) {
    EXPECT_EQ(config_of({{"HALVERO_AUTOSTOP_SECONDS", text}}).autostop_seconds, seconds) << text;
  }
  EngineConfig none = config_of({});
  EXPECT_EQ(none.autostop_seconds, std::nullopt);
  EXPECT_FALSE(none.no_dialog);
  EXPECT_FALSE(none.no_window);
  EXPECT_EQ(none.wifi_address, std::nullopt);
  EXPECT_EQ(none.keybindings_file, std::nullopt);
  // A blank alias counts as none, so it cannot hide the phone's own name behind spaces.
  EXPECT_EQ(config_of({{"ORVANE_DEVICE_ALIAS", "   "}}).device_alias, std::nullopt);
  EXPECT_EQ(config_of({{"ORVANE_DEVICE_ALIAS", "  Work phone \t"}}).device_alias, "Work phone");

  // Presence alone counts; blank addresses and empty paths are unset.
  EngineConfig set = config_of({{"HALVERO_NO_DIALOG", ""},
                                {"HALVERO_NO_OPEN", ""},
                                {"ORVANE_WIFI_ADDRESS", " 192.0.2.5:5555\n"},
                                {"ORVANE_TRANSPORT_FILE", ""},
                                {"ORVANE_GAME_HINT_FILE", "/tmp/hint"},
                                {"ORVANE_KEYBINDINGS_FILE", "/tmp/keys.json"},
                                {"ORVANE_WINDOW_STATE_FILE", "/tmp/window.txt"}});
  EXPECT_TRUE(set.no_dialog);
  EXPECT_TRUE(set.no_window);
  EXPECT_EQ(set.wifi_address, "192.0.2.5:5555");
  EXPECT_EQ(set.transport_file, std::nullopt);
  EXPECT_EQ(set.game_hint_file, std::filesystem::path("/tmp/hint"));
  EXPECT_EQ(set.keybindings_file, std::filesystem::path("/tmp/keys.json"));
  EXPECT_EQ(set.window_state_file, std::filesystem::path("/tmp/window.txt"));
  EXPECT_EQ(none.window_state_file, std::nullopt);
  EXPECT_EQ(config_of({{"ORVANE_WINDOW_STATE_FILE", ""}}).window_state_file, std::nullopt);
  EXPECT_EQ(config_of({{"ORVANE_WIFI_ADDRESS", " \t"}}).wifi_address, std::nullopt);
  // The clipboard syncs unless told "off".
  EXPECT_TRUE(none.clipboard_sync);
  // The value is trimmed before it is compared, and an empty one leaves syncing on.
  for (const auto& [text, sync] : std::vector<std::pair<std::string, bool>>{{"off", false}, {" off\n", false}, {"on", true}, {"", true}}) {
    EXPECT_EQ(config_of({{"ORVANE_CLIPBOARD_SYNC", text}}).clipboard_sync, sync) << text;
  }
}

TEST(SessionThreads, CloseWaitsForEveryThreadAndRefusesNewOnes) {
  SessionThreads threads;
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    // spawn() returns a nonzero id on success; 0 is kept for a refusal, as the end of the test
    // shows. These three threads stay busy until `release` is set.
    EXPECT_NE(threads.spawn([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++finished;
    }), 0u);
  }
  auto quick = threads.spawn([&] { ++finished; });
  // Waits for this one thread while the other three still run, so the counter can only be 1 on the
  // next line.
  threads.join(quick);
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(threads.running(), 3u);
  // close() blocks until the three threads end, so it needs a thread of its own; called here it
  // would never let the test reach the release.
  auto closing = std::async(std::launch::async, [&] { threads.close(); });
  // A timeout is the wanted result: close() is still waiting because the three threads have not
  // been released.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.store(true);
  closing.get();
  EXPECT_EQ(finished.load(), 4);  // none outlived close()
  // After close() the work is neither accepted nor run.
  EXPECT_EQ(threads.spawn([&] { ++finished; }), 0u);
  EXPECT_EQ(threads.running(), 0u);
}

TEST(SessionThreads, FinishedThreadsDoNotPileUp) {
  SessionThreads threads;
  // Nobody joins these threads. The short pause lets earlier ones end, so a count below 200 shows
  // that finished threads are cleared away without a join.
  for (int i = 0; i < 200; ++i) {
    threads.spawn([] {});
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_LT(threads.running(), 200u);
  threads.close();
}

TEST(AgentStart, ShellLineAndForwardPort) {
  EXPECT_EQ(agent_shell_command("/data/local/tmp/a.jar", "VideoStreamMain", "1052 2340 8000000 tok"),
            "CLASSPATH=/data/local/tmp/a.jar app_process / dev.halvero.agent.VideoStreamMain "
            "1052 2340 8000000 tok 2>/dev/null");
  // The line end after the port is accepted, while 0 and 65536 fall outside the usable range of 1
  // to 65535.
  EXPECT_EQ(parse_forward_port("38217\n"), 38217);
  EXPECT_EQ(parse_forward_port("0\n"), std::nullopt);
  EXPECT_EQ(parse_forward_port("65536"), std::nullopt);
  EXPECT_EQ(parse_forward_port("error: closed"), std::nullopt);
}

TEST(Transports, UsbOrWifi) {
  // A host with a port and an mDNS service name both mean Wi-Fi; a plain serial number means USB.
  EXPECT_FALSE(is_usb_transport("192.0.2.5:5555"));
  EXPECT_FALSE(is_usb_transport("adb-R5CT-abc._adb-tls-connect._tcp"));
  EXPECT_TRUE(is_usb_transport("R5CT1234"));
}

TEST(Query, FirstExactKeyWinsWithoutDecoding) {
  EXPECT_EQ(query_value("a=1&b=2&a=3", "a"), "1");
  // The whole key must match, so "ab" does not answer for "a".
  EXPECT_EQ(query_value("ab=1&a=2", "a"), "2");
  EXPECT_EQ(query_value("a&a=5", "a"), "5");  // a piece without "=" never matches
  EXPECT_EQ(query_value("a=x%20y+z", "a"), "x%20y+z");
  // A key with nothing after "=" gives an empty value, unlike an absent key, which gives nullopt.
  EXPECT_EQ(query_value("a=", "a"), "");
  EXPECT_EQ(query_value("", "a"), std::nullopt);
  EXPECT_EQ(query_value("b=1", "a"), std::nullopt);
  // The piece is split at its first "=", so later ones belong to the value.
  EXPECT_EQ(query_value("a=b=c", "a"), "b=c");
  EXPECT_EQ(query_u32("code=+4", "code"), 4u);
  EXPECT_EQ(query_u32("code=-4", "code"), std::nullopt);
  // 4294967296 is one more than 32 bits can hold and is refused instead of wrapping to 0.
  EXPECT_EQ(query_u32("code=4294967296", "code"), std::nullopt);
}

TEST(HtmlEscape, FourCharacters) {
  // The apostrophe is not escaped, so escaped text must not be placed inside a single-quoted
  // attribute.
  EXPECT_EQ(html_escape("<b>\"Tom\" & 'Jerry'</b>"), "&lt;b&gt;&quot;Tom&quot; &amp; 'Jerry'&lt;/b&gt;");
  // Text that already looks escaped is escaped again: its ampersand is replaced once, and the rest
  // is kept.
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
}

// Compared character by character below, so the order of the keys and the lack of spaces are part
// of what is expected.
const std::string kDefaultBindings =
    "{\"panel_power\":\"Ctrl+S\",\"home\":\"F1\",\"recent_apps\":\"F2\",\"rotate_view\":\"Ctrl+R\","
    "\"game_mode\":\"F12\",\"swipe_up\":\"W\",\"swipe_down\":\"S\",\"swipe_left\":\"A\",\"swipe_right\":\"D\","
    "\"drag_up\":\"\",\"drag_down\":\"\",\"drag_left\":\"\",\"drag_right\":\"\"}";

TEST(Keybindings, DefaultsAndFileOverlay) {
  EXPECT_EQ(keybindings_json(std::nullopt), kDefaultBindings);
  // A file that does not parse gives the defaults, not an error.
  EXPECT_EQ(keybindings_json("not json at all"), kDefaultBindings);

  // Covers the overlay rules in one go: a known key replaced, a name of 41 characters dropped, an
  // empty value ignored, an empty default filled and an unknown key added.
  std::string file = "{\"home\":\"F5\",\"" + std::string(41, 'k') +
                     "\":\"F6\",\"panel_power\":\"\",\"drag_up\":\"Shift+ArrowUp\",\"extra_one\":\"Ctrl+Alt+X\"}";
  std::string json = keybindings_json(file);
  EXPECT_NE(json.find("\"home\":\"F5\""), std::string::npos);
  // The file's empty string does not unbind the key; the default stays.
  EXPECT_NE(json.find("\"panel_power\":\"Ctrl+S\""), std::string::npos);
  EXPECT_EQ(json.find(std::string(41, 'k')), std::string::npos);
  EXPECT_NE(json.find("\"drag_up\":\"Shift+ArrowUp\""), std::string::npos);
  // Known keys keep their place; new ones come last in file order.
  EXPECT_LT(json.find("\"home\""), json.find("\"recent_apps\""));
  EXPECT_TRUE(json.ends_with(",\"extra_one\":\"Ctrl+Alt+X\"}"));
}

TEST(Keybindings, ValuesThatCouldBreakThePageAreRefused) {
  const std::vector<std::string> refused = {
      "{\"home\":\"<script>\"}",  "{\"home\":\"a\\\\b\"}", "{\"home\":\"a\tb\"}",
      "{\"home\":\"" + std::string(41, 'x') + "\"}", "{\"ho me\":\"F5\"}", "{\"\":\"F5\"}",
      // Bytes that are no UTF-8 (a damaged file) would reach the page as they are.
      "{\"home\":\"F\xFF\xFF\"}", "{\"home\":\"\xC3\"}", "{\"home\":\"\xED\xA0\x80\"}"};
  // Each of these files holds one entry, so refusing it must leave exactly the defaults. The three
  // bytes ED A0 80 encode a surrogate, which UTF-8 forbids.
  for (const auto& file : refused) EXPECT_EQ(keybindings_json(file), kDefaultBindings) << file;
  // 40 characters (here 40 two-byte ones) are fine.
  std::string forty;
  // Forty letters of two bytes take 80 bytes, so passing shows that the limit counts characters
  // and not bytes.
  for (int i = 0; i < 40; ++i) forty += "\xC3\xA9";
  EXPECT_NE(keybindings_json("{\"home\":\"" + forty + "\"}").find(forty), std::string::npos);
}

TEST(RequestHead, MethodTargetAndHeaders) {
  auto r = parse_request_head(
      "GET  /tok/control\tHTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade:  WebSocket \r\nno colon here\r\n"
      "X-Dup: one\r\nx-dup: two\r\n");
  EXPECT_EQ(r.method, "GET");
  // Words may be separated by several spaces or a tab, and none of that ends up in the target.
  EXPECT_EQ(r.target, "/tok/control");
  // Names are stored in lowercase and values without outer spaces, so lookups must use lowercase
  // keys.
  EXPECT_EQ(r.headers["upgrade"], "WebSocket");
  // When a header repeats, even in another case, the later value replaces the earlier one.
  EXPECT_EQ(r.headers["x-dup"], "two");
  EXPECT_EQ(r.headers.count("no colon here"), 0u);
  EXPECT_EQ(parse_request_head("").method, "");
}

TEST(KeyCodes, AllowList) {
  for (uint32_t code : {3u, 4u, 19u, 23u, 24u, 26u, 61u, 62u, 66u, 67u, 92u, 93u, 111u, 112u, 122u, 123u, 187u, 224u}) {
    EXPECT_TRUE(is_allowed_key_code(code)) << code;
  }
  // Apart from 0, these lie directly beside allowed codes, such as 5 after 4, 18 before 19 and 113
  // after 112, to catch a range that is one too wide.
  for (uint32_t code : {0u, 5u, 18u, 27u, 60u, 113u, 225u}) EXPECT_FALSE(is_allowed_key_code(code)) << code;
}

// ---- Session record ----

TEST(StopSession, EmptyRecordOnlySetsStopping) {
  SessionFixture f;
  stop_session(*f.ctx);
  EXPECT_TRUE(f.ctx->stopping.load());
  // With nothing started there is nothing to undo on the phone, so adb is not called.
  EXPECT_TRUE(f.adb.calls().empty());
}

TEST(Telemetry, ClampsMissingAndBadValues) {
  SessionFixture f;
  // A value left from before, to show that a report which does not mention the field resets it to
  // 0.
  f.ctx->browser_metrics.with([](BrowserMetrics& m) { m.rendered = 77; });
  update_telemetry(*f.ctx, "fps=999&queue=5");
  auto m = *f.ctx->browser_metrics.with([](BrowserMetrics& b) { return b; });
  // 999 parses as a number and is cut to the limit of 240.
  EXPECT_EQ(m.fps, 240u);
  EXPECT_EQ(m.queue, 5u);
  EXPECT_EQ(m.rendered, 0u);  // every report overwrites every field

  update_telemetry(*f.ctx,
                   "packets=+12&dropped=-1&queue=1001&backlog=70000&pending=99999999&audio_buffer=10001"
                   "&decode_p95=60001&recoveries=4294967295&audio_bytes=18446744073709551615&fps=4294967296"
                   "&packets=13");
  m = *f.ctx->browser_metrics.with([](BrowserMetrics& b) { return b; });
  // The text has "packets" twice; the first one wins, plus sign included, and the 13 at the end is
  // ignored.
  EXPECT_EQ(m.packets, 12u);
  // A negative number does not parse, and a field that does not parse becomes 0.
  EXPECT_EQ(m.dropped, 0u);
  EXPECT_EQ(m.queue, 1000u);
  EXPECT_EQ(m.backlog, 60000u);
  EXPECT_EQ(m.pending, 16777216u);
  EXPECT_EQ(m.audio_buffer, 10000u);
  EXPECT_EQ(m.decode_p95, 60000u);
  EXPECT_EQ(m.recoveries, 4294967295u);
  EXPECT_EQ(m.audio_bytes, UINT64_MAX);
  EXPECT_EQ(m.fps, 0u);  // overflows its 32 bits: a parse failure, not a clamp
}

TEST(Telemetry, StatsJsonAndPoisonedRecord) {
  SessionFixture f;
  update_telemetry(*f.ctx, "queue=1&backlog=2&recoveries=3&fps=4&packets=5&decoded=6&rendered=7&dropped=8"
                           "&packet_gap=9&decode_gap=10&render_gap=11&decode_p95=12&render_p95=13"
                           "&source_freezes=14&render_freezes=15&audio_buffer=16&pending=99");
  // "pending" was reported but does not appear here, and times get an "_ms" ending that the
  // report's own keys lack.
  EXPECT_EQ(stats_json(*f.ctx),
            "{\"queue\":1,\"backlog_ms\":2,\"recoveries\":3,\"fps\":4,\"packets\":5,\"decoded\":6,"
            "\"rendered\":7,\"dropped\":8,\"packet_gap_ms\":9,\"decode_gap_ms\":10,\"render_gap_ms\":11,"
            "\"decode_p95_ms\":12,\"render_p95_ms\":13,\"source_freezes\":14,\"render_freezes\":15,"
            "\"audio_buffer_ms\":16}");
  f.ctx->browser_metrics.poison();
  // A poisoned record gives an empty object, so readers still get valid JSON.
  EXPECT_EQ(stats_json(*f.ctx), "{}");
  update_telemetry(*f.ctx, "fps=1");  // skipped, no crash
}

// The encoder takes the payload size before the sequence number; this helper swaps the two, so
// check the order when calling either.
std::array<uint8_t, 24> header(uint32_t sequence, uint32_t payload, int64_t pts = 0) {
  return protocol::encode_video_packet_header(0, payload, sequence, pts).value();
}

// One call stands for one read from the socket, which matters because some monitor rules apply per
// read.
void feed(HeaderMonitor& m, ViewerContext& ctx, const std::vector<uint8_t>& bytes) {
  monitor_video_bytes(m, ctx, bytes.data(), bytes.size());
}

// The 24-byte header comes first and the payload is filler, so packet(0, 100) is 124 bytes long.
std::vector<uint8_t> packet(uint32_t sequence, uint32_t payload, int64_t pts = 0) {
  auto h = header(sequence, payload, pts);
  std::vector<uint8_t> out(h.size() + payload, 0xAB);
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

// Returns a copy, so a test can keep one state and compare it after further feeds.
HostMetrics metrics(ViewerContext& ctx) { return *ctx.host_metrics.with([](HostMetrics& m) { return m; }); }

TEST(HeaderMonitor, SplitHeaderCountedOnce) {
  SessionFixture f;
  HeaderMonitor m;
  auto p = packet(0, 100, 5000);
  auto q = packet(1, 3);
  std::vector<uint8_t> stream = p;
  stream.insert(stream.end(), q.begin(), q.end());
  // The second header splits 10 / 14 across the reads.
  std::size_t cut = p.size() + 10;
  feed(m, *f.ctx, {stream.begin(), stream.begin() + static_cast<long>(cut)});
  // Ten bytes of the second header are in, but a packet counts only once its header is whole.
  EXPECT_EQ(metrics(*f.ctx).video_packets, 1u);
  feed(m, *f.ctx, {stream.begin() + static_cast<long>(cut), stream.end()});
  auto h = metrics(*f.ctx);
  EXPECT_EQ(h.video_packets, 2u);
  EXPECT_EQ(h.video_sequence_gaps, 0u);
  EXPECT_EQ(h.last_sequence, 1u);
  // Byte-by-byte feeding gives the same count.
  SessionFixture g;
  HeaderMonitor n;
  // The monitor has to carry both the partial header and the remaining payload length from one
  // read to the next.
  for (uint8_t b : stream) feed(n, *g.ctx, {b});
  EXPECT_EQ(metrics(*g.ctx).video_packets, 2u);
  // The second packet has time 0, which replaces the 5000 of the first.
  EXPECT_EQ(metrics(*g.ctx).last_video_pts_us, 0);
}

TEST(HeaderMonitor, SequenceGapsWrapAt32Bits) {
  SessionFixture f;
  HeaderMonitor m;
  std::vector<uint8_t> stream;
  // A jump counts as one gap however many numbers it skips: 8 to 10 misses one packet, 10 to
  // 4294967295 misses billions, and each adds 1.
  for (uint32_t s : {7u, 8u, 10u, 4294967295u, 0u, 1u}) {
    auto p = packet(s, 2, s);
    stream.insert(stream.end(), p.begin(), p.end());
  }
  feed(m, *f.ctx, stream);
  auto h = metrics(*f.ctx);
  EXPECT_EQ(h.video_packets, 6u);
  EXPECT_EQ(h.video_sequence_gaps, 2u);  // 8 -> 10 and 10 -> 4294967295; the wrap to 0 is no gap
  EXPECT_EQ(h.last_video_pts_us, 1);
}

TEST(HeaderMonitor, InvalidHeaderAndOversizeAreEventsOnly) {
  SessionFixture f;
  HeaderMonitor m;
  auto bad = packet(0, 4);
  bad[0] = 'X';
  auto good = packet(1, 4);
  std::vector<uint8_t> read = bad;
  // Both packets arrive in one read, so the good one is lost along with the bad header before it.
  read.insert(read.end(), good.begin(), good.end());
  feed(m, *f.ctx, read);  // the rest of this read is not examined
  EXPECT_EQ(metrics(*f.ctx).video_packets, 0u);
  ASSERT_EQ(f.events("host_video", "invalid_header").size(), 1u);
  EXPECT_EQ(f.events("host_video", "invalid_header")[0]["fatal"], true);

  feed(m, *f.ctx, good);  // the next read starts afresh
  EXPECT_EQ(metrics(*f.ctx).video_packets, 1u);

  // 16777216 is the largest payload accepted. Only the header is fed, so this monitor now expects
  // that many payload bytes and cannot be used for the next case.
  auto ok_limit = header(2, 16777216);
  feed(m, *f.ctx, {ok_limit.begin(), ok_limit.end()});
  EXPECT_EQ(metrics(*f.ctx).video_packets, 2u);
  EXPECT_TRUE(f.events("host_video", "invalid_payload").empty());

  HeaderMonitor fresh;
  auto h3 = header(3, 0);
  std::vector<uint8_t> big(h3.begin(), h3.end());
  // Bytes 8 to 11 hold the payload size, high byte first; 0x01000001 is one over the limit.
  big[8] = 0x01, big[9] = 0x00, big[10] = 0x00, big[11] = 0x01;  // 16777217
  feed(fresh, *f.ctx, big);
  auto oversize = f.events("host_video", "invalid_payload");
  ASSERT_EQ(oversize.size(), 1u);
  EXPECT_EQ(oversize[0]["payload_bytes"], 16777217);
}

TEST(HostMetrics, CountersSaturate) {
  uint64_t c = UINT64_MAX - 1;
  // A plain addition would wrap around to 3; the counter stops at the maximum instead.
  saturating_add(c, 5);
  EXPECT_EQ(c, UINT64_MAX);
  saturating_add(c, 1);
  EXPECT_EQ(c, UINT64_MAX);
}

TEST(Keyframe, NeedsAnActiveVideoRelay) {
  SessionFixture f;
  EXPECT_EQ(request_keyframe(*f.ctx).error(), "el video aun no esta activo");
  // A poisoned record gives its own message, so it can be told apart from a relay that has not
  // started.
  f.ctx->video.poison();
  EXPECT_EQ(request_keyframe(*f.ctx).error(), "estado de captura bloqueado");
}

TEST(LinkStatus, UpDownAndPoisoned) {
  {
    SessionFixture up;
    // A new session counts as up, and its serial reads as Wi-Fi even though no Wi-Fi address is
    // paired.
    EXPECT_EQ(link_status_json(*up.ctx),
              "{\"state\":\"up\",\"kind\":\"wifi\",\"attempting\":false,\"closing_in_ms\":0,"
              "\"wifi_paired\":false,\"usb_offer\":false,\"error\":\"\",\"ask_address\":false}");
  }
  SessionFixture f([](SessionSetup& s) { s.config.wifi_address = "192.0.2.5:5555"; });
  // A serial without a port makes the kind "usb", while the configured address still reports a
  // paired Wi-Fi link.
  f.ctx->serial.with([](std::string& s) { s = "R5CT1234"; });
  f.ctx->usb_offer.with([](UsbOffer& o) { o.available = true; });
  f.ctx->link.with([](LinkState& l) {
    l.down_since = std::chrono::steady_clock::now() - std::chrono::seconds(20);
    l.error = "Couldn't \"connect\"";
  });
  auto json = nlohmann::json::parse(link_status_json(*f.ctx));
  EXPECT_EQ(json["state"], "down");
  EXPECT_EQ(json["kind"], "usb");
  EXPECT_EQ(json["wifi_paired"], true);
  EXPECT_EQ(json["usb_offer"], true);
  EXPECT_EQ(json["error"], "Couldn't \"connect\"");
  // The session closes 60 s after the link drops, so 20 s later about 40,000 ms remain. The range
  // leaves one second for the test's own running time.
  EXPECT_LE(json["closing_in_ms"].get<int64_t>(), 40000);
  EXPECT_GT(json["closing_in_ms"].get<int64_t>(), 39000);

  f.ctx->link.with([](LinkState& l) { l.attempting = true; });
  // The countdown shows the full 60 s while an attempt is under way, whatever the time since the
  // drop.
  EXPECT_EQ(nlohmann::json::parse(link_status_json(*f.ctx))["closing_in_ms"], 60000);
  f.ctx->link.with([](LinkState& l) {
    l.attempting = false;
    l.down_since = std::chrono::steady_clock::now() - std::chrono::seconds(61);
  });
  // After 61 s the remaining time stops at 0 and does not go negative.
  EXPECT_EQ(nlohmann::json::parse(link_status_json(*f.ctx))["closing_in_ms"], 0);

  f.ctx->usb_offer.with([](UsbOffer& o) { o.declined = true; });
  // An offer the user declined is hidden even though it is still available.
  EXPECT_EQ(nlohmann::json::parse(link_status_json(*f.ctx))["usb_offer"], false);
  f.ctx->link.poison();
  f.ctx->usb_offer.poison();
  json = nlohmann::json::parse(link_status_json(*f.ctx));
  // A poisoned link record reads as up, so a damaged record cannot start the closing countdown.
  EXPECT_EQ(json["state"], "up");
  EXPECT_EQ(json["usb_offer"], false);
  EXPECT_FALSE(f.ctx->link_is_down());
}

TEST(GameHint, MarkFileCreatedWithParents) {
  {
    SessionFixture none;
    EXPECT_FALSE(game_hint_dismissed(*none.ctx));
    dismiss_game_hint(*none.ctx);  // no file configured: nothing remembered
    EXPECT_FALSE(game_hint_dismissed(*none.ctx));
  }
  orvane::testing::TempHome files;
  // Neither "a" nor "b" exists yet, so dismissing the hint has to create both folders before the
  // file.
  SessionFixture f([&](SessionSetup& s) { s.config.game_hint_file = files.root() / "a" / "b" / "game-hint"; });
  EXPECT_FALSE(game_hint_dismissed(*f.ctx));
  dismiss_game_hint(*f.ctx);
  EXPECT_TRUE(game_hint_dismissed(*f.ctx));
  EXPECT_EQ(orvane::testing::read_file(*f.ctx->game_hint_file), "1");
}

TEST(TransportFile, PublishesKindWithoutLineEnd) {
  {
    SessionFixture none;
    publish_transport(*none.ctx);  // no file configured: nothing happens
  }
  orvane::testing::TempHome files;
  SessionFixture f([&](SessionSetup& s) { s.config.transport_file = files.root() / "transport"; });
  publish_transport(*f.ctx);
  // The comparison is exact, so a line end after the word would fail.
  EXPECT_EQ(orvane::testing::read_file(*f.ctx->transport_file), "wifi");
  f.ctx->serial.with([](std::string& s) { s = "R5CT1234"; });
  publish_transport(*f.ctx);
  // Publishing again replaces the old content; appending would give "wifiusb".
  EXPECT_EQ(orvane::testing::read_file(*f.ctx->transport_file), "usb");
}

TEST(ResponseHeads, ExactSizes) {
  // The sizes are fixed here, so a change of length in either response head must be made in this
  // test as well.
  EXPECT_EQ(kVideoResponseHead.size(), 176u);
  EXPECT_EQ(kAudioResponseHead.size(), 195u);
}

}  // namespace
}  // namespace orvane::engine
