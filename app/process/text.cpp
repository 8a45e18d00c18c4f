/*
 * Checks and trims UTF-8 text on top of one strict decoder. decode_utf8 reads a single sequence
 * and returns its length, and both public functions step through the text by that length. A length
 * of 0 means invalid bytes: the check stops there, while trimming steps over one byte and keeps
 * it.
 */
#include "app/process/text.h"

namespace orvane::app {

namespace detail {

// `at` must be below text.size(), since the lead byte is read unchecked. On a 0 return
// `code_point` is left untouched.
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code_point) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // Smallest code point that needs this length: C0 AF decodes to 0x2F, below 0x80, and is refused
  // as overlong.
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1Fu, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0Fu, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (at + len > text.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  code_point = cp;
  return len;
}

}  // namespace detail

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    char32_t cp = 0;
    std::size_t len = detail::decode_utf8(bytes, at, cp);
    if (len == 0) return false;
    at += len;
  }
  return true;
}

namespace {

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-space character seen
  bool seen = false;
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t cp = 0;
    std::size_t len = detail::decode_utf8(text, at, cp);
    if (len == 0) len = 1, cp = 0xFFFD;  // not expected: keep the byte as text
    if (!is_space(cp)) {
      if (!seen) begin = at;
      seen = true;
      // For "  a b " begin is 2 and end is 5, so the inner space stays.
      end = at + len;
    }
    at += len;
  }
  return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

}  // namespace orvane::app
