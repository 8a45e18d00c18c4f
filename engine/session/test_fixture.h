// Test fixture: a session record over the scripted stand-in adb, with a
// session log in a private home, and helpers to read the log back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/adb/adb.h"
#include "engine/session/context.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_home.h"
#include "tools/adb-standin/standin.h"

namespace orvane::engine::testing {

using orvane::testing::eventually;

inline constexpr const char* TOKEN = "0000000000000000181a2b3c4d5e6f7000001a2b";
inline constexpr const char* SERIAL = "127.0.0.1:5555";
// The agent's readiness byte, as the stand-in adb prints it.
inline const std::string READY = "\x7f";

// A loopback listener playing an agent behind an adb forward.
struct FakeAgent {
  platform::Socket listener = platform::listen_loopback(0).value();
  uint16_t port = platform::local_port(listener).value();
  platform::Socket accept() {
    for (;;) {
      auto c = platform::accept_pending(listener);
      if (c.ok() && c->has_value()) return std::move(**c);
    }
  }
};

struct SessionFixture {
  orvane::testing::TempHome home;
  orvane::testing::StandinAdb adb;
  ContextPtr ctx;

  SessionFixture() {
    home.set_env("HALVERO_ADB", adb.path().string());
    auto client = adb::AdbClient::discover();
    EXPECT_TRUE(client.ok()) << client.error();
    ctx = std::make_shared<ViewerContext>(std::move(client.value()));
    auto log = diagnostics::SessionLog::create_in(SERIAL, home.root() / "logs", home.root() / "fallback");
    EXPECT_TRUE(log.ok()) << log.error();
    ctx->log = log.value();
    ctx->token = TOKEN;
    ctx->agent_path = remote_agent_path(TOKEN);
    ctx->hardware_serial = "R5CT1234";
    ctx->window_title = make_window_title("Pixel 8");
    ctx->device_width = 1080;
    ctx->device_height = 2400;
    ctx->capture_width = 1052;
    ctx->capture_height = 2340;
    ctx->serial.with([](std::string& s) { s = SERIAL; });
  }

  // Ends whatever agents a test left running.
  ~SessionFixture() {
    if (ctx) stop_session(*ctx);
  }

  // Every log line so far, parsed.
  std::vector<nlohmann::json> log_lines() const {
    std::vector<nlohmann::json> lines;
    std::string text = orvane::testing::read_file(ctx->log->path());
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    }
    return lines;
  }

  // The log lines of one component and event.
  std::vector<nlohmann::json> events(const std::string& component, const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (auto& line : log_lines()) {
      if (line["component"] == component && line["event"] == event) out.push_back(line);
    }
    return out;
  }
};

}  // namespace orvane::engine::testing
