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

TEST(CaptionColors, StyleSheetCarriesTheThreeColours) {
  const std::string css = caption_css("dark");
  EXPECT_NE(css.find("background: #070914"), std::string::npos);
  EXPECT_NE(css.find("color: #F7F8FF"), std::string::npos);
  EXPECT_NE(caption_css("light").find("border: 1px solid #D6DCF5"), std::string::npos);
}

}  // namespace
}  // namespace orvane::window
