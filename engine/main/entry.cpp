/*
 * Turns the command line into one engine run and its result into an exit code. engine_main reads
 * the configuration and passes it to run_engine, which checks the arguments before find_adb runs,
 * so a wrong call gets the usage text even when adb cannot be found.
 */
#include "engine/main/entry.h"

#include <iostream>

#include "core/adb/adb.h"
#include "core/base/try.h"
#include "engine/probe/probe.h"
#include "engine/runner/runner.h"
#include "platform/message_box.h"
#include "platform/paths.h"

namespace orvane::engine {

Result<adb::AdbClient> find_adb(const EngineConfig& config) {
  adb::AdbSearch search;
  search.halvero_adb = config.adb;
  search.executable_dir = platform::executable_dir();
  search.find_on_path = [](const std::string& name) { return platform::find_on_path(name); };
  // TRY returns a failed search to the caller as this function's own error.
  auto path = TRY(adb::locate_adb(search));
  return adb::AdbClient(std::move(path));
}

Status run_engine(const std::vector<std::string>& args, const EngineConfig& config, const WindowHooks& window) {
  if (args.size() != 2 || (args[0] != "mirror" && args[0] != "probe")) return fail(std::string(kUsageText));
  auto adb = TRY(find_adb(config));
  if (args[0] == "probe") return run_probe(adb, args[1], std::cout);
  return run_session(adb, args[1], config, window);
}

int engine_main(const std::vector<std::string>& args, const WindowHooks& window) {
  const EngineConfig config = engine_config_from_environment();
  auto result = run_engine(args, config, window);
  if (result) return 0;
  // std::endl flushes, so the text is out before the message box opens.
  std::cerr << "Error: " << result.error() << std::endl;
  if (!config.no_dialog) {
    platform::message_box(std::string(kEngineDisplayName), result.error());
  }
  return 1;
}

}  // namespace orvane::engine
