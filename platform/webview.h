// A native window holding a web view: the one window of a process.
//
//   webview::Options options;
//   options.title = "Orvane";
//   options.size = {620, 860};
//   options.url = "orvane://app/index.html";
//   options.scheme = "orvane";
//   options.files = [](std::string_view path) { ... };
//   auto closed = webview::run(options);  // returns when the window is closed
//
// The page stays on its own origin (the scheme and host, or the loopback
// address and port of `url`): links elsewhere and new windows are refused.
// Its script bridge is window.webkit.messageHandlers.NAME.postMessage({cmd,
// args}), a promise that settles with the handler's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/webview_rules.h"

namespace orvane::platform::webview {

// One embedded page file, alive for the whole run of the program.
struct PageFile {
  std::string_view mime_type;  // "text/html; charset=utf-8"
  std::string_view bytes;
};
using PageFiles = std::function<std::optional<PageFile>(std::string_view path)>;

// Title bar colours drawn by the window itself ("#RRGGBB"); `dark` asks the
// system for its dark decorations too.
struct Caption {
  std::string background;
  std::string text;
  std::string border;
  bool dark = false;
};

struct Options {
  std::string title;
  Size size;          // the inner size at start, logical pixels
  Size min_size;      // the least inner size
  bool keep_aspect = false;  // the window keeps the shape of `size` while resized
  std::string_view icon_png;  // empty: the system's default icon

  std::string url;  // the page; its origin is the only one shown
  // A private scheme ("orvane") whose addresses `files` answers by path.
  std::string scheme;
  PageFiles files;

  std::string bridge_name;  // empty: no bridge
  BridgeHandler bridge;

  bool autoplay = false;         // sound plays without a click first
  bool context_menu = true;      // the web view's own right-click menu
  bool developer_tools = false;  // the web inspector
  // Draw through shared memory rather than GPU buffers: slower, but shows on
  // every display, also those without a GPU.
  bool software_drawing = false;
  std::filesystem::path data_dir;  // the web view's storage; empty: the web engine's default place
  std::optional<Caption> caption;  // nullopt: the system's own title bar
  // "#RRGGBB" shown before and behind the page, so no white flashes up
  // while it loads; empty: the web engine's own (white).
  std::string background;

  // Where the window was last closed. Its position is used when it lies on a
  // monitor, its size too when `reuse_saved_size`.
  std::optional<Placement> saved;
  bool reuse_saved_size = false;

  // The window closes by itself then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

enum class OpenError {
  no_display,   // no screen to show a window on
  bad_url,      // `url` has no origin
  no_window,    // the system made no window
  no_web_view,  // the web engine did not start
};

// How the window ended: why it never opened, or its placement when closed
// (none when it was minimised or unknown).
struct Ending {
  std::optional<OpenError> error;
  std::optional<Placement> placement;
  std::string detail;  // with an error: the system's own words for it, when it gave some

  Ending(std::optional<OpenError> why = std::nullopt, std::optional<Placement> where = std::nullopt,
         std::string words = {})
      : error(why), placement(where), detail(std::move(words)) {}
};

// Opens the window and runs it on the calling thread until the user closes
// it, request_close is called or the deadline passes.
Ending run(const Options& options);

// Any thread: a new inner size (logical pixels), held within the monitor's
// usable area and, with keep_aspect, the shape kept from now on.
void request_resize(Size inner);
// Any thread: the running window closes soon; the next one is unaffected.
void request_close();

// The names this system's window parts go by, for messages about them:
// the window toolkit's and the web engine's.
struct PartNames {
  std::string_view toolkit;
  std::string_view web_engine;
  std::string_view web_engine_source;  // where a user gets the web engine
};
PartNames part_names();

// Window thread only, while a window runs: new title bar colours.
void set_caption(const Caption& caption);
// The system's file chooser over the window; the chosen file's full path, or
// an empty path when cancelled. nullopt when no window runs. GTK: window
// thread only. Windows: any other thread, which waits while the window keeps
// working (the dialog has a thread of its own).
std::optional<std::filesystem::path> pick_file(const std::string& title);
// Window thread only (a bridge handler runs there): puts UTF-8 text on the
// system's clipboard, where every other program can paste it.
Status set_clipboard_text(std::string_view text);

}  // namespace orvane::platform::webview
