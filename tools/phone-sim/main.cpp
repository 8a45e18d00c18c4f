// phone-sim: a virtual Android phone that Debian's real adb talks to.
//
//   phone-sim start --dir DIR [--port PORT] [--model NAME] [--serial SERIAL]
//                   [--adb PATH] [--adb-port PORT] [--agent-classpath CP] [--java PATH]
//                   [--sdk N] [--tls] [--mdns] [--address IPV4]
//   phone-sim ctl --dir DIR ACTION [ARGS...]
//   phone-sim events --dir DIR [--follow] [--raw]
//   phone-sim stop --dir DIR
//   phone-sim daemon ...   (the phone itself in the foreground; `start` runs it)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/adb/adb.h"
#include "platform/run_captured.h"
#include "tools/phone-sim/daemon.h"
#include "tools/phone-sim/events.h"
#include "tools/phone-sim/release.h"
#include "tools/phone-sim/services.h"

// Handed to the daemon unchanged in run_start, so a PHONE_SIM_AGENT_CLASSPATH set for `start` is
// still there when run_daemon looks it up.
extern char** environ;

namespace ps = orvane::phone_sim;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef PHONE_SIM_AGENT_CLASSPATH
#define PHONE_SIM_AGENT_CLASSPATH ""
#endif

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  phone-sim start --dir DIR [--port PORT] [--model NAME] [--serial SERIAL]\n"
    "                  [--adb PATH] [--adb-port PORT] [--agent-classpath CP] [--java PATH]\n"
    "                  [--reboot-seconds N] [--sdk 33|34|35|36 (default 35)]\n"
    "                  [--tls] [--mdns] [--address IPV4]\n"
    "      --tls: the connect service speaks TLS only, as on Android 11+ (pair first;\n"
    "             start then prints the address without connecting adb)\n"
    "      --mdns: announce the connect and pairing services through avahi\n"
    "  phone-sim ctl --dir DIR ACTION [ARGS...]\n"
    "      actions: status, rotate [0|90|180|270|portrait|landscape|left|right],\n"
    "               drop-link, restore-link [PORT|new], plug-cable, unplug-cable,\n"
    "               battery LEVEL, screen WxH [DENSITY], density DPI, model NAME,\n"
    "               companion installed|missing, power on|off, reboot,\n"
    "               set KEY VALUE (a knob of the agent's host layer, e.g. video.fps 30),\n"
    "               hold-agent-start, release-agent-start (agents started meanwhile run\n"
    "               but their output, and so their readiness, waits for the release),\n"
    "               pair-code (opens the pairing service for 60 s; prints HOST:PORT CODE),\n"
    "               pair-qr NAME PASSWORD (the phone scanned a QR code; prints HOST:PORT)\n"
    "  phone-sim events --dir DIR [--follow] [--raw]\n"
    "  phone-sim stop --dir DIR\n";

// Options without a value.
bool is_flag(const std::string& word) {
  // A new flag has to be added here and nowhere else: parse_args stores it with the placeholder
  // value "1", and run_start uses the same test to leave that placeholder off the daemon's command
  // line.
  return word == "--follow" || word == "--raw" || word == "--tls" || word == "--mdns";
}

struct Args {
  std::string command;
  // Keyed by the option with its dashes, as in "--port". A repeated option keeps the last value
  // given.
  std::map<std::string, std::string> options;
  std::vector<std::string> rest;  // ctl: the action and its words
};

// Splits the command line into command, options and remaining words. Nothing comes back when there
// is no command, an option lacks its value, or an unknown word starts with "--"; main answers each
// of these with the usage text and exit code 2.
std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args a;
  a.command = argv[1];
  static const char* with_value[] = {"--dir", "--port", "--model", "--serial", "--adb", "--adb-port",
                                     "--agent-classpath", "--java", "--reboot-seconds", "--sdk",
                                     "--address"};
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    // The first plain word ends option parsing, and what follows belongs to the action even if it
    // starts with dashes. So `ctl --dir D battery 50` gives the options {--dir: D} and the words
    // battery and 50, while a --dir placed after the action would not be seen as an option.
    if (!a.rest.empty()) {
      a.rest.push_back(word);
      continue;
    }
    if (is_flag(word)) {
      a.options[word] = "1";
      continue;
    }
    if (std::find(std::begin(with_value), std::end(with_value), word) != std::end(with_value)) {
      if (i + 1 >= argc) return std::nullopt;
      a.options[word] = argv[++i];
      continue;
    }
    if (word.starts_with("--")) return std::nullopt;
    a.rest.push_back(word);
  }
  return a;
}

// An absent option gives 0 whatever the range, and an empty optional means the text was bad;
// callers that must tell "absent" from 0 look in the options themselves. With the range 0 to
// 65535, "5555" gives 5555, while "70000" and "-1" are refused.
std::optional<int> int_option(const Args& a, const std::string& name, int low, int high) {
  const auto it = a.options.find(name);
  if (it == a.options.end()) return 0;
  try {
    std::size_t used = 0;
    const int v = std::stoi(it->second, &used);
    // stoi stops quietly at the first character that is not a digit, so "80x" would pass as 80
    // without the length check. Text with no number, or one too large for an int, throws and ends
    // in the catch below.
    if (used != it->second.size() || v < low || v > high) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// Sends one request to the running phone; its reply, or nothing when no phone
// answers in DIR.
std::optional<std::string> ctl_request(const fs::path& dir, const std::vector<std::string>& words) {
  const int fd = ps::connect_socket_file(ps::PhoneFolder{dir}.control_socket());
  if (fd < 0) return std::nullopt;
  std::string line;
  // The words travel as one line with the byte 0x1f between them, so a word may hold spaces:
  // battery and 50 become "battery", 0x1f, "50" and a newline.
  for (std::size_t i = 0; i < words.size(); ++i) line += (i ? "\x1f" : "") + words[i];
  line += "\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  // The reply has no length or end mark; it is complete when the phone closes the connection.
  // There is no time limit, so the caller waits as long as the phone keeps the socket open.
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// Runs a program with an argument list; its output (standard error after
// standard output) and exit code.
std::pair<std::string, int> run_program(const std::vector<std::string>& argv) {
  orvane::platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  auto ran = orvane::platform::run_captured(spec, std::chrono::minutes(2));
  // A program that could not be run and one that passed the two minute limit both report -1, which
  // keeps them apart from an ordinary exit code.
  if (!ran) return {argv[0] + ": " + ran.error(), -1};
  return {ran->out.bytes + ran->err.bytes, ran->timed_out ? -1 : ran->exit_code};
}

std::vector<std::string> adb_command(const Args& a, std::vector<std::string> words) {
  std::vector<std::string> argv = {a.options.count("--adb") ? a.options.at("--adb") : "adb"};
  // adb takes -P as a global option, so it has to stand before the subcommand words appended
  // below.
  if (a.options.count("--adb-port")) {
    argv.push_back("-P");
    argv.push_back(a.options.at("--adb-port"));
  }
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

// Turns a reply into output and an exit code. A reply starting with "ok\n" has its remainder
// printed on standard output and gives 0; any other reply goes to standard error, without its
// "error: " prefix if it has one, and gives 1.
int print_reply(const std::optional<std::string>& reply) {
  if (!reply) {
    std::cerr << "phone-sim: no virtual phone runs in that folder\n";
    return 1;
  }
  if (reply->starts_with("ok\n")) {
    std::cout << reply->substr(3) << std::flush;
    return 0;
  }
  std::cerr << "phone-sim: " << (reply->starts_with("error: ") ? reply->substr(7) : *reply);
  return 1;
}

// Runs the phone in this process until it is stopped. Until the "ready" line is out, standard
// output is the channel to run_start, which reads exactly one line from it: either "ready PORT" or
// the reason for the failure.
int run_daemon(const Args& a, const fs::path& dir) {
  ps::DaemonOptions options;
  options.phone.dir = dir;
  if (a.options.count("--model")) options.phone.model = a.options.at("--model");
  if (a.options.count("--serial")) options.phone.serial = a.options.at("--serial");
  if (a.options.count("--java")) options.phone.java = a.options.at("--java");
  // The command line wins over the environment variable, which wins over the path built in at
  // compile time. A variable that is set but empty still counts as set.
  options.phone.agent_classpath = a.options.count("--agent-classpath") ? a.options.at("--agent-classpath")
                                  : std::getenv("PHONE_SIM_AGENT_CLASSPATH") != nullptr
                                      ? std::getenv("PHONE_SIM_AGENT_CLASSPATH")
                                      : PHONE_SIM_AGENT_CLASSPATH;
  const auto port = int_option(a, "--port", 0, 65535);
  const auto adb_port = int_option(a, "--adb-port", 0, 65535);
  const auto reboot = int_option(a, "--reboot-seconds", 0, 600);
  // The optionals are empty only for bad text or a value out of range; an option that was not
  // given arrives as 0 and passes.
  if (!port || !adb_port || !reboot) {
    // Errors up to this stage go to standard output on purpose: `start` shows this line to the
    // user, while the daemon's standard error goes to the log file.
    std::cout << "error: bad port or number" << std::endl;
    return 2;
  }
  if (a.options.count("--sdk")) {
    const auto sdk = ps::parse_sdk(a.options.at("--sdk"));
    if (!sdk) {
      std::cout << "error: --sdk must be one of 33, 34, 35, 36" << std::endl;
      return 2;
    }
    options.phone.sdk = *sdk;
  }
  options.port = *port;
  options.adb_server_port = *adb_port;
  options.tls = a.options.count("--tls") > 0;
  options.mdns = a.options.count("--mdns") > 0;
  if (a.options.count("--address")) options.address = a.options.at("--address");
  std::error_code self_ec;
  // The pairing program is looked up beside this executable, so the two have to be installed in
  // the same folder.
  options.pairing_program = fs::read_symlink("/proc/self/exe", self_ec).parent_path() / "pairing_test_phone";
  // Copied only when given, because int_option returns 0 for a missing option and that would
  // replace the default in DaemonOptions.
  if (a.options.count("--reboot-seconds")) options.reboot_seconds = *reboot;
  ::signal(SIGPIPE, SIG_IGN);
  ps::Daemon daemon(options);
  if (auto s = daemon.start(); !s.ok()) {
    std::cout << "error: " << s.error() << std::endl;
    return 1;
  }
  {
    std::ofstream pid(ps::PhoneFolder{dir}.pid_file(), std::ios::trunc);
    pid << ::getpid() << "\n";
  }
  // Must be flushed before standard output is pointed at the log file below, or the line would
  // land in the log and `start` would wait for it in vain.
  std::cout << "ready " << daemon.wifi_port() << std::endl;
  // From here on the phone's own messages go to its log file.
  const int log = ::open(ps::PhoneFolder{dir}.daemon_log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log >= 0) {
    ::dup2(log, 1);
    ::close(log);
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // The detached thread holds a reference to daemon. That works because after this point the
  // function leaves through _exit, so the object is not destroyed under it.
  std::thread([&daemon, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    (void)daemon.control({"stop"});
  }).detach();
  daemon.wait();
  // The adb server forgets the Wi-Fi transport instead of retrying it.
  int server = options.adb_server_port;
  // 0 means no --adb-port was given; the environment is asked next, and without a port from there
  // either, the disconnect is skipped.
  if (server == 0) server = ps::adb_server_port_from_env().value_or(0);
  if (server > 0) (void)ps::adb_host_request(server, "host:disconnect:" + daemon.wifi_serial());
  std::error_code ec;
  // run_stop watches for this file to vanish, so the adb disconnect above has to come first if it
  // is to be done by the time `stop` returns.
  fs::remove(ps::PhoneFolder{dir}.control_socket(), ec);
  fs::remove(ps::PhoneFolder{dir}.pid_file(), ec);
  daemon.phone().kill_all();
  // endl matters here, since _exit does not flush the C++ streams.
  std::cout << "stopped" << std::endl;
  ::_exit(0);  // transports' threads end with the process
}

// Starts this same executable as a background daemon, reads its one-line answer, and then drives
// adb until the phone is listed as ready. Success prints the serial alone on standard output, so a
// script can capture it.
int run_start(const Args& a, const fs::path& dir) {
  if (ctl_request(dir, {"ping"})) {
    std::cerr << "phone-sim: a virtual phone already runs in " << dir << "\n";
    return 1;
  }
  std::error_code self_ec;
  const std::string self = fs::read_symlink("/proc/self/exe", self_ec).string();
  // This is only the name the daemon shows as its argv[0]; the spawn below goes through
  // /proc/self/exe in either case.
  std::vector<std::string> argv = {self_ec ? std::string("/proc/self/exe") : self, "daemon"};
  for (const auto& [k, v] : a.options) {
    argv.push_back(k);
    // Flags go without their stored "1", which the daemon would otherwise take as a plain word.
    // --dir is replaced by the absolute path, so both processes name the same folder.
    if (!is_flag(k)) argv.push_back(k == "--dir" ? dir.string() : v);
  }
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 loses the close-on-exec mark, so the daemon keeps just that one end
  // of the pipe.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const std::string log = ps::PhoneFolder{dir}.daemon_log().string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the daemon from the caller's terminal, so it outlives the shell
  // that ran `start`.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  if (rc != 0) {
    std::cerr << "phone-sim: cannot start the phone: " << std::strerror(rc) << "\n";
    return 1;
  }
  std::string line;
  pollfd p{out_pipe[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char c;
  // Polls in steps of 100 ms so the 10 second deadline is checked even when the daemon stays
  // silent. The answer is read byte by byte up to the newline; if the daemon dies first, the
  // closed pipe ends the loop at once, because our own write end was closed above.
  while (std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 100) >= 0) {
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    if (::read(out_pipe[0], &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  ::close(out_pipe[0]);
  if (!line.starts_with("ready ")) {
    std::cerr << "phone-sim: the phone did not start: " << (line.empty() ? "no answer" : line) << "\n";
    ::kill(pid, SIGTERM);
    return 1;
  }
  const std::string serial =
      (a.options.count("--address") ? a.options.at("--address") : std::string("127.0.0.1")) + ":" + line.substr(6);
  if (a.options.count("--tls")) {
    // Like a phone with wireless debugging on: adb pairs, then connects.
    std::cout << serial << std::endl;
    return 0;
  }
  const auto [connect_out, connect_code] = run_program(adb_command(a, {"connect", serial}));
  // The text decides, not the exit code, because adb connect can report a failure and still exit
  // with 0. "already connected to" also matches, while "failed to connect to" does not.
  if (connect_out.find("connected to") == std::string::npos) {
    std::cerr << "phone-sim: adb connect " << serial << " failed: " << connect_out;
    (void)ctl_request(dir, {"stop"});
    return 1;
  }
  // A successful connect does not yet mean the device is usable, so the list is polled up to 100
  // times with 100 ms between tries, which is at least 10 seconds.
  for (int i = 0; i < 100; ++i) {
    const auto [devices, code] = run_program(adb_command(a, {"devices"}));
    const auto ready = orvane::adb::ready_serials(devices);
    if (std::find(ready.begin(), ready.end(), serial) != ready.end()) {
      std::cout << serial << std::endl;
      return 0;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::cerr << "phone-sim: adb does not list " << serial << " as a device\n";
  (void)ctl_request(dir, {"stop"});
  return 1;
}

// Sends the stop request, then gives the daemon up to 5 seconds (100 checks, 50 ms apart) to
// remove its control socket. The exit code comes from the reply to the request, not from that
// wait.
int run_stop(const fs::path& dir) {
  std::string pid_text;
  std::ifstream(ps::PhoneFolder{dir}.pid_file()) >> pid_text;
  const auto reply = ctl_request(dir, {"stop"});
  if (!reply) {
    std::cerr << "phone-sim: no virtual phone runs in " << dir << "\n";
    return 1;
  }
  // Wait for the daemon to be gone (its control socket disappears).
  for (int i = 0; i < 100 && fs::exists(ps::PhoneFolder{dir}.control_socket()); ++i) std::this_thread::sleep_for(50ms);
  return print_reply(reply);
}

// Prints the events file from its start, then ends, or with --follow keeps checking for more every
// 100 ms. Lines for which describe_event returns no text are left out unless --raw is given.
int run_events(const Args& a, const fs::path& dir) {
  const fs::path file = ps::PhoneFolder{dir}.events();
  std::ifstream in(file, std::ios::binary);
  const bool follow = a.options.count("--follow") > 0;
  const bool raw = a.options.count("--raw") > 0;
  std::string line;
  while (true) {
    while (std::getline(in, line)) {
      if (in.eof()) {
        // A line still being written: wait for its end.
        in.clear();
        // Steps back over the partial text so the next round reads the line from its beginning:
        // after "17 rot" the position moves back 6 bytes. Without --follow such an unfinished line
        // is not printed.
        in.seekg(-static_cast<std::streamoff>(line.size()), std::ios::cur);
        break;
      }
      if (raw) {
        std::cout << line << "\n";
      } else if (const auto text = ps::describe_event(line)) {
        std::cout << *text << "\n";
      }
    }
    std::cout << std::flush;
    if (!follow) return 0;
    // Reaching the end leaves the stream in a failed state in which every later read would fail
    // too. The reopening below covers a follower started before the events file exists.
    in.clear();
    if (!in.is_open()) in.open(file, std::ios::binary);
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

// Exit codes: 0 for success, 1 when the work failed, 2 when the command line was wrong.
int main(int argc, char** argv) {
  const auto args = parse_args(argc, argv);
  if (!args || args->command == "--help" || args->command == "help") {
    std::cerr << kUsage;
    return args ? 0 : 2;
  }
  if (!args->options.count("--dir")) {
    std::cerr << "phone-sim: --dir DIR is needed\n" << kUsage;
    return 2;
  }
  std::error_code ec;
  const fs::path dir = fs::absolute(args->options.at("--dir"), ec);
  const std::string& cmd = args->command;
  if (cmd == "start" || cmd == "daemon") {
    // Only `start` and `daemon` create the folder; the other commands expect one that a phone
    // already uses. It has to exist before run_start, which opens the daemon's log in it.
    fs::create_directories(dir, ec);
    if (ec) {
      std::cerr << "phone-sim: cannot create " << dir << ": " << ec.message() << "\n";
      return 1;
    }
    return cmd == "start" ? run_start(*args, dir) : run_daemon(*args, dir);
  }
  if (cmd == "ctl") {
    if (args->rest.empty()) {
      std::cerr << kUsage;
      return 2;
    }
    return print_reply(ctl_request(dir, args->rest));
  }
  if (cmd == "stop") return run_stop(dir);
  if (cmd == "events") return run_events(*args, dir);
  std::cerr << "phone-sim: unknown command " << cmd << "\n" << kUsage;
  return 2;
}
