// `orvane-engine probe <serial>`, for the first look at a real phone: pushes the
// agent archive, runs the agent's route probe and prints the phone's release, the
// route each agent entry takes there (control, video, audio, text, panel) and every
// hidden call the agent looks for that the phone does not have; the archive is
// removed again. Nothing of a session is started.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "core/adb/adb.h"
#include "core/base/result.h"

namespace orvane::engine {

inline constexpr std::string_view kProbeEntry = "RouteProbeMain";
// The route probe's last line; without it the probe did not finish.
inline constexpr std::string_view kProbeDone = "done unresolved=";

Status run_probe(const adb::AdbClient& adb, const std::string& serial, std::ostream& out);

}  // namespace orvane::engine
