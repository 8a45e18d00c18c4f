/*
 * Runs shell lines inside the simulator: commands are C++ functions working on the Phone, and
 * app_process launches a real Java process. run_shell_line parses a line and walks its pipelines,
 * and run_pipeline runs the stages one after another, passing stdout on as text. For each stage
 * run_command expands variables and applies redirections, then run_words handles the shell's own
 * words and looks the rest up in the builtins table. A builtin receives an Invocation, writes to
 * its ShellOutput and returns the exit status. The ShellSession carries the variables, last status
 * and exit request from one pipeline to the next.
 */
#include "tools/phone-sim/shell_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/try.h"
#include "tools/phone-sim/release.h"
#include "tools/phone-sim/shell_line.h"

namespace orvane::phone_sim {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Limits both a file read whole into memory and the output kept between two pipeline stages.
constexpr std::uintmax_t kMaxCatBytes = 16u * 1024 * 1024;

// What one builtin call works with. The session, the output and the input text are borrowed and
// valid only during the call, while args and env are the command's own copies.
struct Invocation {
  ShellSession& session;
  std::vector<std::string> args;  // args[0]: the command's name
  std::map<std::string, std::string> env;
  ShellOutput& io;
  std::string_view input;
  Phone& phone() { return session.phone; }
  // Returns the status it was given, so a builtin can report and leave in one statement.
  int error(const std::string& text, int status = 1) {
    io.err(text + "\n");
    return status;
  }
};

// The whole text must be one number: "-5" is accepted, while "", "+5", "12x" and a value beyond
// long long give nothing.
std::optional<long long> parse_int(std::string_view text) {
  long long v = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

// `ok` is what tells an empty file from a failed read, as both return an empty string. Only
// regular files are opened, since reading a pipe or a device might never end.
std::string read_file(const fs::path& path, bool& ok) {
  ok = false;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kMaxCatBytes) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  ok = static_cast<bool>(in) || in.eof();
  return text.str();
}

// Where a command's stdout and stderr go after its redirections.
class RoutedOutput : public ShellOutput {
 public:
  enum class Target { Out, Err, Null, File };
  struct Route {
    Target target = Target::Out;
    int fd = -1;
  };
  // The index into routes_ is the descriptor number, so 1 starts at the parent's stdout and 2 at
  // its stderr. Entry 0 is not used for output.
  explicit RoutedOutput(ShellOutput& parent) : parent_(parent) { routes_[2].target = Target::Err; }
  ~RoutedOutput() override {
    for (int fd : owned_) ::close(fd);
  }
  void out(std::string_view d) override { send(routes_[1], d); }
  void err(std::string_view d) override { send(routes_[2], d); }
  bool closed() const override { return parent_.closed(); }

  Route routes_[3];
  // Files are closed from this list and not from the routes, because after "2>&1" two routes hold
  // the same descriptor.
  std::vector<int> owned_;

 private:
  void send(const Route& r, std::string_view d) {
    switch (r.target) {
      case Target::Out: parent_.out(d); break;
      case Target::Err: parent_.err(d); break;
      case Target::Null: break;
      case Target::File:
        // A short write is continued from where it stopped; an error drops the rest without
        // telling the command.
        for (std::size_t done = 0; done < d.size();) {
          const ssize_t n = ::write(r.fd, d.data() + done, d.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        break;
    }
  }
  ShellOutput& parent_;
};

// A pipeline stage's stdout kept for the next stage; stderr passes on.
class PipeOutput : public ShellOutput {
 public:
  explicit PipeOutput(ShellOutput& parent) : parent_(parent) {}
  void out(std::string_view d) override {
    // A chunk that would pass the limit is dropped whole and the stage keeps running.
    if (text.size() + d.size() <= kMaxCatBytes) text.append(d);
  }
  void err(std::string_view d) override { parent_.err(d); }
  bool closed() const override { return parent_.closed(); }
  std::string text;

 private:
  ShellOutput& parent_;
};

class NullOutput : public ShellOutput {
 public:
  void out(std::string_view) override {}
  void err(std::string_view) override {}
  // Never closed, so a background command that loops until its reader leaves, such as a following
  // logcat, runs on.
  bool closed() const override { return false; }
};

// Sleeps in small steps so that a closed stream ends the wait.
bool pause_for(ShellOutput& io, std::chrono::milliseconds total) {
  // The steady clock keeps the wait right when the wall clock is changed.
  const auto end = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < end) {
    if (io.closed()) return false;
    // The added millisecond matters at the end: with 0.4 ms left the cast gives 0, and the loop
    // would spin without sleeping.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        50ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()) + 1ms));
  }
  return !io.closed();
}

// ---- commands ---------------------------------------------------------------

int cmd_echo(Invocation& inv) {
  std::size_t i = 1;
  bool newline = true;
  // Only a first argument of exactly "-n" is an option. For "echo -n a b" the words start at index
  // 2 and "a b" is printed without a newline.
  if (inv.args.size() > 1 && inv.args[1] == "-n") {
    newline = false;
    ++i;
  }
  std::string text;
  for (std::size_t first = i; i < inv.args.size(); ++i) text += (i == first ? "" : " ") + inv.args[i];
  if (newline) text += "\n";
  inv.io.out(text);
  return 0;
}

int cmd_getprop(Invocation& inv) {
  const auto state = inv.phone().state();
  if (inv.args.size() == 1) {
    std::string text;
    for (const auto& [k, v] : state.props) text += "[" + k + "]: [" + v + "]\n";
    inv.io.out(text);
    return 0;
  }
  const auto it = state.props.find(inv.args[1]);
  // A missing property prints the second argument if there is one and an empty line otherwise; the
  // status is 0 either way.
  inv.io.out((it != state.props.end() ? it->second : inv.args.size() > 2 ? inv.args[2] : "") + "\n");
  return 0;
}

int cmd_wm(Invocation& inv) {
  if (inv.args.size() < 2) return inv.error("usage: wm size [reset|WxH] | wm density [reset|DPI]", 255);
  const std::string& what = inv.args[1];
  if (what == "size") {
    if (inv.args.size() == 2) {
      const auto s = inv.phone().state();
      std::string text = "Physical size: " + std::to_string(s.physical_width) + "x" + std::to_string(s.physical_height) + "\n";
      if (s.override_width > 0) {
        text += "Override size: " + std::to_string(s.override_width) + "x" + std::to_string(s.override_height) + "\n";
      }
      inv.io.out(text);
      return 0;
    }
    // Zero in both fields is how "no override" is stored, so "reset" just leaves them at 0 and the
    // query above prints no override line.
    int w = 0;
    int h = 0;
    if (inv.args[2] != "reset") {
      const auto x = inv.args[2].find('x');
      const auto pw = x == std::string::npos ? std::nullopt : parse_int(std::string_view(inv.args[2]).substr(0, x));
      const auto ph = x == std::string::npos ? std::nullopt : parse_int(std::string_view(inv.args[2]).substr(x + 1));
      // The range is checked while the values are still long long, before they are narrowed to
      // int. "1080x2340" splits at index 4 into 1080 and 2340.
      if (!pw || !ph || *pw < 1 || *ph < 1 || *pw > 10000 || *ph > 10000) {
        return inv.error("Error: bad size " + inv.args[2], 255);
      }
      w = static_cast<int>(*pw);
      h = static_cast<int>(*ph);
    }
    (void)inv.phone().update([&](PhoneState& s) {
      s.override_width = w;
      s.override_height = h;
    });
    return 0;
  }
  if (what == "density") {
    if (inv.args.size() == 2) {
      const auto s = inv.phone().state();
      std::string text = "Physical density: " + std::to_string(s.physical_density) + "\n";
      if (s.override_density > 0) text += "Override density: " + std::to_string(s.override_density) + "\n";
      inv.io.out(text);
      return 0;
    }
    int d = 0;
    if (inv.args[2] != "reset") {
      const auto v = parse_int(inv.args[2]);
      // Here too 0 means no override, which the lower bound of 72 keeps a caller from setting by
      // number.
      if (!v || *v < 72 || *v > 1000) return inv.error("Error: bad density " + inv.args[2], 255);
      d = static_cast<int>(*v);
    }
    (void)inv.phone().update([&](PhoneState& s) { s.override_density = d; });
    return 0;
  }
  return inv.error("Error: unknown command '" + what + "'", 255);
}

// The same lines the agent's injected events leave.
void press_key(Phone& phone, int code) {
  // Action 0 is the press and 1 the release, so readers of the events see a complete key stroke.
  phone.add_event("key action=0 code=" + std::to_string(code) + " meta=0 flags=0 source=257 repeat=0");
  phone.add_event("key action=1 code=" + std::to_string(code) + " meta=0 flags=0 source=257 repeat=0");
  // The power keys switch the panel as on a phone.
  if (code == 26 || code == 223 || code == 224) {
    (void)phone.update([code](PhoneState& s) { s.display_on = code == 224 ? true : code == 223 ? false : !s.display_on; });
  }
}

int cmd_input(Invocation& inv) {
  // A copy without the command's own name, so that a[0] is the verb once a source name has been
  // removed.
  std::vector<std::string> a(inv.args.begin() + 1, inv.args.end());
  // A leading source name ("touchscreen", "keyboard") changes nothing here.
  static const char* sources[] = {"touchscreen", "touchpad", "keyboard", "mouse", "dpad", "gamepad", "trackball", "stylus"};
  if (!a.empty() && std::find(std::begin(sources), std::end(sources), a[0]) != std::end(sources)) a.erase(a.begin());
  if (a.empty()) return inv.error("Usage: input [<source>] <command> [<arg>...]", 1);
  const std::string verb = a[0];
  if (verb == "keyevent") {
    std::size_t i = 1;
    while (i < a.size() && a[i].starts_with("--")) ++i;  // --longpress, --doubletap
    if (i >= a.size()) return inv.error("Error: no key code given", 1);
    // Keys are pressed as they are read: "keyevent HOME FOO" presses HOME and then fails on FOO
    // with status 1.
    for (; i < a.size(); ++i) {
      const auto code = key_code(a[i]);
      if (!code) return inv.error("Error: Unknown keycode: " + a[i], 1);
      press_key(inv.phone(), *code);
    }
    return 0;
  }
  // Reads argument `k` as a coordinate and rounds it, so "540.6" becomes 541. Missing, trailing,
  // negative or non-finite text gives nothing, and the upper bound keeps the value within what
  // llround can return.
  auto coord = [&](std::size_t k) -> std::optional<long long> {
    if (k >= a.size()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(a[k].c_str(), &end);
    if (end == a[k].c_str() || *end != '\0' || !std::isfinite(v) || v < 0 || v > 100000) return std::nullopt;
    return std::llround(v);
  };
  // Writes one line for a single finger: action 0 is down, 2 is a move and 1 is up, where the
  // pressure drops to 0.0.
  auto touch = [&](int action, long long x, long long y) {
    inv.phone().add_event("motion action=" + std::to_string(action) + " source=4098 count=1 id0=0 tool0=1 x0=" +
                          std::to_string(x) + ".0 y0=" + std::to_string(y) + ".0 pressure0=" + (action == 1 ? "0.0" : "1.0"));
  };
  if (verb == "tap") {
    const auto x = coord(1);
    const auto y = coord(2);
    if (!x || !y) return inv.error("Error: input tap needs X Y", 1);
    touch(0, *x, *y);
    touch(1, *x, *y);
    return 0;
  }
  if (verb == "swipe") {
    const auto x1 = coord(1), y1 = coord(2), x2 = coord(3), y2 = coord(4);
    if (!x1 || !y1 || !x2 || !y2) return inv.error("Error: input swipe needs X1 Y1 X2 Y2", 1);
    // A swipe leaves three lines: down at the start, one move straight to the end, and up there. A
    // duration after the four coordinates is not read.
    touch(0, *x1, *y1);
    touch(2, *x2, *y2);
    touch(1, *x2, *y2);
    return 0;
  }
  if (verb == "text") {
    if (a.size() < 2) return inv.error("Error: input text needs TEXT", 1);
    std::string text = a[1];
    // "%s" is how this command writes a space: "a%sb" becomes "a b". Each replacement shortens the
    // text, and the search goes on from the space just written.
    for (std::size_t p = 0; (p = text.find("%s", p)) != std::string::npos;) text.replace(p, 2, " ");
    for (char& c : text) {
      // Events are kept one to a line, so a line break inside the text would start a second event.
      if (c == '\n' || c == '\r') c = ' ';
    }
    inv.phone().add_event("text " + text);
    return 0;
  }
  return inv.error("Error: Unknown command: " + verb, 1);
}

std::vector<std::string> installed_packages(const PhoneState& s) {
  std::vector<std::string> p = {"android", "com.android.settings", "com.android.shell", "com.android.systemui"};
  if (s.companion_installed) p.push_back(kCompanionPackage);
  // The companion is appended last, so sorting is what puts it in its place in the list.
  std::sort(p.begin(), p.end());
  return p;
}

int cmd_pm(Invocation& inv) {
  if (inv.args.size() < 2) return inv.error("usage: pm [list|path|grant|revoke] ...", 1);
  const auto state = inv.phone().state();
  const auto packages = installed_packages(state);
  const std::string& verb = inv.args[1];
  if (verb == "list" && inv.args.size() > 2 && inv.args[2] == "packages") {
    std::string text;
    for (const auto& p : packages) {
      // The optional fourth word is a plain substring filter: "shell" keeps com.android.shell.
      if (inv.args.size() < 4 || p.find(inv.args[3]) != std::string::npos) text += "package:" + p + "\n";
    }
    inv.io.out(text);
    return 0;
  }
  auto installed = [&](const std::string& p) { return std::find(packages.begin(), packages.end(), p) != packages.end(); };
  // Imitates the trace of a failed call. The stack lines are fixed text; only the verb and the
  // message vary.
  auto exception = [&](const std::string& what) {
    inv.io.err("Exception occurred while executing '" + verb + "':\n" + what +
               "\n\tat com.android.server.pm.permission.PermissionManagerServiceImpl.grantRuntimePermissionInternal("
               "PermissionManagerServiceImpl.java:1384)\n\tat com.android.server.pm.PackageManagerShellCommand.runGrantRevokePermission("
               "PackageManagerShellCommand.java:2817)\n\tat android.os.ShellCommand.exec(ShellCommand.java:97)\n");
    return 255;
  };
  if (verb == "path") {
    // An unknown package gives status 1 and no text.
    if (inv.args.size() < 3 || !installed(inv.args[2])) return 1;
    inv.io.out("package:/data/app/~~virtual/" + inv.args[2] + "-1/base.apk\n");
    return 0;
  }
  if (verb == "grant" || verb == "revoke") {
    if (inv.args.size() < 3) return inv.error("Error: no package specified", 1);
    if (inv.args.size() < 4) return inv.error("Error: no permission specified", 1);
    if (!installed(inv.args[2])) return exception("java.lang.IllegalArgumentException: Unknown package: " + inv.args[2]);
    if (!inv.args[3].starts_with("android.permission.")) {
      return exception("java.lang.IllegalArgumentException: Unknown permission: " + inv.args[3]);
    }
    // The permission is not stored anywhere; the log line is the one trace of a grant or a revoke.
    inv.phone().log('I', "PackageManager", verb + " " + inv.args[3] + " for " + inv.args[2] + " by shell");
    return 0;
  }
  return inv.error("Unknown command: " + verb, 1);
}

int cmd_dumpsys(Invocation& inv) {
  if (inv.args.size() >= 2 && inv.args[1] == "battery") {
    const auto s = inv.phone().state();
    inv.io.out("Current Battery Service state:\n  AC powered: false\n  USB powered: true\n  Wireless powered: false\n"
               "  Max charging current: 500000\n  Max charging voltage: 5000000\n  Charging counter: 3012000\n"
               "  status: 2\n  health: 2\n  present: true\n  level: " + std::to_string(s.battery_level) +
               "\n  scale: 100\n  voltage: 4180\n  temperature: 271\n  technology: Li-ion\n");
    return 0;
  }
  // An unknown service is reported on stdout with status 0, so a caller has to read the text to
  // notice it.
  inv.io.out("Can't find service: " + (inv.args.size() >= 2 ? inv.args[1] : std::string()) + "\n");
  return 0;
}

int cmd_df(Invocation& inv) {
  const auto s = inv.phone().state();
  // The min keeps the unsigned subtraction from wrapping when more is free than the total.
  const uint64_t used = s.storage_total_kb - std::min(s.storage_free_kb, s.storage_total_kb);
  // Rounds up: with 501 of 1000 used, (50100 + 999) / 1000 gives 51. A total of zero is caught
  // first to avoid the division.
  const auto percent = s.storage_total_kb == 0 ? 0 : (used * 100 + s.storage_total_kb - 1) / s.storage_total_kb;
  char row[256];
  std::snprintf(row, sizeof row, "/dev/block/dm-46 %9llu %8llu %9llu %3llu%% /data\n",
                static_cast<unsigned long long>(s.storage_total_kb), static_cast<unsigned long long>(used),
                static_cast<unsigned long long>(s.storage_free_kb), static_cast<unsigned long long>(percent));
  inv.io.out(std::string("Filesystem       1K-blocks     Used Available Use% Mounted on\n") + row);
  return 0;
}

int cmd_ip(Invocation& inv) {
  const auto s = inv.phone().state();
  const bool route = inv.args.size() >= 2 && (inv.args[1] == "route" || inv.args[1] == "r");
  if (!route) return inv.error("Object \"" + (inv.args.size() >= 2 ? inv.args[1] : std::string()) + "\" is unknown, try \"ip help\".", 255);
  if (s.wifi_up) {
    // The network is derived from the address by replacing what follows the last dot with 0, which
    // fits the fixed /24. With Wi-Fi down nothing is printed and the status stays 0.
    const auto dot = s.wifi_ip.rfind('.');
    inv.io.out(s.wifi_ip.substr(0, dot) + ".0/24 dev wlan0 proto kernel scope link src " + s.wifi_ip + " \n");
  }
  return 0;
}

int cmd_cat(Invocation& inv) {
  // Without file names the text of the previous pipeline stage passes through.
  if (inv.args.size() == 1) {
    inv.io.out(inv.input);
    return 0;
  }
  int status = 0;
  for (std::size_t i = 1; i < inv.args.size(); ++i) {
    const std::string& p = inv.args[i];
    // Answered from the phone's own uptime before any path lookup, so no such file has to exist in
    // the phone's folder.
    if (p == "/proc/uptime") {
      const double up = inv.phone().uptime_seconds();
      char text[64];
      std::snprintf(text, sizeof text, "%.2f %.2f\n", up, up * 7.31);
      inv.io.out(text);
      continue;
    }
    auto host = inv.phone().host_path(p);
    bool ok = false;
    const std::string text = host.ok() ? read_file(*host, ok) : std::string();
    if (!ok) {
      std::error_code ec;
      // read_file fails for directories as well, so this second look picks the message. The
      // remaining names are still printed, and the status stays 1.
      const bool dir = host.ok() && fs::is_directory(*host, ec);
      inv.io.err("cat: " + p + (dir ? ": Is a directory\n" : ": No such file or directory\n"));
      status = 1;
      continue;
    }
    inv.io.out(text);
  }
  return status;
}

// Accepts 1 to 64 or a name with or without "SIG", in capitals: "9", "KILL" and "SIGKILL" all give
// the same number. 0 is not accepted.
std::optional<int> signal_number(std::string_view name) {
  if (auto n = parse_int(name); n && *n > 0 && *n < 65) return static_cast<int>(*n);
  if (name.starts_with("SIG")) name.remove_prefix(3);
  static const std::pair<const char*, int> names[] = {{"HUP", SIGHUP}, {"INT", SIGINT}, {"KILL", SIGKILL},
                                                      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
                                                      {"STOP", SIGSTOP}, {"CONT", SIGCONT}, {"QUIT", SIGQUIT}};
  for (const auto& [n, v] : names) {
    if (name == n) return v;
  }
  return std::nullopt;
}

int cmd_pkill(Invocation& inv) {
  bool full = false;
  int sig = SIGTERM;
  std::string pattern;
  bool have_pattern = false;
  for (std::size_t i = 1; i < inv.args.size(); ++i) {
    const std::string& a = inv.args[i];
    // Options count only before the pattern. "-f" and "-s" are tested ahead of the general branch,
    // which would try to read them as signal names.
    if (!have_pattern && a == "-f") {
      full = true;
    } else if (!have_pattern && a == "-s" && i + 1 < inv.args.size()) {
      const auto s = signal_number(inv.args[++i]);
      if (!s) return inv.error("pkill: unknown signal " + inv.args[i], 2);
      sig = *s;
    } else if (!have_pattern && a.size() > 1 && a[0] == '-') {
      const auto s = signal_number(std::string_view(a).substr(1));
      if (!s) return inv.error("pkill: Unknown option '" + a + "'", 2);
      sig = *s;
    } else if (!have_pattern) {
      pattern = a;
      have_pattern = true;
    } else {
      return inv.error("pkill: Max 1 argument > 1", 2);
    }
  }
  if (!have_pattern) return inv.error("pkill: Need 1 argument", 2);
  // Without -f only the process name (the command's first word) is matched.
  std::string re = full ? pattern : "^(?:" + pattern + ")$";
  if (!full) {
    int count = 0;
    for (const auto& p : inv.phone().processes()) {
      // The first word of the command line is the name; with no space in it, find gives npos and
      // the whole line is taken.
      const std::string name = p.cmdline.substr(0, p.cmdline.find(' '));
      // A process counts only if the signal was delivered. The status is 0 when at least one did
      // and 1 when none did.
      if (RE2::FullMatch(name, RE2(pattern)) && inv.phone().signal_pid(p.pid, sig)) ++count;
    }
    return count > 0 ? 0 : 1;
  }
  // With -f the matching is left to the phone, and its error, if any, becomes status 2.
  const auto count = inv.phone().signal_matching(re, sig);
  if (!count.ok()) return inv.error("pkill: " + count.error(), 2);
  return *count > 0 ? 0 : 1;
}

int cmd_kill(Invocation& inv) {
  // The signal applies to the pids that come after it: "kill -9 12 -15 13" sends 9 to 12 and 15 to
  // 13.
  int sig = SIGTERM;
  int status = 0;
  for (std::size_t i = 1; i < inv.args.size(); ++i) {
    const std::string& a = inv.args[i];
    if (a.size() > 1 && a[0] == '-') {
      const auto s = signal_number(std::string_view(a).substr(a[1] == 's' && a.size() == 2 ? 2 : 1));
      // A bare "-s" takes its signal from the next word, so this comes before the test of `s`,
      // which is empty in that case. As the last word it falls through to the error below.
      if (a == "-s" && i + 1 < inv.args.size()) {
        const auto t = signal_number(inv.args[++i]);
        if (!t) return inv.error("kill: unknown signal", 1);
        sig = *t;
        continue;
      }
      if (!s) return inv.error("kill: unknown signal " + a, 1);
      sig = *s;
      continue;
    }
    const auto pid = parse_int(a);
    if (!pid || !inv.phone().signal_pid(static_cast<int>(*pid), sig)) {
      inv.io.err("kill: " + a + ": No such process\n");
      status = 1;
    }
  }
  return status;
}

int cmd_ps(Invocation& inv) {
  std::string text = "USER           PID  PPID NAME\n";
  for (const auto& p : inv.phone().processes()) {
    // Holds only the fixed columns; the command line is appended outside it, so its length does
    // not matter here.
    char row[64];
    std::snprintf(row, sizeof row, "shell      %6d     1 ", p.pid);
    text += row + p.cmdline + "\n";
  }
  inv.io.out(text);
  return 0;
}

int cmd_rm(Invocation& inv) {
  bool force = false;
  bool recursive = false;
  int status = 0;
  bool options = true;
  for (std::size_t i = 1; i < inv.args.size(); ++i) {
    const std::string& a = inv.args[i];
    // After "--" a word starting with '-' is a file name: "rm -- -x" removes "-x".
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && a.size() > 1 && a[0] == '-') {
      for (char c : a.substr(1)) {
        if (c == 'f') force = true;
        else if (c == 'r' || c == 'R') recursive = true;
        else return inv.error("rm: Unknown option '" + a + "'", 1);
      }
      continue;
    }
    auto host = inv.phone().host_path(a);
    if (!host.ok()) {
      inv.io.err("rm: " + host.error() + "\n");
      status = 1;
      continue;
    }
    std::error_code ec;
    // Compares the files themselves and not the spelling, so another way of writing the phone's
    // root is refused too.
    if (fs::equivalent(*host, inv.phone().folder().fs(), ec)) {
      inv.io.err("rm: /: Read-only file system\n");
      status = 1;
      continue;
    }
    // Looks at a link and not at its target: a dangling link still counts as existing, and a link
    // to a directory does not need -r.
    const auto st = fs::symlink_status(*host, ec);
    if (!fs::exists(st)) {
      if (!force) {
        inv.io.err("rm: " + a + ": No such file or directory\n");
        status = 1;
      }
      continue;
    }
    if (fs::is_directory(st) && !recursive) {
      inv.io.err("rm: " + a + ": Is a directory\n");
      status = 1;
      continue;
    }
    fs::remove_all(*host, ec);
    if (ec) {
      inv.io.err("rm: " + a + ": " + ec.message() + "\n");
      status = 1;
    }
  }
  return status;
}

int cmd_mkdir(Invocation& inv) {
  bool parents = false;
  int status = 0;
  for (std::size_t i = 1; i < inv.args.size(); ++i) {
    if (inv.args[i] == "-p") {
      parents = true;
      continue;
    }
    auto host = inv.phone().host_path(inv.args[i]);
    std::error_code ec;
    // With -p only the error code is judged, because create_directories also returns false when
    // the directory is already there. Without -p a false result and no error code mean just that,
    // hence the "File exists" text.
    if (!host.ok() || (parents ? (fs::create_directories(*host, ec), ec.value() != 0) : !fs::create_directory(*host, ec))) {
      inv.io.err("mkdir: '" + inv.args[i] + "': " + (host.ok() ? (ec ? ec.message() : "File exists") : host.error()) + "\n");
      status = 1;
    }
  }
  return status;
}

int cmd_ls(Invocation& inv) {
  std::vector<std::string> paths(inv.args.begin() + 1, inv.args.end());
  // Options have no effect on the listing, so they are dropped before the paths are counted; "ls
  // -l" lists "/".
  std::erase_if(paths, [](const std::string& p) { return p.starts_with("-"); });
  if (paths.empty()) paths.push_back("/");
  int status = 0;
  for (const auto& p : paths) {
    auto host = inv.phone().host_path(p);
    std::error_code ec;
    if (!host.ok() || !fs::exists(*host, ec)) {
      inv.io.err("ls: " + p + ": No such file or directory\n");
      status = 1;
      continue;
    }
    if (!fs::is_directory(*host, ec)) {
      inv.io.out(p + "\n");
      continue;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(*host, ec)) names.push_back(e.path().filename().string());
    // The iterator's order is unspecified, so the names are sorted to give the same output each
    // time.
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& n : names) text += n + "\n";
    inv.io.out(text);
  }
  return status;
}

int cmd_touch(Invocation& inv) {
  int status = 0;
  for (std::size_t i = 1; i < inv.args.size(); ++i) {
    auto host = inv.phone().host_path(inv.args[i]);
    if (!host.ok()) {
      status = inv.error("touch: " + host.error());
      continue;
    }
    // Append mode creates a missing file and leaves the content of an existing one alone.
    std::ofstream(*host, std::ios::app);
  }
  return status;
}

int cmd_date(Invocation& inv) {
  const std::time_t now = std::time(nullptr);
  // The one format understood; with other arguments the full UTC line is printed.
  if (inv.args.size() > 1 && inv.args[1] == "+%s") {
    inv.io.out(std::to_string(now) + "\n");
    return 0;
  }
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S UTC %Y\n", &tm);
  inv.io.out(text);
  return 0;
}

int cmd_sleep(Invocation& inv) {
  if (inv.args.size() < 2) return inv.error("sleep: Need 1 argument", 1);
  char* end = nullptr;
  const double s = std::strtod(inv.args[1].c_str(), &end);
  // Fractions are accepted: 0.25 waits 250 ms. The limit of a day also keeps the conversion to
  // milliseconds in range.
  if (end == inv.args[1].c_str() || *end != '\0' || !std::isfinite(s) || s < 0 || s > 86400) {
    return inv.error("sleep: Not a number '" + inv.args[1] + "'", 1);
  }
  pause_for(inv.io, std::chrono::milliseconds(std::llround(s * 1000)));
  return 0;
}

int cmd_grep(Invocation& inv) {
  bool invert = false;
  bool icase = false;
  std::string pattern;
  std::vector<std::string> files;
  bool have = false;
  for (std::size_t i = 1; i < inv.args.size(); ++i) {
    const std::string& a = inv.args[i];
    // Letters may be grouped, as in "-vi". 'E' and 'e' change nothing, since the pattern is the
    // next plain word anyway. Once it is known, later words are files even if they start with '-'.
    if (!have && a.size() > 1 && a[0] == '-') {
      for (char c : a.substr(1)) {
        if (c == 'v') invert = true;
        else if (c == 'i') icase = true;
        else if (c != 'E' && c != 'e') return inv.error("grep: Unknown option '" + a + "'", 2);
      }
      continue;
    }
    if (!have) {
      pattern = a;
      have = true;
    } else {
      files.push_back(a);
    }
  }
  if (!have || pattern.size() > 1024) return inv.error("grep: bad pattern", 2);
  RE2::Options opts;
  opts.set_case_sensitive(!icase);
  // A bad pattern is reported through re.error() alone and not in the library's log as well.
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return inv.error("grep: " + re.error(), 2);
  // Piped text and files are searched as one text, so the lines carry no file names.
  std::string text(inv.input);
  for (const auto& f : files) {
    auto host = inv.phone().host_path(f);
    bool ok = false;
    if (host.ok()) text += read_file(*host, ok);
    if (!ok) inv.io.err("grep: " + f + ": No such file or directory\n");
  }
  std::istringstream lines(text);
  std::string line;
  std::string out;
  while (std::getline(lines, line)) {
    // The comparison flips the result under -v: a matching line is kept when `invert` is false, a
    // non-matching one when it is true.
    if (RE2::PartialMatch(line, re) != invert) out += line + "\n";
  }
  inv.io.out(out);
  return out.empty() ? 1 : 0;
}

// ---- logcat -----------------------------------------------------------------

struct LogEntry {
  std::string seconds;  // "1702345678.123"
  std::string pid, tid;
  char priority = 'I';
  std::string tag;
  std::string message;
};

// Splits "12.5 100 101 I Foo: a: b" into seconds, pid, tid, priority, the tag "Foo" and the
// message "a: b". The first ": " separates, so later ones stay in the message; a line ending in
// ':' has an empty message. A line of another shape gives nothing.
std::optional<LogEntry> parse_log_line(const std::string& line) {
  std::istringstream in(line);
  LogEntry e;
  std::string prio;
  if (!(in >> e.seconds >> e.pid >> e.tid >> prio) || prio.size() != 1) return std::nullopt;
  e.priority = prio[0];
  std::string rest;
  std::getline(in, rest);
  const auto start = rest.find_first_not_of(' ');
  if (start == std::string::npos) return std::nullopt;
  rest.erase(0, start);
  const auto colon = rest.find(": ");
  if (colon == std::string::npos) {
    if (!rest.ends_with(":")) return std::nullopt;
    e.tag = rest.substr(0, rest.size() - 1);
  } else {
    e.tag = rest.substr(0, colon);
    e.message = rest.substr(colon + 2);
  }
  while (!e.tag.empty() && e.tag.back() == ' ') e.tag.pop_back();
  return e;
}

// V is 0, D 1, I 2, W 3, E 4, F 5 and S 6, so a higher rank is more severe. An unknown letter
// ranks as V.
int priority_rank(char p) {
  static const std::string order = "VDIWEFS";
  const auto at = order.find(p);
  return at == std::string::npos ? 0 : static_cast<int>(at);
}

struct LogFilter {
  std::map<std::string, int> tags;
  int fallback = 0;  // "*:P"; without one, everything from V on
  bool shows(const LogEntry& e) const {
    const auto it = tags.find(e.tag);
    const int need = it != tags.end() ? it->second : fallback;
    // With "Foo:W *:S" an E line of Foo passes (4 >= 3) and other tags are hidden. The second test
    // makes S hide everything, even an entry whose own priority is S.
    return priority_rank(e.priority) >= need && need < priority_rank('S');
  }
};

std::string format_entry(const LogEntry& e, const std::string& format) {
  if (format == "raw") return e.message + "\n";
  if (format == "brief") return std::string(1, e.priority) + "/" + e.tag + "(" + e.pid + "): " + e.message + "\n";
  char pidtid[32];
  std::snprintf(pidtid, sizeof pidtid, "%5s %5s", e.pid.c_str(), e.tid.c_str());
  if (format == "epoch") return e.seconds + " " + pidtid + " " + e.priority + " " + e.tag + ": " + e.message + "\n";
  // "threadtime" and "time": local wall-clock time from the epoch seconds.
  const auto dot = e.seconds.find('.');
  const std::time_t secs = static_cast<std::time_t>(std::atoll(e.seconds.substr(0, dot).c_str()));
  // Seconds without a fraction get "000". In that case `dot` is npos and the substr above takes
  // the whole text.
  const std::string millis = dot == std::string::npos ? "000" : e.seconds.substr(dot + 1, 3);
  // The conversion is in UTC, so the stamp does not depend on the host's time zone.
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m-%d %H:%M:%S", &tm);
  if (format == "time") {
    return std::string(stamp) + "." + millis + " " + e.priority + "/" + e.tag + "(" + e.pid + "): " + e.message + "\n";
  }
  return std::string(stamp) + "." + millis + " " + pidtid + " " + e.priority + " " + e.tag + ": " + e.message + "\n";
}

// Reads the options, builds a LogFilter, prints what the log already holds and then polls the file
// for new lines until the reader goes away.
int cmd_logcat(Invocation& inv) {
  std::string format = "threadtime";
  bool dump = false;
  std::optional<std::size_t> tail;
  std::vector<std::string> specs;
  for (std::size_t i = 1; i < inv.args.size(); ++i) {
    const std::string& a = inv.args[i];
    // Each call moves `i` on to the option's value, so call it once per option. It gives nothing
    // when the option is the last word.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= inv.args.size()) return std::nullopt;
      return inv.args[++i];
    };
    if (a == "-v") {
      const auto v = value();
      static const char* formats[] = {"brief", "epoch", "raw", "threadtime", "time"};
      if (!v || std::find(std::begin(formats), std::end(formats), *v) == std::end(formats)) {
        return inv.error("logcat: unknown output format", 1);
      }
      format = *v;
    } else if (a == "-T" || a == "-t") {
      const auto v = value();
      const auto n = v ? parse_int(*v) : std::nullopt;
      if (!n || *n < 0) return inv.error("logcat: -" + a.substr(1) + " needs a count", 1);
      tail = static_cast<std::size_t>(*n);
      // Both options limit the backlog to the last entries; "-t" also stops after it, while "-T"
      // goes on following.
      if (a == "-t") dump = true;
    } else if (a == "-d") {
      dump = true;
    } else if (a == "-c") {
      // Opening with trunc empties the log. The command ends here, whatever options follow.
      std::ofstream(inv.phone().folder().logcat(), std::ios::trunc);
      return 0;
    } else if (a == "-s") {
      // Put at the front because filters are applied in order and the last one for a tag wins, so
      // an explicit "*:P" still overrides it.
      specs.insert(specs.begin(), "*:S");
    } else if (a == "-b") {
      (void)value();
    } else if (a.starts_with("-")) {
      return inv.error("logcat: unknown option " + a, 1);
    } else {
      specs.push_back(a);
    }
  }
  // The variable is consulted only when the command line names no filter.
  if (specs.empty()) {
    const auto env = inv.env.find("ANDROID_LOG_TAGS");
    if (env != inv.env.end()) {
      std::istringstream words(env->second);
      for (std::string w; words >> w;) specs.push_back(w);
    }
  }
  LogFilter filter;
  for (const auto& s : specs) {
    const auto colon = s.rfind(':');
    const std::string tag = colon == std::string::npos ? s : s.substr(0, colon);
    // "Foo" and "Foo:" both mean V. Only one letter after the last colon is read, and a tag may
    // hold colons itself: "a:b:W" is the tag "a:b" at W.
    const char p = colon == std::string::npos || colon + 1 >= s.size() ? 'V' : s[colon + 1];
    if (std::string("VDIWEFS").find(p) == std::string::npos) return inv.error("logcat: invalid filter " + s, 1);
    if (tag == "*") filter.fallback = priority_rank(p);
    else filter.tags[tag] = priority_rank(p);
  }

  const fs::path file = inv.phone().folder().logcat();
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> backlog;
  // The last line may be only half written when it is read; it waits here until its newline
  // arrives.
  std::string pending;
  auto take_lines = [&](std::vector<std::string>& into) {
    char buf[8192];
    while (true) {
      in.read(buf, sizeof buf);
      const auto n = in.gcount();
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    // Reading to the end sets the stream's end and fail bits; without clearing them later reads
    // would return nothing even after the file has grown.
    in.clear();
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const auto entry = parse_log_line(pending.substr(0, nl));
      if (entry && filter.shows(*entry)) into.push_back(format_entry(*entry, format));
      pending.erase(0, nl + 1);
    }
  };
  take_lines(backlog);
  std::size_t first = 0;
  // The backlog holds only entries that passed the filter, so the count applies to shown lines: 10
  // entries and a tail of 3 start at index 7.
  if (tail && *tail < backlog.size()) first = backlog.size() - *tail;
  std::string text;
  for (std::size_t k = first; k < backlog.size(); ++k) text += backlog[k];
  inv.io.out(text);
  if (dump) return 0;
  while (!inv.io.closed()) {
    std::this_thread::sleep_for(50ms);
    // The log may not have existed at the first attempt, so opening is tried again on each round.
    if (!in.is_open()) in.open(file, std::ios::binary);
    std::vector<std::string> fresh;
    take_lines(fresh);
    text.clear();
    for (const auto& l : fresh) text += l;
    if (!text.empty()) inv.io.out(text);
  }
  return 0;
}

// ---- bug reports ------------------------------------------------------------

void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Low half first, which together with put16 gives the little-endian order ZIP requires.
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// A ZIP archive holding the files uncompressed.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  // Local headers with their data fill `out` while the directory entries gather in `central`; the
  // directory follows the last file, and the end record closes the archive.
  std::string out;
  std::string central;
  for (const auto& [name, data] : files) {
    const auto crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before the local header is appended, since the directory entry must point at that
    // header.
    const auto offset = static_cast<uint32_t>(out.size());
    const auto size = static_cast<uint32_t>(data.size());
    const auto name_len = static_cast<uint32_t>(name.size());
    // The fields are signature, needed version, flags, method 0 (stored), time and date. 0x21 is
    // month 1 (1 << 5) plus day 1, the earliest date the format can express. The size is written
    // twice because stored data is as long as the original.
    put32(out, 0x04034b50); put16(out, 20); put16(out, 0); put16(out, 0); put16(out, 0); put16(out, 0x21);
    put32(out, crc); put32(out, size); put32(out, size); put16(out, name_len); put16(out, 0);
    out += name;
    out += data;
    // Repeats the local header's values; they must agree, and the entry ends with the offset of
    // that header.
    put32(central, 0x02014b50); put16(central, 20); put16(central, 20); put16(central, 0); put16(central, 0);
    put16(central, 0); put16(central, 0x21); put32(central, crc); put32(central, size); put32(central, size);
    put16(central, name_len); put16(central, 0); put16(central, 0); put16(central, 0); put16(central, 0);
    put32(central, 0); put32(central, offset);
    central += name;
  }
  // Must be read before the directory is appended, because the end record stores where it begins.
  const auto central_at = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50); put16(out, 0); put16(out, 0);
  put16(out, static_cast<uint32_t>(files.size())); put16(out, static_cast<uint32_t>(files.size()));
  put32(out, static_cast<uint32_t>(central.size())); put32(out, central_at); put16(out, 0);
  return out;
}

int cmd_bugreportz(Invocation& inv) {
  const bool version = inv.args.size() > 1 && inv.args[1] == "-v";
  if (version) {
    inv.io.err("1.1\n");
    return 0;
  }
  const bool progress = inv.args.size() > 1 && inv.args[1] == "-p";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &tm);
  // A copy, so the [] lookups below may add an empty entry for a missing property without touching
  // the phone's state.
  auto state = inv.phone().state();
  const std::string name = "bugreport-" + state.props["ro.product.device"] + "-" + state.props["ro.build.id"] + "-" + stamp;
  const std::string phone_path = "/bugreports/" + name + ".zip";
  if (progress) inv.io.out("BEGIN:" + phone_path + "\n");
  CaptureOutput facts;
  // A session of its own keeps the caller's variables out of the report and the caller's last
  // status unchanged.
  ShellSession sub{inv.phone(), {}, 0, false};
  run_shell_line(sub, "getprop; dumpsys battery; df /data; cat /proc/uptime; ip route; ps", facts);
  if (progress) {
    for (int p = 25; p <= 100; p += 25) {
      // If the reader leaves during the progress steps, the command ends with 1 and no file is
      // written.
      if (!pause_for(inv.io, 100ms)) return 1;
      inv.io.out("PROGRESS:" + std::to_string(p) + "/100\n");
    }
  }
  auto host = inv.phone().host_path(phone_path);
  if (host.ok()) {
    std::ofstream out(*host, std::ios::binary | std::ios::trunc);
    // The second entry holds the name of the first, so a reader of the archive can find the main
    // text.
    out << stored_zip({{name + ".txt", "== virtual phone bug report ==\n" + facts.out_text},
                       {"main_entry.txt", name + ".txt"}});
  }
  if (!host.ok()) {
    inv.io.out("FAIL:could not write the report\n");
    return 1;
  }
  inv.io.out("OK:" + phone_path + "\n");
  return 0;
}

// ---- app_process ------------------------------------------------------------

bool java_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  // True at the beginning of each dotted part, where a digit or another dot is not allowed.
  // "com.a1.Main" passes, "com..Main" and "1a" fail, and the final !start rejects "com.".
  bool start = true;
  for (char c : name) {
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (c == '.') {
      if (start) return false;
      start = true;
      continue;
    }
    if (!letter && !(digit && !start)) return false;
    start = false;
  }
  return !start;
}

// Builds a Java command line from the phone's arguments, starts it through the Phone, relays both
// outputs until they close and returns the process's exit code. The phone's class path entries are
// turned into host paths first.
int cmd_app_process(Invocation& inv) {
  // app_process [vm-options] cmd-dir class [args...]
  std::size_t i = 1;
  while (i < inv.args.size() && inv.args[i].starts_with("-")) ++i;  // VM options are not passed on
  // Two words must remain: the command directory at `i` and the class after it.
  if (i + 1 >= inv.args.size()) return inv.error("Usage: app_process [java-options] cmd-dir start-class-name [options]", 1);
  const std::string class_name = inv.args[i + 1];
  std::vector<std::string> class_args(inv.args.begin() + static_cast<std::ptrdiff_t>(i) + 2, inv.args.end());
  if (!java_name(class_name)) return inv.error("Error: bad class name " + class_name, 1);
  // The command's own environment is used, so "CLASSPATH=... app_process ..." works without an
  // export.
  const auto cp = inv.env.find("CLASSPATH");
  std::vector<std::string> classpath;
  if (cp != inv.env.end()) {
    std::stringstream parts(cp->second);
    for (std::string part; std::getline(parts, part, ':');) {
      if (part.empty()) continue;
      auto host = inv.phone().host_path(part);
      std::error_code ec;
      if (!host.ok() || !fs::is_regular_file(*host, ec)) {
        inv.phone().log('E', "app_process", "Unable to open " + part);
        return inv.error("java.lang.ClassNotFoundException: " + class_name, 1);
      }
      classpath.push_back(host->string());
    }
  }
  const PhoneOptions& options = inv.phone().options();
  // Java searches the class path in order, so classes from CLASSPATH win over the agent's, and the
  // framework comes last.
  if (!options.agent_classpath.empty()) classpath.push_back(options.agent_classpath);
  if (auto framework = release_framework_jar(options.agent_classpath, options.sdk)) classpath.push_back(*framework);
  std::string joined;
  for (const auto& c : classpath) joined += (joined.empty() ? "" : ":") + c;

  std::vector<std::string> argv = {options.java, "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-Xss1m",
                                   "-Djava.awt.headless=true"};
  for (auto& o : release_jvm_options()) argv.push_back(o);
  // The class name has to follow the options, because Java passes whatever comes after it to the
  // program as arguments.
  for (std::string word : {std::string("-cp"), joined, class_name}) argv.push_back(word);
  argv.insert(argv.end(), class_args.begin(), class_args.end());
  // The command line as the phone would show it, without the host's Java call; it is handed over
  // beside argv.
  std::string cmdline = "app_process " + inv.args[i] + " " + class_name;
  for (const auto& a : class_args) cmdline += " " + a;

  auto started = inv.phone().start_process(argv, cmdline);
  if (!started.ok()) return inv.error("app_process: " + started.error(), 1);
  // The process is already running at this point; what is held is the relaying of its output,
  // until the flag clears or the reader leaves.
  if (inv.phone().state().hold_agent_start) {
    inv.phone().add_event("agent start held " + class_name);
    while (inv.phone().state().hold_agent_start && !inv.io.closed()) std::this_thread::sleep_for(50ms);
  }
  int fds[2] = {started->stdout_fd, started->stderr_fd};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (inv.io.closed()) {
      // The reader went away: the process keeps running, as on a phone,
      // but its output now leads nowhere.
      for (int& fd : fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
      return 0;
    }
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // A negative descriptor is ignored by poll, so a finished output can stay in its slot. The 100
    // ms limit brings the loop back to check whether the reader is gone.
    if (::poll(p, 2, 100) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      // A hang-up is read as well: the pipe may still hold data, and only a read returning 0 shows
      // that it is empty.
      if (fds[k] < 0 || (p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[k], buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[k]);
        fds[k] = -1;
        continue;
      }
      const std::string_view data(buf, static_cast<std::size_t>(n));
      if (k == 0) inv.io.out(data); else inv.io.err(data);
    }
  }
  while (!inv.io.closed()) {
    // Both outputs have closed, but the process may still be ending, so its status is awaited in
    // short steps.
    if (const auto code = inv.phone().wait_process(started->pid, 100ms)) return *code;
  }
  return 0;
}

// log [-p PRIORITY] [-t TAG] MESSAGE...
int cmd_log(Invocation& inv) {
  char priority = 'I';
  std::string tag = "log";
  std::size_t i = 1;
  // Options come in pairs, and the first pair that is not valid begins the message: "log -p X hi"
  // logs "-p X hi". The last word is never taken as an option.
  for (; i + 1 < inv.args.size(); i += 2) {
    if (inv.args[i] == "-p" && inv.args[i + 1].size() == 1 && std::string("vdiwefVDIWEF").find(inv.args[i + 1][0]) != std::string::npos) {
      priority = static_cast<char>(std::toupper(static_cast<unsigned char>(inv.args[i + 1][0])));
    } else if (inv.args[i] == "-t" && !inv.args[i + 1].empty() && inv.args[i + 1].size() <= 64) {
      tag = inv.args[i + 1];
    } else {
      break;
    }
  }
  std::string message;
  for (std::size_t k = i; k < inv.args.size(); ++k) message += (k == i ? "" : " ") + inv.args[k];
  if (message.empty()) return inv.error("log: no message", 1);
  inv.phone().log(priority, tag, message);
  return 0;
}

int cmd_reboot(Invocation& inv) {
  // Does nothing when no handler is set. Without an argument the reason is "shell", while the
  // reboot service passes "adb".
  if (inv.phone().on_reboot) inv.phone().on_reboot(inv.args.size() > 1 ? inv.args[1] : "shell");
  return 0;
}

int cmd_id(Invocation& inv) {
  inv.io.out("uid=2000(shell) gid=2000(shell) groups=2000(shell),1004(input),1007(log),1011(adb),1015(sdcard_rw),"
             "1028(sdcard_r),3001(net_bt_admin),3002(net_bt),3003(inet),3006(net_bw_stats) context=u:r:shell:s0\n");
  return 0;
}

using Builtin = int (*)(Invocation&);
// The transparent comparison allows lookups by string_view. The table is built on first use; a
// name not in it ends as "not found" with status 127 in run_words.
const std::map<std::string, Builtin, std::less<>>& builtins() {
  static const std::map<std::string, Builtin, std::less<>> table = {
      {"app_process", cmd_app_process}, {"bugreportz", cmd_bugreportz}, {"cat", cmd_cat},
      {"chmod", [](Invocation&) { return 0; }}, {"date", cmd_date}, {"df", cmd_df}, {"dumpsys", cmd_dumpsys},
      {"echo", cmd_echo}, {"false", [](Invocation&) { return 1; }}, {"getprop", cmd_getprop}, {"grep", cmd_grep},
      {"id", cmd_id}, {"input", cmd_input}, {"ip", cmd_ip}, {"kill", cmd_kill}, {"log", cmd_log}, {"logcat", cmd_logcat},
      {"ls", cmd_ls}, {"mkdir", cmd_mkdir}, {"pkill", cmd_pkill}, {"pm", cmd_pm}, {"ps", cmd_ps},
      {"reboot", cmd_reboot}, {"rm", cmd_rm}, {"sleep", cmd_sleep}, {"touch", cmd_touch},
      {"true", [](Invocation&) { return 0; }},
      {"uname", [](Invocation& inv) { inv.io.out("Linux\n"); return 0; }},
      {"whoami", [](Invocation& inv) { inv.io.out("shell\n"); return 0; }},
      {"wm", cmd_wm},
  };
  return table;
}

// ---- running lines ----------------------------------------------------------

int run_words(ShellSession& session, std::vector<std::string> words, std::map<std::string, std::string> env,
              ShellOutput& io, std::string_view input);

// Applies the redirections from left to right, and the order counts: ">f 2>&1" sends both outputs
// to f, while "2>&1 >f" leaves stderr on the old stdout, as the route is copied at that moment.
// The first failure stops it, and the command is not run.
Status apply_redirects(ShellSession& session, const SimpleCommand& cmd, const std::function<std::string(const std::string&)>& lookup,
                       RoutedOutput& routed, std::string& input_text, bool& input_set) {
  for (const auto& r : cmd.redirects) {
    const std::string target = expand_word(r.target, lookup);
    if (r.fd < 0 || r.fd > 2) continue;  // other descriptors mean nothing here
    if (r.kind == Redirect::Kind::Duplicate) {
      if (target == "-") {
        routed.routes_[r.fd].target = RoutedOutput::Target::Null;
        continue;
      }
      const auto other = parse_int(target);
      if (!other || *other < 1 || *other > 2) return fail(target + ": bad file descriptor");
      if (r.fd >= 1) routed.routes_[r.fd] = routed.routes_[*other];
      continue;
    }
    if (r.kind == Redirect::Kind::Read) {
      if (target == "/dev/null") {
        input_text.clear();
      } else {
        // The file is read whole now and replaces any piped input; with several "<" the last one
        // wins.
        auto host = session.phone.host_path(target);
        bool ok = false;
        if (host.ok()) input_text = read_file(*host, ok);
        if (!ok) return fail(target + ": No such file or directory");
      }
      input_set = true;
      continue;
    }
    if (r.fd == 0) continue;
    if (target == "/dev/null") {
      routed.routes_[r.fd].target = RoutedOutput::Target::Null;
      continue;
    }
    auto host = TRY(session.phone.host_path(target));
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (r.kind == Redirect::Kind::Append ? O_APPEND : O_TRUNC);
    const int fd = ::open(host.c_str(), flags, 0644);
    if (fd < 0) return fail("can't create " + target + ": " + std::strerror(errno));
    // Recorded as soon as it is open, so the destructor closes it even if a later redirection
    // fails.
    routed.owned_.push_back(fd);
    routed.routes_[r.fd] = {RoutedOutput::Target::File, fd};
  }
  return {};
}

int run_command(ShellSession& session, const SimpleCommand& cmd, ShellOutput& io, std::string_view input) {
  // Supplies the values for expand_word: "?" is the last status, "$" a fixed number, and an unset
  // name gives an empty string.
  auto lookup = [&session](const std::string& name) -> std::string {
    if (name == "?") return std::to_string(session.last_status);
    if (name == "$") return "4242";
    const auto it = session.env.find(name);
    return it == session.env.end() ? std::string() : it->second;
  };
  std::vector<std::pair<std::string, std::string>> assigned;
  for (const auto& [name, value] : cmd.assignments) assigned.emplace_back(name, expand_word(value, lookup));
  std::vector<std::string> words;
  for (const auto& w : cmd.words) {
    // An unquoted variable that expands to nothing is no word at all.
    std::string text = expand_word(w, lookup);
    const bool all_vars = std::all_of(w.begin(), w.end(), [](const WordPart& p) { return p.kind == WordPart::Kind::Variable; });
    if (text.empty() && all_vars) continue;
    words.push_back(std::move(text));
  }
  // Assignments with no command after them stay in the session.
  if (words.empty()) {
    for (auto& [name, value] : assigned) session.env[name] = value;
    return 0;
  }
  // With a command they go into a copy, so "A=1 cmd" is seen by cmd and gone afterwards.
  std::map<std::string, std::string> env = session.env;
  for (auto& [name, value] : assigned) env[name] = value;
  RoutedOutput routed(io);
  std::string input_text(input);
  bool input_set = false;
  if (auto s = apply_redirects(session, cmd, lookup, routed, input_text, input_set); !s.ok()) {
    // Written to `io` and not to `routed`, whose routes may be only half set up.
    io.err("/system/bin/sh: " + s.error() + "\n");
    return 1;
  }
  return run_words(session, std::move(words), std::move(env), routed, input_text);
}

// Handles the words that must act on the session itself, such as export and exit, and passes the
// others to a builtin. It calls itself again for prefixes like exec.
int run_words(ShellSession& session, std::vector<std::string> words, std::map<std::string, std::string> env,
              ShellOutput& io, std::string_view input) {
  std::string name = words[0];
  for (const char* prefix : {"/system/bin/", "/system/xbin/", "/bin/", "/vendor/bin/"}) {
    // "/system/bin/ls" and "ls" reach the same builtin; `words[0]` keeps the typed form for the
    // error message.
    if (name.starts_with(prefix)) name.erase(0, std::strlen(prefix));
  }
  if (name == "exec" || name == "nohup") {
    words.erase(words.begin());
    if (words.empty()) return 0;
    return run_words(session, std::move(words), std::move(env), io, input);
  }
  if (name == "export") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      const auto eq = words[i].find('=');
      // Needs a name before '=': "=x" and a bare "A" are passed over.
      if (eq != std::string::npos && eq > 0) session.env[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
    return 0;
  }
  if (name == "cd") return 0;
  if (name == "exit") {
    session.exit_requested = true;
    const auto code = words.size() > 1 ? parse_int(words[1]) : std::optional<long long>(session.last_status);
    // The flag set above stops the rest of the line. Without a number the last status is returned,
    // a word that is not a number gives 2, and the mask turns 256 into 0 and -1 into 255.
    return static_cast<int>((code ? *code : 2) & 0xff);
  }
  if (name == "sh") {
    // The inner shell starts from a copy of the command's variables, so its exports and its exit
    // do not reach the outer session.
    ShellSession sub{session.phone, env, 0, false};
    if (words.size() >= 3 && words[1] == "-c") return run_shell_line(sub, words[2], io, input);
    // Without arguments the piped text itself is the script.
    if (words.size() == 1) return run_shell_line(sub, input, io, {});
    io.err("/system/bin/sh: can't open '" + words[1] + "'\n");
    return 127;
  }
  if (name == "cmd" && words.size() > 1 && words[1] == "package") {
    // Removing "cmd" leaves "package" as word 0, so the verb is at args[1], where cmd_pm looks for
    // it.
    words.erase(words.begin());
    name = "pm";
  }
  const auto& table = builtins();
  const auto it = table.find(name);
  if (it == table.end()) {
    io.err("/system/bin/sh: " + words[0] + ": inaccessible or not found\n");
    return 127;
  }
  Invocation inv{session, std::move(words), std::move(env), io, input};
  return it->second(inv);
}

// Each stage finishes before the next begins, so a following logcat in front of a grep shows
// nothing until it ends. Stages share the session, and only the last one's status is returned;
// there must be at least one command.
int run_pipeline(ShellSession& session, const Pipeline& p, ShellOutput& io, std::string_view input) {
  std::string carried(input);
  for (std::size_t k = 0; k + 1 < p.commands.size(); ++k) {
    PipeOutput stage(io);
    run_command(session, p.commands[k], stage, carried);
    carried = std::move(stage.text);
  }
  return run_command(session, p.commands.back(), io, carried);
}

}  // namespace

// Numbers from 0 to 399 pass through unchecked against the table. Otherwise "KEYCODE_HOME" and
// "HOME" both give 3, in capitals only.
std::optional<int> key_code(std::string_view name) {
  if (auto n = parse_int(name); n && *n >= 0 && *n < 400) return static_cast<int>(*n);
  if (name.starts_with("KEYCODE_")) name.remove_prefix(8);
  static const std::map<std::string, int, std::less<>> codes = {
      {"HOME", 3},         {"BACK", 4},         {"CALL", 5},         {"ENDCALL", 6},     {"DPAD_UP", 19},
      {"DPAD_DOWN", 20},   {"DPAD_LEFT", 21},   {"DPAD_RIGHT", 22},  {"DPAD_CENTER", 23}, {"VOLUME_UP", 24},
      {"VOLUME_DOWN", 25}, {"POWER", 26},       {"CAMERA", 27},      {"TAB", 61},        {"SPACE", 62},
      {"ENTER", 66},       {"DEL", 67},         {"MENU", 82},        {"SEARCH", 84},     {"MEDIA_PLAY_PAUSE", 85},
      {"PAGE_UP", 92},     {"PAGE_DOWN", 93},   {"ESCAPE", 111},     {"FORWARD_DEL", 112}, {"VOLUME_MUTE", 164},
      {"APP_SWITCH", 187}, {"SLEEP", 223},      {"WAKEUP", 224},     {"NOTIFICATION", 83},
  };
  const auto it = codes.find(name);
  if (it == codes.end()) return std::nullopt;
  return it->second;
}

int run_shell_line(ShellSession& session, std::string_view line, ShellOutput& output, std::string_view input) {
  // The whole line is parsed before anything runs, so a syntax error at its end means that none of
  // its commands is executed.
  auto parsed = parse_shell_line(line);
  if (!parsed.ok()) {
    output.err("/system/bin/sh: " + parsed.error() + "\n");
    session.last_status = 2;
    return 2;
  }
  for (const auto& p : *parsed) {
    if (session.exit_requested || output.closed()) break;
    // A skipped pipeline leaves the status as it was, which makes chains work: in "false && echo x
    // || echo y" the first echo is skipped with status 1, and that same status lets the second
    // run.
    if (p.connector == Pipeline::Connector::IfSuccess && session.last_status != 0) continue;
    if (p.connector == Pipeline::Connector::IfFailure && session.last_status == 0) continue;
    if (p.background) {
      // Runs on after the line ends, its output going nowhere (as with nohup).
      auto copy = std::make_shared<Pipeline>(p);
      // The thread may outlast this call and the session, so it gets its own copies of both the
      // pipeline and the variables. The Phone is only pointed to and has to outlive the thread.
      auto env = session.env;
      Phone* phone = &session.phone;
      std::thread([copy, env, phone] {
        ShellSession sub{*phone, env, 0, false};
        NullOutput none;
        run_pipeline(sub, *copy, none, {});
      }).detach();
      session.last_status = 0;
      continue;
    }
    // Each foreground pipeline of the line is given the same input from its beginning.
    session.last_status = run_pipeline(session, p, output, input);
  }
  return session.last_status;
}

}  // namespace orvane::phone_sim
