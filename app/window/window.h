// The desktop app's one window: titled "Orvane", holding a web view that shows
// the embedded page and carries its command bridge.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/webview.h"

namespace orvane::window {

using BridgeReply = platform::webview::BridgeReply;
using BridgeDone = platform::webview::BridgeDone;
// Runs the page's command `name` with its argument object and calls `done`
// once, from any thread; the window hands the answer back to the page on the
// UI thread. Returns false, without calling `done`, for an unknown name.
using BridgeHandler = platform::webview::BridgeHandler;

// Title bar colours of a theme: dark exactly for "dark", light for anything else.
struct CaptionColors {
  std::string_view background;
  std::string_view text;
  std::string_view border;
  bool dark = false;
};
CaptionColors caption_colors(std::string_view theme);
// The same as the window's caption.
platform::webview::Caption caption_of(std::string_view theme);

// Name of the page's bridge (its message handler).
inline constexpr const char* kBridgeName = "orvane";
// Address the web view opens; the page files come from memory through this scheme.
inline constexpr const char* kPageScheme = "orvane";
inline constexpr const char* kPageAddress = "orvane://app/index.html";

// Opens the window (620 x 860, at least 480 x 500, resizable), colours its
// title bar for `theme`, loads the page and runs the event loop until the
// window is closed; the web view keeps its storage in `data_dir` (empty: the
// web engine's default place). Returns the process exit status: 0, or
// kCannotStart with a message on standard error when the window or its web
// view could not open.
inline constexpr int kCannotStart = 101;
int run_main_window(const std::string& theme, BridgeHandler handler, const std::filesystem::path& data_dir = {});

// The message for a window that could not open.
std::string cannot_start_text(platform::webview::OpenError error, std::string_view detail);

// Recolours the title bar. UI thread only; does nothing while no window exists.
void paint_caption(const std::string& theme);

// Shows the file chooser "Choose a file to send to the phone" and answers the
// chosen file's full path, or the empty text when cancelled. On the thread
// webview::pick_file asks for (Windows: any but the window's; GTK: the window's).
// Without the app window (the headless command server) it answers a text
// saying that choosing a file isn't implemented there.
std::string pick_file();

}  // namespace orvane::window
