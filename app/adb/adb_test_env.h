// For tests of adb-driven code: a private home whose PATH finds the scripted
// stand-in adb first (the app runs "adb" from PATH when no platform-tools
// folder is beside it).
#pragma once

#include <cstdlib>
#include <string>

#include "tests/support/temp_home.h"
#include "tools/adb-standin/standin.h"

namespace orvane::testing {

struct AdbTestEnv {
  TempHome home;
  StandinAdb adb;
  AdbTestEnv() {
    const char* path = std::getenv("PATH");
    home.set_env("PATH", adb.path().parent_path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }
};

}  // namespace orvane::testing
