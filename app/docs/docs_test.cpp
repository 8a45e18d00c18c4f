// The shipped documents: all there, readable by the app (valid UTF-8, which
// the licences command insists on) and laid out for a plain-text viewer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/base/utf8.h"

namespace {

// A file that cannot be opened gives an empty string instead of an error, so the size check in the
// test is what reports a missing document. Binary mode keeps carriage returns as they are for the
// '\r' check.
std::string read(const std::string& name) {
  std::ifstream in(std::string(ORVANE_APP_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Widths are in characters, not bytes: the index moves by the decoded length, so "ab\nñandú" gives
// 5 although its second line takes 7 bytes.
std::size_t widest_line(const std::string& text) {
  std::size_t widest = 0;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); i += orvane::utf8::decode_at(text, i).length) {
    if (text[i] == '\n') {
      chars = 0;
    } else if (++chars > widest) {
      widest = chars;
    }
  }
  return widest;
}

}  // namespace

TEST(ShippedDocuments, PresentNextToTheAppAndReadable) {
  for (const char* name : {"EULA.txt", "PRIVACY.txt", "COMPONENT-INVENTORY.txt", "THIRD_PARTY_LICENSES.txt"}) {
    std::string text = read(name);
    EXPECT_GT(text.size(), 1000u) << name;
    EXPECT_TRUE(orvane::utf8::is_valid(text)) << name;
    EXPECT_LE(widest_line(text), 77u) << name;
    EXPECT_EQ(text.find('\r'), std::string::npos) << name;
  }
}

TEST(ShippedDocuments, NoticesCoverEveryLinkedLibrary) {
  std::string notices = read("THIRD_PARTY_LICENSES.txt");
  std::string inventory = read("COMPONENT-INVENTORY.txt");
  for (const char* package : {"nlohmann-json3-dev", "libre2-9", "libssl3", "libsodium23", "libqrencode4",
                              "libpng16-16", "libavformat59", "libavahi-client3", "libgtk-3-0", "libwebkit2gtk-4.1-0"}) {
    // The space after the name ends the match there; without it a longer name that merely starts
    // with "libssl3" would satisfy the check for "libssl3".
    EXPECT_NE(notices.find(std::string("Debian package: ") + package + " "), std::string::npos) << package;
    EXPECT_NE(inventory.find(package), std::string::npos) << package;
  }
  for (const char* licence : {"Apache-2.0", "LGPL-2.1", "MPL-2.0"}) {
    // The newline likewise pins the end of the licence name.
    EXPECT_NE(notices.find(std::string("Licence text: ") + licence + "\n"), std::string::npos) << licence;
  }
}
