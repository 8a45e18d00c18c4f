// One mirroring session's life: the opening that measures the phone, makes
// the token and the log, pushes the agent archive, builds the record and
// starts the control agent with its background work; and the one teardown
// that every way out of a session runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/adb/adb.h"
#include "core/base/result.h"
#include "core/base/version.h"
#include "engine/session/config.h"
#include "engine/session/context.h"
#include "platform/net.h"

namespace orvane::engine {

// The engine reports the version of the app it ships with.
inline constexpr std::string_view kEngineVersion = kProductVersion;

// The device size from `wm size` output: the last word of the form WxH with both
// sides parsing and non-zero (an override size, printed last, wins).
std::optional<Size> parse_screen_size(std::string_view output);
// The name from `getprop ro.product.model` output: trimmed, control characters
// dropped, at most 80 characters; nullopt when empty or "null".
std::optional<std::string> device_name_from_model(std::string_view output);

// Writes the agent archive to the temporary folder, pushes it to the phone as
// remote_agent_path(token) and deletes the local copy.
Status push_agent(const adb::AdbClient& adb, const std::string& serial, const std::string& token);

struct Session {
  ContextPtr ctx;
  platform::Socket listener;  // the viewer's loopback listener, non-blocking
  uint16_t port = 0;
  std::string device_name;
  // The runner's two main threads, joined first at teardown (0: not started).
  SessionThreads::Id server = 0;
  SessionThreads::Id diagnostics = 0;
};

// Opens the session for `serial`: begin_session, then finish_opening. A
// failure has already ended what the opening started.
Result<Session> open_session(const adb::AdbClient& adb, const std::string& serial, const EngineConfig& config,
                             const WindowHooks& window, const LinkTimings& timings = {});
// The quick half of the opening, enough to serve the viewer page: the phone's
// screen size and name, the token, the log, the listener and the record, whose
// `archive_pending` stays set until finish_opening has pushed the archive.
Result<Session> begin_session(const adb::AdbClient& adb, const std::string& serial, const EngineConfig& config,
                              const WindowHooks& window, const LinkTimings& timings = {});
// The slow half: the agent archive pushed, the control agent and its work
// started, the screen woken. On a failure the caller runs close_session.
Status finish_opening(const Session& session);

// How long each stage of the teardown took, in milliseconds.
struct TeardownTimes {
  uint64_t stop_session_ms = 0;
  uint64_t server_join_ms = 0;
  uint64_t diagnostics_join_ms = 0;
  uint64_t agent_cleanup_ms = 0;
  uint64_t teardown_total_ms = 0;
};

// The teardown: `stop_session`; the server thread, the diagnostics thread and
// then every other thread of the session joined; this session's agents ended
// on the phone and the archive deleted (each adb call bounded in time).
TeardownTimes close_session(Session& session);

// The "session"/"stopped" event's members.
std::string stopped_detail(const TeardownTimes& times);

}  // namespace orvane::engine
