// Test fixture: a session record over the scripted stand-in adb, with a
// session log in a private home, and helpers to read the log back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

inline constexpr const char* kToken = "0000000000000000181a2b3c4d5e6f7000001a2b";
inline constexpr const char* kSerial = "127.0.0.1:5555";
// The agent's readiness byte, as the stand-in adb prints it.
inline const std::string kReady = "\x7f";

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

// The setup the fixture's session is opened with: a Wi-Fi phone "Pixel 8"
// of 1080x2400 whose hardware serial is R5CT1234.
inline SessionSetup test_setup(std::shared_ptr<SessionLog> log) {
  SessionSetup setup;
  setup.serial = kSerial;
  setup.hardware_serial = "R5CT1234";
  setup.token = kToken;
  setup.device_name = "Pixel 8";
  setup.device = {1080, 2400};
  setup.log = std::move(log);
  return setup;
}

// This program's child processes still running (zombies not counted) whose
// command line holds `part`: the stand-in adb children that carry agents.
inline std::size_t running_children(const std::string& part) {
  const std::string self = std::to_string(platform::current_process_id());
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != self || state == "Z") continue;
    std::ifstream cmd_file(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmd_file)), std::istreambuf_iterator<char>());
    if (cmdline.find(part) != std::string::npos) ++count;
  }
  return count;
}

struct SessionFixture {
  orvane::testing::TempHome home;
  orvane::testing::StandinAdb adb;
  ContextPtr ctx;

  // `adjust` changes the setup before the record is opened from it.
  explicit SessionFixture(const std::function<void(SessionSetup&)>& adjust = {}) {
    const adb::AdbClient client(adb.path());
    auto log = session_log::SessionLog::create_in(kSerial, home.root() / "logs", home.root() / "fallback");
    EXPECT_TRUE(log.ok()) << log.error();
    SessionSetup setup = test_setup(log.value());
    if (adjust) adjust(setup);
    ctx = open_context(client, setup);
  }

  // Ends whatever agents and threads a test left running.
  ~SessionFixture() {
    if (ctx) {
      stop_session(*ctx);
      ctx->threads.close();
    }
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
