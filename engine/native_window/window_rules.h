// The viewer window's own rules: the default size and the saved-placement file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webview_rules.h"

namespace orvane::engine::native_window {

inline constexpr uint32_t kMinInnerWidth = 240;
inline constexpr uint32_t kMinInnerHeight = 320;

using InnerSize = platform::webview::Size;
// The window's saved placement: outer left/top edge and inner size, physical pixels.
using WindowState = platform::webview::Placement;

// Logical inner size for a phone screen: fitted into 1120 x 900, at least 240 x 320.
InnerSize default_inner_size(uint32_t screen_width, uint32_t screen_height);

// "left top width height", any whitespace between; "+"/"-" on the position,
// "+" on the sizes. Anything else, or a zero size, is no state.
std::optional<WindowState> parse_window_state(std::string_view text);
std::string format_window_state(const WindowState& state);

// Whether a saved inner size may be reused for this phone: its aspect ratio lies
// within 12% of the phone's.
bool saved_size_fits(const WindowState& state, uint32_t screen_width, uint32_t screen_height);

}  // namespace orvane::engine::native_window
