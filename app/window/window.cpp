/*
 * Builds the web view's options from the theme, command handler and storage folder, then blocks in
 * webview::run until the window closes. Page files and bridge commands are served through
 * callbacks in those options while it runs. An error in its result becomes one sentence on
 * standard error, usually also in a message box, and the exit status kCannotStart.
 */
#include "app/window/window.h"

#include <cstdio>
#include <string>
#include <utility>

#include "app/ui/page_files.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace orvane::window {
namespace {

namespace webview = platform::webview;

// The web view calls this for a path under the page's scheme; an empty result means that no page
// file has that path.
std::optional<webview::PageFile> page_file(std::string_view path) {
  const auto file = ui::page_file(path);
  if (!file) return std::nullopt;
  return webview::PageFile{file->mime_type, file->bytes};
}

// Timing aid for start-up measurements (ORVANE_TRACE_BRIDGE): one line per
// command as it arrives.
BridgeHandler traced(BridgeHandler handler) {
  // The closure owns the wrapped handler, because the caller's copy has been moved from by the
  // time commands arrive.
  return [handler = std::move(handler)](const std::string& name, const nlohmann::json& args, BridgeDone done) {
    std::fprintf(stderr, "bridge: %s\n", name.c_str());
    std::fflush(stderr);
    // The result is passed on unchanged, so false still marks an unknown command while tracing.
    return handler(name, args, std::move(done));
  };
}

}  // namespace

webview::Caption caption_of(std::string_view theme) {
  const CaptionColors c = caption_colors(theme);
  return {std::string(c.background), std::string(c.text), std::string(c.border), c.dark};
}

void paint_caption(const std::string& theme) { webview::set_caption(caption_of(theme)); }

std::string cannot_start_text(webview::OpenError error, std::string_view detail) {
  const auto names = webview::part_names();
  std::string text = "Orvane: cannot open the window: ";
  // Each case finishes the sentence begun in text, so the endings start in lower case and carry
  // their own full stop.
  switch (error) {
    case webview::OpenError::no_display:
      text += "no display is available.";
      break;
    case webview::OpenError::bad_url:
      text += "the page address is not valid.";
      break;
    case webview::OpenError::no_window:
      text += std::string(names.toolkit) + " made no window.";
      break;
    case webview::OpenError::no_web_view:
      text += "the web view did not start. Check that the " + std::string(names.web_engine) +
              " is installed: it comes from " + std::string(names.web_engine_source) + ".";
      break;
  }
  if (!detail.empty()) text += " (" + std::string(detail) + ")";
  return text;
}

int run_main_window(const std::string& theme, BridgeHandler handler, const std::filesystem::path& data_dir) {
  webview::Options options;
  options.title = "Orvane";
  options.size = {620, 860};
  options.min_size = {480, 500};
  options.url = kPageAddress;
  options.scheme = kPageScheme;
  options.files = page_file;
  options.bridge_name = kBridgeName;
  // The variable's presence decides, not its value: ORVANE_TRACE_BRIDGE=0 turns tracing on too.
  // One branch runs, so handler is moved once.
  options.bridge = platform::get_env("ORVANE_TRACE_BRIDGE") ? traced(std::move(handler)) : std::move(handler);
  options.context_menu = false;
  options.developer_tools = platform::get_env("ORVANE_WEB_INSPECTOR").has_value();
  // Shows on displays without a GPU too (virtual machines, remote and virtual
  // X servers); plenty for this page.
  options.software_drawing = true;
  options.caption = caption_of(theme);
  // The title bar's background colour is used here as well, "#070914" for "dark", so the two
  // agree.
  options.background = std::string(caption_colors(theme).background);
  options.data_dir = data_dir;
  const auto ending = webview::run(options);
  if (ending.error) {
    // A windowed program has no console for standard error to show in.
    const std::string text = cannot_start_text(*ending.error, ending.detail);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // A message box needs a display as well, so without one the text goes to standard error alone.
    if (*ending.error != webview::OpenError::no_display) (void)platform::message_box("Orvane", text);
    return kCannotStart;
  }
  return 0;
}

std::string pick_file() {
  auto chosen = webview::pick_file("Choose a file to send to the phone");
  // No result means there is no window to choose from. A cancelled chooser does give a result, an
  // empty path, which becomes the empty text below.
  if (!chosen) return "Choosing a file isn't implemented without the app window.";
  return platform::utf8_of(*chosen);
}

}  // namespace orvane::window
