// The phone itself: its state (properties, screen, battery, companion app),
// its folder, its file system, its log and input events, and the processes it
// runs (agents started through app_process, each a JVM on this machine).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "tools/phone-sim/phone_folder.h"

namespace orvane::phone_sim {

struct PhoneState {
  std::map<std::string, std::string> props;  // getprop
  int physical_width = 1080;
  int physical_height = 2340;
  int physical_density = 420;
  int override_width = 0;  // 0: no `wm size` override
  int override_height = 0;
  int override_density = 0;
  int rotation = 0;  // quarter turns, 0..3
  bool display_on = true;
  int battery_level = 87;
  bool companion_installed = true;
  uint64_t storage_total_kb = 115535832;
  uint64_t storage_free_kb = 90781072;
  std::string wifi_ip = "192.0.2.20";
  bool wifi_up = true;
  std::map<std::string, std::string> knobs;  // further keys for the host layer
  // While set, a process app_process starts runs but what it prints (an
  // agent's readiness byte among it) is held back: an agent slow to start.
  bool hold_agent_start = false;
};

inline constexpr const char* kCompanionPackage = "com.vobra.app";

PhoneState default_state(const std::string& model, const std::string& serial);
// Width and height as apps see them now: override applied, then rotation.
// (phone.properties holds them before the rotation.)
std::pair<int, int> logical_size(const PhoneState& state);
// The phone.properties text (java.util.Properties syntax, keys sorted).
std::string properties_text(const PhoneState& state);

struct PhoneOptions {
  std::filesystem::path dir;
  std::string model = "Orvane Virtual Phone";
  std::string serial = "VIRT0001";
  std::string agent_classpath;  // the agent's and its host layer's classes
  std::string java = "java";
  int sdk = 35;  // the Android release played (release.h)
};

struct ProcessInfo {
  int pid = 0;
  std::string cmdline;  // as the phone's `ps`/`pkill -f` see it
};

// A started process: its pid and the read ends of its output pipes.
struct StartedProcess {
  int pid = 0;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

class Phone {
 public:
  explicit Phone(PhoneOptions options);
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // Creates the folder layout and writes the state.
  Status prepare();

  const PhoneFolder& folder() const { return folder_; }
  const PhoneOptions& options() const { return options_; }
  PhoneState state() const;
  // Changes the state under its lock and rewrites phone.properties.
  Status update(const std::function<void(PhoneState&)>& change);

  // Maps an absolute phone path ("/data/local/tmp/a.jar") into DIR/fs. ".." never
  // leaves the phone's root; a path reaching outside through a link is refused.
  Result<std::filesystem::path> host_path(std::string_view phone_path) const;

  // Appends "MILLIS EVENT" to the events file.
  void add_event(std::string_view event);
  // Appends one entry to the phone's log (pid/tid are the daemon's).
  void log(char priority, std::string_view tag, std::string_view message);

  double uptime_seconds() const;
  void reset_boot_clock();

  // Starts a program as a phone process, in its own process group, with
  // ORVANE_PHONE_DIR set and DIR/fs as its folder; stdout and stderr are pipes.
  Result<StartedProcess> start_process(const std::vector<std::string>& argv, const std::string& cmdline);
  // Waits until the process has ended (reaped by the phone); its exit code
  // (128 + signal after a signal), or nothing when `limit` passes first.
  std::optional<int> wait_process(int pid, std::chrono::milliseconds limit);
  std::vector<ProcessInfo> processes() const;
  // Sends `signal` to every process whose command line contains a match of
  // the extended regular expression; the number of processes signalled.
  Result<int> signal_matching(const std::string& pattern, int signal);
  bool signal_pid(int pid, int signal);
  // Ends every process the phone runs (reboot, stop).
  void kill_all();

  // Set by the daemon: asked for by the `reboot` command and service.
  std::function<void(std::string reason)> on_reboot;

 private:
  void reap(int pid);
  void write_properties_locked();

  PhoneOptions options_;
  PhoneFolder folder_;
  mutable std::mutex state_mutex_;
  PhoneState state_;
  std::mutex file_mutex_;  // log and events appends
  std::chrono::steady_clock::time_point boot_;

  mutable std::mutex proc_mutex_;
  std::condition_variable proc_cv_;
  std::map<int, ProcessInfo> running_;
  std::map<int, int> exit_codes_;  // recently ended, for waiters
};

}  // namespace orvane::phone_sim
