/*
 * Holds the arithmetic and the text format behind the viewer window, without touching a window or
 * a file. A saved line goes through parse_window_state, and saved_size_fits then decides whether
 * its size suits the current phone; default_inner_size gives the size used otherwise.
 * format_window_state writes the same four numbers in the order the parser reads them.
 */
#include "engine/native_window/window_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::engine::native_window {

InnerSize default_inner_size(uint32_t screen_width, uint32_t screen_height) {
  double w = screen_width == 0 ? 1.0 : screen_width;
  double h = screen_height == 0 ? 1.0 : screen_height;
  // The smaller factor keeps both sides inside the box: 1080 x 2400 gives min(1.037, 0.375), so
  // 405 x 900.
  double scale = std::min(1120.0 / w, 900.0 / h);
  auto side = [](double v, uint32_t least) {
    // Clamped before the cast, since converting an out-of-range double is undefined. The minimum
    // comes last and can break the aspect: 100 x 10000 scales to 9 x 900 and becomes 240 x 900.
    return std::max(least, static_cast<uint32_t>(std::clamp(v, 0.0, 1.0e9)));
  };
  return {side(w * scale, kMinInnerWidth), side(h * scale, kMinInnerHeight)};
}

namespace {

// One number of the state file: optional sign (when allowed), then digits only.
template <typename T>
std::optional<T> parse_number(std::string_view word, bool allow_minus) {
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || (allow_minus && word[0] == '-'))) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Stopping just above the 32-bit range keeps the next multiplication far from overflowing 64
    // bits.
    if (value > int64_t{std::numeric_limits<uint32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // Checked after the sign is applied, so -2147483648 fits an int32_t while 2147483648 does not.
  if (value < int64_t{std::numeric_limits<T>::min()} || value > int64_t{std::numeric_limits<T>::max()}) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<WindowState> parse_window_state(std::string_view text) {
  std::string_view words[4];
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) break;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // A fifth word refuses the whole text and keeps the array from being overrun.
    if (count == 4) return std::nullopt;
    words[count++] = text.substr(start, i - start);
  }
  if (count != 4) return std::nullopt;
  auto left = parse_number<int32_t>(words[0], true);
  auto top = parse_number<int32_t>(words[1], true);
  auto width = parse_number<uint32_t>(words[2], false);
  auto height = parse_number<uint32_t>(words[3], false);
  if (!left || !top || !width || !height || *width == 0 || *height == 0) return std::nullopt;
  return WindowState{*left, *top, *width, *height};
}

std::string format_window_state(const WindowState& s) {
  return std::to_string(s.left) + " " + std::to_string(s.top) + " " + std::to_string(s.width) + " " +
         std::to_string(s.height);
}

bool saved_size_fits(const WindowState& state, uint32_t screen_width, uint32_t screen_height) {
  if (screen_height == 0 || state.height == 0) return false;
  double phone = static_cast<double>(screen_width) / screen_height;
  double saved = static_cast<double>(state.width) / state.height;
  // A phone width of 0 makes both sides of the limit 0, so no size fits.
  return std::abs(saved - phone) < phone * 0.12;
}

}  // namespace orvane::engine::native_window
