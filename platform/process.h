// Child processes: argument lists (never a shell), extra environment, standard
// streams as pipes, a file or nothing, waits with a time limit, kill.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace orvane::platform {

// One end of a pipe owned by this process. Closed when destroyed.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(intptr_t handle) : handle_(handle) {}
  PipeEnd(PipeEnd&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  bool is_open() const { return handle_ != -1; }
  intptr_t handle() const { return handle_; }
  void close();

 private:
  intptr_t handle_ = -1;
};

// Reads up to `size` bytes; 0 means the other end closed. Blocks until data.
Result<std::size_t> read_some(PipeEnd& pipe, void* buffer, std::size_t size);
// Reads everything until the other end closes.
Result<std::string> read_all(PipeEnd& pipe);
// Writes all bytes. A reader that went away is an error, never a signal.
Status write_all(PipeEnd& pipe, const void* data, std::size_t size);
// Waits at most `limit` until a read would not block (data, or the other end
// closed). False when the limit passed first.
bool wait_readable(PipeEnd& pipe, std::chrono::nanoseconds limit);

// What read_pipes hands over for pipe number `index`: some bytes, the end of
// the stream (empty data, `ended`), or a read error (`error` set, `ended`).
struct PipeChunk {
  std::size_t index = 0;
  std::string_view data;
  bool ended = false;
  std::optional<std::string> error;
};

// Reads all the open pipes at once, in the calling thread, as data arrives,
// until every one has ended or `limit` has passed; a pipe that ends or fails
// is closed. A writer that fills one pipe never blocks because another is
// not being read. True when all ended within the limit.
bool read_pipes(const std::vector<PipeEnd*>& pipes, std::chrono::nanoseconds limit,
                const std::function<void(const PipeChunk&)>& sink);

enum class StreamMode {
  Pipe,     // a pipe the parent reads (or, for input, writes)
  Null,     // nothing: the null device
  Inherit,  // the parent's own stream
  File,     // output appended to / input read from `*_file`
};

struct ProcessSpec {
  std::string program;  // full path, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to (or replacing in) ours
  StreamMode stdin_mode = StreamMode::Null;
  StreamMode stdout_mode = StreamMode::Pipe;
  StreamMode stderr_mode = StreamMode::Pipe;
  std::string stdin_file;    // for StreamMode::File: read from this file
  std::string stdout_file;   // for StreamMode::File (created, truncated unless append)
  std::string stderr_file;   // for StreamMode::File; may equal stdout_file
  bool append_files = false;
  std::string working_dir;   // empty: ours
};

struct Child {
  intptr_t handle = -1;  // the system's process handle (the pid on Linux)
  int pid = 0;
  PipeEnd stdin_pipe;   // open when stdin_mode is Pipe
  PipeEnd stdout_pipe;  // open when stdout_mode is Pipe
  PipeEnd stderr_pipe;  // open when stderr_mode is Pipe
  std::optional<int> exit_code;  // set once the child has been reaped (-1: the
                                 // system had already forgotten it, status unknown)
};

// Starts the program. The error text is the system's description of why not.
// No descriptor of ours other than the chosen standard streams reaches the child.
Result<Child> spawn(const ProcessSpec& spec);

enum class WaitOutcome { Exited, TimedOut, Failed };

// Waits for the child to end, at most `limit`. On Exited, child.exit_code is set
// (a signal death on Linux reads as 128 + signal number).
WaitOutcome wait_for(Child& child, std::chrono::nanoseconds limit);
// Waits without a limit; the exit code, or an error text.
Result<int> wait(Child& child);
// Non-waiting: has it ended? Reaps it and sets exit_code when it has.
bool has_exited(Child& child);
// Ends the child at once (SIGKILL / TerminateProcess). Harmless after it ended.
void kill(Child& child);

// The environment variable, or nullopt when absent.
std::optional<std::string> get_env(const std::string& name);
// Sets (or, with nullopt, removes) a variable of this process's environment.
void set_env(const std::string& name, const std::optional<std::string>& value);

// This process's id.
int current_process_id();
// The account this process runs as, as the system's task scheduler names it
// (DOMAIN\user on Windows, the login name here); nothing when unknown.
std::optional<std::string> current_user_name();

}  // namespace orvane::platform
