/*
 * Checks the text helpers on small literals, with most weight on the edges: number limits, a
 * missing final line, and UTF-8 sequences that are cut short or must stay whole.
 */
#include "core/text/text.h"

#include <gtest/gtest.h>

namespace orvane::text {
namespace {

TEST(PlainDecimal, AcceptsDigitsWithOneOptionalPlus) {
  // One text is parsed at two widths, so 4294967296 must succeed as 64 bits and fail as 32.
  struct Case {
    std::string text;
    std::optional<uint64_t> u64;
    std::optional<uint32_t> u32;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"+30", 30, 30},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967296u, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 30", std::nullopt, std::nullopt},
      {"30s", std::nullopt, std::nullopt},
      {"3 0", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unsigned(c.text), c.u64) << c.text;
    EXPECT_EQ(parse_plain<uint32_t>(c.text), c.u32) << c.text;
  }
}

TEST(PlainDecimal, LimitBelowTenIsNeverPassed) {
  EXPECT_EQ(parse_unsigned("3", 5), 3u);
  EXPECT_EQ(parse_unsigned("5", 5), 5u);
  // The digit alone exceeds the limit, so the parser must refuse it before subtracting it from the
  // limit.
  EXPECT_EQ(parse_unsigned("7", 5), std::nullopt);
  EXPECT_EQ(parse_unsigned("1", 0), std::nullopt);
  EXPECT_EQ(parse_unsigned("1000", 1000), 1000u);
  EXPECT_EQ(parse_unsigned("1001", 1000), std::nullopt);
}

TEST(Text, TrimsUnicodeOrAsciiSpace) {
  // U+00A0 (no-break space) is Unicode white space, not ASCII.
  EXPECT_EQ(trim("\xC2\xA0 a b\t\r\n"), "a b");
  // The first byte, 0xC2, is not ASCII space, so trimming at the front stops at once.
  EXPECT_EQ(trim_ascii("\xC2\xA0 a b\t\r\n"), "\xC2\xA0 a b");
  EXPECT_EQ(trim_ascii(" \t\v\f "), "");
  EXPECT_EQ(trim(""), "");
}

TEST(Text, LinesAndWords) {
  EXPECT_EQ(lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(lines("").empty());
  EXPECT_EQ(words("  one\ttwo \r\nthree "), (std::vector<std::string_view>{"one", "two", "three"}));
  // The bytes of a non-ASCII capital stay as they are.
  EXPECT_EQ(lower_ascii("AbC\xC3\x89"), "abc\xC3\x89");
}

TEST(Text, FirstCharsCountsCharactersNotBytes) {
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("abc", 80), "abc");
  // A sequence cut short by the end of the text is not read past it.
  EXPECT_EQ(first_chars("a\xE2\x82", 5), "a\xE2\x82");
  // C2 85 is a control character and goes as a pair; C2 A0 is code point 160, just past the range,
  // and stays. The literal is split because a following c or d would be read as another hex digit.
  EXPECT_EQ(drop_control_chars("a\tb\x7F" "c\xC2\x85" "d\xC2\xA0"), "abcd\xC2\xA0");
}

}  // namespace
}  // namespace orvane::text
