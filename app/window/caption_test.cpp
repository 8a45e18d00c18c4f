#include <gtest/gtest.h>

#include "app/window/window.h"

namespace orvane::window {
namespace {

TEST(CaptionColors, DarkOnlyForTheExactWordDark) {
  const CaptionColors dark = caption_colors("dark");
  EXPECT_TRUE(dark.dark);
  EXPECT_EQ(dark.background, "#070914");
  EXPECT_EQ(dark.text, "#F7F8FF");
  EXPECT_EQ(dark.border, "#070914");
  for (const char* other : {"light", "Dark", "", "dark ", "DARK"}) {
    const CaptionColors c = caption_colors(other);
    EXPECT_FALSE(c.dark) << other;
    EXPECT_EQ(c.background, "#F3F5FF") << other;
    EXPECT_EQ(c.text, "#101426") << other;
    EXPECT_EQ(c.border, "#D6DCF5") << other;
  }
}

TEST(CaptionColors, TheWindowsCaptionCarriesThemAll) {
  const auto caption = caption_of("dark");
  EXPECT_EQ(caption.background, "#070914");
  EXPECT_EQ(caption.text, "#F7F8FF");
  EXPECT_EQ(caption.border, "#070914");
  EXPECT_TRUE(caption.dark);
  EXPECT_FALSE(caption_of("light").dark);
  EXPECT_EQ(caption_of("light").border, "#D6DCF5");
}

}  // namespace
}  // namespace orvane::window
