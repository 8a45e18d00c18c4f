/*
 * Turns a session's window request into web view options, stays in webview::run until the window
 * ends, and maps the ending to a Status. The placement file is read before the window opens and
 * written after it ends without an error, so one run hands its place and size to the next. The
 * window gets viewer_bridge as the handler for the page's commands, while request_resize and
 * request_close go straight to the web view layer.
 */
#include "engine/native_window/native_window.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "engine/native_window/window_rules.h"
#include "engine/viewer_page/page.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/webview.h"

namespace orvane::engine::native_window {
namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;

std::optional<WindowState> read_state_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read early; gcount gives the bytes that arrived, so no
  // zero padding reaches the parser.
  text.resize(static_cast<size_t>(in.gcount()));
  return parse_window_state(text);
}

void save_state_file(const fs::path& path, const WindowState& state) {
  // With an error code, create_directories reports a failure instead of throwing; the write below
  // then fails too, and that is ignored.
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  (void)platform::write_file_atomically(path, format_window_state(state));  // unsaved: the next window opens at its default
}

// The page's one native command: the phone's clip onto the PC's clipboard.
bool viewer_bridge(const std::string& name, const nlohmann::json& args, webview::BridgeDone done) {
  // False means the command is not known here. A known one returns true after calling done once,
  // on failure as well.
  if (name != "set_pc_clipboard") return false;
  auto text = args.find("text");
  if (text == args.end() || !text->is_string()) {
    done({false, "texto de portapapeles ausente"});
    return true;
  }
  // get_ref throws on any other JSON type, so the string check has to come first.
  auto set = webview::set_clipboard_text(text->get_ref<const std::string&>());
  done(set ? webview::BridgeReply{true, "true"} : webview::BridgeReply{false, set.error()});
  return true;
}

}  // namespace

Status run_viewer_window(const WindowRequest& request) {
  webview::Options options;
  options.title = request.title;
  // Size and place: the default from the phone's screen, or the saved placement.
  options.size = default_inner_size(request.device_width, request.device_height);
  options.min_size = {kMinInnerWidth, kMinInnerHeight};
  options.keep_aspect = true;
  if (request.state_file) {
    // Stays empty when the file is missing or malformed, and the default size then stands.
    options.saved = read_state_file(*request.state_file);
    // Only the size depends on the phone's shape; the saved place is passed on either way.
    options.reuse_saved_size =
        options.saved && saved_size_fits(*options.saved, request.device_width, request.device_height);
  }
  options.icon_png = viewer_page::logo_png();
  options.url = request.url;
  // The web view: its own data folder under the temporary folder, sound
  // allowed without a click.
  options.data_dir = platform::temp_dir() / "OrvaneConnect" / "WebView2" / "viewer";
  options.autoplay = true;
  options.background = "#000000";  // the viewer page's own, behind the phone's picture
  options.bridge_name = "orvaneViewer";
  options.bridge = viewer_bridge;
  if (request.deadline_seconds) {
    // The time counts from here, before the window opens, on a clock that changes to the system
    // time do not move.
    options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*request.deadline_seconds);
  }

  const webview::Ending ending = webview::run(options);
  if (ending.error) {
    // These cases return before the save below, so a window that failed to open leaves the earlier
    // placement file as it was.
    switch (*ending.error) {
      case webview::OpenError::no_display:
        return fail("no se pudo crear la ventana Orvane: no hay pantalla disponible (DISPLAY)");
      case webview::OpenError::bad_url:
        return fail("la URL local de Orvane es invalida");
      case webview::OpenError::no_window:
        return fail("no se pudo crear la ventana Orvane: " + std::string(webview::part_names().toolkit) +
                    " no creo la ventana");
      case webview::OpenError::no_web_view:
        return fail("no se pudo iniciar la vista nativa. Comprueba que " +
                    std::string(webview::part_names().web_engine) + " este instalado: " +
                    (ending.detail.empty() ? std::string("no se creo la vista web") : ending.detail));
    }
  }
  if (request.state_file && ending.placement) save_state_file(*request.state_file, *ending.placement);
  return {};
}

void request_resize(uint32_t width, uint32_t height) { webview::request_resize({width, height}); }

void request_close() { webview::request_close(); }

WindowHooks hooks() { return WindowHooks{run_viewer_window, request_resize, request_close}; }

}  // namespace orvane::engine::native_window
