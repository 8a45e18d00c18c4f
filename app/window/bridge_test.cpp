// Opens the real window on a virtual display and lets the embedded page start
// up against a scripted command handler: the page must load from the custom
// scheme, call its start-up commands through the bridge, survive a rejection
// and an unknown command, and receive answers given from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/window/window.h"
#include "tests/support/webview_watchdog.h"

namespace orvane::window {
namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::thread> workers;
};


TEST(WindowBridge, PageStartsUpThroughTheBridge) {
  Recorder rec;
  BridgeHandler handler = [&](const std::string& name, const nlohmann::json& args, BridgeDone done) {
    {
      std::lock_guard<std::mutex> lock(rec.mutex);
      rec.calls.push_back(name);
    }
    if (name == "app_version") return false;  // unknown here: the page must carry on
    if (name == "get_theme") {
      done({false, "theme file unreadable"});  // rejected: the page falls back to light
    } else if (name == "reconcile_devices" || name == "get_status") {
      // Worker-style answer from another thread.
      const std::string value = name == "get_status" ? "\"List of devices attached\\n\"" : "[]";
      rec.workers.emplace_back([done, value] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done({true, value});
      });
    } else if (name == "list_devices") {
      done({true, R"([{"id":1,"alias":"Bench phone","host_port":"198.51.100.9:5555","serial":null}])"});
      rec.workers.emplace_back([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        platform::webview::request_close();
      });
    } else if (name == "get_keybindings") {
      done({true, "\"{}\""});
    } else {
      EXPECT_TRUE(args.is_object()) << name;
      done({true, "null"});
    }
    return true;
  };
  bool timed_out = false;
  {
    orvane::testing::Watchdog guard(std::chrono::seconds(60));
    EXPECT_EQ(run_main_window("dark", handler), 0);
    timed_out = guard.fired();
  }
  for (auto& t : rec.workers) t.join();

  EXPECT_FALSE(timed_out) << "the page never listed the devices";
  auto index = [&](const std::string& n) {
    for (std::size_t i = 0; i < rec.calls.size(); ++i)
      if (rec.calls[i] == n) return static_cast<long>(i);
    return -1L;
  };
  // Start-up order: theme, shortcuts, status poll, ..., reconcile, list.
  EXPECT_EQ(index("get_theme"), 0);
  EXPECT_EQ(index("get_keybindings"), 1);
  EXPECT_EQ(index("get_status"), 2);
  EXPECT_GE(index("app_version"), 0);
  EXPECT_LT(index("reconcile_devices"), index("list_devices"));
  EXPECT_GE(index("cancel_qr_pairing"), 0);
}

TEST(WindowBridge, PickFileWithoutTheWindowSaysItIsNotAvailable) {
  EXPECT_NE(pick_file().find("isn't implemented"), std::string::npos);
}

}  // namespace
}  // namespace orvane::window
