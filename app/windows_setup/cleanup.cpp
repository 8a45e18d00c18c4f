/*
 * Finds and removes the start-up task and firewall rules through two generated PowerShell scripts.
 * The check script prints a TASK= and a RULES= line, which parse_system_changes turns into a
 * SystemChanges. The offer runs the check first, asks if something was found, and on agreement
 * removes it and shows the answer. On Linux the same offer looks for the watcher's unit file
 * instead and calls no PowerShell.
 */
#include "app/windows_setup/cleanup.h"

#include <system_error>

#include "app/windows_setup/scripts.h"
#include "platform/system.h"

namespace orvane::windows_setup {

namespace fs = std::filesystem;

namespace {
// A PowerShell array pasted unchanged into both scripts, so the check counts the same rules that
// the removal deletes. A name added here must have no apostrophe, since these do not pass through
// ps_literal.
constexpr const char* kRuleNames =
    "@('Orvane (inbound)', 'Orvane (outbound)', 'Orvane ADB (inbound)', 'Orvane ADB (outbound)', "
    "'Orvane ADB mDNS (UDP 5353)')";

// Gives the rest of the first line that starts with key, ignoring spaces around the line and a
// trailing carriage return. "  TASK=0\r\n" with key "TASK=" gives "0". A missing key and a key
// with nothing after it both give the empty text.
std::string first_value(const std::string& output, const std::string& key) {
  std::size_t start = 0;
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    // The last line may lack a newline. It then ends at output.size(), and start becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    const auto first = line.find_first_not_of(' ');
    if (first != std::string::npos && line.compare(first, key.size(), key) == 0) return line.substr(first + key.size());
    start = end + 1;
  }
  return {};
}
}  // namespace

// 'Stop' turns a failed removal into an exception, so the catch block prints one FAILED line
// instead of the report. The lookups use SilentlyContinue because a missing task or rule is
// normal. Several rules may share a display name, hence the inner loop.
std::string system_changes_script(const std::string& task_name) {
  return std::string("$ErrorActionPreference = 'Stop'\n"
         "try {\n"
         "    $taskName = ") + ps_literal(task_name) + "\n"
         "    $report = @()\n"
         "    $task = Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue\n"
         "    if ($null -ne $task) {\n"
         "        Unregister-ScheduledTask -TaskName $taskName -Confirm:$false\n"
         "        $report += (\"Start-up task '\" + $taskName + \"' removed.\")\n"
         "    }\n"
         "    $removed = 0\n"
         "    foreach ($name in " + kRuleNames + ") {\n"
         "        foreach ($rule in @(Get-NetFirewallRule -DisplayName $name -ErrorAction SilentlyContinue)) {\n"
         "            if ($null -eq $rule) { continue }\n"
         "            Remove-NetFirewallRule -InputObject $rule\n"
         "            $removed++\n"
         "        }\n"
         "    }\n"
         "    if ($removed -gt 0) { $report += (\"Removed \" + $removed + \" firewall rule(s).\") }\n"
         "    if ($report.Count -eq 0) { $report += 'Orvane had made no changes to Windows (no start-up task, no firewall rules).' }\n"
         "    Write-Output ($report -join ' ')\n"
         "} catch {\n"
         "    Write-Output ('FAILED cleanup: ' + $_.Exception.Message)\n"
         "}\n";
}

// Runs without administrator rights, as it just reads. The count is of rules, not names: two rules
// with the same display name add 2, and a name without a rule adds 0.
std::string system_changes_check_script(const std::string& task_name) {
  return "$taskName = " + ps_literal(task_name) + "\n"
         "$task = Get-ScheduledTask -TaskName $taskName -ErrorAction SilentlyContinue\n"
         "if ($null -eq $task) { Write-Output 'TASK=0' } else { Write-Output 'TASK=1' }\n"
         "$count = 0\n"
         "foreach ($name in " + kRuleNames + ") {\n"
         "    $count += @(Get-NetFirewallRule -DisplayName $name -ErrorAction SilentlyContinue | Where-Object { $_ }).Count\n"
         "}\n"
         "Write-Output ('RULES=' + $count)\n";
}

SystemChanges parse_system_changes(const std::string& output) {
  SystemChanges found;
  const std::string task = first_value(output, "TASK=");
  const std::string rules = first_value(output, "RULES=");
  // Both lines must be well formed before a field is filled in; otherwise the result keeps its
  // defaults and known stays false. "TASK=1" with "RULES=lots" therefore does not report the task
  // either.
  if (task != "0" && task != "1") return found;
  // At most four digits, so up to 9999: std::stoi below can neither throw nor overflow. A sign is
  // refused too.
  if (rules.empty() || rules.size() > 4 || rules.find_first_not_of("0123456789") != std::string::npos) return found;
  found.known = true;
  found.task = task == "1";
  found.rules = std::stoi(rules);
  return found;
}

namespace windows_form {

SystemChanges find_system_changes(const PowerShell& ps) {
  return parse_system_changes(run_powershell(ps, system_changes_check_script(kTaskName)));
}

// Answered as the watcher's removal is: the watcher is no longer wanted.
std::string remove_system_changes(const PowerShell& ps) {
  return uninstall_answer(run_powershell_elevated(ps, system_changes_script(kTaskName)));
}

}  // namespace windows_form

namespace linux_form {

// On Linux the only change is the watcher's user unit; no rights are needed.
std::string remove_system_changes(const UserUnits& units) {
  std::string answer = uninstall_watcher(units);
  // The sentence is added to a success alone; another answer from uninstall_watcher goes back as
  // it is.
  if (answer.starts_with("Done.")) answer += " No firewall rules are made on this system.";
  return answer;
}

}  // namespace linux_form

std::string remove_system_changes() {
  // This is not a template, so the branch not taken is still compiled: both forms must build on
  // every system.
  if constexpr (platform::kThisSystem == platform::System::Windows) {
    return windows_form::remove_system_changes(system_powershell());
  }
  return linux_form::remove_system_changes(linux_form::system_user_units());
}

std::string offer_system_cleanup(const std::function<SystemChanges()>& find, const std::function<std::string()>& remove,
                                 const OfferDialogs& dialogs) {
  const SystemChanges found = find();
  // known has to be tested separately, since any() does not look at it: {false, true, 5} has
  // changes by any() but must not lead to a question.
  if (!found.known || !found.any()) return {};
  if (!dialogs.ask(kOfferCaption, kOfferQuestion)) return {};
  const std::string answer = remove();
  // The answer is shown whatever it says, so a refused or failed removal is reported to the user
  // as well.
  dialogs.tell(kOfferCaption, answer);
  return answer;
}

std::string offer_system_cleanup(const OfferDialogs& dialogs) {
  if constexpr (platform::kThisSystem == platform::System::Windows) {
    // Both callbacks borrow ps by reference. That holds because the call below runs them before it
    // returns and does not store them.
    const PowerShell ps = system_powershell();
    return offer_system_cleanup([&] { return windows_form::find_system_changes(ps); },
                                [&] { return windows_form::remove_system_changes(ps); }, dialogs);
  }
  // On Linux the uninstaller is the distribution's; the watcher's unit is the one change.
  const auto units = linux_form::system_user_units();
  return offer_system_cleanup(
      [&] {
        std::error_code ec;
        SystemChanges found;
        found.known = true;
        // With ec given, exists does not throw; a folder that cannot be read counts as no unit,
        // and no question is asked. rules stays 0 on this path.
        found.task = fs::exists(units.unit_dir / linux_form::kUnitName, ec);
        return found;
      },
      [&] { return linux_form::remove_system_changes(units); }, dialogs);
}

}  // namespace orvane::windows_setup
