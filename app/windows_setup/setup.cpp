/*
 * Sends each setup command to the Windows or the Linux form, as fixed by the system the app is
 * built for. The commands that need it first gather the app's place (folder, program, adb path,
 * user) and hand it on together with the means to act: PowerShell on Windows, the systemd user
 * units on Linux. The answers come back unchanged as text or as a SystemHealth.
 */
#include "app/windows_setup/setup.h"

#include "platform/system.h"

namespace orvane::windows_setup {

namespace {
// The system is chosen when the app is built; both forms are built and tested everywhere.
constexpr bool kWindows = platform::kThisSystem == platform::System::Windows;
}  // namespace

SystemHealth system_health(const std::string& adb_path) {
  const AppPlace place = current_app_place(adb_path);
  // The condition is a constant, but outside a template the compiler still checks the branch not
  // taken, so a change to either form's signature breaks the build on both systems.
  if constexpr (kWindows) return windows_form::system_health(system_powershell(), place);
  return linux_form::system_health(linux_form::system_user_units(), place);
}

std::string repair_system(const std::string& adb_path, bool watcher, bool firewall) {
  const AppPlace place = current_app_place(adb_path);
  if constexpr (kWindows) return windows_form::repair_system(system_powershell(), place, watcher, firewall);
  return linux_form::repair_system(linux_form::system_user_units(), place, watcher, firewall);
}

std::string install_watcher(const std::string& adb_path) {
  const AppPlace place = current_app_place(adb_path);
  if constexpr (kWindows) return windows_form::install_watcher(system_powershell(), place);
  return linux_form::install_watcher(linux_form::system_user_units(), place);
}

std::string uninstall_watcher() {
  if constexpr (kWindows) return windows_form::uninstall_watcher(system_powershell());
  return linux_form::uninstall_watcher(linux_form::system_user_units());
}

std::string firewall_fix(const std::string& adb_path) {
  if constexpr (kWindows) return windows_form::firewall_fix(system_powershell(), current_app_place(adb_path));
  return linux_form::firewall_fix();
}

nlohmann::ordered_json to_json(const SystemHealth& health) {
  nlohmann::ordered_json j;
  j["watcher"] = health.watcher;
  j["firewall"] = health.firewall;
  j["needs_watcher_fix"] = health.needs_watcher_fix;
  j["needs_firewall_fix"] = health.needs_firewall_fix;
  return j;
}

}  // namespace orvane::windows_setup
