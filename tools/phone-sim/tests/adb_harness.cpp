/*
 * Helpers for end-to-end tests that drive a simulated phone through real processes and sockets.
 * Short commands go through run, which waits and returns all their output; long-running ones go
 * through a Follower, which reads a child's stdout from a pipe while the child runs. PhoneHarness
 * starts the phone and builds the adb and ctl command lines that it passes to run. The waiting
 * helpers report a timeout as false rather than throwing.
 */
#include "tools/phone-sim/tests/adb_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/process.h"
#include "platform/run_captured.h"

extern char** environ;

namespace orvane::phone_sim::testing {
using namespace std::chrono_literals;

namespace {

// Returns the child's pid, or -1 if it could not be started. The caller must reap the child and
// still owns both descriptors.
int spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // posix_spawnp takes non-const char pointers, so args points into this copy, which must stay
  // unchanged until the call returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& s : copy) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

// The argv must hold at least the program name. If the command cannot be run, the exit code is -1
// and err carries the reason.
Ran run(const std::vector<std::string>& argv) {
  orvane::platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  auto ran = orvane::platform::run_captured(spec, std::chrono::nanoseconds::max());
  if (!ran) return {"", ran.error(), -1};
  return {std::move(ran->out.bytes), std::move(ran->err.bytes), ran->exit_code};
}

Follower::Follower(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The write end has to be closed here once the child has its copy; while this process held it, a
  // read would never report the end of the output.
  pid_ = spawn(argv, out[1], null);
  ::close(null);
  ::close(out[1]);
  fd_ = out[0];
}

Follower::~Follower() {
  kill();
  if (fd_ >= 0) ::close(fd_);
}

// Waiting after the signal reaps the child, so no zombie is left. The pipe stays open, and output
// already written can still be read.
void Follower::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call, such as the destructor's, do nothing instead of signalling a pid that
    // may by then belong to another process.
    pid_ = -1;
  }
}

// The predicate sees all output collected so far, not just the new part, and is tested before any
// waiting; text that arrived earlier can satisfy it at once.
bool Follower::read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (!done(output_)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // The output ended or the read failed, so nothing more can arrive and waiting out the limit
    // would be pointless.
    if (n <= 0) return done(output_);
    output_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Waits until every holder of the pipe's write end has closed it, so a descendant that inherited
// stdout can delay the end past the child's own exit. Output read meanwhile is kept.
bool Follower::wait_end(std::chrono::milliseconds limit) {
  bool ended = false;
  read_until([&](const std::string&) { return ended; }, 1ms);
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    // Short waits let the loop recheck its deadline, which it can overrun by about 100 ms.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return true;
    output_.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

// The caller owns the returned descriptor; -1 means the connection failed.
int connect_local(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{10, 0};  // no test waits forever on a reply
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Discards whatever still arrives until the peer closes. A reset connection counts as ended too,
// since recv then returns -1.
bool socket_ends(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Members are initialised in declaration order, so home must be declared before phone_, and phone_
// before dir and adb_port. A failed start does not throw: serial is then not set here and
// start_error holds the reason, so a test should look at it first.
PhoneHarness::PhoneHarness(std::vector<std::string> extra)
    : phone_(home.root() / "phone"), dir(phone_.dir), adb_port(std::stoi(phone_.adb_port)) {
  std::vector<std::string> args = {"--model", "E2E Phone", "--serial", "E2E0042"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto started = phone_.start(args, true);
  if (started) {
    serial = phone_.serial;
  } else {
    start_error = started.error();
  }
}

std::vector<std::string> PhoneHarness::adb_argv(std::vector<std::string> args) const { return phone_.adb_argv(args); }

Ran PhoneHarness::adb(std::vector<std::string> args) const { return run(adb_argv(std::move(args))); }

// Talks to the simulator through its own program and directory, without going through adb.
Ran PhoneHarness::ctl(std::vector<std::string> args) const {
  std::vector<std::string> argv = {phone_sim(), "ctl", "--dir", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

bool PhoneHarness::wait_listed(const std::string& target, bool listed, std::chrono::milliseconds limit) const {
  return phone_.wait_listed(target, listed, limit);
}

}  // namespace orvane::phone_sim::testing
