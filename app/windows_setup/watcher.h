// The connection watcher and the setup health: whether the user wants the
// watcher, the read-only health check, install, removal and the one-prompt
// repair. Two forms share the rules here: the Windows one (PowerShell,
// scheduled task, firewall rules) and the Linux one (a systemd user unit, no
// firewall rules needed).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/windows_setup/powershell.h"

namespace orvane::windows_setup {

struct SystemHealth {
  std::string watcher;   // "ok", "missing", "disabled", "stale" or "unknown"
  std::string firewall;  // "ok", "missing", "blocked" or "unknown"
  bool needs_watcher_fix = false;
  bool needs_firewall_fix = false;
};

// watcher.json in the app's data folder: {"installed": true|false}.
bool watcher_wanted();
void set_watcher_wanted(bool wanted);

// Where the app is: its folder, its own full path (empty when unknown) and
// the adb it runs.
struct AppPlace {
  std::filesystem::path app_dir;
  std::string exe_path;
  std::string adb_path;
  std::string user;  // the account running the app; empty when unknown
};
AppPlace current_app_place(const std::string& adb_path);

// The watcher script next to the app, when that file exists.
std::optional<std::filesystem::path> watcher_script_path(const AppPlace& place, const std::string& file_name);

// Health from the check's output lines ("WATCHER=..." / "FIREWALL=..."); marks
// the watcher wanted when a task exists and derives the two flags.
SystemHealth health_from_check(const std::string& output);
// The flags for the found values, with the watcher wish updated first.
SystemHealth finish_health(std::string watcher, std::string firewall);

// Answers of the elevated steps, shared by both forms.
std::string install_answer(const std::string& result);
std::string uninstall_answer(const std::string& result);
std::string firewall_answer(const std::string& result);
std::string repair_answer(const std::string& result, bool watcher);

// The Windows form.
namespace windows_form {
inline constexpr const char* kWatcherFile = "watcher.ps1";
SystemHealth system_health(const PowerShell& ps, const AppPlace& place);
std::string install_watcher(const PowerShell& ps, const AppPlace& place);
std::string uninstall_watcher(const PowerShell& ps);
std::string repair_system(const PowerShell& ps, const AppPlace& place, bool watcher, bool firewall);
std::string firewall_fix(const PowerShell& ps, const AppPlace& place);
}  // namespace windows_form

// The Linux form: a systemd user unit named after the task.
namespace linux_form {
inline constexpr const char* kWatcherFile = "watcher.sh";
inline constexpr const char* kUnitName = "kivotra-watcher.service";

struct UserUnits {
  std::filesystem::path unit_dir;  // $XDG_CONFIG_HOME/systemd/user
  std::string systemctl = "systemctl";
  std::string user;                // shown in the install report
};
UserUnits system_user_units();

// The unit file's text for this watcher script.
std::string unit_text(const std::filesystem::path& watcher);
// The script path a unit file runs (from its ExecStart line), when it has one.
std::optional<std::string> unit_script(const std::string& unit);
// "ok", "missing", "disabled" or "stale", read from the unit files alone.
std::string check_unit(const UserUnits& units, const std::string& expected_watcher);

SystemHealth system_health(const UserUnits& units, const AppPlace& place);
std::string install_watcher(const UserUnits& units, const AppPlace& place);
std::string uninstall_watcher(const UserUnits& units);
std::string repair_system(const UserUnits& units, const AppPlace& place, bool watcher, bool firewall);
std::string firewall_fix();
}  // namespace linux_form

}  // namespace orvane::windows_setup
