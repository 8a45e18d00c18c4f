/*
 * Compares the results of the UTF-8 helpers with exact byte strings, written as escapes. lossy,
 * is_valid, printable, trim and has_space all step through text with decode_at, so the table of
 * broken sequences in the first test also pins down how far the others move past bad bytes.
 */
#include "core/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A literal is split after an escape where the next letter is a hex digit, which the escape
  // would otherwise swallow. For the surrogate, ED allows a second byte only up to 9F, so ED, A0
  // and 80 are each replaced alone.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a\xFF" "b", "a" + R + "b"},
      {"\x80\x80", R + R},                           // stray continuation bytes
      {"\xE2\x82", R},                               // truncated at the end: one replacement
      {"\xE2\x82" "A", R + "A"},                     // truncated before ASCII
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                           // overlong form
      {"\xED\xA0\x80", R + R + R},                   // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},           // above U+10FFFF
      {"\xE0\x9F\x80", R + R + R},                   // overlong three-byte form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out) << c.in;
    // Valid input comes back unchanged and broken input does not, so equality doubles as the
    // expected validity.
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8Printable, LeavesOutControlsKeepsTheRest) {
  // Only the escape byte itself is dropped, so "[31m" stays as plain text. C2 85 and C2 9F are the
  // controls U+0085 and U+009F.
  EXPECT_EQ(utf8::printable("adb-R5CT-x1\r\nfake line\t\x1b[31m\x7f\xc2\x85\xc2\x9f"), "adb-R5CT-x1fake line[31m");
  EXPECT_EQ(utf8::printable("Jos\xc3\xa9 \xd0\x9e\xc2\xa0\xf0\x9f\x93\xb1"), "Jos\xc3\xa9 \xd0\x9e\xc2\xa0\xf0\x9f\x93\xb1");
  EXPECT_EQ(utf8::printable(std::string("a\0b\xff", 4)), "ab\xEF\xBF\xBD");
}

TEST(Utf8, TrimAndSpaces) {
  // C2 A0 is U+00A0 and E3 80 80 is U+3000, so trimming has to work on code points, not bytes.
  EXPECT_EQ(utf8::trim("\xC2\xA0 \t host \xE3\x80\x80\r\n"), "host");
  EXPECT_EQ(utf8::trim(" \xE2\x80\x83 "), "");
  EXPECT_EQ(utf8::trim("a b"), "a b");
  EXPECT_EQ(utf8::trim("\xFF x \xFF"), "\xFF x \xFF");  // broken bytes are not blanks
  EXPECT_TRUE(utf8::has_space("a\xE2\x80\xAF" "b"));
  EXPECT_FALSE(utf8::has_space("a\xFF" "b"));
}

TEST(Utf8, AppendEncodesEachLengthAndDecodesBack) {
  // These take 1, 2, 3, 4 and 4 bytes; the last is the highest code point there is.
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F4F1', char32_t{0x10FFFF}}) {
    std::string out;
    utf8::append(out, cp);
    const auto decoded = utf8::decode_at(out, 0);
    EXPECT_TRUE(decoded.valid);
    EXPECT_EQ(decoded.code_point, cp);
    EXPECT_EQ(decoded.length, out.size());
  }
  std::string beyond;
  utf8::append(beyond, char32_t{0x110000});
  EXPECT_EQ(beyond, "");
}

}  // namespace
}  // namespace orvane
