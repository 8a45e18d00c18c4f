#include "platform/webview_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::platform::webview {
namespace {

constexpr Size kLeast{240, 320};

TEST(Navigation, OnlyThePagesOwnOrigin) {
  EXPECT_EQ(allowed_origin("http://127.0.0.1:4242/abc/"), "http://127.0.0.1:4242");
  EXPECT_EQ(allowed_origin("http://127.0.0.1:4242"), "http://127.0.0.1:4242");
  EXPECT_FALSE(allowed_origin("127.0.0.1:4242/abc/").has_value());
  const std::string origin = "http://127.0.0.1:4242";
  EXPECT_TRUE(navigation_allowed(origin, "http://127.0.0.1:4242/abc/"));
  EXPECT_TRUE(navigation_allowed(origin, "http://127.0.0.1:4242"));
  EXPECT_TRUE(navigation_allowed(origin, "http://127.0.0.1:4242?x"));
  EXPECT_FALSE(navigation_allowed(origin, "http://127.0.0.1:42420/abc/"));  // a look-alike port
  EXPECT_FALSE(navigation_allowed(origin, "http://127.0.0.1:4242.evil.example/"));
  EXPECT_FALSE(navigation_allowed(origin, "https://example.com/"));
  EXPECT_FALSE(navigation_allowed("", "http://127.0.0.1:4242/"));
  // A private scheme's origin is its scheme and host.
  EXPECT_EQ(allowed_origin("orvane://app/index.html"), "orvane://app");
  EXPECT_TRUE(navigation_allowed("orvane://app", "orvane://app/settings.html#tools"));
  EXPECT_FALSE(navigation_allowed("orvane://app", "orvane://other/index.html"));
  EXPECT_FALSE(navigation_allowed("orvane://app", "file:///etc/passwd"));
  // The empty page shows nothing and is always allowed.
  EXPECT_TRUE(navigation_allowed(origin, "about:blank"));
  EXPECT_FALSE(navigation_allowed(origin, "about:blankx"));
}

TEST(ResizeRequests, ClampedToTheScreensUsableAreaKeepingTheShape) {
  const Size area{1920, 1040};
  const std::pair<Size, Size> cases[] = {
      {{400, 860}, {400, 860}},                // fits: unchanged
      {{500, 2080}, {250, 1040}},              // too tall: halved
      {{4000000000u, 4000000000u}, {1040, 1040}},  // absurd: within the area
      {{4000, 100}, {1920, 320}},              // shrunk, then held at the smallest size
      {{1920, 1040}, {1920, 1040}},
  };
  for (const auto& [wanted, kept] : cases) {
    EXPECT_EQ(clamp_to_area(wanted, area, kLeast), kept) << wanted.width << "x" << wanted.height;
  }
  EXPECT_EQ(clamp_to_area({5000, 5000}, {0, 0}, kLeast), (Size{5000, 5000}));  // no screen known
}

TEST(AspectLock, EdgesFollowTheirSide) {
  // Right edge of a 9 x 16 window dragged to 450 wide: 800 high.
  EXPECT_EQ(aspect_locked_size(DragEdge::right, {450, 123}, 9, 16), (Size{450, 800}));
  EXPECT_EQ(aspect_locked_size(DragEdge::top_left, {450, 123}, 9, 16), (Size{450, 800}));
  // Bottom edge dragged to 800 high: 450 wide.
  EXPECT_EQ(aspect_locked_size(DragEdge::bottom, {10, 800}, 9, 16), (Size{450, 800}));
  // Halves round away from zero: width 3 at 2 x 3 gives 4.5 -> 5.
  EXPECT_EQ(aspect_locked_size(DragEdge::left, {3, 1}, 2, 3), (Size{3, 5}));
  // An unknown aspect leaves the proposal alone.
  EXPECT_EQ(aspect_locked_size(DragEdge::right, {450, 123}, 0, 16), (Size{450, 123}));
  EXPECT_EQ(round_clamped(2.5), 3);
  EXPECT_EQ(round_clamped(-2.5), -3);
  EXPECT_EQ(round_clamped(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(round_clamped(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(EngineProcessFailures, MendedAFewTimesThenGivenUp) {
  EXPECT_EQ(recovery_for(false, 0), Recovery::reload);
  EXPECT_EQ(recovery_for(true, 0), Recovery::rebuild);
  EXPECT_EQ(recovery_for(true, kMaxRecoveries - 1), Recovery::rebuild);
  EXPECT_EQ(recovery_for(true, kMaxRecoveries), Recovery::give_up);
  EXPECT_EQ(recovery_for(false, kMaxRecoveries), Recovery::give_up);
}

TEST(AspectCorrection, BringsAnOutsideResizeBackToTheShape) {
  const Size aspect{9, 16};
  // Kept within two pixels: left alone.
  EXPECT_EQ(aspect_correction({450, 800}, {450, 801}, aspect, kLeast), std::nullopt);
  // Only the height changed: the bottom edge was dragged, the width follows.
  EXPECT_EQ(aspect_correction({450, 800}, {450, 960}, aspect, kLeast), (Size{540, 960}));
  // The width changed: the right edge was dragged, the height follows.
  EXPECT_EQ(aspect_correction({450, 800}, {540, 700}, aspect, kLeast), (Size{540, 960}));
  // Never below the least size.
  EXPECT_EQ(aspect_correction({450, 800}, {100, 800}, aspect, kLeast), (Size{240, 320}));
  // No shape to keep.
  EXPECT_EQ(aspect_correction({450, 800}, {600, 300}, {0, 0}, kLeast), std::nullopt);
}

TEST(SavedPlacement, ComesBackOnlyOnAMonitor) {
  const std::vector<Monitor> two = {{0, 0, 1920, 1080, 1}, {1920, 0, 1280, 1024, 1}};
  // On the second monitor: position kept, size only when asked.
  auto back = restore_placement({2000, 100, 450, 1000}, two, 1, false);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->left, 2000);
  EXPECT_EQ(back->top, 100);
  EXPECT_EQ(back->size, std::nullopt);
  back = restore_placement({2000, 100, 450, 1000}, two, 1, true);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size, (Size{450, 1000}));
  // Off every monitor (a monitor since unplugged), or on none at all.
  EXPECT_EQ(restore_placement({5000, 5000, 405, 900}, two, 1, true), std::nullopt);
  EXPECT_EQ(restore_placement({-10, 0, 405, 900}, two, 1, true), std::nullopt);
  EXPECT_EQ(restore_placement({0, 0, 405, 900}, {}, 1, true), std::nullopt);
  // Right and bottom edges belong to the next monitor, not this one.
  EXPECT_EQ(restore_placement({0, 1080, 405, 900}, two, 1, true), std::nullopt);
  // A doubled monitor: saved physical pixels become logical ones.
  const std::vector<Monitor> hidpi = {{0, 0, 1280, 800, 2}};
  back = restore_placement({2000, 1000, 900, 1600}, hidpi, 2, true);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->left, 1000);
  EXPECT_EQ(back->top, 500);
  EXPECT_EQ(back->size, (Size{450, 800}));
  EXPECT_EQ(restore_placement({2600, 0, 900, 1600}, hidpi, 2, true), std::nullopt);
  // A zero scale counts as one; a tiny saved size never becomes zero.
  back = restore_placement({10, 10, 1, 1}, hidpi, 0, true);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size, (Size{1, 1}));
}

TEST(BridgeMessages, TheCallOrTheRejectionText) {
  auto call = parse_bridge_message(R"({"cmd":"get_theme"})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->name, "get_theme");
  EXPECT_EQ(call->args, nlohmann::json::object());
  call = parse_bridge_message(R"({"cmd":"set_theme","args":{"theme":"dark"}})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->args["theme"], "dark");
  call = parse_bridge_message(R"({"cmd":"list_devices","args":null})");
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->args, nlohmann::json::object());

  const std::string no_cmd = "a command message needs a text member \"cmd\"";
  for (const char* bad : {"", "not json", "[]", "\"get_theme\"", "{}", R"({"cmd":7})", R"({"args":{}})"}) {
    auto r = parse_bridge_message(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), no_cmd) << bad;
  }
  auto r = parse_bridge_message(R"({"cmd":"set_theme","args":["dark"]})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the arguments of set_theme must be an object");
  EXPECT_EQ(unknown_command_text("nope"), "unknown command: nope");
}

TEST(BridgeMessages, NumberedCallsAndTheirAnswers) {
  auto framed = parse_framed_call(R"({"id":7,"call":{"cmd":"set_theme","args":{"theme":"dark"}}})");
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(framed->id, 7u);
  ASSERT_TRUE(framed->call.ok());
  EXPECT_EQ(framed->call->name, "set_theme");
  EXPECT_EQ(framed->call->args["theme"], "dark");
  // A numbered message with a bad call is still answered, with the rejection.
  for (const char* bad : {R"({"id":8})", R"({"id":8,"call":"get_theme"})", R"({"id":8,"call":{"cmd":1}})"}) {
    framed = parse_framed_call(bad);
    ASSERT_TRUE(framed.has_value()) << bad;
    EXPECT_EQ(framed->id, 8u) << bad;
    EXPECT_FALSE(framed->call.ok()) << bad;
  }
  // Without a usable number there is no one to answer.
  for (const char* bad : {"", "[1]", R"({"call":{"cmd":"x"}})", R"({"id":-1,"call":{"cmd":"x"}})",
                          R"({"id":"7","call":{"cmd":"x"}})", R"({"id":1.5,"call":{"cmd":"x"}})"}) {
    EXPECT_FALSE(parse_framed_call(bad).has_value()) << bad;
  }

  using nlohmann::json;
  EXPECT_EQ(json::parse(framed_reply(3, true, R"({"a":[1,2]})")), (json{{"id", 3}, {"ok", true}, {"value", {{"a", {1, 2}}}}}));
  EXPECT_EQ(json::parse(framed_reply(4, false, "no such device")),
            (json{{"id", 4}, {"ok", false}, {"error", "no such device"}}));
  EXPECT_EQ(json::parse(framed_reply(5, true, "not json")), (json{{"id", 5}, {"ok", false}, {"error", kUnreadableAnswer}}));
  // Text that is not UTF-8 still gives a message the page can read.
  EXPECT_FALSE(json::parse(framed_reply(6, false, "bad \xff byte"), nullptr, false).is_discarded());
}

TEST(BridgeDispatch, AnsweredAtOnceOnlyWhenNoHandlerTakesTheCall) {
  struct Case {
    const char* what;
    Result<BridgeCall> call;
    std::optional<bool> handler_knows;  // nullopt: no handler set
    std::optional<std::string> answered_now;
  };
  const Case cases[] = {
      {"unreadable message", fail("a command message needs a text member \"cmd\""), true,
       "a command message needs a text member \"cmd\""},
      {"no handler", BridgeCall{"get_theme", nlohmann::json::object()}, std::nullopt, unknown_command_text("get_theme")},
      {"unknown name", BridgeCall{"get_theme", nlohmann::json::object()}, false, unknown_command_text("get_theme")},
      {"known name", BridgeCall{"get_theme", {{"x", 1}}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> handled;
    BridgeHandler handler;
    if (c.handler_knows) {
      handler = [&, knows = *c.handler_knows](const std::string& name, const nlohmann::json& args, BridgeDone done) {
        handled.push_back(name + " " + args.dump());
        if (knows) done({true, "\"dark\""});
        return knows;
      };
    }
    std::vector<BridgeReply> now;
    std::vector<BridgeReply> later;
    dispatch_bridge_call(
        c.call, &handler, [&](const BridgeReply& r) { now.push_back(r); }, [&](BridgeReply r) { later.push_back(r); });
    if (c.answered_now) {
      ASSERT_EQ(now.size(), 1u) << c.what;
      EXPECT_FALSE(now[0].ok) << c.what;
      EXPECT_EQ(now[0].text, *c.answered_now) << c.what;
      EXPECT_TRUE(later.empty()) << c.what;
    } else {
      EXPECT_TRUE(now.empty()) << c.what;
      ASSERT_EQ(later.size(), 1u) << c.what;
      EXPECT_TRUE(later[0].ok) << c.what;
      EXPECT_EQ(later[0].text, "\"dark\"") << c.what;
    }
    // The handler never sees a call that could not be read.
    EXPECT_EQ(handled.size(), c.call.ok() && c.handler_knows ? 1u : 0u) << c.what;
  }
  // A window that is gone has no handler at all.
  std::vector<BridgeReply> now;
  dispatch_bridge_call(BridgeCall{"x", {}}, nullptr, [&](const BridgeReply& r) { now.push_back(r); }, [](BridgeReply) {});
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].text, unknown_command_text("x"));
}

TEST(WindowRequests, CloseAskedForOrDeadlineCome) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  const struct {
    bool asked;
    Deadline deadline;
    bool due;
  } cases[] = {
      {false, std::nullopt, false}, {false, now + 1ms, false}, {false, now, true},
      {false, now - 1s, true},      {true, std::nullopt, true}, {true, now + 1h, true},
  };
  for (const auto& c : cases) {
    WindowRequests requests;
    requests.close.store(c.asked);
    EXPECT_EQ(close_due(requests, c.deadline, now), c.due)
        << c.asked << " " << (c.deadline ? (*c.deadline - now).count() : -1);
  }

  WindowRequests requests;
  EXPECT_EQ(requested_aspect(requests), (Size{0, 0}));
  requests.aspect.with([](Size& a) { a = {1080, 2340}; });
  EXPECT_EQ(requested_aspect(requests), (Size{1080, 2340}));
  // A shape damaged by a failed holder reads as none rather than a stale one.
  requests.aspect.poison();
  EXPECT_EQ(requested_aspect(requests), (Size{0, 0}));
}

TEST(PageFiles, PrivateSchemeShownUnderAnAddressThatNeverResolves) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"orvane://app/index.html", "https://app.orvane.invalid/index.html"},
      {"orvane://app", "https://app.orvane.invalid"},
      {"orvane://app?x=1", "https://app.orvane.invalid?x=1"},
      {"http://127.0.0.1:4242/viewer", "http://127.0.0.1:4242/viewer"},  // another scheme: unchanged
      {"orvane:///index.html", std::nullopt},                            // no host
      {"index.html", std::nullopt},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(served_address(url, "orvane"), shown) << url;
  EXPECT_EQ(served_address("orvane://app/index.html", ""), "orvane://app/index.html");

  const std::string origin = "https://app.orvane.invalid";
  const std::pair<const char*, std::optional<std::string>> paths[] = {
      {"https://app.orvane.invalid/index.html", "/index.html"},
      {"https://app.orvane.invalid/main.js?v=2#top", "/main.js"},
      {"https://app.orvane.invalid", "/"},
      {"https://app.orvane.invalid.evil.example/index.html", std::nullopt},
      {"https://example.com/index.html", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (const auto& [uri, path] : paths) EXPECT_EQ(page_path(origin, uri), path) << uri;
}

}  // namespace
}  // namespace orvane::platform::webview
