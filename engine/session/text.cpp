/*
 * Parses plain decimal numbers and trims, shortens or filters text, leaving its input unchanged.
 * first_chars and drop_control_chars both step through UTF-8 by the length that sequence_length
 * reads from the lead byte.
 */
#include "engine/session/text.h"

namespace orvane::engine {

std::optional<uint64_t> parse_plain_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow wraps silently. At value
    // 1844674407370955161 the digit 5 gives exactly the maximum and passes; the digit 6 lowers the
    // limit to 1844674407370955160 and fails.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(blanks);
  return text.substr(start, end - start + 1);
}

namespace {

// Length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    pos += sequence_length(static_cast<unsigned char>(text[pos]));
  }
  // A sequence cut off by the end of the text carries pos up to three bytes past it.
  if (pos > text.size()) pos = text.size();
  return std::string(text.substr(0, pos));
}

std::string drop_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = sequence_length(lead);
    // A cut-off last sequence shrinks to the bytes left, so a final C2 has len 1 and text[i + 1]
    // is not read for it.
    if (i + len > text.size()) len = text.size() - i;
    bool control = lead < 32 || lead == 127;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (lead == 0xC2 && len == 2) {
      auto second = static_cast<unsigned char>(text[i + 1]);
      control = second >= 0x80 && second <= 0x9F;
    }
    if (!control) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace orvane::engine
