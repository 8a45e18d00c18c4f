// The GTK web-view window on a private Xvfb display: a page from the private
// scheme talks through the bridge (answers from other threads, rejections,
// unknown commands), stays on its own origin, opens no new window, and the
// window closes from another thread; the caption asks for GTK's dark variant
// only while it is dark.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/webview_gtk.h"
#include "platform/webview.h"
#include "tests/support/temp_home.h"
#include "tests/support/webview_watchdog.h"
#include "tests/support/xvfb.h"

namespace orvane::platform::webview {
namespace {

// Reports every step back through the bridge; "done" carries where it ended up.
constexpr std::string_view kPage = R"(<!doctype html><html><body><script>
const bridge = (cmd, args) => window.webkit.messageHandlers.probe.postMessage({cmd, args});
(async () => {
  const answer = await bridge("hello", {n: 1});
  await bridge("report", {what: "answer", value: answer});
  try { await bridge("nobody"); } catch (e) { await bridge("report", {what: "unknown", value: e.message}); }
  try { await bridge("refuse"); } catch (e) { await bridge("report", {what: "refused", value: e.message}); }
  try { await bridge("bad_json"); } catch (e) { await bridge("report", {what: "bad_json", value: e.message}); }
  const opened = window.open("https://example.com/");
  await bridge("report", {what: "opened", value: opened === null ? "none" : "a window"});
  location.href = "https://example.com/";
  await new Promise(r => setTimeout(r, 500));
  await bridge("report", {what: "done", value: location.href});
})();
</script></body></html>)";


// Runs the web-view window for real on one Xvfb server shared by the whole suite, with a new
// temporary home for each case. The cases that load the page supply their own bridge and call run,
// which returns once a bridge call has led to request_close; a Watchdog watches over that wait.
// The page script awaits each answer before its next step, so commands reach the bridge in script
// order and the recorded reports can be compared as one list.
class WebViewOnXvfb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new testing::Xvfb("1280x1000x24"); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    // The skip returns from SetUp at once, and gtest then leaves out the test body, so no case
    // tries to open a window without a display.
    if (xvfb_->display().empty()) GTEST_SKIP() << "Xvfb did not start";
    home_.set_env("DISPLAY", xvfb_->display());
  }

  // Base options for the window cases; a case adds its bridge or changes single fields. Only
  // "/index.html" is served, and kPage views a string literal, so its text outlives every window.
  Options probe_options() {
    Options options;
    options.title = "Probe window";
    options.size = {400, 300};
    options.min_size = {200, 150};
    options.url = "probe://page/index.html";
    options.scheme = "probe";
    options.files = [](std::string_view path) -> std::optional<PageFile> {
      if (path == "/index.html") return PageFile{"text/html; charset=utf-8", kPage};
      return std::nullopt;
    };
    // Must match the handler name in the page script, messageHandlers.probe; with another name the
    // page's first call would find no handler and nothing would be reported.
    options.bridge_name = "probe";
    options.software_drawing = true;
    return options;
  }

  orvane::testing::TempHome home_;
  static inline testing::Xvfb* xvfb_ = nullptr;
};

TEST_F(WebViewOnXvfb, BridgeAnswersAndThePageStaysOnItsOrigin) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> reports;
  std::vector<std::thread> workers;
  Options options = probe_options();
  options.bridge = [&](const std::string& name, const nlohmann::json& args, BridgeDone done) {
    if (name == "hello") {
      EXPECT_EQ(args, nlohmann::json({{"n", 1}}));
      // The lambda copies done because the bridge call has already returned when the answer is
      // given 50 ms later.
      workers.emplace_back([done] {  // answered from another thread
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done({true, R"({"greeting":"hi"})"});
      });
      return true;
    }
    if (name == "refuse") {
      done({false, "not today"});
      return true;
    }
    if (name == "bad_json") {
      done({true, "{not json"});
      return true;
    }
    // Returning false disowns the command. For "nobody" the page must then see a rejection reading
    // "unknown command: nobody".
    if (name != "report") return false;
    std::lock_guard<std::mutex> lock(mutex);
    // dump() keeps the JSON form, so a string is recorded with its quotes: the page's none becomes
    // "none" in quotes, while the greeting stays an object. The expected list is written the same
    // way.
    reports.emplace_back(args.value("what", ""), args["value"].dump());
    done({true, "null"});
    if (args.value("what", "") == "done") {
      // The last report triggers the close from a worker; the 100 ms give this bridge call time to
      // return first.
      workers.emplace_back([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        request_close();
      });
    }
    return true;
  };
  Ending ending;
  bool timed_out = false;
  {
    testing::Watchdog guard(std::chrono::seconds(90));
    ending = run(options);
    // The guard lives only in this block, so its verdict is copied out before it goes.
    timed_out = guard.fired();
  }
  // Joining comes before the checks because a failed ASSERT_TRUE returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  for (auto& t : workers) t.join();
  EXPECT_FALSE(timed_out) << "the page never finished";
  EXPECT_EQ(ending.error, std::nullopt);
  ASSERT_TRUE(ending.placement.has_value());
  // Nothing resizes the window, so the placement must still be the 400 by 300 that was asked for.
  EXPECT_EQ(ending.placement->width, 400u);
  EXPECT_EQ(ending.placement->height, 300u);
  // "bad_json" was answered as a success, but its text does not parse, so the page must get a
  // rejection with kUnreadableAnswer. The last entry is the page's address 500 ms after it tried
  // to leave.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"answer", R"({"greeting":"hi"})"},
      {"unknown", R"("unknown command: nobody")"},
      {"refused", R"("not today")"},
      {"bad_json", "\"" + std::string(kUnreadableAnswer) + "\""},
      {"opened", R"("none")"},
      {"done", R"("probe://page/index.html")"},
  };
  EXPECT_EQ(reports, expected);
}

// Runs the window once for each value of the user's own setting, since a light caption has to
// bring that value back and not simply switch the dark variant off.
TEST_F(WebViewOnXvfb, OnlyTheDarkCaptionAsksForTheDarkVariant) {
  // GTK must have opened the display before the default settings object is fetched, as that object
  // belongs to the screen.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkSettings* settings = gtk_settings_get_default();
  auto prefers_dark = [settings] {
    gboolean value = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
    return value == TRUE;
  };
  const Caption dark{"#070914", "#F7F8FF", "#070914", true};
  const Caption light{"#F3F5FF", "#101426", "#D6DCF5", false};
  for (const bool users_own : {true, false}) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", users_own ? TRUE : FALSE, nullptr);
    std::vector<bool> seen;  // at start (light), after dark, after light again
    Options options = probe_options();
    options.caption = light;
    options.bridge = [&](const std::string& name, const nlohmann::json&, BridgeDone done) {
      // All three readings happen within one bridge call, so set_caption has to change the setting
      // before it returns.
      if (name == "hello") {
        seen.push_back(prefers_dark());
        set_caption(dark);
        seen.push_back(prefers_dark());
        set_caption(light);
        seen.push_back(prefers_dark());
        request_close();
      }
      // Every command succeeds here, even "nobody" and "refuse", so the script never waits on an
      // answer while the window closes.
      done({true, "null"});
      return true;
    };
    testing::Watchdog guard(std::chrono::seconds(90));
    EXPECT_EQ(run(options).error, std::nullopt);
    EXPECT_FALSE(guard.fired());
    // With users_own false the readings are false, true, false; with users_own true all three are
    // true.
    EXPECT_EQ(seen, (std::vector<bool>{users_own, true, users_own})) << "the user's own choice: " << users_own;
  }
}

TEST_F(WebViewOnXvfb, AnAddressWithoutOriginOpensNothing) {
  Options options = probe_options();
  options.url = "127.0.0.1:9/x/";
  EXPECT_EQ(run(options).error, OpenError::bad_url);
  EXPECT_EQ(pick_file("Choose"), std::nullopt);  // no window runs
}

// Needs no display, as it only looks at text. The border colour differs from the background, so a
// mix-up of the two would show.
TEST(CaptionStyle, CarriesTheThreeColours) {
  const std::string css = caption_css({"#070914", "#F7F8FF", "#101010", true});
  EXPECT_NE(css.find("background: #070914"), std::string::npos);
  EXPECT_NE(css.find("color: #F7F8FF"), std::string::npos);
  EXPECT_NE(css.find("border: 1px solid #101010"), std::string::npos);
}

}  // namespace
}  // namespace orvane::platform::webview
