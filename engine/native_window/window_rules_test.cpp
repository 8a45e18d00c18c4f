#include "engine/native_window/window_rules.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::engine::native_window {
namespace {

TEST(DefaultInnerSize, FitsThePhoneIntoTheDefaultBox) {
  struct Case {
    uint32_t w, h;
    InnerSize expected;
  } cases[] = {
      {1080, 2400, {405, 900}},   // portrait phone: height-bound
      {0, 0, {900, 900}},         // unknown screen counts as 1 x 1
      {10000, 100, {1120, 320}},  // very wide: never below the minimum height
      {100, 10000, {240, 900}},   // very tall: never below the minimum width
      {2400, 1080, {1120, 504}},  // landscape: width-bound
  };
  for (const auto& c : cases) EXPECT_EQ(default_inner_size(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

TEST(WindowStateFile, ReadsTheFourNumbersAndRefusesAnythingElse) {
  EXPECT_EQ(parse_window_state("10 20 405 900"), (WindowState{10, 20, 405, 900}));
  EXPECT_EQ(parse_window_state(" -5\t+7\n+405  900\n"), (WindowState{-5, 7, 405, 900}));
  EXPECT_EQ(parse_window_state("-2147483648 0 1 1"), (WindowState{std::numeric_limits<int32_t>::min(), 0, 1, 1}));
  for (const char* bad : {"", "1 2 3", "1 2 3 4 5", "1 2 0 900", "1 2 405 0", "1 2 -405 900", "a 2 3 4",
                          "1 2 3 4x", "2147483648 0 1 1", "0 0 4294967296 1", "+ 0 1 1", "1 2 3.5 4"}) {
    EXPECT_FALSE(parse_window_state(bad).has_value()) << "'" << bad << "'";
  }
  WindowState s{-12, 34, 450, 1000};
  EXPECT_EQ(format_window_state(s), "-12 34 450 1000");
  EXPECT_EQ(parse_window_state(format_window_state(s)), s);
}

TEST(WindowStateFile, SavedSizeOnlyForASimilarShape) {
  // Phone 1080 x 2400: ratio 0.45; 12% of that is 0.054.
  EXPECT_TRUE(saved_size_fits({0, 0, 450, 1000}, 1080, 2400));
  EXPECT_TRUE(saved_size_fits({0, 0, 500, 1000}, 1080, 2400));   // 0.50: 0.05 off
  EXPECT_FALSE(saved_size_fits({0, 0, 510, 1000}, 1080, 2400));  // 0.51: 0.06 off
  EXPECT_FALSE(saved_size_fits({0, 0, 1000, 450}, 1080, 2400));  // landscape save for a portrait phone
  EXPECT_FALSE(saved_size_fits({0, 0, 450, 1000}, 1080, 0));     // no phone height
}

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
}

TEST(ResizeRequests, ClampedToTheScreensUsableAreaKeepingTheShape) {
  const InnerSize area{1920, 1040};
  const std::pair<InnerSize, InnerSize> cases[] = {
      {{400, 860}, {400, 860}},                // fits: unchanged
      {{500, 2080}, {250, 1040}},              // too tall: halved
      {{4000000000u, 4000000000u}, {1040, 1040}},  // absurd: within the area
      {{4000, 100}, {1920, 320}},              // shrunk, then held at the smallest size
      {{1920, 1040}, {1920, 1040}},
  };
  for (const auto& [wanted, kept] : cases) {
    EXPECT_EQ(clamp_to_area(wanted, area), kept) << wanted.width << "x" << wanted.height;
  }
  EXPECT_EQ(clamp_to_area({5000, 5000}, {0, 0}), (InnerSize{5000, 5000}));  // no screen known
}

TEST(AspectLock, EdgesFollowTheirSide) {
  // Right edge of a 9 x 16 window dragged to 450 wide: 800 high.
  EXPECT_EQ(aspect_locked_size(DragEdge::right, {450, 123}, 9, 16), (InnerSize{450, 800}));
  EXPECT_EQ(aspect_locked_size(DragEdge::top_left, {450, 123}, 9, 16), (InnerSize{450, 800}));
  // Bottom edge dragged to 800 high: 450 wide.
  EXPECT_EQ(aspect_locked_size(DragEdge::bottom, {10, 800}, 9, 16), (InnerSize{450, 800}));
  // Halves round away from zero: width 3 at 2 x 3 gives 4.5 -> 5.
  EXPECT_EQ(aspect_locked_size(DragEdge::left, {3, 1}, 2, 3), (InnerSize{3, 5}));
  // An unknown aspect leaves the proposal alone.
  EXPECT_EQ(aspect_locked_size(DragEdge::right, {450, 123}, 0, 16), (InnerSize{450, 123}));
  EXPECT_EQ(round_clamped(2.5), 3);
  EXPECT_EQ(round_clamped(-2.5), -3);
  EXPECT_EQ(round_clamped(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(round_clamped(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace orvane::engine::native_window
