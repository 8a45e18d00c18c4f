// The `orvane` program for builds without the app window (the Windows build
// until its web view lands): only `--serve-ui`, the headless command server.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/table.h"
#include "app/serve_ui/serve_ui.h"
#include "app/ui/page_files.h"

namespace {

std::optional<orvane::serve_ui::PageFile> embedded_page(std::string_view path) {
  const auto file = orvane::ui::page_file(path);
  if (!file) return std::nullopt;
  return orvane::serve_ui::PageFile{std::string(file->mime_type), std::string(file->bytes)};
}

}  // namespace

int main(int argc, char** argv) {
  bool serve_ui = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--serve-ui") serve_ui = true;
  }
  if (!serve_ui) {
    std::fputs("This build of Orvane has no window yet; start it with --serve-ui.\n", stderr);
    return 2;
  }
  orvane::commands::AppHooks hooks;  // headless: nothing to repaint, no file chooser
  // Never destroyed: worker commands still running end with the process.
  auto* dispatcher = new orvane::commands::Dispatcher(orvane::commands::command_table(hooks));
  const int status = orvane::serve_ui::run(*dispatcher, embedded_page);
  std::fflush(nullptr);
  std::_Exit(status);
}
