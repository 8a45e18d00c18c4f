// Removing what Orvane changed in Windows itself: the connection watcher's
// start-up task and the five firewall rules. Uninstalling cannot remove them
// (they need administrator rights), so the app does: from Settings, and
// offered once when the uninstaller runs (Orvane.exe --offer-system-cleanup).
#pragma once

#include <functional>
#include <string>

#include "app/windows_setup/powershell.h"
#include "app/windows_setup/watcher.h"

namespace orvane::windows_setup {

// Removes the task and every rule with one of the five names; prints what it
// removed, or "FAILED cleanup: ..." .
std::string system_changes_script(const std::string& task_name);
// Read-only: prints "TASK=0|1" and "RULES=<count>".
std::string system_changes_check_script(const std::string& task_name);

// What the check found; nothing known when it printed neither line.
struct SystemChanges {
  bool known = false;
  bool task = false;
  int rules = 0;
  bool any() const { return task || rules > 0; }
};
SystemChanges parse_system_changes(const std::string& output);

// The command: "Done. ...", "Skipped. ...", "Still working. ..." or "Error: ...".
std::string remove_system_changes();

namespace windows_form {
SystemChanges find_system_changes(const PowerShell& ps);
std::string remove_system_changes(const PowerShell& ps);
}  // namespace windows_form
namespace linux_form {
std::string remove_system_changes(const UserUnits& units);
}  // namespace linux_form

// The uninstaller's offer: when something is there to remove, ask once; on
// Yes remove it and tell the answer. Nothing is asked when nothing is there
// or the check could not run. Returns the removal's answer, or "" when none ran.
struct OfferDialogs {
  std::function<bool(const std::string& caption, const std::string& text)> ask;
  std::function<void(const std::string& caption, const std::string& text)> tell;
};
inline constexpr const char* kOfferCaption = "Orvane";
inline constexpr const char* kOfferQuestion =
    "Orvane added a start-up task (its connection watcher) and firewall rules to Windows. Uninstalling cannot "
    "remove them, because changing them needs administrator permission.\n\nRemove them now? Windows will ask "
    "for administrator permission once.";
std::string offer_system_cleanup(const std::function<SystemChanges()>& find, const std::function<std::string()>& remove,
                                 const OfferDialogs& dialogs);
// The offer with this system's check, removal and message boxes.
std::string offer_system_cleanup(const OfferDialogs& dialogs);

}  // namespace orvane::windows_setup
