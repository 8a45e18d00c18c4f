// Small text helpers for reading program output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::text {

bool is_space(char c);  // ASCII white space
// Unicode white space removed at both ends.
std::string_view trim(std::string_view s);
// Lines split at line feeds, a trailing carriage return removed from each.
std::vector<std::string_view> lines(std::string_view s);
// Words split at runs of white space.
std::vector<std::string_view> words(std::string_view s);
bool contains(std::string_view haystack, std::string_view needle);
// An optional "+", then ASCII digits only; no overflow past `max`.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max = UINT64_MAX);
std::string lower_ascii(std::string_view s);

}  // namespace orvane::text
