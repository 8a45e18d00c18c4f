// The adb that tests run: the one the build ships in the app's platform-tools
// folder (CTest passes it as ORVANE_ADB), else "adb" from PATH.
#pragma once

#include <cstdlib>
#include <string>

namespace orvane::testing {

inline std::string test_adb() {
  const char* adb = std::getenv("ORVANE_ADB");
  return adb != nullptr && *adb != '\0' ? std::string(adb) : std::string("adb");
}

}  // namespace orvane::testing
