// Starting the mirroring engine for one device.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/adb_program/adb_program.h"
#include "app/mirrors/mirrors.h"
#include "app/mirrors/registry.h"
#include "app/mirrors/transport_files.h"
#include "app/paths/paths.h"
#include "app/prefs/prefs.h"
#include "app/process/process.h"
#include "core/adb/adb.h"
#include "core/adb/args.h"
#include "core/text/text.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace orvane::mirrors {

namespace fs = std::filesystem;

namespace {

// Absent and blank values both become nullopt, so callers have one case to test: "   " gives
// nullopt and " Work phone " gives "Work phone".
std::optional<std::string> trimmed_value(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Whether `adb devices` lists the target exactly, in the "device" state.
bool target_ready(const std::string& devices_output, const std::string& target) {
  const auto ready = adb::ready_serials(devices_output);
  return std::find(ready.begin(), ready.end(), target) != ready.end();
}

// Kept relative because it serves twice: engine_path() joins it to the app's folder, and the
// answer for a missing engine shows it to the user.
fs::path engine_relative_path() { return fs::path("engine") / platform::executable_name("orvane-engine"); }

// The engine next to the app, when it is there.
std::optional<fs::path> engine_path() {
  auto app_dir = platform::executable_dir();
  if (!app_dir) return std::nullopt;
  std::error_code ec;
  fs::path engine = *app_dir / engine_relative_path();
  // With the error code, a failed lookup counts as a missing engine instead of throwing.
  if (!fs::exists(engine, ec)) return std::nullopt;
  return engine;
}

}  // namespace

std::optional<std::string> preferred_device_in(const std::string& devices_output) {
  const auto ready = adb::ready_serials(devices_output);
  for (const auto& serial : ready) {
    if (adb_program::is_wifi_address(serial)) return serial;
  }
  if (ready.empty()) return std::nullopt;
  return ready.front();
}

std::optional<std::string> preferred_device_serial() { return preferred_device_in(adb_program::run_adb(adb_args::devices_long())); }

// The Wi-Fi address and alias are left out when blank, never passed as empty values, and the three
// file paths are left out when there is no data folder. With a data folder the list has 8 entries,
// or 10 when address and alias are both given.
std::vector<std::pair<std::string, std::string>> engine_environment(const std::string& transport_file,
                                                                    const std::optional<std::string>& wifi_address,
                                                                    const std::optional<std::string>& alias) {
  std::vector<std::pair<std::string, std::string>> env;
  env.emplace_back("HALVERO_NO_DIALOG", "1");
  env.emplace_back("HALVERO_ADB", adb_program::adb_path());
  env.emplace_back("ORVANE_DETACHED", "1");
  if (auto wifi = trimmed_value(wifi_address)) env.emplace_back("ORVANE_WIFI_ADDRESS", *wifi);
  if (auto name = trimmed_value(alias)) env.emplace_back("ORVANE_DEVICE_ALIAS", *name);
  env.emplace_back("ORVANE_TRANSPORT_FILE", transport_file);
  if (auto dir = prefs::data_dir()) {
    env.emplace_back("ORVANE_WINDOW_STATE_FILE", platform::utf8_of(*dir / "window-position.txt"));
    env.emplace_back("ORVANE_KEYBINDINGS_FILE", platform::utf8_of(*dir / "keybindings.json"));
    env.emplace_back("ORVANE_GAME_HINT_FILE", platform::utf8_of(*dir / "game-hint-dismissed.txt"));
  }
  env.emplace_back("ORVANE_CLIPBOARD_SYNC", prefs::get_clipboard_sync() ? "on" : "off");
  return env;
}

std::string start_mirror(const std::optional<std::string>& host_port, const std::optional<std::string>& device_key,
                         const std::optional<std::string>& wifi_address, const std::optional<std::string>& alias) {
  // Without an engine the answer is known already: adb need not be asked.
  std::optional<std::string> target = host_port;
  if (!target && engine_path()) target = preferred_device_serial();
  // The key names the registry entry and the files, while the target is what adb knows the phone
  // by; they differ when the caller passes a device key.
  std::optional<std::string> key = device_key ? device_key : target;
  return start_mirror_engine(target, key, wifi_address, alias);
}

// Every outcome is a sentence for the user. The checks run from engine to target to open mirror to
// readiness, and all of them come before any file is touched or process started, so a refused
// launch leaves the files of a running engine alone.
std::string start_mirror_engine(const std::optional<std::string>& target, const std::optional<std::string>& key_in,
                                const std::optional<std::string>& wifi_address,
                                const std::optional<std::string>& alias) {
  const auto engine = engine_path();
  if (!engine) {
    return "The Orvane mirroring engine (" + platform::utf8_of(engine_relative_path()) +
           ") was not found next to this app. Something went wrong with the app's packaging.";
  }
  // The engine sits at <app>/engine/<program>, so two steps up lead back to the app's folder.
  const fs::path app_dir = engine->parent_path().parent_path();
  if (!target) return "No connected device to mirror yet. Connect the phone first.";
  const std::string key = key_in ? *key_in : *target;

  // Asked before adb, so a mirror that is already open can be raised even when adb no longer lists
  // its phone as ready.
  if (auto pid = app::open_mirror_pid(key)) {
    if (focus_process_window(*pid)) return "Already open - brought its window to the front.";
    return "Already open - look for its \"Orvane Connect\" window on the taskbar.";
  }

  if (!target_ready(adb_program::run_adb(adb_args::devices()), *target)) {
    return *target +
           " is not connected right now. Check that the phone is on the same Wi-Fi network with Wireless debugging "
           "on, or plug it in by USB.";
  }

  const std::string name = app::sanitize_for_filename(key);
  // Beside the app, or in the data folder when the app's folder is read-only;
  // the engine and the registry are told the full paths.
  const fs::path files = app::files_dir(app_dir).value_or(app_dir);
  const fs::path transport = files / ("orvane-engine-" + name + ".transport");
  const fs::path log = files / ("orvane-engine-" + name + ".log");

  platform::ProcessSpec spec;
  spec.program = engine->string();
  // The target is an argument of its own, so a serial with spaces in it reaches the engine whole.
  spec.args = {"mirror", *target};
  spec.extra_env = engine_environment(platform::utf8_of(transport), wifi_address, alias);
  spec.stdin_mode = platform::StreamMode::Null;

  std::error_code ec;
  fs::remove(transport, ec);  // never read a stale link kind from an earlier run
  remember_transport_file(key, platform::utf8_of(transport));

  // This both empties the previous log and finds out whether it can be written. The temporary
  // stream is closed again before the engine starts; if opening fails, the engine shares the app's
  // own output streams.
  if (std::ofstream(log, std::ios::binary | std::ios::trunc)) {
    spec.stdout_mode = platform::StreamMode::File;
    spec.stderr_mode = platform::StreamMode::File;
    spec.stdout_file = platform::utf8_of(log);
    spec.stderr_file = platform::utf8_of(log);
  } else {
    spec.stdout_mode = platform::StreamMode::Inherit;
    spec.stderr_mode = platform::StreamMode::Inherit;
  }

  auto child = platform::spawn(spec);
  if (!child) return "Error: " + child.error();
  // Added before the detached wait begins: an engine that ends at once could otherwise be removed
  // before it was added, and its key would stay listed as open.
  app::add_open_mirror(key, static_cast<uint32_t>(child->pid));
  // The entry goes when this engine ends, unless a newer one holds it by then.
  app::spawn_detached(std::move(child).value(), [key](uint32_t pid) { app::remove_open_mirror(key, pid); });
  return "Opening the mirror window...";
}

}  // namespace orvane::mirrors
