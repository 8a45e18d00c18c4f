// The viewer window's rules that need no window system: the default size, the
// saved-placement file, the allowed origin and the edge-drag aspect lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::engine::native_window {

inline constexpr uint32_t MIN_INNER_WIDTH = 240;
inline constexpr uint32_t MIN_INNER_HEIGHT = 320;

struct InnerSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const InnerSize&) const = default;
};

// The window's saved placement: outer left/top edge and inner size, physical pixels.
struct WindowState {
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const WindowState&) const = default;
};

// Logical inner size for a phone screen: fitted into 1120 x 900, at least 240 x 320.
InnerSize default_inner_size(uint32_t screen_width, uint32_t screen_height);

// "left top width height", any whitespace between; "+"/"-" on the position,
// "+" on the sizes. Anything else, or a zero size, is no state.
std::optional<WindowState> parse_window_state(std::string_view text);
std::string format_window_state(const WindowState& state);

// Whether a saved inner size may be reused for this phone: its aspect ratio lies
// within 12% of the phone's.
bool saved_size_fits(const WindowState& state, uint32_t screen_width, uint32_t screen_height);

// "scheme://host:port" of the page address; nullopt without "://".
std::optional<std::string> allowed_origin(std::string_view url);
// True for the origin itself and addresses under it ("/", "?" or "#" right after
// it), so that a look-alike such as http://127.0.0.1:80800 stays out.
bool navigation_allowed(std::string_view origin, std::string_view uri);

enum class DragEdge { left, right, top, bottom, top_left, top_right, bottom_left, bottom_right };

// The inner size kept while the user drags `edge` to the proposed inner size,
// for the aspect size (aw, ah): top and bottom edges follow the height, every
// other edge and corner the width. Zero aspect sides leave the proposal alone.
InnerSize aspect_locked_size(DragEdge edge, InnerSize proposed, uint32_t aw, uint32_t ah);

// A size the page asked for, brought within the screen's usable area
// (`area`, logical pixels): shrunk as a whole, so its shape stays, but never
// below 240 x 320. An unknown (zero) area leaves the size alone.
InnerSize clamp_to_area(InnerSize wanted, InnerSize area);

// Nearest integer, halves away from zero, clamped to int32; NaN gives 0.
int32_t round_clamped(double value);

}  // namespace orvane::engine::native_window
