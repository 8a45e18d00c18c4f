// The desktop app's one window: a GTK window titled "Orvane" holding a web view
// that shows the embedded page and carries its command bridge.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane::window {

// What a command answered: the JSON text of its value, or a rejection text.
struct BridgeReply {
  bool ok = true;
  std::string text;
};

using BridgeDone = std::function<void(BridgeReply)>;

// Runs the page's command `name` with its argument object and calls `done`
// once, from any thread; the window hands the answer back to the page on the
// UI thread. Returns false, without calling `done`, for an unknown name.
using BridgeHandler = std::function<bool(const std::string& name, const nlohmann::json& args, BridgeDone done)>;

// Title bar colours of a theme: dark exactly for "dark", light for anything else.
struct CaptionColors {
  std::string_view background;
  std::string_view text;
  std::string_view border;
  bool dark = false;
};
CaptionColors caption_colors(std::string_view theme);
// The style sheet that puts those colours on the window's title bar.
std::string caption_css(std::string_view theme);

// Name of the page's message handler: window.webkit.messageHandlers.orvane.
inline constexpr const char* kBridgeName = "orvane";
// Address the web view opens; the page files come from memory through this scheme.
inline constexpr const char* kPageScheme = "orvane";
inline constexpr const char* kPageAddress = "orvane://app/index.html";

// Opens the window "main" (620 x 860, at least 480 x 500, resizable), colours
// its title bar for `theme`, loads the page and runs the event loop until the
// window is closed. Returns the process exit status (1 when there is no display).
int run_main_window(const std::string& theme, BridgeHandler handler);

// Recolours the title bar. UI thread only; does nothing while no window exists.
void paint_caption(const std::string& theme);

// Shows the file chooser "Choose a file to send to the phone" and answers the
// chosen file's full path, or the empty text when cancelled. UI thread only.
// Without the app window (the headless command server) it answers a text
// saying that choosing a file isn't implemented there.
std::string pick_file();

}  // namespace orvane::window
