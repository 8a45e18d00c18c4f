#include "engine/native_window/window_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::engine::native_window {

InnerSize default_inner_size(uint32_t screen_width, uint32_t screen_height) {
  double w = screen_width == 0 ? 1.0 : screen_width;
  double h = screen_height == 0 ? 1.0 : screen_height;
  double scale = std::min(1120.0 / w, 900.0 / h);
  auto side = [](double v, uint32_t least) {
    return std::max(least, static_cast<uint32_t>(std::clamp(v, 0.0, 1.0e9)));
  };
  return {side(w * scale, MIN_INNER_WIDTH), side(h * scale, MIN_INNER_HEIGHT)};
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
    if (value > int64_t{std::numeric_limits<uint32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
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
  return std::abs(saved - phone) < phone * 0.12;
}

std::optional<std::string> allowed_origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  size_t slash = url.find('/', scheme + 3);
  return std::string(url.substr(0, slash));
}

bool navigation_allowed(std::string_view origin, std::string_view uri) {
  if (origin.empty() || uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

int32_t round_clamped(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);  // halves away from zero
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

InnerSize clamp_to_area(InnerSize wanted, InnerSize area) {
  if (area.width == 0 || area.height == 0 || wanted.width == 0 || wanted.height == 0) return wanted;
  const double scale = std::min({1.0, static_cast<double>(area.width) / wanted.width,
                                 static_cast<double>(area.height) / wanted.height});
  auto side = [&](uint32_t v, uint32_t least) {
    return std::max(least, static_cast<uint32_t>(std::max<int32_t>(round_clamped(v * scale), 0)));
  };
  return {side(wanted.width, MIN_INNER_WIDTH), side(wanted.height, MIN_INNER_HEIGHT)};
}

InnerSize aspect_locked_size(DragEdge edge, InnerSize proposed, uint32_t aw, uint32_t ah) {
  if (aw == 0 || ah == 0) return proposed;
  double ratio = static_cast<double>(aw) / ah;
  auto positive = [](int32_t v) { return static_cast<uint32_t>(std::max(v, 0)); };
  if (edge == DragEdge::top || edge == DragEdge::bottom) {
    double h = std::max<double>(proposed.height, 1.0);
    return {positive(round_clamped(ratio * h)), proposed.height};
  }
  double w = std::max<double>(proposed.width, 1.0);
  return {proposed.width, positive(round_clamped(w / ratio))};
}

}  // namespace orvane::engine::native_window
