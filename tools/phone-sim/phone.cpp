/*
 * Holds the virtual phone's state, its files and the host processes that stand in for processes on
 * the phone. A state change goes through update(), which rewrites the whole properties file under
 * the same lock, so other processes can read the state from disk. start_process puts each child in
 * its own process group and lists it in running_; a detached reap thread waits for it, moves it
 * from there to exit_codes_ and wakes wait_process. Three mutexes split the work: state_mutex_ for
 * state and boot time, file_mutex_ for the event and log files, proc_mutex_ for the process
 * tables.
 */
#include "tools/phone-sim/phone.h"
#include "tools/phone-sim/release.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files.h"

extern char** environ;

namespace orvane::phone_sim {
namespace fs = std::filesystem;

namespace {

// java.util.Properties escaping; text outside ASCII becomes \uXXXX because the
// reader takes the file as ISO-8859-1.
std::string properties_escape(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto hex = [&out](unsigned v) {
    // Eight bytes are enough: the escape is six characters plus the terminating zero, because the
    // value is masked to 16 bits.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xffffu);
    out += buf;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case ':': case '=': case '#': case '!': out += '\\'; out += static_cast<char>(c); break;
        default:
          if (c < 0x20 || c == 0x7f) hex(c); else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // UTF-8 sequence: decode, emit as UTF-16 escapes; bad bytes become U+FFFD.
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : -1;
    unsigned cp = extra == 3 ? (c & 0x07u) : extra == 2 ? (c & 0x0fu) : (c & 0x1fu);
    // Testing extra first keeps -1 from being converted to a huge unsigned number, and the length
    // test rejects a sequence cut off by the end of the text.
    bool ok = extra > 0 && i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((d & 0xc0u) != 0x80u) ok = false; else cp = (cp << 6) | (d & 0x3fu);
    }
    if (!ok) {
      hex(0xfffd);
      // Only one byte is skipped, so reading resumes at the very next one and good text after a
      // bad byte is kept. A three-byte character missing its last byte gives two replacement
      // characters.
      ++i;
      continue;
    }
    // Java escapes are 16 bits wide, so higher code points need a surrogate pair. U+1F600 minus
    // 0x10000 is 0xF600; its upper part 0x3D gives d83d and its lower ten bits 0x200 give de00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      hex(0xd800 + (cp >> 10));
      hex(0xdc00 + (cp & 0x3ffu));
    } else {
      hex(cp);
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// Adds one line to a file, creating it if needed; if the file cannot be opened the line is dropped
// without an error. The newline is part of the same buffer, so text and line end normally go out
// in one write, and the loop goes on after a short one.
void append_line(const fs::path& file, std::string_view line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text(line);
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

// Builds the state for kDefaultSdk only. The Phone constructor then passes it to apply_release
// with the SDK that was asked for.
PhoneState default_state(const std::string& model, const std::string& serial) {
  PhoneState s;
  s.props = {
      {"ro.product.model", model},
      {"ro.product.name", "orvane_virtual"},
      {"ro.product.device", "virtual"},
      {"ro.product.brand", "Orvane"},
      {"ro.product.manufacturer", "Orvane"},
      {"ro.serialno", serial},
      {"ro.boot.serialno", serial},
      {"ro.build.version.release", release_name(kDefaultSdk)},
      {"ro.build.version.sdk", std::to_string(kDefaultSdk)},
      {"ro.build.type", "user"},
      {"ro.build.id", "UQ1A.240105.004"},
      {"ro.product.cpu.abi", "arm64-v8a"},
      {"ro.sf.lcd_density", "420"},
      {"sys.boot_completed", "1"},
      {"persist.sys.timezone", "UTC"},
  };
  return s;
}

// The size as seen in the current rotation. Width and height are overridden separately, with 0
// meaning no override, and an odd rotation swaps them: 1080x2400 at rotation 1 gives 2400x1080.
std::pair<int, int> logical_size(const PhoneState& state) {
  int w = state.override_width > 0 ? state.override_width : state.physical_width;
  int h = state.override_height > 0 ? state.override_height : state.physical_height;
  if (state.rotation % 2 == 1) std::swap(w, h);
  return {w, h};
}

std::string properties_text(const PhoneState& state) {
  // Later assignments win: knobs come first, then props, then the fixed keys below, so a knob
  // named display.width cannot hide the real value. The map also sorts the keys, so equal states
  // give equal text.
  std::map<std::string, std::string> all = state.knobs;
  for (const auto& [k, v] : state.props) all[k] = v;
  // Written without the swap that logical_size makes; the rotation has its own key, and a reader
  // has to combine the two.
  all["display.width"] = std::to_string(state.override_width > 0 ? state.override_width : state.physical_width);
  all["display.height"] = std::to_string(state.override_height > 0 ? state.override_height : state.physical_height);
  all["sdk"] = state.props.count("ro.build.version.sdk") ? state.props.at("ro.build.version.sdk")
                                                        : std::to_string(kDefaultSdk);
  all["display.density"] = std::to_string(state.override_density > 0 ? state.override_density : state.physical_density);
  all["display.rotation"] = std::to_string(state.rotation);
  all["display.state"] = state.display_on ? "2" : "1";
  all["battery.level"] = std::to_string(state.battery_level);
  all["companion.installed"] = state.companion_installed ? "true" : "false";
  std::string out = "# The virtual phone's state; rewritten whole on every change.\n";
  for (const auto& [k, v] : all) out += properties_escape(k) + "=" + properties_escape(v) + "\n";
  return out;
}

// The later initialisers read options_ because the parameter has been moved from. Members are
// initialised in the order they are declared, so options_ has to be declared ahead of folder_ and
// state_.
Phone::Phone(PhoneOptions options)
    : options_(std::move(options)),
      folder_{options_.dir},
      state_(default_state(options_.model, options_.serial)),
      boot_(std::chrono::steady_clock::now()) {
  apply_release(state_, options_.sdk);
}

// The detached reap threads use this object, so after killing the children the destructor waits,
// for 5 seconds at most, until they have emptied running_. kill_all takes proc_mutex_ itself and
// so has to run before the lock here.
Phone::~Phone() {
  kill_all();
  std::unique_lock lock(proc_mutex_);
  proc_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return running_.empty(); });
}

// Creates the folders and writes the first properties file, so readers find one before any
// update() has happened. Folders that already exist are fine, so a phone can be started again in
// the same place.
Status Phone::prepare() {
  std::error_code ec;
  for (const fs::path& p : {folder_.sockets(), folder_.fs() / "data/local/tmp", folder_.fs() / "sdcard/Download",
                            folder_.fs() / "bugreports"}) {
    fs::create_directories(p, ec);
    if (ec) return fail("cannot create " + p.string() + ": " + ec.message());
  }
  std::lock_guard lock(state_mutex_);
  write_properties_locked();
  return {};
}

// Returns a copy, so the caller can read it without a lock; later updates do not show in it.
PhoneState Phone::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

// The change runs while state_mutex_ is held, so it must work on the reference it is given and not
// call state(), update() or uptime_seconds(), which take the same mutex.
Status Phone::update(const std::function<void(PhoneState&)>& change) {
  std::lock_guard lock(state_mutex_);
  change(state_);
  write_properties_locked();
  return {};
}

void Phone::write_properties_locked() {
  (void)platform::write_file_atomically(folder_.properties(), properties_text(state_));
}

// Maps an absolute path on the phone to a file below the phone's fs folder, first by cleaning the
// text and then by checking where links lead. The target need not exist.
Result<fs::path> Phone::host_path(std::string_view phone_path) const {
  if (phone_path.empty() || phone_path[0] != '/') return fail(std::string(phone_path) + ": not an absolute path");
  if (phone_path.size() > 4096) return fail("path too long");
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= phone_path.size()) {
    const auto slash = phone_path.find('/', i);
    const auto end = slash == std::string_view::npos ? phone_path.size() : slash;
    const std::string part(phone_path.substr(i, end - i));
    if (part == "..") {
      // At the top there is nothing to remove and ".." stays at the root, as on a real system:
      // "/../sdcard/./a" becomes sdcard/a.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      if (part.find('\0') != std::string::npos) return fail("bad path");
      parts.push_back(part);
    }
    i = end + 1;
  }
  fs::path host = folder_.fs();
  for (const auto& p : parts) host /= p;
  std::error_code ec;
  // The cleaned text can still lead outside through a symbolic link in the tree, so both paths are
  // resolved before they are compared. The root is resolved too, since the phone's folder may
  // itself be reached through a link.
  const fs::path root = fs::weakly_canonical(folder_.fs(), ec);
  const fs::path real = fs::weakly_canonical(host, ec);
  if (ec) return fail(std::string(phone_path) + ": " + ec.message());
  const auto rel = real.lexically_relative(root);
  // Compares the first whole component, so a file whose name merely begins with two dots is not
  // refused. The path "/" gives "." here and is allowed.
  if (rel.empty() || *rel.begin() == "..") return fail(std::string(phone_path) + ": Permission denied");
  return host;
}

void Phone::add_event(std::string_view event) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(file_mutex_);
  append_line(folder_.events(), std::to_string(ms) + " " + std::string(event));
}

// Writes each line of the message as a log line of its own with the same time and process id. The
// lock spans the whole loop, so lines of another message cannot fall in between. An empty message
// still gives one line.
void Phone::log(char priority, std::string_view tag, std::string_view message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const int pid = static_cast<int>(::getpid());
  std::lock_guard lock(file_mutex_);
  std::size_t start = 0;
  while (start <= message.size()) {
    const auto nl = message.find('\n', start);
    const auto piece = message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    char head[96];
    // Seconds and zero-padded milliseconds: 1700000000005 becomes 1700000000.005. The tag is added
    // outside this fixed buffer, so a long one is not cut.
    std::snprintf(head, sizeof head, "%lld.%03lld %5d %5d %c ", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000), pid, pid, priority);
    append_line(folder_.logcat(), std::string(head) + std::string(tag) + ": " + std::string(piece));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// Measured on the steady clock, so setting the host's time does not make the uptime jump.
double Phone::uptime_seconds() const {
  std::lock_guard lock(state_mutex_);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - boot_).count();
}

void Phone::reset_boot_clock() {
  std::lock_guard lock(state_mutex_);
  boot_ = std::chrono::steady_clock::now();
}

// Starts a host program with the phone's fs folder as its working directory and its output on two
// pipes. cmdline is the text that processes() reports and signal_matching() searches; it may
// differ from argv.
Result<StartedProcess> Phone::start_process(const std::vector<std::string>& argv, const std::string& cmdline) {
  if (argv.empty()) return fail("nothing to start");
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  const std::string cwd = folder_.fs().string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id equals the child's pid. The kill calls on -pid elsewhere
  // depend on this to reach the child's helpers as well.
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals survive exec. run_daemon ignores SIGPIPE and blocks SIGTERM and
  // SIGINT, so without this reset a child could inherit that and not react to a plain SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_strings;
  const std::string dir_key = std::string(kPhoneDirEnv) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The phone folder variable is dropped because a fresh one is added below, and two entries
    // would leave it open which one counts. The daemon's own CLASSPATH is not passed on.
    if (entry.starts_with(dir_key) || entry.starts_with("CLASSPATH=")) continue;
    env_strings.emplace_back(entry);
  }
  std::error_code ec;
  env_strings.push_back(dir_key + fs::absolute(folder_.root, ec).string());
  // The pointers lead into the strings, so they are collected only once env_strings is complete;
  // adding another string later could move the others and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  pid_t pid = 0;
  // Held from the spawn until the child is listed, so kill_all and the signal methods cannot run
  // in between and miss a process that has already started.
  std::lock_guard lock(proc_mutex_);
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail(args[0] + ": " + std::strerror(rc));
  }
  running_[pid] = ProcessInfo{pid, cmdline};
  std::thread([this, pid] { reap(pid); }).detach();
  // Both read ends now belong to the caller, who has to close them. Since the write ends were
  // closed here, a reader sees the end of the output once the child's side has closed its copies.
  return StartedProcess{pid, out_pipe[0], err_pipe[0]};
}

void Phone::reap(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention: a normal exit keeps its code, and death by a signal gives 128
  // plus its number, so SIGKILL (9) shows as 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 255;
  // The group may hold helpers the process started (an encoder); they go with it.
  ::kill(-pid, SIGKILL);
  std::lock_guard lock(proc_mutex_);
  // Both tables change under one lock, so nobody sees a process that is neither running nor
  // finished.
  running_.erase(pid);
  exit_codes_[pid] = code;
  if (exit_codes_.size() > 256) exit_codes_.erase(exit_codes_.begin());
  proc_cv_.notify_all();
}

// Waits for reap to record the exit code; nothing comes back when the limit passes first, which is
// also the result for a pid that was never started here. The code stays in the table, so several
// callers can ask for it.
std::optional<int> Phone::wait_process(int pid, std::chrono::milliseconds limit) {
  std::unique_lock lock(proc_mutex_);
  const bool done = proc_cv_.wait_for(lock, limit, [&] { return exit_codes_.count(pid) > 0; });
  if (!done) return std::nullopt;
  return exit_codes_[pid];
}

std::vector<ProcessInfo> Phone::processes() const {
  std::lock_guard lock(proc_mutex_);
  std::vector<ProcessInfo> out;
  for (const auto& [pid, info] : running_) out.push_back(info);
  return out;
}

Result<int> Phone::signal_matching(const std::string& pattern, int signal) {
  if (pattern.size() > 1024) return fail("pattern too long");
  RE2::Options opts;
  // A bad pattern is reported through the returned error, so RE2 need not print it as well.
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return fail("bad pattern: " + re.error());
  int count = 0;
  std::lock_guard lock(proc_mutex_);
  for (const auto& [pid, info] : running_) {
    // The pattern may match anywhere in the command line, as with pkill -f. Only groups that
    // actually took the signal are counted, and 0 is a normal result, not an error.
    if (RE2::PartialMatch(info.cmdline, re) && ::kill(-pid, signal) == 0) ++count;
  }
  return count;
}

bool Phone::signal_pid(int pid, int signal) {
  std::lock_guard lock(proc_mutex_);
  // Only processes started by this phone can be signalled; other pids of the host are refused.
  if (running_.count(pid) == 0) return false;
  return ::kill(-pid, signal) == 0;
}

// Only sends the signal. The entries leave running_ later, when each reap thread has collected its
// child, so the table may still be filled when this returns.
void Phone::kill_all() {
  std::lock_guard lock(proc_mutex_);
  for (const auto& [pid, info] : running_) ::kill(-pid, SIGKILL);
}

}  // namespace orvane::phone_sim
