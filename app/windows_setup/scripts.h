// The PowerShell scripts of the Windows setup: firewall repair and the
// connection watcher's scheduled task. Every value is embedded as a literal
// that it cannot end or alter.
#pragma once

#include <string>

namespace orvane::windows_setup {

inline constexpr const char* kTaskName = "Kivotra-Watcher";

// Rebuilds the app's and adb's firewall rules and clears rules of copies of the
// app that no longer exist. `adb_path` may be the bare word "adb".
std::string firewall_repair_script(const std::string& app_path, const std::string& adb_path);
// Registers, enables and starts the watcher task for `watcher_path`, to run as
// `user` (the account running the app, named before elevation: inside the
// elevated script the current user may be the administrator who approved it).
std::string install_script(const std::string& task_name, const std::string& watcher_path, const std::string& user);
// Removes the watcher task.
std::string uninstall_script(const std::string& task_name);
// Read-only check; prints one "WATCHER=..." and one "FIREWALL=..." line.
std::string check_script(const std::string& task_name, const std::string& watcher_path, const std::string& exe_path);

}  // namespace orvane::windows_setup
