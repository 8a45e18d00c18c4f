/*
 * Builds a throwaway network with the ip tool, then runs dbus-daemon, avahi-daemon and one
 * avahi-publish process per record as children. The constructor works in steps that each need the
 * one before, and stops at the first failure with a text in error_, which is what available()
 * tests. Each long-running child gets an entry in procs_ and its own output file, and that file is
 * polled to learn when the child is ready. Records last as long as their publisher runs, so
 * withdrawing one means ending its process.
 */
#include "tests/mdns/mdns_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvane::testing {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so output can be polled before it exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts a program with no input and with stdout and stderr in one file. Returns -1 if it could
// not be started; otherwise the caller has to reap the pid.
pid_t spawn_to(const std::vector<std::string>& argv, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order: this must follow the open of 1, or stderr would go to the old
  // stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// True means the child was reaped, so its pid must not be signalled or waited for again. False
// leaves it to the caller, who still has to end and reap it.
bool wait_exit(pid_t pid, int millis, int* status) {
  for (int waited = 0; waited <= millis; waited += 10) {
    if (waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

MdnsNamespace::MdnsNamespace(bool with_daemon) {
  if (geteuid() != 0) {
    error_ = "needs root to create a network namespace";
    return;
  }
  std::random_device rd;
  ns_ = "orvmdns-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
  dir_ = fs::temp_directory_path() / ns_;
  // Must exist before the first run(), which writes cmd.out into dir_.
  fs::create_directories(dir_ / "run");
  if (!run({"ip", "netns", "add", ns_})) {
    error_ = "ip netns add failed (network namespaces unavailable): " + slurp(dir_ / "cmd.out");
    return;
  }
  // Set only after success, so the destructor deletes no namespace that was never added.
  ns_created_ = true;
  // A veth pair gives the daemon a multicast interface that exists only here.
  if (!run({"ip", "-n", ns_, "link", "set", "lo", "up"}) ||
      !run({"ip", "-n", ns_, "link", "add", "orv0", "type", "veth", "peer", "name", "orv1"}) ||
      !run({"ip", "-n", ns_, "link", "set", "orv0", "up"}) || !run({"ip", "-n", ns_, "link", "set", "orv1", "up"}) ||
      !run({"ip", "-n", ns_, "addr", "add", "192.0.2.1/24", "dev", "orv0"})) {
    error_ = "could not set up the namespace's interfaces: " + slurp(dir_ / "cmd.out");
    return;
  }
  // libdbus reads the bus address from the environment once per process, so
  // every namespace of this process uses the same socket path.
  const fs::path bus_dir = fs::temp_directory_path() / ("orvmdns-bus-" + std::to_string(getpid()));
  fs::create_directories(bus_dir);
  const fs::path bus = bus_dir / "bus";
  // The wait below takes the path's existence as the sign that the bus is up, so a socket left by
  // an earlier object would end it too soon.
  fs::remove(bus);
  std::ofstream(dir_ / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
      << bus.string()
      << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n    <allow send_type=\"method_call\"/>\n"
         "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
  std::ofstream(dir_ / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=orv0\n"
                                        "enable-dbus=yes\n[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  // With --nofork the daemon stays the direct child, so the recorded pid is the one to stop.
  auto dbus = start("dbus", {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork"});
  // Waits up to 500 times 10 ms, about 5 s.
  for (int i = 0; i < 500 && !fs::exists(bus); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (procs_[dbus].pid < 0 || !fs::exists(bus)) {
    error_ = "dbus-daemon did not start: " + slurp(procs_[dbus].output);
    return;
  }
  if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    had_bus_ = true;
    saved_bus_ = old;
  }
  // Has to come before avahi-daemon and the publishers start, since they inherit the address
  // through environ.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
  if (!with_daemon) return;
  // avahi-daemon keeps its pid file and socket in /run/avahi-daemon: give it a
  // private /run in its own mount namespace so it never meets another daemon.
  auto avahi = start("avahi", {"ip", "netns", "exec", ns_, "unshare", "-m", "sh", "-c",
                               "mount --bind \"$0\" /run && exec avahi-daemon -f \"$1\" --no-drop-root "
                               "--no-chroot --no-rlimits",
                               (dir_ / "run").string(), (dir_ / "avahi.conf").string()});
  if (!wait_for_output(avahi, "Server startup complete", 10000)) {
    error_ = "avahi-daemon did not start: " + slurp(procs_[avahi].output);
  }
}

MdnsNamespace::~MdnsNamespace() {
  // setns moves only the calling thread, so the object must be destroyed on the thread that called
  // enter().
  if (saved_net_ >= 0) {
    (void)setns(saved_net_, CLONE_NEWNET);
    close(saved_net_);
  }
  // Publishers end before avahi-daemon, and that before the bus they talk over.
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) stop(*it);
  if (ns_created_) run({"ip", "netns", "del", ns_});
  if (had_bus_) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_bus_.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // With an error_code remove_all reports failure instead of throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
  fs::remove_all(fs::temp_directory_path() / ("orvmdns-bus-" + std::to_string(getpid())), ec);
}

bool MdnsNamespace::publish(const std::string& instance, const std::string& type, const std::string& host,
                            const std::string& ipv4, int port) {
  // insert tells whether the host is new; a second service on phone.local starts no second address
  // publisher.
  if (hosts_.insert(host).second) {
    // -R leaves out the reverse record, so two hosts can share one address without both claiming
    // it.
    auto address = start("address-" + host, {"avahi-publish-address", "-R", host, ipv4});
    if (!wait_for_output(address, "Established", 10000)) {
      error_ = "could not publish " + host + ": " + slurp(procs_[address].output);
      return false;
    }
  }
  auto service = start(instance, {"avahi-publish-service", "-H", host, instance, type, std::to_string(port)});
  if (!wait_for_output(service, "Established", 10000)) {
    error_ = "could not publish " + instance + ": " + slurp(procs_[service].output);
    return false;
  }
  return true;
}

bool MdnsNamespace::enter() {
  if (!available()) return false;
  // Opening the current namespace again would put the private one in saved_net_ and lose the way
  // back.
  if (saved_net_ >= 0) return true;
  // thread-self, because the namespace belongs to the calling thread and may differ from the main
  // thread's.
  const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
  const bool moved = own >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) close(target);
  if (!moved) {
    if (own >= 0) close(own);
    error_ = "could not enter the network namespace " + ns_;
    return false;
  }
  saved_net_ = own;
  return true;
}

// Ends every publisher started under this name, whatever its service type.
void MdnsNamespace::withdraw(const std::string& instance) {
  for (auto& p : procs_) {
    if (p.name == instance) stop(p);
  }
}

// Each call overwrites cmd.out, so after a failure it holds the output of the command that failed.
bool MdnsNamespace::run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn_to(argv, dir_ / "cmd.out");
  int status = 0;
  if (pid < 0) return false;
  if (!wait_exit(pid, 20000, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A program that fails to start still gets an entry, with pid -1. Callers keep the index because a
// reference into procs_ could dangle when the vector grows.
std::size_t MdnsNamespace::start(const std::string& name, const std::vector<std::string>& argv) {
  Proc p;
  p.name = name;
  p.output = dir_ / ("proc-" + std::to_string(procs_.size()) + ".out");
  p.pid = spawn_to(argv, p.output);
  procs_.push_back(p);
  return procs_.size() - 1;
}

bool MdnsNamespace::wait_for_output(std::size_t index, const std::string& words, int millis) {
  Proc& p = procs_[index];
  for (int waited = 0; waited <= millis; waited += 20) {
    // Read before the exit check, so words already written by a child that has since ended still
    // count.
    if (slurp(p.output).find(words) != std::string::npos) return true;
    int status = 0;
    if (p.pid < 0) return false;
    if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
      p.pid = -1;  // ended and reaped
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void MdnsNamespace::stop(Proc& p) {
  // Makes a second stop harmless, as after withdraw, and matters for -1: kill(-1, ...) would
  // signal every process this one may signal.
  if (p.pid <= 0) return;
  kill(p.pid, SIGTERM);
  int status = 0;
  if (!wait_exit(p.pid, 5000, &status)) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, &status, 0);
  }
  p.pid = -1;
}

}  // namespace orvane::testing
