// orvane-engine mirror <serial>
#include <string>
#include <vector>

#include "engine/main/entry.h"
#include "engine/native_window/native_window.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The session shows its picture in the native viewer window.
  orvane::engine::WindowHooks window = orvane::engine::native_window::hooks();
  return orvane::engine::engine_main(args, window);
}
