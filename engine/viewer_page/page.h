// The viewer page template and the logo, both carried inside the engine.
#pragma once

#include <string_view>

namespace orvane::engine::viewer_page {

// The whole page with its seven placeholders: __TOKEN__, __WINDOW_TITLE__,
// __DEVICE_WIDTH__, __DEVICE_HEIGHT__, __KEYBINDINGS__, __GAME_HINT_DISMISSED__,
// __CLIPBOARD_SYNC__.
std::string_view page_template();
// A 512 x 512 PNG image.
std::string_view logo_png();

}  // namespace orvane::engine::viewer_page
