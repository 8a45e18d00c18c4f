// The `orvane` program: the app window showing the page, or with `--serve-ui`
// the headless command server, which serves the same page files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/table.h"
#include "app/prefs/prefs.h"
#include "app/serve_ui/serve_ui.h"
#include "app/ui/page_files.h"
#include "app/window/window.h"
#include "app/windows_setup/cleanup.h"
#include "platform/message_box.h"

namespace {

std::optional<orvane::serve_ui::PageFile> embedded_page(std::string_view path) {
  const auto file = orvane::ui::page_file(path);
  if (!file) return std::nullopt;
  return orvane::serve_ui::PageFile{std::string(file->mime_type), std::string(file->bytes)};
}

// The window's bridge runs the page's commands through the dispatcher.
orvane::window::BridgeHandler bridge_to(orvane::commands::Dispatcher& dispatcher) {
  return [&dispatcher](const std::string& name, const nlohmann::json& args, orvane::window::BridgeDone done) {
    return orvane::commands::dispatch_text(dispatcher, name, args, [done = std::move(done)](orvane::commands::TextReply reply) {
      done({reply.ok, std::move(reply.text)});
    });
  };
}

}  // namespace

int main(int argc, char** argv) {
  bool serve_ui = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--serve-ui") serve_ui = true;
    // Run by the uninstaller: offer once to remove the task and firewall rules.
    if (std::string_view(argv[i]) == "--offer-system-cleanup") {
      orvane::windows_setup::offer_system_cleanup(
          {orvane::platform::ask_yes_no, [](const std::string& caption, const std::string& answer) {
             if (answer.starts_with("Error:")) orvane::platform::message_box(caption, answer);
           }});
      return 0;
    }
  }
  orvane::commands::AppHooks hooks;  // headless: nothing to repaint, no file chooser
  if (!serve_ui) {
    hooks.paint_caption = orvane::window::paint_caption;
    hooks.pick_file = orvane::window::pick_file;
  }
  // Never destroyed: worker commands still running end with the process.
  auto* dispatcher = new orvane::commands::Dispatcher(orvane::commands::command_table(hooks));
  int status = 0;
  if (serve_ui) {
    status = orvane::serve_ui::run(*dispatcher, embedded_page);
  } else {
    // The web view keeps its storage in the app's folder of this machine.
    const auto data = orvane::prefs::local_data_dir();
    status = orvane::window::run_main_window(orvane::prefs::get_theme(), bridge_to(*dispatcher),
                                             data ? *data / "WebView2" : std::filesystem::path());
  }
  std::fflush(nullptr);
  std::_Exit(status);
}
