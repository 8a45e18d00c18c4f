// For tests of adb-driven code: a private home whose PATH finds the scripted
// stand-in adb first (the app runs "adb" from PATH when no platform-tools
// folder is beside it).
#pragma once

#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "platform/system.h"
#include "tests/support/temp_home.h"
#include "tools/adb-standin/standin.h"

namespace orvane::testing {

struct AdbTestEnv {
  TempHome home;
  StandinAdb adb;
  AdbTestEnv() {
    const char* path = std::getenv("PATH");
    const std::string separator = platform::kThisSystem == platform::System::Windows ? ";" : ":";
    home.set_env("PATH", platform::utf8_of(adb.path().parent_path()) + separator +
                             (path != nullptr ? path : "/usr/bin:/bin"));
  }
};

}  // namespace orvane::testing
