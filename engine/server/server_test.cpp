// The viewer server over real loopback sockets: routes, answers, relays and
// the limits, with agents played by the stand-in adb and fake agent sockets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/protocol/protocol.h"
#include "engine/session/agent.h"
#include "engine/server/relay.h"
#include "engine/server/server.h"
#include "engine/session/test_fixture.h"
#include "engine/viewer_page/page.h"
#include "platform/paths.h"
#include "tests/support/os_levers.h"

namespace orvane::engine {
namespace {

using orvane::testing::StandinReply;
using testing::kSerial;
using testing::SessionFixture;
using testing::kToken;
using testing::FakeAgent;
using testing::kReady;

const std::string kPrefix = "/" + std::string(kToken) + "/";

// raw is kept beside its parts because several tests must tell a connection closed without an
// answer, where raw is empty, from an error answer.
struct Response {
  std::string raw;
  std::string status;  // "404 Not Found"
  std::string head;
  std::string body;
};

// Copes with an empty or cut answer: without a blank line everything lands in head, and the body
// stays empty.
Response split(std::string raw) {
  Response r;
  r.raw = raw;
  auto end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  // "HTTP/1.1 " is 9 characters long. In "HTTP/1.1 404 Not Found" the line ends at 22, so 13
  // characters, "404 Not Found", are taken.
  if (raw.starts_with("HTTP/1.1 ")) r.status = raw.substr(9, raw.find("\r\n") - 9);
  return r;
}

// Runs the real accept loop on a thread of its own against a session built by the base fixture.
// Tests reach it only through sockets, while they read and change the session's state directly
// through ctx.
struct ServerFixture : SessionFixture {
  uint16_t port = 0;
  std::thread server;
  std::vector<std::pair<uint32_t, uint32_t>> resizes;
  std::mutex resize_mutex;

  explicit ServerFixture(const std::function<void(SessionSetup&)>& adjust = {})
      : SessionFixture([this, &adjust](SessionSetup& s) {
          // The base class is built before the members below it exist. The callback only stores
          // `this` at that point and touches the list and its mutex once a request arrives.
          s.window.request_resize = [this](uint32_t w, uint32_t h) {
            std::lock_guard lock(resize_mutex);
            resizes.emplace_back(w, h);
          };
          // Runs after the callback is set, so a test may replace it too. The reference is used
          // only during construction.
          if (adjust) adjust(s);
        }) {
    // Port 0 lets the system choose a free one, which is then read back, so fixtures can run side
    // by side in one test.
    auto listener = platform::listen_loopback(0);
    port = platform::local_port(*listener).value();
    // serve() looks at the stop flag between accepts; with a blocking listener it would sit in
    // accept and the destructor's join would hang.
    EXPECT_TRUE(platform::set_nonblocking(*listener, true).ok());
    server = std::thread([c = ctx, l = std::move(listener.value())]() mutable { EXPECT_TRUE(serve(c, std::move(l)).ok()); });
  }
  ~ServerFixture() {
    // The order matters: serve() returns only after the session has been stopped, so joining first
    // would wait forever.
    stop_session(*ctx);
    // A test may have joined the thread itself, and joining twice is an error.
    if (server.joinable()) server.join();
  }

  platform::Socket open() {
    auto s = platform::connect_loopback(port);
    EXPECT_TRUE(s.ok());
    return std::move(s.value());
  }

  // Sends one request and reads the whole answer until the server closes.
  Response request(const std::string& method, const std::string& target, const std::string& headers = "") {
    // A new socket each time, because the server closes the connection after an answer. The
    // reading below relies on that close to find the end.
    auto s = open();
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    EXPECT_TRUE(platform::write_all(s, text.data(), text.size()).ok());
    return split(read_to_end(s));
  }

  // The end of input, an error and the 10-second timeout all return what has come so far, so a
  // hanging server shows up as a short or empty answer.
  static std::string read_to_end(platform::Socket& s) {
    std::string out;
    char buffer[4096];
    (void)platform::set_read_timeout(s, 10'000);
    for (;;) {
      auto n = platform::read_some(s, buffer, sizeof buffer);
      if (!n || *n == 0) return out;
      out.append(buffer, *n);
    }
  }

  // Reads until `count` bytes arrived (or the connection ends).
  static std::string read_bytes(platform::Socket& s, std::size_t count) {
    std::string out;
    char buffer[4096];
    (void)platform::set_read_timeout(s, 10'000);
    while (out.size() < count) {
      // Asks for no more than is still missing, so bytes behind `count` stay in the socket for the
      // next call. Tests use this to read the response head first and the stream after it.
      auto n = platform::read_some(s, buffer, std::min(sizeof buffer, count - out.size()));
      if (!n || *n == 0) break;
      out.append(buffer, *n);
    }
    return out;
  }
};

TEST(Server, WrongPathsAndMethodsGet404) {
  ServerFixture f;
  // Near misses, not only nonsense: the token without its closing slash, a query on a route that
  // takes none, query routes without their "?", and known paths under the wrong method.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/" + std::string(kToken)},
      {"GET", kPrefix + "?x=1"},
      {"GET", "/0000000000000000000000000000000000000000/"},
      {"GET", "/"},
      {"GET", kPrefix + "stats?x=1"},
      {"GET", kPrefix + "nothing"},
      {"GET", kPrefix + "control"},  // no upgrade header
      {"get", kPrefix},
      {"PUT", kPrefix},
      {"DELETE", kPrefix + "panel"},
      {"POST", kPrefix + "stats"},
      {"POST", kPrefix + "reconnect"},
      {"POST", kPrefix + "telemetry"},
      {"GET", kPrefix + "telemetry?fps=1"},
  };
  for (const auto& [method, target] : cases) {
    auto r = f.request(method, target);
    // Compares the raw bytes, so wording, header order and length are pinned together, and each
    // miss looks the same from outside whatever its cause.
    EXPECT_EQ(r.raw,
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nNot found")
        << method << " " << target;
  }
}

TEST(Server, WebSocketUpgradeWithoutKeyIsClosedWithoutAnswer) {
  ServerFixture f;
  // "WebSocket" in mixed case is accepted as an upgrade, so the request gets as far as the missing
  // key and is closed there.
  EXPECT_EQ(f.request("GET", kPrefix + "control", "Upgrade: WebSocket\r\n").raw, "");
  // Another protocol is no upgrade at all; it gets 404 before the key is looked at.
  EXPECT_EQ(f.request("GET", kPrefix + "control", "Upgrade: h2c\r\nSec-WebSocket-Key: x\r\n").status, "404 Not Found");
}

TEST(Server, PageFilledForThisSession) {
  std::filesystem::path folder;
  // The adjusting function runs inside the constructor, so `folder` has to be declared before the
  // fixture and is filled in by the time the constructor returns.
  ServerFixture f([&](SessionSetup& s) {
    s.device_name = "<b>Pixel</b> & \"Co\"";
    folder = std::filesystem::path(s.log->path()).parent_path().parent_path();
    s.config.keybindings_file = folder / "keys.json";
    s.config.game_hint_file = folder / "hint" / "dismissed";
  });
  // Written while the server is already running, which works because the bindings are read when
  // the page is rendered.
  orvane::testing::write_file(folder / "keys.json", "{\"home\":\"F5\"}");

  auto r = f.request("GET", kPrefix);
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size())), std::string::npos);
  EXPECT_NE(r.body.find("<title>Orvane Connect \xE2\x80\x94 &lt;b&gt;Pixel&lt;/b&gt; &amp; &quot;Co&quot;</title>"),
            std::string::npos);
  EXPECT_NE(r.body.find("const TOKEN = \"" + std::string(kToken) + "\""), std::string::npos);
  EXPECT_NE(r.body.find("width=\"1080\" height=\"2400\""), std::string::npos);
  EXPECT_NE(r.body.find("\"home\":\"F5\""), std::string::npos);
  EXPECT_NE(r.body.find("GAME_HINT_DISMISSED = false"), std::string::npos);
  // This also obliges the page template to use a double underscore for nothing but placeholders.
  EXPECT_EQ(r.body.find("__"), std::string::npos);  // no placeholder left

  auto dismissed = f.request("POST", kPrefix + "dismiss-game-hint");
  EXPECT_EQ(dismissed.status, "204 No Content");
  // The hint file lies in a subfolder that the test does not create, so the dismissal has to make
  // it.
  EXPECT_EQ(orvane::testing::read_file(*f.ctx->game_hint_file), "1");
  // A second page request shows the new state without a restart, as the file is looked up for each
  // rendering.
  EXPECT_NE(f.request("GET", kPrefix).body.find("GAME_HINT_DISMISSED = true"), std::string::npos);

  auto logo = f.request("GET", kPrefix + "logo.png");
  EXPECT_EQ(logo.status, "200 OK");
  EXPECT_NE(logo.head.find("Content-Type: image/png"), std::string::npos);
  EXPECT_EQ(logo.body, viewer_page::logo_png());
  EXPECT_TRUE(logo.body.starts_with("\x89PNG"));
}

TEST(Server, JsonRoutes) {
  ServerFixture f;
  // The panel answer is assembled by hand, so the exact text is compared here, not the parsed
  // JSON.
  EXPECT_EQ(f.request("GET", kPrefix + "panel").body, "{\"off\":false,\"refusals\":0}");
  f.ctx->panel_off.store(true);
  f.ctx->panel_refusals.store(2);
  auto panel = f.request("GET", kPrefix + "panel");
  EXPECT_EQ(panel.body, "{\"off\":true,\"refusals\":2}");
  EXPECT_NE(panel.head.find("Content-Type: application/json"), std::string::npos);

  // The backlog is far above what is accepted: it comes back below as 60000, while the two
  // ordinary values return unchanged.
  EXPECT_EQ(f.request("POST", kPrefix + "telemetry?fps=30&queue=2&backlog=999999").status, "204 No Content");
  auto stats = nlohmann::json::parse(f.request("GET", kPrefix + "stats").body);
  EXPECT_EQ(stats["fps"], 30);
  EXPECT_EQ(stats["queue"], 2);
  EXPECT_EQ(stats["backlog_ms"], 60000);

  auto link = nlohmann::json::parse(f.request("GET", kPrefix + "link").body);
  EXPECT_EQ(link["state"], "up");
  EXPECT_EQ(link["kind"], "wifi");
}

TEST(Server, ThePhonesClipIsGivenOncePerCopy) {
  ServerFixture f;
  EXPECT_NE(f.request("GET", kPrefix).body.find("CLIPBOARD_SYNC = true"), std::string::npos);
  auto get = [&](const std::string& after) {
    return nlohmann::json::parse(f.request("GET", kPrefix + "clipboard?after=" + after).body);
  };
  // Sequence 0 is not newer than copy 0, so there must be no "text" at all; comparing whole
  // objects catches an extra member.
  EXPECT_EQ(get("0"), (nlohmann::json{{"sync", true}, {"sequence", 0}}));
  // Bytes that are not UTF-8 are replaced rather than failing the answer.
  (void)f.ctx->phone_clip.with([](PhoneClip& c) { c = {1, "Grüße \xFF"}; });
  // The lone byte 0xFF comes back as U+FFFD, which is EF BF BD in UTF-8, and the valid characters
  // before it are untouched.
  EXPECT_EQ(get("0")["text"], "Grüße \xEF\xBF\xBD");
  EXPECT_EQ(get("0")["sequence"], 1);
  EXPECT_FALSE(get("1").contains("text")) << "the page already has copy 1";
  EXPECT_TRUE(get("nonsense").contains("text")) << "a bad number counts as none taken";

  // A second session with its own server and port, as the setting is fixed when a session is set
  // up.
  ServerFixture off([](SessionSetup& s) { s.config.clipboard_sync = false; });
  EXPECT_NE(off.request("GET", kPrefix).body.find("CLIPBOARD_SYNC = false"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(off.request("GET", kPrefix + "clipboard?after=0").body)["sync"], false);
}

TEST(Server, ATypedAddressThatIsNotOneIsRefusedBeforeAdb) {
  ServerFixture f;
  f.adb.otherwise({});
  // A host with characters no address has, a port above 65535, and a host without a port. The
  // "%3B" is not decoded on the way in, so the percent sign itself reaches the check.
  for (const std::string query : {"host=127.0.0.1%3Brm&port=5555", "host=127.0.0.1&port=70000", "host=127.0.0.1"}) {
    auto answer = nlohmann::json::parse(f.request("POST", kPrefix + "reconnect?via=wifi&" + query).body);
    EXPECT_EQ(answer["ok"], false) << query;
    EXPECT_EQ(answer["reason"], "bad_address") << query;
  }
  EXPECT_TRUE(f.adb.calls().empty());
}

TEST(Server, ResizeAsksTheWindowOnlyForNonZeroSizes) {
  ServerFixture f;
  // Zero width, no height, a width that is no number, and a valid pair whose "+" is accepted. All
  // four are answered alike, so only the recorded calls tell them apart.
  for (auto target : {"resize?w=0&h=800", "resize?w=400", "resize?w=x&h=2", "resize?w=+405&h=900"}) {
    EXPECT_EQ(f.request("POST", kPrefix + target).status, "204 No Content") << target;
  }
  // The callback runs on a connection's thread, before the 204 is sent. So the entry is there once
  // request() has returned, and the lock covers the access.
  std::lock_guard lock(f.resize_mutex);
  EXPECT_EQ(f.resizes, (std::vector<std::pair<uint32_t, uint32_t>>{{405, 900}}));
}

// A control channel whose agent is the test's listener.
struct ControlServer : ServerFixture {
  FakeAgent agent;
  platform::Socket phone;
  ControlServer() {
    adb.on_glob("-s * exec-out sh -c *ControlStreamMain*", {.out = kReady, .hang = true});
    adb.on_glob("-s * forward tcp:0 localabstract:orvane_control_*", {.out = std::to_string(agent.port) + "\n"});
    adb.otherwise({});
    // Accepting on a second thread lets start_control_agent connect meanwhile. The join comes
    // before `phone` is first used, so the socket needs no lock.
    std::thread accept([&] { phone = agent.accept(); });
    EXPECT_TRUE(start_control_agent(ctx).ok());
    accept.join();
    (void)platform::set_read_timeout(phone, 5'000);
  }
  // Reads exactly one 24-byte record. An undecodable one becomes a default record, so the caller's
  // comparison fails instead of the test crashing.
  protocol::ControlRecord next_record() {
    std::array<uint8_t, 24> bytes{};
    EXPECT_TRUE(platform::read_exact(phone, bytes.data(), bytes.size()).ok());
    return protocol::decode_control_header(bytes).value_or(protocol::ControlRecord{});
  }
};

TEST(Server, KeyRouteCodes) {
  ControlServer f;
  // 4294967299 is 2^32 + 3: cut down to 32 bits it would become 3, an allowed code, so this case
  // shows that overflow is refused and not wrapped. Code 5 is a proper number that is simply not
  // on the list.
  for (auto target : {"key?code=5", "key?code=", "key?code=-4", "key?nothing=3", "key?code=4294967299"}) {
    auto r = f.request("POST", kPrefix + target);
    EXPECT_EQ(r.status, "400 Bad Request") << target;
    EXPECT_EQ(r.body, "Invalid key");
  }
  EXPECT_EQ(f.request("POST", kPrefix + "key?code=+4").status, "204 No Content");
  auto back = f.next_record();
  EXPECT_EQ(back.kind, protocol::KIND_KEY);
  // Reading the record on the phone's side shows that the code travels in arg1 and that the
  // rejected requests above sent nothing before it.
  EXPECT_EQ(back.arg1, 4);

  // 224 with no video yet: the wake command runs as well as the key record.
  f.adb.clear_calls();
  EXPECT_EQ(f.request("POST", kPrefix + "key?code=224").status, "204 No Content");
  EXPECT_EQ(f.next_record().arg1, 224);
  // The wake command runs apart from the request, so its event has to be awaited before the calls
  // are examined.
  EXPECT_TRUE(testing::eventually([&] { return !f.events("control", "wake_shell").empty(); }));
  auto lines = f.adb.call_lines();
  // Counts full matches, so a wake that ran twice would fail as well.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "-s " + std::string(kSerial) + " shell input keyevent 224"), 1);
}

TEST(Server, KeySendFailureClosesWithoutAnswer) {
  ServerFixture f;  // no control channel
  EXPECT_EQ(f.request("POST", kPrefix + "key?code=4").raw, "");
  EXPECT_EQ(f.request("POST", kPrefix + "sync").raw, "");  // no video either
}

TEST(Server, WakeIsRateLimited) {
  SessionFixture f;
  f.adb.otherwise({});
  wake_screen_if_stalled(f.ctx);
  wake_screen_if_stalled(f.ctx);  // within 5 s: nothing more
  // Waiting for the first wake before counting matters: checked at once, the number of calls could
  // still be zero.
  ASSERT_TRUE(testing::eventually([&] { return f.events("control", "wake_shell").size() == 1; }));
  EXPECT_EQ(f.adb.calls().size(), 1u);

  // With video arriving, no wake at all.
  SessionFixture g;
  g.adb.otherwise({});
  // Marks a video read as having just happened. The maximum keeps the mark above zero even in the
  // session's first millisecond.
  g.ctx->host_metrics.with([&](HostMetrics& m) { m.last_video_read_ms = std::max<uint64_t>(g.ctx->elapsed_ms(), 1); });
  wake_screen_if_stalled(g.ctx);
  // Something that must not happen cannot be awaited, so the test leaves a wrongly started command
  // 200 ms to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(g.adb.calls().empty());
}

// Video agent played by the test: the stand-in gives the readiness byte and
// the forward's port, the listener takes the engine's connection.
struct VideoServer : ServerFixture {
  // One listener plays both agents: the forward rule below gives the same port to video and audio,
  // so a test that starts both has to keep track of the order in which they connect.
  FakeAgent agent;
  // `ready_delay_ms`: how long the video agent takes to report ready.
  explicit VideoServer(int ready_delay_ms = 0) {
    adb.on_glob("-s * exec-out sh -c *VideoStreamMain*", {.out = kReady, .delay_ms = ready_delay_ms, .hang = true});
    adb.on_glob("-s * exec-out sh -c *AudioStreamMain*", {.out = kReady, .hang = true});
    adb.on_glob("-s * forward tcp:0 localabstract:orvane_*", {.out = std::to_string(agent.port) + "\n"});
    adb.otherwise({});
  }
  // Returns once the engine has connected to the agent's listener. Nothing has been read from the
  // browser's side yet, so the response head is still the first thing to come.
  platform::Socket start_stream(const std::string& route, platform::Socket& phone_side) {
    auto browser = open();
    std::string text = "GET " + kPrefix + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_TRUE(platform::write_all(browser, text.data(), text.size()).ok());
    phone_side = agent.accept();
    return browser;
  }
};

TEST(Server, VideoRelayForwardsBytesAndRefusesASecondStream) {
  VideoServer f;
  platform::Socket phone;
  auto browser = f.start_stream("stream", phone);
  EXPECT_EQ(f.read_bytes(browser, kVideoResponseHead.size()), kVideoResponseHead);

  // Two packets, the second header split across writes; a broken header after them.
  std::string stream;
  for (uint32_t seq : {0u, 1u}) {
    // Both packets carry 5 payload bytes, matching "abcde" below. Only the first has its flags
    // set, and the sequence numbers run without a gap, so the only irregular thing in the stream
    // is the broken header at its end.
    auto h = protocol::encode_video_packet_header(seq == 0 ? 3 : 0, 5, seq, 1000 * seq).value();
    stream.append(reinterpret_cast<const char*>(h.data()), h.size());
    stream += "abcde";
  }
  stream += std::string(24, 'Z');
  // With 24-byte headers the first packet ends at byte 29, so a cut at 39 falls ten bytes into the
  // second header.
  ASSERT_TRUE(platform::write_all(phone, stream.data(), 39).ok());
  // The pause makes the relay see two separate reads; without it the system could join both writes
  // and the split header would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(platform::write_all(phone, stream.data() + 39, stream.size() - 39).ok());
  EXPECT_EQ(f.read_bytes(browser, stream.size()), stream);  // unchanged, bad header included

  // Asked while the first relay still runs, and the later checks on the first stream show that the
  // refusal did not disturb it.
  auto second = f.request("GET", kPrefix + "stream");
  EXPECT_EQ(second.status, "409 Conflict");
  EXPECT_EQ(second.body, "A video stream is already active");

  // A keyframe request reaches the agent as "K".
  EXPECT_EQ(f.request("POST", kPrefix + "sync").status, "204 No Content");
  // The keyframe request goes back over the same connection that brings the video, so it is read
  // from the phone's end.
  EXPECT_EQ(f.read_bytes(phone, 1), "K");

  auto metrics = *f.ctx->host_metrics.with([](HostMetrics& m) { return m; });
  // The broken header is not counted as a packet, but its 24 bytes do count as traffic, as the
  // next line shows.
  EXPECT_EQ(metrics.video_packets, 2u);
  EXPECT_EQ(metrics.video_bytes, stream.size());
  EXPECT_GE(metrics.video_reads, 1u);
  EXPECT_EQ(f.events("host_video", "invalid_header").size(), 1u);
  auto starting = f.events("host_video", "stream_starting");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0]["width"], 1052);
  EXPECT_EQ(starting[0]["bitrate"], 8000000);

  // The agent goes away: the relay ends, removes its forward, empties the slot.
  phone.close();
  // Everything sent has been read already, so an empty rest means that the relay added nothing of
  // its own before closing.
  EXPECT_EQ(f.read_to_end(browser), "");
  // The browser can see the end before the relay has finished tidying up, so the checks of the
  // slot and the adb calls wait for this event.
  ASSERT_TRUE(testing::eventually([&] { return !f.events("host_video", "stream_stopped").empty(); }));
  EXPECT_FALSE(*f.ctx->video.with([](std::optional<ActiveVideo>& v) { return v.has_value(); }));
  auto lines = f.adb.call_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-s " + std::string(kSerial) + " shell pkill -f 'VideoStreamMain.*" + kToken + "'"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "-s " + std::string(kSerial) + " forward --remove tcp:" + std::to_string(f.agent.port)), lines.end());

  // So the next request gets a fresh relay.
  platform::Socket phone2;
  // A new connection to the same listener proves that the slot was really free and that an agent
  // was started again.
  auto again = f.start_stream("stream", phone2);
  EXPECT_EQ(f.read_bytes(again, kVideoResponseHead.size()), kVideoResponseHead);
}

TEST(Server, TwoStreamRequestsAtOnceTheSecondGets409AndTheFirstKeepsStreaming) {
  // The 400 ms keep the first request in its starting phase long enough for the second to arrive
  // in it.
  VideoServer f(400);
  auto first = f.open();
  std::string text = "GET " + kPrefix + "stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(platform::write_all(first, text.data(), text.size()).ok());
  // The first request's agent is still starting when the second arrives.
  ASSERT_TRUE(testing::eventually([&] { return !f.events("host_video", "stream_starting").empty(); }));
  auto second = f.request("GET", kPrefix + "stream");
  // A refusal at this point means the slot is claimed before the agent is ready, not when the
  // first bytes flow.
  EXPECT_EQ(second.status, "409 Conflict");
  EXPECT_EQ(second.body, "A video stream is already active");

  auto phone = f.agent.accept();
  EXPECT_EQ(f.read_bytes(first, kVideoResponseHead.size()), kVideoResponseHead);
  ASSERT_TRUE(platform::write_all(phone, "still here", 10).ok());
  EXPECT_EQ(f.read_bytes(first, 10), "still here");
  EXPECT_TRUE(*f.ctx->video.with([](std::optional<ActiveVideo>& v) { return v && v->running(); }));
  // Only one start was logged, so the refused request did not get as far as launching an agent.
  EXPECT_EQ(f.events("host_video", "stream_starting").size(), 1u);
}

TEST(Server, AudioRelayAndStopEndsBothSides) {
  VideoServer f;
  platform::Socket phone;
  auto browser = f.start_stream("audio", phone);
  EXPECT_EQ(f.read_bytes(browser, kAudioResponseHead.size()), kAudioResponseHead);
  // Larger than the 4096-byte read buffer, so the data has to be put together from several reads.
  std::string pcm(10000, '\x01');
  ASSERT_TRUE(platform::write_all(phone, pcm.data(), pcm.size()).ok());
  EXPECT_EQ(f.read_bytes(browser, pcm.size()), pcm);
  auto busy = f.request("GET", kPrefix + "audio");
  EXPECT_EQ(busy.status, "409 Conflict");
  EXPECT_EQ(busy.body, "An audio stream is already active");
  EXPECT_EQ(f.ctx->host_metrics.with([](HostMetrics& m) { return m.audio_bytes; }), pcm.size());

  // Stops the session while both ends are still open: the browser and the phone must each see the
  // end without having closed anything themselves.
  stop_session(*f.ctx);
  EXPECT_EQ(f.read_to_end(browser), "");
  uint8_t byte;
  // A failed or timed-out read becomes 1 and fails the check; only an orderly end of the stream
  // gives 0.
  EXPECT_EQ(platform::read_some(phone, &byte, 1).value_or(1), 0u);
  EXPECT_TRUE(testing::eventually([&] { return !f.events("host_audio", "stream_stopped").empty(); }));
}

TEST(Server, AgentThatCannotStartGivesAnEmptyStream) {
  ServerFixture f;
  f.adb.on_glob("-s * exec-out *", {.exit_code = 1});
  // The phone is still listed as attached, so the failure belongs to the agent and not to a lost
  // device.
  f.adb.on({"devices"}, {.out = "List of devices attached\n" + std::string(kSerial) + "\tdevice\n"});
  f.adb.otherwise({});
  auto r = f.request("GET", kPrefix + "stream");
  // The client gets the response head and nothing more, so a failed start looks like a stream that
  // ended at once, not like an HTTP error.
  EXPECT_EQ(r.raw, kVideoResponseHead);
  ASSERT_EQ(f.events("host_video", "agent_start_error").size(), 1u);
  // The slot must be empty again, or each later stream request would be answered with 409.
  EXPECT_FALSE(*f.ctx->video.with([](std::optional<ActiveVideo>& v) { return v.has_value(); }));
}

TEST(Server, PoisonedSlotsCloseTheConnection) {
  ServerFixture f;
  // A poisoned slot cannot be entered any more. The empty list of adb calls at the end shows that
  // the slot is claimed before a command is run.
  f.ctx->video.poison();
  f.ctx->audio.poison();
  EXPECT_EQ(f.request("GET", kPrefix + "stream").raw, "");
  EXPECT_EQ(f.request("GET", kPrefix + "audio").raw, "");
  EXPECT_TRUE(f.adb.calls().empty());
}

TEST(Server, OversizedHeadIsDropped) {
  ServerFixture f;
  auto s = f.open();
  // The header's value alone is above the 16 KiB limit, so the head is dropped before its end is
  // reached. The result of the write is ignored, as the server may close while it is still under
  // way.
  std::string text = "GET " + kPrefix + "panel HTTP/1.1\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n";
  (void)platform::write_all(s, text.data(), text.size());
  EXPECT_EQ(f.read_to_end(s), "");
  // A head just under the bound is fine.
  auto ok = f.request("GET", kPrefix + "panel", "X-Big: " + std::string(15 * 1024, 'a') + "\r\n");
  EXPECT_EQ(ok.status, "200 OK");
}

TEST(Server, OnlyLoopbackHostsAreServed) {
  ServerFixture f;
  const std::string port = std::to_string(f.port);
  // The fixture's own Host line comes first; these replace it.
  const std::pair<std::string, std::string> cases[] = {
      {"Host: localhost:" + port + "\r\n", "200 OK"},
      {"Host: [::1]\r\n", "200 OK"},
      {"Host: evil.example\r\n", "403 Forbidden"},
      {"Host: evil.example:" + port + "\r\n", "403 Forbidden"},
      {"Host: \r\n", "403 Forbidden"},
  };
  for (const auto& [headers, status] : cases) {
    auto r = f.request("GET", kPrefix + "panel", headers);
    EXPECT_EQ(r.status, status) << headers;
    // Refusals must carry this header too, so it is checked on every answer and not only on the
    // good ones.
    EXPECT_NE(r.raw.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << r.raw;
  }
  // request() adds a Host line each time, so a request without one has to be written by hand.
  auto s = f.open();
  const std::string no_host = "GET " + kPrefix + "panel HTTP/1.1\r\n\r\n";
  (void)platform::write_all(s, no_host.data(), no_host.size());
  EXPECT_TRUE(f.read_to_end(s).starts_with("HTTP/1.1 403 Forbidden\r\n"));
}

TEST(Server, TheHeadHasOneDeadlineHoweverSlowlyItComes) {
  ServerFixture f;
  auto s = f.open();
  // A byte every 250 ms never lets one read wait 5 seconds; the head as a whole may not take longer.
  const std::string head = "GET " + kPrefix + "panel HTTP/1.1\r\nX-Slow: " + std::string(200, 'a');
  const auto started = std::chrono::steady_clock::now();
  bool cut = false;
  // More than 200 bytes at 250 ms each would take over 50 seconds, while the 5-second deadline
  // should cut the connection after about twenty.
  for (std::size_t i = 0; i < head.size() && !cut; ++i) {
    cut = !platform::write_all(s, &head[i], 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    char probe;
    (void)platform::set_read_timeout(s, 1);
    // A close can show in a failed write or here as a read of 0 bytes. A probe that merely times
    // out after 1 ms is an error, not a 0, and does not count as a cut.
    auto n = platform::read_some(s, &probe, 1);
    cut = cut || (n && *n == 0);
  }
  EXPECT_TRUE(cut);
  // A loose bound that leaves room for a slow machine, yet is far below the time the whole head
  // would need.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(Server, ConnectionsAreBounded) {
  ServerFixture f;
  std::vector<platform::Socket> idle;
  // The sockets send nothing, so each holds a server thread until its head deadline of 5 seconds.
  // The whole check has to fit into that time.
  for (std::size_t i = 0; i < kMaxConnections; ++i) idle.push_back(f.open());
  // Give the accept loop time to take them all.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto refused = f.request("GET", kPrefix + "panel");
  // The connection one above the limit is closed without an answer, so the client sees an empty
  // reply and no error status.
  EXPECT_EQ(refused.raw, "");
  idle.clear();  // their threads end as their reads see the end
  // The places come back one by one as the threads finish, so the request is repeated until one
  // succeeds.
  EXPECT_TRUE(testing::eventually([&] { return f.request("GET", kPrefix + "panel").status == "200 OK"; }));
}

TEST(Server, RunningOutOfDescriptorsIsWaitedOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens pipes to probe memory for its own checks: in a
  // process left without descriptors it reports sound objects as broken.
  GTEST_SKIP() << "a sanitizer build cannot run without free descriptors";
#endif
  ServerFixture f;
  // The log is watched through a stream opened beforehand, as no descriptor is
  // free later.
  std::ifstream log(f.ctx->log->path());
  ASSERT_TRUE(log.is_open());
  // Reading to the end sets the stream's end flag, and without clear() later reads would give
  // nothing. Going back to the start re-reads the whole log through the one descriptor already
  // open.
  auto log_has = [&](const std::string& part) {
    log.clear();
    log.seekg(0);
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return text.find(part) != std::string::npos;
  };
  const std::string request = "GET " + kPrefix + "panel HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Declared outside the block so that the connection outlives the descriptor limit, and begun as
  // a failure so that the later check means something.
  Result<platform::Socket> socket = fail("not connected");
  bool failed = false;
  {
    // Room for the client's socket, none for the server's end of it.
    orvane::testing::DescriptorLimit limit(1);
    if (!limit.active()) GTEST_SKIP() << "this system has no limit on open descriptors to reach";
    // Connecting works although the server cannot accept yet, because the system completes the
    // connection in the listen queue; the request then waits there.
    socket = platform::connect_loopback(f.port);
    if (socket) (void)platform::write_all(*socket, request.data(), request.size());
    // Only the outcome is stored here. The assertions on it follow after the block, when
    // descriptors are free again.
    failed = testing::eventually([&] { return log_has("\"accept_failed\""); });
  }
  ASSERT_TRUE(socket.ok()) << socket.error();
  EXPECT_TRUE(failed) << "the accept loop never ran out of descriptors";
  // The waiting connection is served once descriptors are free, and so are later ones.
  EXPECT_TRUE(f.read_to_end(*socket).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(f.request("GET", kPrefix + "panel").status, "200 OK");
}

// The smallest PNG of a 2 x 3 picture: signature and header chunk are what is checked.
std::string tiny_png() {
  const unsigned char bytes[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                 0,    0,   0,   2,   0,    0,    0,    3,    8, 6, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  // The size is given explicitly, as the data contains zero bytes at which a plain C string would
  // end. It comes to 33 bytes, the number the Content-Length headers below repeat.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST(Server, CaptureSavesTheBodyAsAPngInTheVideosFolder) {
  ServerFixture f;
  // The system's videos folder (the test's home here; the user's own on Windows).
  const auto folder = recorder::media_folder().value();
  auto files_in_folder = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
  };
  // The folder may hold files of its own, so the test compares counts before and after and does
  // not expect an empty folder.
  const std::size_t files_before = files_in_folder();
  // A POST whose body is exactly `body` (nothing after it).
  auto post = [&](const std::string& headers, const std::string& body) {
    auto s = f.open();
    std::string text = "POST " + kPrefix + "capture HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
    EXPECT_TRUE(platform::write_all(s, text.data(), text.size()).ok());
    return split(f.read_to_end(s));
  };
  // The body as one piece with the head, and split with a pause (read past the head, then on).
  auto whole = post("Content-Length: 33\r\nContent-Type: image/png\r\n", tiny_png());
  ASSERT_EQ(whole.status, "200 OK") << whole.raw;
  auto saved = nlohmann::json::parse(whole.body);
  EXPECT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["width"], 2);
  EXPECT_EQ(saved["height"], 3);
  auto path = platform::path_from_utf8(saved["path"].get<std::string>());
  EXPECT_EQ(path.parent_path(), folder);
  EXPECT_TRUE(path.filename().string().starts_with("Pixel 8 ")) << path;
  {
    std::ifstream in(path, std::ios::binary);  // closed before the removal below, which Windows needs
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), tiny_png());
  }

  auto s = f.open();
  // The first 10 of 33 bytes travel with the head and the other 23 follow after a pause. The
  // handler thus has to join what the head reader had already taken with what it reads itself.
  std::string head = "POST " + kPrefix + "capture HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 33\r\n\r\n" + tiny_png().substr(0, 10);
  ASSERT_TRUE(platform::write_all(s, head.data(), head.size()).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(platform::write_all(s, tiny_png().data() + 10, 23).ok());
  auto split_answer = nlohmann::json::parse(split(f.read_to_end(s)).body);
  EXPECT_EQ(split_answer["ok"], true) << split_answer;
  EXPECT_NE(split_answer["path"], saved["path"]);  // a second capture in the same second gets its own name

  // Refused: no length, too large, not a PNG, cut short, another site's page.
  EXPECT_EQ(post("", "").status, "411 Length Required");
  // "12x" starts with a number but is not one. It is treated like a missing length, not read as
  // 12.
  EXPECT_EQ(post("Content-Length: 12x\r\n", "").status, "411 Length Required");
  // The announced size alone is enough for the refusal; no body is sent in this request.
  EXPECT_EQ(post("Content-Length: 99999999999\r\n", "").status, "413 Content Too Large");
  auto gif = nlohmann::json::parse(post("Content-Length: 6\r\n", "GIF89a").body);
  EXPECT_EQ(gif["ok"], false);
  EXPECT_EQ(gif["error"], "la captura no es una imagen PNG");
  // The page went away before the whole body came: nothing is saved.
  auto short_body = f.open();
  // Announces 40 bytes but sends 33 and closes. The part that arrives is a complete picture, so
  // only the missing length can tell that the body was cut short.
  std::string cut_request = "POST " + kPrefix + "capture HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n" + tiny_png();
  ASSERT_TRUE(platform::write_all(short_body, cut_request.data(), cut_request.size()).ok());
  short_body.close();
  // Two failures are logged, the GIF and the cut body. The requests refused for their length add
  // none, or the count would not be exactly 2.
  ASSERT_TRUE(testing::eventually([&] { return f.events("recorder", "capture_failed").size() == 2; }));
  EXPECT_EQ(post("Origin: http://example.com\r\nContent-Length: 33\r\n", tiny_png()).status, "403 Forbidden");
  // Only the whole and the split capture have left a file, so none of the refused requests wrote
  // anything.
  EXPECT_EQ(files_in_folder(), files_before + 2);
  std::filesystem::remove(path);
  std::filesystem::remove(platform::path_from_utf8(split_answer["path"].get<std::string>()));
}

TEST(Server, RecordRoutesStartStopAndAnswerTheState) {
  ServerFixture f;
  auto idle = nlohmann::json::parse(f.request("GET", kPrefix + "record").body);
  EXPECT_EQ(idle["recording"], false);
  EXPECT_EQ(idle["ok"], true);
  auto started = nlohmann::json::parse(f.request("POST", kPrefix + "record?action=start").body);
  EXPECT_EQ(started["recording"], true) << started;
  EXPECT_TRUE(std::filesystem::is_directory(recorder::media_folder().value()));
  // The second start is refused, yet the answer still reports a recording: the first one goes on
  // undisturbed.
  auto twice = nlohmann::json::parse(f.request("POST", kPrefix + "record?action=start").body);
  EXPECT_EQ(twice["ok"], false);
  EXPECT_EQ(twice["recording"], true);
  EXPECT_EQ(f.request("POST", kPrefix + "record?action=pause").status, "400 Bad Request");
  // This 404 comes from the routing, which wants a "?" after the name; the 400 above comes from
  // the record handler, which knows no such action.
  EXPECT_EQ(f.request("POST", kPrefix + "record").status, "404 Not Found");
  // No picture came: stopping saves nothing and says so by an empty list.
  auto stopped = nlohmann::json::parse(f.request("POST", kPrefix + "record?action=stop").body);
  EXPECT_EQ(stopped["recording"], false);
  EXPECT_EQ(stopped["files"], nlohmann::json::array());
  // Exactly one event, so the refused second start was not logged as a start.
  EXPECT_EQ(f.events("recorder", "started").size(), 1u);
  EXPECT_EQ(f.events("recorder", "stopped").size(), 1u);
}

TEST(Server, StopsWithinItsPollInterval) {
  auto f = std::make_unique<ServerFixture>();
  auto begin = std::chrono::steady_clock::now();
  stop_session(*f->ctx);
  // Joined here so that the time is measured up to the end of serve(). The fixture's destructor
  // then finds nothing to join and calls stop_session a second time, which has to be harmless.
  f->server.join();
  // The idle loop looks at the stop flag about every 10 ms and no connection is open, so 200 ms
  // leaves a wide margin.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace orvane::engine
