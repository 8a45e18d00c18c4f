// One mirroring session from start to teardown.
#pragma once

#include <future>
#include <string>

#include "core/adb/adb.h"
#include "core/base/result.h"
#include "engine/session/config.h"
#include "engine/session/context.h"
#include "engine/session/session.h"

namespace orvane::engine {

// Starts the diagnostics loop and the viewer server on the session's
// listener; the future holds the server's result once it ends.
std::future<Status> start_session_threads(Session& session);

// Runs the whole session for `serial`. The window hooks are empty in a build
// without the native window.
Status run_session(const adb::AdbClient& adb, const std::string& serial, const EngineConfig& config,
                   const WindowHooks& window);

}  // namespace orvane::engine
