// The setup commands of the desktop app. A Windows build takes the Windows
// path (firewall rules, scheduled task, administrator prompt); on Linux the
// watcher is a systemd user unit and no firewall rules are needed.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/windows_setup/watcher.h"

namespace orvane::windows_setup {

SystemHealth system_health(const std::string& adb_path);
std::string repair_system(const std::string& adb_path, bool watcher, bool firewall);
std::string install_watcher(const std::string& adb_path);
std::string uninstall_watcher();
std::string firewall_fix(const std::string& adb_path);

// SystemHealth with its members in their fixed order.
nlohmann::ordered_json to_json(const SystemHealth& health);

}  // namespace orvane::windows_setup
