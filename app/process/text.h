// Text helpers for what external programs print: UTF-8 checks and trimming.
#pragma once

#include <string>
#include <string_view>

namespace orvane::app {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Removes leading and trailing white space (ASCII and the Unicode space
// characters such as U+00A0 and U+3000). The text must be valid UTF-8.
std::string trim_whitespace(std::string_view text);

// Splits valid UTF-8 into its characters, one code point each; an invalid
// byte counts as one character of its own.
template <typename F>
void for_each_char(std::string_view text, F&& fn);

namespace detail {
// Length of the UTF-8 sequence starting at `at` and its code point; length 0
// when the bytes there are not a valid sequence.
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code_point);
}  // namespace detail

template <typename F>
void for_each_char(std::string_view text, F&& fn) {
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t cp = 0;
    std::size_t len = detail::decode_utf8(text, at, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    fn(cp);
    at += len;
  }
}

}  // namespace orvane::app
