// orvane-engine mirror <serial>, for builds without the native viewer window
// (the Windows build until its web view lands): sessions run headless, the
// viewer page is served as usual.
#include <string>
#include <vector>

#include "engine/main/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvane::engine::engine_main(args, orvane::engine::WindowHooks{});
}
