// Small text helpers shared by the engine's parsers.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::engine {

// The engine's plain unsigned decimal parse: one optional leading "+", then
// ASCII digits only (at least one); overflow of the type is a failure.
std::optional<uint64_t> parse_plain_u64(std::string_view text);

template <typename T>
std::optional<T> parse_plain(std::string_view text) {
  auto v = parse_plain_u64(text);
  if (!v || *v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*v);
}

// Removes ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
std::string_view trim(std::string_view text);

// Keeps at most `count` Unicode characters of UTF-8 text (never cuts one in two).
std::string first_chars(std::string_view text, std::size_t count);

// Drops control characters (code points below 32 and 127 to 159) from UTF-8 text.
std::string drop_control_chars(std::string_view text);

}  // namespace orvane::engine
