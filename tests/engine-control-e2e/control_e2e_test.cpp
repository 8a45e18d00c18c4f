// The control channel and link supervision against the virtual phone through
// Debian's real adb: the session record lives in this process, the server runs
// on a loopback listener, and the phone is driven with `phone-sim ctl`.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/agent_archive/archive.h"
#include "engine/session/pipeline_watch.h"
#include "engine/session/agent.h"
#include "engine/session/control.h"
#include "engine/session/link.h"
#include "engine/session/supervision.h"
#include "engine/session/test_fixture.h"
#include "engine/server/server.h"
#include "engine/runner/runner.h"
#include "platform/net.h"
#include "platform/process.h"
#include "tests/support/adb_program.h"
#include "tests/support/eventually.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/virtual_phone.h"

namespace fs = std::filesystem;
namespace platform = orvane::platform;
using namespace std::chrono_literals;
using namespace orvane::engine;

namespace {

const std::string kAdb = orvane::testing::test_adb();

using Outcome = orvane::testing::RunOutcome;
using orvane::testing::eventually;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// One browser-side WebSocket on the control route.
struct PageSocket {
  platform::Socket socket;

  static PageSocket open(uint16_t port, const std::string& token) {
    PageSocket page;
    page.socket = platform::connect_loopback(port).value();
    (void)platform::set_read_timeout(page.socket, 10'000);
    std::string request = "GET /" + token + "/control HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    EXPECT_TRUE(platform::write_all(page.socket, request.data(), request.size()).ok());
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && platform::read_some(page.socket, &c, 1).value_or(0) == 1) {
      head += c;
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
    return page;
  }

  void send(const std::vector<uint8_t>& message) {
    std::vector<uint8_t> frame{0x82, static_cast<uint8_t>(0x80 | message.size()), 1, 2, 3, 4};
    for (std::size_t i = 0; i < message.size(); ++i) frame.push_back(message[i] ^ frame[2 + i % 4]);
    ASSERT_TRUE(platform::write_all(socket, frame.data(), frame.size()).ok());
  }

  void touch(uint8_t action, float x, float y) {
    std::vector<uint8_t> m{1, action};
    for (float v : {x, y}) {
      uint32_t bits = std::bit_cast<uint32_t>(v);
      for (int shift = 24; shift >= 0; shift -= 8) m.push_back(static_cast<uint8_t>(bits >> shift));
    }
    send(m);
  }
};

// One plain request; the answer's head and body (read until the server closes).
struct Answer {
  std::string head;
  std::string body;
};
Answer request(uint16_t port, const std::string& method, const std::string& path, std::size_t enough = SIZE_MAX,
               std::chrono::seconds limit = 40s) {
  auto socket = platform::connect_loopback(port).value();
  (void)platform::set_read_timeout(socket, 500);
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_TRUE(platform::write_all(socket, text.data(), text.size()).ok());
  std::string data;
  char buffer[65536];
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && data.size() < enough) {
    auto n = platform::read_some(socket, buffer, sizeof buffer);
    if (!n) continue;  // a read time-out
    if (*n == 0) break;
    data.append(buffer, *n);
  }
  auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return {data, ""};
  return {data.substr(0, end + 4), data.substr(end + 4)};
}

class ControlEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set_env("ADB_SERVER_SOCKET", phone_.adb_server_socket());
    home_.set_env("HALVERO_ADB", kAdb);
    std::vector<std::string> start = {"--agent-classpath", AGENT_HOST_JAR, "--model", "Pixel Sim"};
    if (!sdk_.empty()) start.insert(start.end(), {"--sdk", sdk_});
    auto started = phone_.start(start);
    ASSERT_TRUE(started.ok()) << started.error();
    serial_ = phone_.serial;
    start_session();
  }

  void TearDown() override {
    (void)ctl({"release-agent-start"});
    if (session_) (void)close_session(*session_);
  }

  // The session runner's own opening, with short supervision times.
  void start_session() {
    const orvane::adb::AdbClient client(kAdb);
    EngineConfig config;
    config.wifi_address = serial_;
    config.transport_file = home_.root() / "transport";
    WindowHooks window;
    window.request_close = [this] { close_requested_ = true; };
    LinkTimings timings;
    timings.diagnostics_tick = 200ms;
    timings.idle_close = 3s;
    timings.reconnect_deadline = 20s;
    auto opened = open_session(client, serial_, config, window, timings);
    ASSERT_TRUE(opened.ok()) << opened.error();
    session_ = std::move(opened.value());
    ctx_ = session_->ctx;
    port_ = session_->port;
    (void)start_session_threads(*session_);
  }

  Outcome adb(const std::vector<std::string>& args) { return phone_.adb(args); }
  Outcome ctl(const std::vector<std::string>& args) { return phone_.ctl(args); }
  std::vector<std::string> phone_events() { return phone_.events(); }
  bool phone_saw(const std::string& prefix) {
    for (const auto& e : phone_events()) {
      if (e.starts_with(prefix)) return true;
    }
    return false;
  }

  std::vector<nlohmann::json> events(const std::string& component, const std::string& event) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(ctx_->log->path());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["component"] == component && j["event"] == event) out.push_back(j);
    }
    return out;
  }

  std::string path(const std::string& route) const { return "/" + ctx_->token + "/" + route; }
  nlohmann::json get_json(const std::string& route) {
    return nlohmann::json::parse(request(port_, "GET", path(route)).body, nullptr, false);
  }
  // The panel as GET panel reports it; nullopt while the answer has no "off".
  std::optional<bool> panel_off() {
    const auto j = get_json("panel");
    if (!j.contains("off") || !j["off"].is_boolean()) return std::nullopt;
    return j["off"].get<bool>();
  }
  nlohmann::json post_json(const std::string& route) {
    return nlohmann::json::parse(request(port_, "POST", path(route)).body, nullptr, false);
  }

  // The page's video request; with the link gone it fails and marks the link down.
  Answer open_stream(std::size_t enough, std::chrono::seconds limit) {
    return request(port_, "GET", path("stream"), enough, limit);
  }

  // The phone's pixel for a page coordinate, as its events show it.
  std::string pixel(float x, float y) const {
    return std::to_string(std::lround(x * static_cast<float>(ctx_->device_width))) + " " +
           std::to_string(std::lround(y * static_cast<float>(ctx_->device_height)));
  }

  // The window closes: the runner's teardown, at once.
  void close_window() {
    (void)close_session(*session_);
    session_.reset();
  }

  // No adb child of this program carries an agent, the adb server holds no
  // forward and the phone runs no agent.
  void expect_nothing_left() {
    EXPECT_EQ(orvane::engine::testing::running_children("StreamMain"), 0u);
    auto forwards = adb({"forward", "--list"});
    EXPECT_EQ(forwards.code, 0);
    EXPECT_EQ(forwards.out.find_first_not_of(" \r\n"), std::string::npos) << forwards.out;
    Outcome processes;
    EXPECT_TRUE(eventually([&] {
      processes = adb({"-s", serial_, "shell", "ps", "-A"});
      return processes.code == 0 && processes.out.find("dev.halvero.agent") == std::string::npos;
    }, 10s)) << processes.out;
  }

  // A touch through a fresh WebSocket reaches the phone as an injected event.
  void expect_touch_arrives(float x, float y) {
    const std::string expected = "touch down " + pixel(x, y);
    auto page = PageSocket::open(port_, ctx_->token);
    page.touch(0, x, y);
    page.touch(1, x, y);
    EXPECT_TRUE(eventually([&] { return phone_saw(expected); }, 10s)) << expected << " among:\n" << [&] {
      std::string all;
      for (const auto& e : phone_events()) all += e + "\n";
      return all;
    }();
  }

  orvane::testing::TempHome home_;
  std::string sdk_;  // the phone's Android release; empty: phone-sim's default
  orvane::testing::VirtualPhone phone_{home_.root() / "phone"};
  std::string serial_;
  std::optional<Session> session_;
  ContextPtr ctx_;
  uint16_t port_ = 0;
  std::atomic<bool> close_requested_{false};
};

TEST_F(ControlEndToEnd, TouchAndPanelOverTheWebSocket) {
  expect_touch_arrives(0.5f, 0.25f);
  EXPECT_TRUE(phone_saw("touch up " + pixel(0.5f, 0.25f)));

  auto page = PageSocket::open(port_, ctx_->token);
  page.send({5, 1});  // panel off
  ASSERT_TRUE(eventually([&] { return panel_off() == true; }, 10s));
  EXPECT_TRUE(eventually([&] { return phone_saw("panel off"); }, 5s));
  // The heartbeat's pings keep the panel off well past the agent's 3-second watchdog.
  auto sent_before = ctx_->host_metrics.with([](HostMetrics& m) { return m.control_messages; }).value();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(panel_off(), std::optional<bool>(true));
  auto sent_after = ctx_->host_metrics.with([](HostMetrics& m) { return m.control_messages; }).value();
  EXPECT_GE(sent_after - sent_before, 4u);
  EXPECT_LE(sent_after - sent_before, 6u);
  EXPECT_FALSE(phone_saw("panel on"));
  page.send({5, 0});  // panel on
  ASSERT_TRUE(eventually([&] { return panel_off() == false; }, 10s));
  EXPECT_EQ(events("control", "panel_power").size(), 2u);
  // The snapshot counts every record sent.
  ASSERT_FALSE(events("pipeline", "snapshot").empty());
  EXPECT_GE(events("pipeline", "snapshot").back()["host_control_messages"].get<int>(), 4);
}

// An Android 14 phone: its panel token lives in the system server's DisplayControl,
// which the control agent reaches through services.jar.
class ControlEndToEndOnAndroid14 : public ControlEndToEnd {
 protected:
  ControlEndToEndOnAndroid14() { sdk_ = "34"; }

  bool phone_logged(const std::string& fragment) {
    std::ifstream in(phone_.dir / "logcat.txt");
    for (std::string line; std::getline(in, line);) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(ControlEndToEndOnAndroid14, PanelPowerThroughDisplayControl) {
  EXPECT_EQ(first_line(adb({"-s", serial_, "shell", "getprop", "ro.build.version.sdk"}).out), "34");
  expect_touch_arrives(0.5f, 0.25f);

  auto page = PageSocket::open(port_, ctx_->token);
  page.send({5, 1});  // panel off
  ASSERT_TRUE(eventually([&] { return panel_off() == true; }, 10s));
  EXPECT_TRUE(eventually([&] { return phone_saw("panel off"); }, 5s));
  EXPECT_TRUE(phone_logged(ctx_->token + " route panel=DisplayControl"));
  page.send({5, 0});  // panel on
  ASSERT_TRUE(eventually([&] { return panel_off() == false; }, 10s));
  EXPECT_TRUE(eventually([&] { return phone_saw("panel on"); }, 5s));
  EXPECT_EQ(events("control", "panel_power").size(), 2u);
}

TEST_F(ControlEndToEnd, DroppedLinkIsReconnectedAlsoOnANewPort) {
  // The link drops: adb lists the phone "offline"; the next agent start fails and marks the link down.
  ASSERT_EQ(ctl({"drop-link"}).code, 0);
  open_stream(SIZE_MAX, 20s);
  ASSERT_TRUE(eventually([&] { return get_json("link")["state"] == "down"; }, 10s));
  EXPECT_EQ(events("link", "down").size(), 1u);

  // Back on the same address: the reconnect connects it and restarts the control agent.
  ASSERT_EQ(ctl({"restore-link"}).code, 0);
  auto back = post_json("reconnect?via=wifi");
  ASSERT_EQ(back["ok"], true) << back;
  EXPECT_EQ(back["transport"], serial_);
  EXPECT_EQ(back["kind"], "wifi");
  EXPECT_EQ(get_json("link")["state"], "up");
  EXPECT_EQ(events("control", "agent_ready").size(), 2u);
  expect_touch_arrives(0.25f, 0.5f);

  // Gone again, and back on a new port that something else connected: found by its serial.
  ASSERT_EQ(ctl({"drop-link"}).code, 0);
  open_stream(SIZE_MAX, 20s);
  ASSERT_TRUE(eventually([&] { return get_json("link")["state"] == "down"; }, 10s));
  std::string fresh = first_line(ctl({"restore-link", "new"}).out);
  ASSERT_NE(fresh, serial_);
  ASSERT_EQ(adb({"connect", fresh}).code, 0);
  auto moved = post_json("reconnect?via=wifi");
  ASSERT_EQ(moved["ok"], true) << moved;
  EXPECT_EQ(moved["transport"], fresh);
  EXPECT_EQ(ctx_->current_serial(), fresh);
  EXPECT_EQ(events("control", "agent_ready").size(), 3u);
  EXPECT_GE(events("android", "logcat_ready").size(), 3u);
  expect_touch_arrives(0.5f, 0.25f);
  // A video stream starts on the new transport.
  auto video = open_stream(4096, 20s);
  EXPECT_TRUE(video.head.starts_with("HTTP/1.1 200 OK")) << video.head;
  EXPECT_GT(video.body.size(), 24u);
}

TEST_F(ControlEndToEnd, LinkLeftDownClosesTheSession) {
  ASSERT_EQ(ctl({"drop-link"}).code, 0);
  open_stream(SIZE_MAX, 20s);
  ASSERT_TRUE(eventually([&] { return ctx_->link_is_down(); }, 10s));
  auto link = get_json("link");
  EXPECT_GT(link["closing_in_ms"].get<int>(), 0);
  // The configured idle time is 3 s; the diagnostics loop closes the session.
  ASSERT_TRUE(eventually([&] { return ctx_->stopping.load(); }, 10s));
  EXPECT_TRUE(close_requested_.load());
  EXPECT_EQ(events("link", "idle_close").size(), 1u);
  ctx_->threads.join(session_->diagnostics);
}

// The window closes while a new control agent starts (after a reconnect or a
// cable switch) and while a stream agent starts: the agent, already running on
// the phone but not yet ready, is ended there, and its adb child and forward go.
TEST_F(ControlEndToEnd, WindowClosedDuringAControlRestartLeavesNothingBehind) {
  ASSERT_EQ(ctl({"hold-agent-start"}).code, 0);
  // The restart a reconnect ends with, on a thread of the session as the server's requests are.
  ASSERT_NE(ctx_->threads.spawn([ctx = ctx_, serial = serial_] { resume_after_reconnect(ctx, serial); }), 0u);
  ASSERT_TRUE(eventually([&] { return phone_saw("agent start held dev.halvero.agent.ControlStreamMain"); }, 30s));
  close_window();
  expect_nothing_left();
}

TEST_F(ControlEndToEnd, WindowClosedDuringAStreamStartLeavesNothingBehind) {
  ASSERT_EQ(ctl({"hold-agent-start"}).code, 0);
  auto socket = platform::connect_loopback(port_).value();
  const std::string text = "GET " + path("stream") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(platform::write_all(socket, text.data(), text.size()).ok());
  ASSERT_TRUE(eventually([&] { return phone_saw("agent start held dev.halvero.agent.VideoStreamMain"); }, 30s));
  close_window();
  expect_nothing_left();
  EXPECT_EQ(events("host_video", "agent_ready").size(), 0u);
}

TEST_F(ControlEndToEnd, PluggedCableIsOfferedOnceAndTakesOver) {
  std::string cable = first_line(ctl({"plug-cable"}).out);
  ASSERT_TRUE(cable.starts_with("emulator-")) << cable;
  // The offer watch runs every fifth pass of the loop (one second here).
  ASSERT_TRUE(eventually([&] { return !events("link", "usb_offer_available").empty(); }, 10s));
  EXPECT_EQ(get_json("link")["usb_offer"], true);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(events("link", "usb_offer_available").size(), 1u);

  auto video = open_stream(4096, 20s);  // a stream running over Wi-Fi
  ASSERT_TRUE(video.head.starts_with("HTTP/1.1 200 OK")) << video.head;
  auto switched = post_json("usb?action=switch");
  ASSERT_EQ(switched["ok"], true) << switched;
  EXPECT_EQ(switched["transport"], cable);
  EXPECT_EQ(orvane::testing::read_file(home_.root() / "transport"), "usb");
  EXPECT_EQ(get_json("link")["kind"], "usb");
  EXPECT_EQ(get_json("link")["usb_offer"], false);
  EXPECT_EQ(events("link", "switched_to_usb")[0]["from"], serial_);
  // The page's streams start again, now over the cable (once the old relay has
  // emptied its slot); input still arrives.
  Answer again;
  EXPECT_TRUE(eventually([&] {
    again = open_stream(4096, 20s);
    return again.head.starts_with("HTTP/1.1 200 OK");
  }, 10s)) << again.head;
  EXPECT_GT(again.body.size(), 24u);
  expect_touch_arrives(0.5f, 0.5f);
  EXPECT_EQ(events("control", "agent_ready").size(), 2u);
}

// ---- Faults from outside the engine (their own CTest entry, label "fault") ----

using EngineFault = ControlEndToEnd;

// The video agent dies on the phone while the page watches: the engine ends the
// stream and logs it, and the page's next request (its video loop retries
// after 400 ms) gets a fresh agent and a picture again.
TEST_F(EngineFault, AgentKilledMidStreamEndsTheStreamAndTheNextRequestRecovers) {
  auto socket = platform::connect_loopback(port_).value();
  const std::string text = "GET " + path("stream") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(platform::write_all(socket, text.data(), text.size()).ok());
  (void)platform::set_read_timeout(socket, 500);
  std::string data;
  char buffer[65536];
  auto read_until = [&](auto done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !done()) {
      auto n = platform::read_some(socket, buffer, sizeof buffer);
      if (!n) continue;  // a read time-out
      if (*n == 0) return true;
      data.append(buffer, *n);
    }
    return false;
  };
  read_until([&] { return data.size() > 4096; }, 20s);
  ASSERT_TRUE(data.starts_with("HTTP/1.1 200 OK")) << data.substr(0, 200);

  ASSERT_EQ(adb({"-s", serial_, "shell", "pkill", "-f", "VideoStreamMain"}).code, 0);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(read_until([] { return false; }, 20s)) << "the stream went on after its agent died";
  std::printf("video agent killed: the stream ended %lld ms later\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed).count()));
  EXPECT_TRUE(eventually([&] { return events("host_video", "stream_stopped").size() == 1; }, 10s));
  EXPECT_EQ(get_json("link")["state"], "up");  // the phone itself is still there

  Answer again;
  EXPECT_TRUE(eventually([&] {
    again = open_stream(4096, 20s);
    return again.head.starts_with("HTTP/1.1 200 OK") && again.body.size() > 24;
  }, 30s)) << again.head;
  EXPECT_GE(events("host_video", "agent_ready").size(), 2u);
}

// The adb server dies and a new one starts that has never heard of the phone:
// the engine reports the link down, the page shows its panel, and the page's
// reconnect brings the phone, its control channel and its picture back.
TEST_F(EngineFault, AdbServerRestartIsReportedAndAReconnectRecovers) {
  auto video = open_stream(4096, 20s);
  ASSERT_TRUE(video.head.starts_with("HTTP/1.1 200 OK")) << video.head;
  ASSERT_EQ(adb({"kill-server"}).code, 0);
  // Whoever uses adb next starts a new server; the engine's own calls may be first.
  ASSERT_TRUE(eventually([&] { return adb({"devices"}).code == 0; }, 20s));
  // The page's video loop asks again; the new server does not know the phone.
  open_stream(SIZE_MAX, 20s);
  ASSERT_TRUE(eventually([&] { return get_json("link")["state"] == "down"; }, 20s)) << get_json("link");
  EXPECT_EQ(events("link", "down").size(), 1u);

  auto back = post_json("reconnect?via=wifi");
  ASSERT_EQ(back["ok"], true) << back;
  EXPECT_EQ(get_json("link")["state"], "up");
  EXPECT_GE(events("control", "agent_ready").size(), 2u);
  expect_touch_arrives(0.5f, 0.5f);
  Answer again;
  EXPECT_TRUE(eventually([&] {
    again = open_stream(4096, 20s);
    return again.head.starts_with("HTTP/1.1 200 OK") && again.body.size() > 24;
  }, 30s)) << again.head;
}

}  // namespace
