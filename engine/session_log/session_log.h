// The session log: one JSON object per line, one line per event, written by
// every thread of a mirroring session for whoever diagnoses it afterwards.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/guarded.h"
#include "core/base/result.h"
#include "platform/files.h"

namespace orvane::session_log {

// JSON string escaping used throughout the engine (without the surrounding quotes).
std::string json_escape(std::string_view text);

// The serial as it appears in the log's file name: ASCII letters, digits, "-",
// "." and "_" kept, every other character "_", at most 72 characters, "android"
// when nothing is left.
std::string sanitize_serial(std::string_view serial);

class SessionLog {
 public:
  // Creates "logs" beside the engine executable (or, failing that, in the
  // temporary folder under "Orvane Connect-<user>", private to the user) and
  // a new log file in it, readable by the user only. A file past 32 MiB is
  // rotated to "<name>.1"; the folder keeps the newest 50 session logs.
  static Result<std::shared_ptr<SessionLog>> create(const std::string& serial);
  // The same with the two folders given.
  static Result<std::shared_ptr<SessionLog>> create_in(const std::string& serial,
                                                       const std::filesystem::path& folder,
                                                       const std::filesystem::path& fallback);

  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Writes one line. `detail` is empty or one or more JSON members, written as
  // given. Never fails; write errors are dropped.
  void event(std::string_view component, std::string_view event,
             std::string_view detail = {}) const;
  // An event whose detail is "message" holding `text`.
  void message(std::string_view component, std::string_view event, std::string_view text) const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& serial() const { return serial_; }
  // Monotonic milliseconds at creation.
  uint64_t started() const { return started_; }

 private:
  using File = platform::FilePtr;

  SessionLog(std::filesystem::path path, std::string serial, File file);

  std::filesystem::path path_;
  std::string serial_;
  std::string serial_escaped_;
  std::string pid_text_;
  uint64_t started_;
  // Written, and replaced when it grows too large, only by the one writer of
  // the moment (see event()).
  mutable File file_;
  mutable uint64_t written_ = 0;
  void rotate() const;
  struct Sink {
    std::string pending;  // lines waiting for the writer, in order
    bool writing = false;
    uint64_t queued = 0;   // lines queued so far
    uint64_t written = 0;  // lines written so far (a prefix of the queued ones)
  };
  mutable std::mutex sink_mutex_;
  mutable std::condition_variable sink_written_;
  mutable Sink sink_;
};

}  // namespace orvane::session_log
