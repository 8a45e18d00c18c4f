// orvane-engine mirror <serial>
#include <string>
#include <vector>

#include "engine/main/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The native viewer window plugs its hooks in here; without them the
  // session runs without a window.
  orvane::engine::WindowHooks window;
  return orvane::engine::engine_main(args, window);
}
