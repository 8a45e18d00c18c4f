// The engine's entry: the command line, adb, one session, and how a failure is reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/adb/adb.h"
#include "core/base/result.h"
#include "engine/session/context.h"

namespace orvane::engine {

inline constexpr std::string_view kEngineDisplayName = "Orvane Connect";
inline constexpr std::string_view kUsageText =
    "Orvane Connect is the mirroring engine that Orvane uses.\n\n"
    "It is not meant to be opened on its own. Open Orvane and click your device there.";

// The adb program: the configured one (HALVERO_ADB), else beside this program,
// else on PATH.
Result<adb::AdbClient> find_adb(const EngineConfig& config);

// `mirror <serial>`: checks the arguments, finds adb and runs the session.
// `probe <serial>`: the agent's route probe on that phone, printed on standard output.
Status run_engine(const std::vector<std::string>& args, const EngineConfig& config, const WindowHooks& window);

// The whole entry: reads the configuration once, runs the engine, reports a failure on standard error (and in
// a message box unless HALVERO_NO_DIALOG is present) and gives the exit code.
int engine_main(const std::vector<std::string>& args, const WindowHooks& window);

}  // namespace orvane::engine
