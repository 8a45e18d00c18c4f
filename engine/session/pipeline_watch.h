// The session's diagnostics: the once-a-second pipeline snapshot (which also
// drives the cable offer and the idle close), and the reader of the phone's
// log that turns the agents' own reports into counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/session/context.h"

namespace orvane::engine {

// The body of the session's diagnostics thread; ends when the session stops
// or when it closes an idle session itself.
void run_diagnostics(const ContextPtr& ctx);

// The members of one "pipeline"/"snapshot" event, in their fixed order.
std::string snapshot_detail(const ViewerContext& ctx);

// Starts `adb logcat` for the agents' tags and a thread that reads it;
// the process is kept in the session's diagnostics slot.
void start_android_diagnostics(const ContextPtr& ctx);
// Ends the phone-log reader's process, if one runs; its thread then ends too.
void stop_android_diagnostics(ViewerContext& ctx);

// One line of the phone's log: the agents' video figures and fatal errors.
void update_android_metrics(ViewerContext& ctx, std::string_view line);
// The decimal number right after the first `key` in the line.
std::optional<uint64_t> metric_from_log_line(std::string_view line, std::string_view key);

}  // namespace orvane::engine
