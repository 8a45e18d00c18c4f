/*
 * Splits, trims and filters text and parses decimals without keeping any state. The functions that
 * return string_view point into the caller's text, which must outlive the result; those that
 * return std::string make a copy. The two UTF-8 walkers, first_chars and drop_control_chars, step
 * by sequence_length, which looks at the lead byte alone, so both clamp the step at the end of the
 * text.
 */
#include "core/text/text.h"

#include "core/base/utf8.h"

namespace orvane::text {

namespace {

// Length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  // 0xF8 to 0xFF end up here as 1; continuation bytes 0x80 to 0xBF fall through to the last
  // return.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) { return utf8::trim(s); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto nl = s.find('\n');
    auto line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      // After a final line feed the rest is empty and adds no line: "a\n" gives one line, "a\n\n"
      // two.
      if (!s.empty()) out.push_back(line);
      break;
    }
    out.push_back(line);
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit against max before computing it, so nothing can wrap. digit > max
    // comes first because max - digit would wrap below zero. With max 1000 and value 100, digit 0
    // passes, but digit 1 gives 999 / 10 = 99 and fails.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string first_chars(std::string_view s, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < s.size(); ++n) {
    pos += sequence_length(static_cast<unsigned char>(s[pos]));
  }
  // A truncated last sequence can push pos past the end.
  if (pos > s.size()) pos = s.size();
  return std::string(s.substr(0, pos));
}

std::string drop_control_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = sequence_length(lead);
    if (i + len > s.size()) len = s.size() - i;
    bool control = lead < 32 || lead == 127;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (lead == 0xC2 && len == 2) {
      auto second = static_cast<unsigned char>(s[i + 1]);
      control = second >= 0x80 && second <= 0x9F;
    }
    if (!control) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace orvane::text
