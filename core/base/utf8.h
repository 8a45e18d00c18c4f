// UTF-8 helpers for text that comes from outside (program output, user input):
// decoding with U+FFFD for broken sequences, Unicode white space, trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::utf8 {

struct Decoded {
  char32_t code_point;  // U+FFFD when the bytes are no valid sequence
  std::size_t length;   // bytes consumed: the whole sequence, or the broken part (at least 1)
  bool valid;
};

// Appends the UTF-8 bytes of a code point; one above U+10FFFF appends nothing.
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the sequence at text[i] (i < text.size()). A broken sequence consumes
// its longest valid-looking prefix, so each one becomes a single replacement.
inline Decoded decode_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return {b, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;  // no surrogates
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  char32_t cp = b & (0x7F >> (need + 1));
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= text.size() || byte(j) < lo || byte(j) > hi) return {0xFFFD, j - i, false};
    cp = (cp << 6) | (byte(j) & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {cp, need + 1, true};
}

// True when the bytes are valid UTF-8 throughout.
inline bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

// The bytes as valid UTF-8, every broken sequence replaced by U+FFFD.
inline std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.length;
  }
  return out;
}

// Text fit for one line of a log: valid UTF-8 (broken sequences become
// U+FFFD) with every control character (U+0000-U+001F, U+007F-U+009F) left
// out, so outside text can neither break lines nor steer a terminal.
inline std::string printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    const char32_t c = d.code_point;
    if (!d.valid) {
      out.append("\xEF\xBF\xBD");
    } else if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) {
      out.append(bytes.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

// Unicode White_Space.
inline bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

inline bool has_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid && is_space(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

// Trims Unicode white space at both ends; broken bytes are kept.
inline std::string_view trim(std::string_view text) {
  std::size_t start = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (!d.valid || !is_space(d.code_point)) {
      if (start == text.size()) start = i;
      end = i + d.length;
    }
    i += d.length;
  }
  return start < end ? text.substr(start, end - start) : std::string_view();
}

}  // namespace orvane::utf8
