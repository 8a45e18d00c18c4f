// The Win32 web-view window under Wine, on a virtual display, over the
// stand-in WebView2 loader (fake_webview2_loader.c, beside this program as
// WebView2Loader.dll), which records what the window asks of the web view;
// and Orvane.exe without a WebView2 runtime, as a user without one meets it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/webview.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using namespace orvane::platform;
using webview::request_close;
using webview::run;
using namespace std::chrono_literals;
using orvane::testing::eventually;
using orvane::testing::read_file;
using orvane::testing::TempHome;

namespace {

constexpr const char* kAddress = "http://127.0.0.1:9/page";

std::string wide_to_utf8(const std::wstring& text) { return utf8_of(fs::path(text)); }

std::wstring class_of(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

// The first top-level window of process `pid` whose class is `window_class`.
HWND window_of(DWORD pid, const std::wstring& window_class) {
  struct Search {
    DWORD pid;
    std::wstring window_class;
    HWND found;
  } search{pid, window_class, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner != s->pid || class_of(hwnd) != s->window_class) return TRUE;
        s->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Every text of a dialog's controls, one after another.
std::string dialog_text(HWND dialog) {
  std::wstring all;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t text[2048] = {};
        GetWindowTextW(child, text, 2048);
        *reinterpret_cast<std::wstring*>(data) += std::wstring(text) + L"\n";
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&all));
  return wide_to_utf8(all);
}

// One window over the stand-in loader, run on a thread of its own.
class FakeWebView : public ::testing::Test {
 protected:
  void SetUp() override {
    log = home.root() / "webview2.log";
    home.set_env("ORVANE_FAKE_WEBVIEW2_LOG", utf8_of(log));
    options.title = "Web view test";
    options.size = {400, 300};
    options.min_size = {200, 150};
    options.url = kAddress;
    options.background = "#070914";
    options.data_dir = home.temp() / "WebView2";
    options.deadline = std::chrono::steady_clock::now() + 60s;
  }
  void TearDown() override {
    // A close asked for with no window running would close the next test's at once.
    if (!ending.valid()) return;
    request_close();
    ending.wait();
  }
  void start() {
    ending = std::async(std::launch::async, [this] { return run(options); });
    ASSERT_TRUE(eventually([&] { return recorded().find("navigate " + std::string(kAddress)) != std::string::npos; }, 30s))
        << recorded();
    hwnd = window_of(GetCurrentProcessId(), L"OrvaneWebViewWindow");
    ASSERT_NE(hwnd, nullptr);
  }
  std::string recorded() const { return read_file(log); }
  std::size_t count(const std::string& line) const {
    const std::string text = "\n" + recorded();
    std::size_t n = 0;
    for (std::size_t at = text.find("\n" + line); at != std::string::npos; at = text.find("\n" + line, at + 1)) ++n;
    return n;
  }

  TempHome home;
  fs::path log;
  webview::Options options;
  std::future<webview::Ending> ending;
  HWND hwnd = nullptr;
};

TEST_F(FakeWebView, BrowserKeysOffThemeBackgroundFocusIntoThePageAndMovesPassedOn) {
  start();
  const std::string text = recorded();
  EXPECT_NE(text.find("environment " + utf8_of(options.data_dir)), std::string::npos) << text;
  // F5, Ctrl+R, Ctrl+P and Ctrl+F reach the page instead of the browser.
  EXPECT_NE(text.find("accelerator-keys 0"), std::string::npos) << text;
  // The theme's colour behind the page, never white while it loads.
  EXPECT_NE(text.find("background 255 7 9 20"), std::string::npos) << text;

  // The window regaining the focus (a click on it, Alt+Tab back) hands it to the page.
  const std::size_t before = count("move-focus 0");
  SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(count("move-focus 0"), before + 1) << recorded();
  SendMessageW(hwnd, WM_SETFOCUS, 0, 0);
  EXPECT_EQ(count("move-focus 0"), before + 2) << recorded();
  SendMessageW(hwnd, WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_EQ(count("move-focus 0"), before + 2) << recorded();

  const std::size_t moves = count("parent-moved");
  SetWindowPos(hwnd, nullptr, 40, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(eventually([&] { return count("parent-moved") > moves; }, 5s)) << recorded();

  request_close();
  const webview::Ending closed = ending.get();
  EXPECT_FALSE(closed.error.has_value()) << closed.detail;
  EXPECT_GE(count("close"), 1u);
}

TEST_F(FakeWebView, APageProcessFailureReloadsAndABrowserFailureBuildsTheViewAnew) {
  home.set_env("ORVANE_FAKE_WEBVIEW2_FAILURES", "render,browser");
  start();
  ASSERT_TRUE(eventually([&] { return count("environment ") == 2 && count("navigate " + std::string(kAddress)) == 2; },
                         30s))
      << recorded();
  const std::string text = recorded();
  EXPECT_LT(text.find("reload"), text.find("close")) << text;
  EXPECT_LT(text.find("close"), text.rfind("environment ")) << text;
  // The new view is set up as the first was.
  EXPECT_EQ(count("accelerator-keys 0"), 2u) << text;
  request_close();
  EXPECT_FALSE(ending.get().error.has_value());
}

TEST_F(FakeWebView, ProcessesThatKeepFailingCloseTheWindowWithAnError) {
  home.set_env("ORVANE_FAKE_WEBVIEW2_FAILURES", "browser,browser,browser,browser,browser");
  ending = std::async(std::launch::async, [this] { return run(options); });
  ASSERT_EQ(ending.wait_for(60s), std::future_status::ready) << recorded();
  const webview::Ending closed = ending.get();
  ASSERT_TRUE(closed.error.has_value()) << recorded();
  EXPECT_EQ(*closed.error, webview::OpenError::no_web_view);
  EXPECT_NE(closed.detail.find("kept failing"), std::string::npos) << closed.detail;
  EXPECT_EQ(count("environment "), static_cast<std::size_t>(webview::kMaxRecoveries) + 1) << recorded();
}

TEST_F(FakeWebView, TheOpenDialogLeavesTheWindowWorkingAndACancelAnswersNothing) {
  start();
  auto picked = std::async(std::launch::async, [] { return webview::pick_file("Choose a file to send to the phone"); });
  HWND dialog = nullptr;
  ASSERT_TRUE(eventually([&] { return (dialog = window_of(GetCurrentProcessId(), L"#32770")) != nullptr; }, 30s));
  wchar_t title[128] = {};
  GetWindowTextW(dialog, title, 128);
  EXPECT_EQ(wide_to_utf8(title), "Choose a file to send to the phone");
  // The window's own thread still answers while the dialog is open.
  DWORD_PTR result = 0;
  EXPECT_NE(SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &result), 0);
  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  ASSERT_EQ(picked.wait_for(30s), std::future_status::ready);
  const auto path = picked.get();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->empty());
}

// Orvane.exe where no WebView2 runtime is installed: a message box says what
// is missing and where it comes from; the program ends with status 101 once
// it is closed.
TEST(MissingRuntime, OrvaneSaysSoInAMessageBox) {
  const auto app = get_env("ORVANE_APP_EXE");
  ASSERT_TRUE(app.has_value());
  TempHome home;
  ProcessSpec spec;
  spec.program = *app;
  spec.stdout_mode = StreamMode::Null;
  spec.stderr_mode = StreamMode::Null;
  auto child = spawn(spec);
  ASSERT_TRUE(child.ok()) << child.error();
  // The box, once its texts are in.
  HWND box = nullptr;
  std::string caption, text;
  const bool shown = eventually(
      [&] {
        if (has_exited(*child)) return true;
        box = window_of(static_cast<DWORD>(child->pid), L"#32770");
        if (box == nullptr) return false;
        wchar_t title[64] = {};
        GetWindowTextW(box, title, 64);
        caption = wide_to_utf8(title);
        text = dialog_text(box);
        return !caption.empty() && text.find("WebView2") != std::string::npos;
      },
      60s) && box != nullptr;
  if (!shown) kill(*child);
  ASSERT_TRUE(shown) << "no message box; last seen: " << caption << " / " << text;
  EXPECT_EQ(caption, "Orvane");
  EXPECT_NE(text.find("Microsoft WebView2 Runtime"), std::string::npos) << text;
  EXPECT_NE(text.find("https://developer.microsoft.com/microsoft-edge/webview2/"), std::string::npos) << text;
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_EQ(wait_for(*child, 30s), WaitOutcome::Exited);
  EXPECT_EQ(child->exit_code, 101);
}

}  // namespace
