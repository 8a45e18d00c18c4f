/*
 * Offers pairing and mDNS announcements by running other programs: a pairing peer and
 * avahi-publish-service. open_pairing() starts the peer, learns its port from the first output
 * line, announces it and returns the address at once, while a detached thread waits for the
 * outcome and appends the host's key to the key file. connect_service() keeps at most one
 * announcer for the connect port, replacing the former one. The mutex guards the process ids,
 * which the destructor uses to stop whatever still runs.
 */
#include "tools/phone-sim/wireless.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "core/base/try.h"

extern char** environ;

namespace orvane::phone_sim {

namespace fs = std::filesystem;

namespace {

// Starts a program with standard output on a pipe (or /dev/null when `out` is
// null) and its errors in the phone's log; its pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, int* out) {
  int fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 places on descriptor 1
  // does not carry the flag and stays open.
  if (out != nullptr && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // posix_spawnp takes pointers to writable text, hence the copy. It must not change once args
  // points into its strings.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to close its write end, or reading would not see the end of output after the
  // child exits.
  if (out != nullptr) {
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
    } else {
      *out = fds[0];
    }
  }
  return pid;
}

void end_child(pid_t pid) {
  // To kill(), 0 means the own process group and -1 every process it may signal, so the "no child"
  // value must stop here. The wait below blocks until the child is gone and collects it.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// One line from `fd`, waiting at most `limit`; nothing at the end or the limit.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  // Set once for the whole line, so bytes that trickle in do not extend the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  char c;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Reads single bytes so that nothing after the newline is taken from the next call. A last
    // line without a newline is dropped.
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::string random_text(const char* alphabet, std::size_t alphabet_size, std::size_t length) {
  std::random_device rd;
  // Both bounds are inclusive, hence the minus one; alphabet_size must not be 0.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet_size - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[pick(rd)]);
  return out;
}

}  // namespace

fs::path trusted_keys_file(const fs::path& dir) { return dir / "adb_keys"; }

std::string service_instance_name(const std::string& serial) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // sizeof also counts the closing NUL, so 63 - 1 leaves the 62 letters and digits.
  return "adb-" + serial + "-" + random_text(kLetters, sizeof kLetters - 1, 6);
}

// options_ is declared before connect_instance_ and so is filled first; the name is built from the
// member because the parameter has been moved from.
Wireless::Wireless(WirelessOptions options)
    : options_(std::move(options)), connect_instance_(service_instance_name(options_.serial)) {}

Wireless::~Wireless() {
  std::vector<pid_t> ending;
  {
    std::lock_guard lock(mutex_);
    ending.swap(children_);
    ending.push_back(std::exchange(connect_announcer_, -1));
  }
  for (const pid_t pid : ending) {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
}

pid_t Wireless::announce(const std::string& instance, const std::string& type, int port) {
  // The same value as for a failed start, so callers handle "not announced" in one way.
  if (!options_.mdns) return -1;
  return spawn({"avahi-publish-service", instance, type, std::to_string(port)}, nullptr);
}

void Wireless::connect_service(std::optional<int> port) {
  pid_t old = -1;
  pid_t started = port ? announce(connect_instance_, "_adb-tls-connect._tcp", *port) : -1;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(connect_announcer_, started);
  }
  // Done after the lock is released, because it waits for the old announcer to exit.
  end_child(old);
}

Result<std::string> Wireless::pair_code() {
  static const char kDigits[] = "0123456789";
  // Kept as text, so a code such as 004217 keeps its leading zeros.
  const std::string code = random_text(kDigits, 10, 6);
  return TRY(open_pairing(service_instance_name(options_.serial), code)) + " " + code;
}

Result<std::string> Wireless::pair_qr(const std::string& name, const std::string& password) {
  if (name.empty() || password.empty()) return fail("pair-qr takes the QR code's service name and password");
  return open_pairing(name, password);
}

Result<std::string> Wireless::open_pairing(const std::string& instance, const std::string& password) {
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined counts as missing.
  if (!fs::exists(options_.pairing_program, ec)) {
    return fail("the pairing peer " + options_.pairing_program.string() + " is not built");
  }
  int out = -1;
  // The peer is given the connect service's instance name, fixed at construction, and not the name
  // under which this pairing is announced.
  const pid_t peer = spawn({options_.pairing_program.string(), "serve", "--password", password, "--address",
                            options_.address, "--guid", connect_instance_, "--wait",
                            std::to_string(options_.pairing_seconds)},
                           &out);
  if (peer < 0) return fail("cannot start the pairing peer");
  const auto first = read_line(out, std::chrono::seconds(10));
  unsigned port = 0;
  if (!first || std::sscanf(first->c_str(), "port %u", &port) != 1) {
    ::close(out);
    end_child(peer);
    return fail("the pairing peer did not open its port");
  }
  const pid_t announcer = announce(instance, "_adb-tls-pairing._tcp", static_cast<int>(port));
  {
    std::lock_guard lock(mutex_);
    children_.push_back(peer);
    if (announcer > 0) children_.push_back(announcer);
  }
  // The exchange runs in the peer; a success hands over the host's key.
  std::thread([this, out, peer, announcer] {
    std::string key;
    bool ok = false;
    // The limit starts anew for each line: 60 + 60 = 120 seconds by default. The loop normally
    // ends when the peer exits and its output closes.
    while (auto line = read_line(out, std::chrono::seconds(options_.pairing_seconds + 60))) {
      // The prefix is 11 characters long, and the rest of the line is the key.
      if (line->starts_with("client_key=")) key = line->substr(11);
      if (*line == "result=ok") ok = true;
    }
    ::close(out);
    int status = 0;
    ::waitpid(peer, &status, 0);
    end_child(announcer);
    std::lock_guard lock(mutex_);
    std::erase_if(children_, [&](pid_t p) { return p == peer || p == announcer; });
    // Needs both a key and the ok line, in either order, so a failed exchange adds nothing. The
    // file is appended to under the mutex, which keeps the lines of two pairings apart.
    if (ok && !key.empty()) std::ofstream(trusted_keys_file(options_.dir), std::ios::app) << key << "\n";
  }).detach();
  return options_.address + ":" + std::to_string(port);
}

}  // namespace orvane::phone_sim
