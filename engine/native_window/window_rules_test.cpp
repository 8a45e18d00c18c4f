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

}  // namespace
}  // namespace orvane::engine::native_window
