// Window focus and mDNS on Windows, run under Wine by the windows suite: each
// case goes as far as the system implements the calls, and says which it lacks.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/mdns.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/window_focus.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using namespace orvane::platform;
using namespace std::chrono_literals;
using orvane::testing::eventually;
using orvane::testing::read_file;
using orvane::testing::TempHome;

namespace {

fs::path tool(const char* name) {
  auto tools = get_env("ORVANE_TEST_TOOLS");
  return (tools ? path_from_utf8(*tools) : fs::path(".")) / name;
}

struct Found {
  DWORD pid;
  HWND hwnd;
};

// The process's top-level window, or null.
HWND window_of(uint32_t pid) {
  Found found{pid, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* f = reinterpret_cast<Found*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner != f->pid) return TRUE;
        f->hwnd = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found.hwnd;
}

// A process showing one window; killed at the end of the test.
struct WindowProcess {
  Child child;
  std::string output;
  bool shown = false;

  WindowProcess(const TempHome& home, const std::string& title, bool minimised) {
    const fs::path log = home.root() / ("window-" + std::to_string(current_process_id()) + "-" + title + ".txt");
    ProcessSpec spec;
    spec.program = utf8_of(tool("orvane_test_window.exe"));
    spec.args = {title};
    if (minimised) spec.args.push_back("minimised");
    spec.stdout_mode = StreamMode::File;
    spec.stdout_file = utf8_of(log);
    spec.stderr_mode = StreamMode::Null;
    auto started = spawn(spec);
    if (!started) {
      ADD_FAILURE() << "spawn failed: " << started.error();
      return;
    }
    child = std::move(*started);
    shown = eventually([&] {
      output = read_file(log);
      return output.find("ready") != std::string::npos || has_exited(child);
    }, 30s) && output.find("ready") != std::string::npos;
  }
  ~WindowProcess() {
    kill(child);
    (void)wait_for(child, 10s);
  }
};

TEST(WindowFocus, NoWindowToRaise) {
  EXPECT_FALSE(focus_process_window(0, "Orvane Connect"));
  // This test program has no window of its own.
  EXPECT_FALSE(focus_process_window(static_cast<uint32_t>(current_process_id()), "Orvane Connect"));
}

TEST(WindowFocus, RaisesTheProcesssTitledWindowAndRestoresAMinimisedOne) {
  TempHome home;
  for (const bool minimised : {false, true}) {
    WindowProcess window(home, "Orvane Connect - Pixel", minimised);
    if (!window.shown) GTEST_SKIP() << "this system made no window for another process: " << window.output;
    const auto pid = static_cast<uint32_t>(window.child.pid);
    HWND hwnd = window_of(pid);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(IsIconic(hwnd) != FALSE, minimised);
    EXPECT_TRUE(eventually([&] { return focus_process_window(pid, "Orvane Connect"); }, 5s))
        << (minimised ? "minimised window" : "window");
    EXPECT_FALSE(IsIconic(hwnd)) << "a minimised window is restored";
    EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == hwnd; }, 3s)) << GetForegroundWindow();
  }
}

TEST(WindowFocus, AWindowWithoutATitleIsNotTaken) {
  TempHome home;
  WindowProcess window(home, "", false);
  if (!window.shown) GTEST_SKIP() << "this system made no window for another process: " << window.output;
  EXPECT_FALSE(focus_process_window(static_cast<uint32_t>(window.child.pid), "Orvane Connect"));
}

TEST(Mdns, BrowsesOrSaysWhichCallsTheSystemLacks) {
  auto browser = orvane::mdns::Browser::start("_adb-tls-connect._tcp.local.");
  if (!browser) {
    // Windows before 10 1809, and Wine: no DNS-SD calls in dnsapi.dll.
    EXPECT_EQ(browser.error().rfind("mDNS", 0), 0u) << browser.error();
    std::cout << browser.error() << "\n";
    if (browser.error().find("lacks") != std::string::npos) {
      EXPECT_NE(browser.error().find("DnsService"), std::string::npos) << browser.error();
    }
    GTEST_SKIP() << browser.error();
  }
  // A browse under way: no phone on this network is expected, and stopping
  // it at once is clean.
  (void)(*browser)->next(300ms);
  browser->reset();
}

}  // namespace
