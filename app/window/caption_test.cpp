/*
 * Checks the title bar colours of a theme and the text shown when the window cannot open, without
 * opening one. The same dark colours are checked in caption_colors and again in caption_of, so a
 * field swapped between the two structures shows up.
 */
#include <gtest/gtest.h>

#include "app/window/window.h"

#include <string>
#include <utility>

namespace orvane::window {
namespace {

TEST(CaptionColors, DarkOnlyForTheExactWordDark) {
  const CaptionColors dark = caption_colors("dark");
  EXPECT_TRUE(dark.dark);
  EXPECT_EQ(dark.background, "#070914");
  EXPECT_EQ(dark.text, "#F7F8FF");
  EXPECT_EQ(dark.border, "#070914");
  // The match neither trims nor folds case, so "dark " and "DARK" both get the light colours.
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

TEST(CannotStart, TheMessageNamesThePartThatFailed) {
  using platform::webview::OpenError;
  // The expected words come from part_names, as the message's own do, so the test needs no fixed
  // toolkit or engine name.
  const auto names = platform::webview::part_names();
  const std::pair<OpenError, std::string> cases[] = {
      {OpenError::no_display, "no display"},
      {OpenError::bad_url, "address"},
      {OpenError::no_window, std::string(names.toolkit)},
      {OpenError::no_web_view, std::string(names.web_engine)},
  };
  for (const auto& [error, named] : cases) {
    const std::string text = cannot_start_text(error, "");
    EXPECT_EQ(text.rfind("Orvane: cannot open the window: ", 0), 0u) << text;
    EXPECT_NE(text.find(named), std::string::npos) << text;
    // With an empty detail the text must have no bracket at all.
    EXPECT_EQ(text.find('('), std::string::npos) << text;
  }
  // The system's own words come along.
  EXPECT_NE(cannot_start_text(OpenError::no_web_view, "no runtime found").find("(no runtime found)"), std::string::npos);
}

}  // namespace
}  // namespace orvane::window
