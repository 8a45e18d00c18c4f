/*
 * Checks page_file from three sides: which paths find a file, whether the embedded bytes are the
 * expected content, and which near misses are refused.
 */
#include "app/ui/page_files.h"

#include <gtest/gtest.h>

namespace orvane::ui {
namespace {

TEST(PageFiles, ServesTheFourFilesByNameAndIndexForTheRoot) {
  struct Case { const char* path; const char* name; const char* mime_prefix; };
  for (const Case& c : {Case{"", "index.html", "text/html"}, Case{"/", "index.html", "text/html"},
                        Case{"index.html", "index.html", "text/html"}, Case{"/main.js", "main.js", "text/javascript"},
                        Case{"styles.css", "styles.css", "text/css"}, Case{"/icon.png", "icon.png", "image/png"}}) {
    auto f = page_file(c.path);
    ASSERT_TRUE(f.has_value()) << c.path;
    EXPECT_EQ(f->name, c.name);
    // Compares only as many characters as the expected prefix has, so the charset part is left
    // unchecked.
    EXPECT_EQ(f->mime_type.substr(0, std::string_view(c.mime_prefix).size()), c.mime_prefix);
    EXPECT_FALSE(f->bytes.empty());
  }
}

TEST(PageFiles, EmbeddedBytesAreTheRealFiles) {
  EXPECT_NE(page_file("index.html")->bytes.find("<script src=\"main.js\"></script>"), std::string_view::npos);
  EXPECT_NE(page_file("main.js")->bytes.find("__VOBRA_MAIN_LOADED__"), std::string_view::npos);
  // The PNG signature contains CR, LF and a byte above 127, so a text conversion while embedding
  // would show here.
  EXPECT_EQ(page_file("icon.png")->bytes.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
}

TEST(PageFiles, RefusesEverythingElse) {
  // Names match exactly, including case. Only one leading slash is dropped, and a query is not cut
  // off here, so "main.js?x=1" finds nothing.
  for (const char* p : {"../main.js", "/ui/main.js", "index.htm", "MAIN.JS", "icon.svg", "//index.html", "main.js?x=1"}) {
    EXPECT_FALSE(page_file(p).has_value()) << p;
  }
}

}  // namespace
}  // namespace orvane::ui
