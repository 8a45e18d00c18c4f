// Small text helpers for reading program output and outside input, shared by
// the app and the engine. Pure functions: no system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::text {

// ASCII white space: space, tab, CR, LF, FF, VT.
bool is_space(char c);
// Unicode white space removed at both ends (broken bytes are kept).
std::string_view trim(std::string_view s);
// Only ASCII white space removed at both ends.
std::string_view trim_ascii(std::string_view s);
// Lines split at line feeds, a trailing carriage return removed from each.
std::vector<std::string_view> lines(std::string_view s);
// Words split at runs of ASCII white space.
std::vector<std::string_view> words(std::string_view s);
bool contains(std::string_view haystack, std::string_view needle);
std::string lower_ascii(std::string_view s);

// A plain unsigned decimal: one optional leading "+", then ASCII digits only
// (at least one); a value above `max` is a failure, never a wrap.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max = UINT64_MAX);

template <typename T>
std::optional<T> parse_plain(std::string_view s) {
  auto v = parse_unsigned(s, std::numeric_limits<T>::max());
  if (!v) return std::nullopt;
  return static_cast<T>(*v);
}

// Keeps at most `count` Unicode characters of UTF-8 text (never cuts one in two).
std::string first_chars(std::string_view s, std::size_t count);

// Drops control characters (code points below 32 and 127 to 159) from UTF-8
// text; broken bytes are kept as they are.
std::string drop_control_chars(std::string_view s);

}  // namespace orvane::text
