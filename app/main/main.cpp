// The `orvane` program. `orvane --serve-ui` runs the headless command server.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/commands/table.h"
#include "app/serve_ui/serve_ui.h"

int main(int argc, char** argv) {
  bool serve_ui = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--serve-ui") serve_ui = true;
  }
  if (!serve_ui) {
    std::fprintf(stderr, "usage: orvane --serve-ui\n");
    return 2;
  }
  orvane::commands::AppHooks hooks;  // no window: nothing to repaint, no file chooser
  auto* dispatcher = new orvane::commands::Dispatcher(orvane::commands::command_table(hooks));
  const int status = orvane::serve_ui::run(*dispatcher);
  // Worker commands still running are not waited for: they end with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}
