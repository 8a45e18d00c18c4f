// Child processes on Linux: posix_spawn with close-on-exec descriptors, waits
// through a pidfd so a time limit never needs a polling loop.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/try.h"
#include "platform/posix/posix_util.h"

extern char** environ;

namespace orvane::platform {

using posix::error_text;

void PipeEnd::close() {
  // The reset to -1 lets close be called again without closing a descriptor that has since been
  // given the same number.
  if (handle_ != -1) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

namespace {

int fd_of(const PipeEnd& pipe) { return static_cast<int>(pipe.handle()); }

// Keeps a new descriptor away from 0..2, so that handing it to the child as a
// standard stream is always a real dup2 (which drops close-on-exec there).
Result<PipeEnd> own_above_std(int fd) {
  if (fd < 0) return fail(error_text(errno));
  if (fd > 2) return PipeEnd(fd);
  // Takes the lowest free number from 3 up; descriptor 1, for instance, may become 3. The original
  // is closed whether or not this worked, and errno is saved first because close can change it.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return fail(error_text(err));
  return PipeEnd(moved);
}

Status make_pipe(PipeEnd& read_end, PipeEnd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(error_text(errno));
  auto r = own_above_std(fds[0]);
  // Both ends get an owner before either is checked, so a failure of one does not leak the other.
  auto w = own_above_std(fds[1]);
  if (!r) return r.err();
  if (!w) return w.err();
  read_end = std::move(*r);
  write_end = std::move(*w);
  return {};
}

Result<PipeEnd> open_file(const std::string& path, int flags) {
  if (path.empty()) return fail("no file name given for a redirected stream");
  // 0666 matters only when the flags create the file, and the umask then narrows it.
  auto fd = own_above_std(open(path.c_str(), flags | O_CLOEXEC, 0666));
  if (!fd) return fail(path + ": " + fd.error());
  return fd;
}

// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL, signal 9, gives 128 + 9 =
// 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// An entry without '=' is its own name, because substr then takes the whole text.
std::string env_name(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// Our environment with `extra` added, each name once (later entries win).
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  // Tells whether `name` occurs in `extra` at index `from` or later.
  auto overridden = [&](const std::string& name, std::size_t from) {
    for (std::size_t i = from; i < extra.size(); ++i) {
      if (extra[i].first == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!overridden(env_name(*entry), 0)) env.emplace_back(*entry);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    // Looks only at later entries, so the last of several equal names stays. With A=1 then A=2,
    // the first is skipped because index 1 names A again.
    if (!overridden(extra[i].first, i + 1)) env.push_back(extra[i].first + "=" + extra[i].second);
  }
  return env;
}

// The pointers lead into `texts`, which must outlive the result and must not be changed or resized
// while it is in use. The closing null is what marks the end for exec.
std::vector<char*> as_argv(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The descriptors the child gets as its standard streams; -1 keeps ours.
struct ChildStreams {
  // `ends` owns the descriptors and `fds` only repeats their numbers. Two entries of `fds` may
  // therefore name one descriptor without it being closed twice.
  PipeEnd ends[3];
  int fds[3] = {-1, -1, -1};
};

Status prepare_input(const ProcessSpec& spec, Child& child, ChildStreams& streams) {
  switch (spec.stdin_mode) {
    case StreamMode::Inherit:
      return {};
    case StreamMode::Pipe:
      // The child reads, so its side is the read end and the parent keeps the write end. The
      // outputs are wired the other way round.
      TRY(make_pipe(streams.ends[0], child.stdin_pipe));
      break;
    case StreamMode::Null:
      if (auto f = open_file("/dev/null", O_RDONLY); f) streams.ends[0] = std::move(*f);
      else return f.err();
      break;
    case StreamMode::File:
      if (auto f = open_file(spec.stdin_file, O_RDONLY); f) streams.ends[0] = std::move(*f);
      else return f.err();
      break;
  }
  streams.fds[0] = fd_of(streams.ends[0]);
  return {};
}

Status prepare_output(int index, StreamMode mode, const std::string& file, bool append,
                      PipeEnd& parent_end, ChildStreams& streams) {
  auto idx = static_cast<std::size_t>(index);
  switch (mode) {
    case StreamMode::Inherit:
      return {};
    case StreamMode::Pipe:
      TRY(make_pipe(parent_end, streams.ends[idx]));
      break;
    case StreamMode::Null:
      if (auto f = open_file("/dev/null", O_WRONLY); f) streams.ends[idx] = std::move(*f);
      else return f.err();
      break;
    case StreamMode::File: {
      // Appending puts each write at the current end of the file; otherwise earlier content is cut
      // off when the file is opened, before the child runs.
      int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
      if (auto f = open_file(file, flags); f) streams.ends[idx] = std::move(*f);
      else return f.err();
      break;
    }
  }
  streams.fds[idx] = fd_of(streams.ends[idx]);
  return {};
}

// Both file streams naming one file share one descriptor, so their writes
// interleave instead of overwriting each other.
bool shares_output_file(const ProcessSpec& spec) {
  return spec.stdout_mode == StreamMode::File && spec.stderr_mode == StreamMode::File &&
         spec.stdout_file == spec.stderr_file;
}

// Owns the two posix_spawn objects, which need a matching destroy call. It cannot be copied, since
// two owners would destroy the same object twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Call once before spawning. Returns 0 or an error number directly, as the posix_spawn functions
  // do, and errno is not used. The child performs the file actions in the order they are added
  // here.
  int configure(const ChildStreams& streams, const std::string& working_dir) {
    for (int i = 0; i < 3; ++i) {
      int fd = streams.fds[i];
      if (fd == -1) continue;
      // The sources are above 2, so putting one stream in place cannot overwrite the source of a
      // later one. This has to come before the closing of everything from 3 up, which includes
      // those sources.
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, fd, i); rc != 0) return rc;
    }
    // Nothing else of ours reaches the child, even a descriptor another
    // library opened without close-on-exec.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) return rc;
    if (!working_dir.empty()) {
      if (int rc = posix_spawn_file_actions_addchdir_np(&actions_, working_dir.c_str()); rc != 0) return rc;
    }
    // The child starts with default signal handling and nothing blocked,
    // whatever this process ignores or blocks.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // The mask and the default set take effect only with these flags.
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Waits on a pidfd (one descriptor that becomes readable when the child
// ends). True when it ended in time; nullopt when the kernel has no pidfd.
std::optional<bool> wait_exit_pidfd(int pid, Deadline deadline) {
  long raw = syscall(SYS_pidfd_open, pid, 0);
  // Whatever the reason for the failure, nullopt sends the caller to the sleeping fallback.
  if (raw < 0) return std::nullopt;
  PipeEnd pidfd(static_cast<int>(raw));
  return posix::poll_until(fd_of(pidfd), deadline);
}

// Fallback for kernels without pidfd: sleeps between checks, growing the
// pause up to 20 ms.
bool wait_exit_sleeping(Child& child, Deadline deadline) {
  auto pause = std::chrono::milliseconds(1);
  // has_exited also reaps the child and stores its exit code, so no further wait is needed after
  // true.
  while (!has_exited(child)) {
    auto left = deadline.remaining();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    // Pauses run 1, 2, 4, 8, 16 and then 20 ms, and the last one is cut to the time left so that
    // the deadline is not overslept.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

// A result of 0 means every write end is closed and the pipe is empty.
Result<std::size_t> read_some(PipeEnd& pipe, void* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::read(fd_of(pipe), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(error_text(errno));
  }
}

Status write_all(PipeEnd& pipe, const void* data, std::size_t size) {
  // A write to a pipe whose reader has gone raises SIGPIPE on this thread.
  // Block it for the write and consume the one we caused.
  sigset_t pipe_signal;
  sigset_t old_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before we began is not ours, so it must not be consumed below.
  bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  Status result;
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    ssize_t n = ::write(fd_of(pipe), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // The signal has to be taken while it is still blocked; restoring the old mask first would
      // deliver it. The zero time limit means this does not wait when no signal is there, for
      // instance because SIGPIPE is ignored.
      if (err == EPIPE && !already_pending) {
        timespec zero{};
        while (sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      result = fail(error_text(err));
      break;
    }
    // A pipe may accept only part of the data, so the next round continues after what went out.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return result;
}

// True also when the writer has closed the pipe or polling failed; the read that follows then
// shows which it was.
bool wait_readable(PipeEnd& pipe, std::chrono::nanoseconds limit) {
  return posix::poll_until(fd_of(pipe), Deadline::after(limit));
}

// Reads several pipes together, so a child cannot stall on one full pipe while we wait on another.
// Returns true once none is open, false when the limit passes or poll fails. After false, the
// pipes that have not ended stay open and can be read again. The limit covers the whole call, not
// each read.
bool read_pipes(const std::vector<PipeEnd*>& pipes, std::chrono::nanoseconds limit,
                const std::function<void(const PipeChunk&)>& sink) {
  auto deadline = Deadline::after(limit);
  char buffer[65536];
  while (true) {
    std::vector<pollfd> polled;
    // Maps positions in `polled` back to positions in `pipes`. With pipes 0 and 2 open and 1
    // closed it holds 0 and 2, so the second poll entry reports index 2.
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      if (pipes[i] == nullptr || !pipes[i]->is_open()) continue;
      polled.push_back(pollfd{fd_of(*pipes[i]), POLLIN, 0});
      which.push_back(i);
    }
    if (polled.empty()) return true;
    auto left = deadline.remaining();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    // Rounded up, as rounding down would turn the last fraction of a millisecond into a busy loop
    // of zero waits.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    int rc = poll(polled.data(), polled.size(), static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (rc < 0 && errno != EINTR) return false;
    // After a timeout or an interrupted poll rc is not positive, so nothing is read and the outer
    // loop checks the deadline again.
    for (std::size_t k = 0; rc > 0 && k < polled.size(); ++k) {
      // Any event leads to a read, not only POLLIN: a hang-up then shows as 0 bytes and an error
      // as a failed read, and both end the pipe.
      if (polled[k].revents == 0) continue;
      PipeEnd& pipe = *pipes[which[k]];
      PipeChunk chunk;
      chunk.index = which[k];
      auto n = read_some(pipe, buffer, sizeof buffer);
      if (!n) {
        chunk.ended = true;
        chunk.error = n.error();
      } else if (*n == 0) {
        chunk.ended = true;
      } else {
        // Points into the shared buffer, which the next read overwrites, so the sink must copy
        // what it wants to keep.
        chunk.data = std::string_view(buffer, *n);
      }
      // Closing takes the pipe out of the next round; left open, its hang-up would wake poll again
      // at once.
      if (chunk.ended) pipe.close();
      sink(chunk);
    }
  }
}

Result<Child> spawn(const ProcessSpec& spec) {
  // The system takes C strings, so a NUL would silently cut the text short.
  if (has_nul(spec.program)) return fail("the program name contains a NUL character");
  for (const auto& a : spec.args) {
    if (has_nul(a)) return fail("an argument contains a NUL character");
  }

  Child child;
  ChildStreams streams;
  TRY(prepare_input(spec, child, streams));
  TRY(prepare_output(1, spec.stdout_mode, spec.stdout_file, spec.append_files, child.stdout_pipe, streams));
  if (shares_output_file(spec)) {
    // Reuses the number only; ends[1] remains the owner and ends[2] stays empty.
    streams.fds[2] = streams.fds[1];
  } else if (auto s = prepare_output(2, spec.stderr_mode, spec.stderr_file, spec.append_files,
                                     child.stderr_pipe, streams);
             !s) {
    return s.err();
  }

  SpawnSetup setup;
  if (int rc = setup.configure(streams, spec.working_dir); rc != 0) return fail(error_text(rc));

  std::vector<std::string> argv_texts;
  argv_texts.reserve(spec.args.size() + 1);
  // By convention argv[0] is the program's own name, and the caller's arguments follow it.
  argv_texts.push_back(spec.program);
  argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
  auto argv = as_argv(argv_texts);

  // Declared outside the `if`, since envp points into these texts and both must live until the
  // spawn call. Without extra variables the child gets our environment as it is.
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  char** env = environ;
  if (!spec.extra_env.empty()) {
    env_texts = merged_environment(spec.extra_env);
    envp = as_argv(env_texts);
    env = envp.data();
  }

  pid_t pid = 0;
  // Searches PATH when the program name has no slash. The error comes back as the result, not in
  // errno.
  int rc = posix_spawnp(&pid, spec.program.c_str(), setup.actions(), setup.attr(), argv.data(), env);
  if (rc != 0) return fail(error_text(rc));
  child.pid = pid;
  child.handle = pid;
  return child;  // the child's ends of the streams close here, in `streams`
}

// Exited means the child has been reaped and its exit code is stored, or that no process was ever
// started. After TimedOut the child is still running and may be waited for again or killed.
WaitOutcome wait_for(Child& child, std::chrono::nanoseconds limit) {
  if (has_exited(child)) return WaitOutcome::Exited;
  auto deadline = Deadline::after(limit);
  auto ended = wait_exit_pidfd(child.pid, deadline);
  // The deadline is shared, so falling back does not restart the time limit.
  if (!ended) ended = wait_exit_sleeping(child, deadline);
  // One last check, for a child that ended just as the time ran out.
  if (!*ended) return has_exited(child) ? WaitOutcome::Exited : WaitOutcome::TimedOut;
  // The child has ended by now, so this wait collects its status without blocking for long.
  return wait(child).ok() ? WaitOutcome::Exited : WaitOutcome::Failed;
}

Result<int> wait(Child& child) {
  // A process can be reaped only once, so later calls answer from the stored code.
  if (child.exit_code) return *child.exit_code;
  if (child.pid <= 0) return fail("no process was started");
  int status = 0;
  pid_t r = 0;
  do {
    r = waitpid(child.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int err = errno;
    // No such child is left to wait for, perhaps because it was reaped elsewhere. Storing -1 marks
    // it as finished, which also keeps kill from signalling a pid that may have been reused.
    if (err == ECHILD) child.exit_code = -1;
    return fail(error_text(err));
  }
  child.exit_code = decode_status(status);
  return *child.exit_code;
}

bool has_exited(Child& child) {
  if (child.exit_code) return true;
  if (child.pid <= 0) return true;
  int status = 0;
  pid_t r = 0;
  do {
    // WNOHANG returns 0 while the child is still running, which falls through to false below. A
    // result equal to the pid means the child has just been reaped, so its status must be stored
    // now.
    r = waitpid(child.pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == child.pid) {
    child.exit_code = decode_status(status);
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    child.exit_code = -1;
    return true;
  }
  return false;
}

// Only sends the signal. The ended child stays a zombie until wait or has_exited collects it.
void kill(Child& child) {
  // Once reaped, the pid may belong to someone else: leave it alone.
  if (child.exit_code || child.pid <= 0) return;
  ::kill(child.pid, SIGKILL);
}

// Unlike a plain emptiness test this keeps unset (nullopt) apart from set to nothing (""). The
// text is copied because a later setenv may invalidate the pointer.
std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // The 1 replaces an existing value. Without a value the variable is removed, which is not the
  // same as making it empty.
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

int current_process_id() { return static_cast<int>(::getpid()); }

std::optional<std::string> current_user_name() {
  passwd entry{};
  passwd* found = nullptr;
  // The strings in `entry` point into this buffer, so the name is copied out before returning. An
  // account record too big for it makes the lookup fail and gives nullopt.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || *found->pw_name == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace orvane::platform
