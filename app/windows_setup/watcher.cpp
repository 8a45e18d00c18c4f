/*
 * Installs, checks, repairs and removes the connection watcher, as a scheduled task through
 * PowerShell scripts or as a systemd user unit through systemctl. Both forms boil their work down
 * to a report in text, which the shared answer functions turn into "Done. ...", "Error: ..." or an
 * unchanged early return. Whether the user wants the watcher is kept in watcher.json: successful
 * installs and removals update it, and the health check reads it to decide whether to offer a
 * repair.
 */
#include "app/windows_setup/watcher.h"

#include <sstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/prefs/prefs.h"
#include "app/process/process.h"
#include "app/windows_setup/scripts.h"
#include "core/base/utf8.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace orvane::windows_setup {

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// The value after `key` on the first line that, trimmed, begins with it.
std::string check_value(const std::string& output, const std::string& key) {
  // For the key "WATCHER=", the line "  WATCHER=ok" gives "ok". An absent key or an empty value
  // gives "unknown", which finish_health does not count as needing a fix, so a check that failed
  // to run offers no repair.
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::string t(utf8::trim(line));
    if (t.rfind(key, 0) == 0) {
      std::string value(utf8::trim(std::string_view(t).substr(key.size())));
      return value.empty() ? "unknown" : value;
    }
  }
  return "unknown";
}

}  // namespace

// Anything that keeps the file from being read or understood counts as "not wanted".
bool watcher_wanted() {
  auto dir = prefs::data_dir();
  if (!dir) return false;
  auto text = prefs::read_file(*dir / "watcher.json");
  if (!text) return false;
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
  // so falls out at the next line.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return false;
  auto it = json.find("installed");
  // Only a real boolean counts: 1 or "true" in the file reads as not wanted, and get<bool> is not
  // reached for them.
  return it != json.end() && it->is_boolean() && it->get<bool>();
}

void set_watcher_wanted(bool wanted) {
  auto dir = prefs::data_dir();
  if (!dir) return;
  nlohmann::json json = {{"installed", wanted}};
  // Best effort: a choice not recorded reads back as "not wanted", so only a repair offer is missed.
  (void)platform::write_file_atomically(*dir / "watcher.json", json.dump());
}

AppPlace current_app_place(const std::string& adb_path) {
  // What cannot be found out stays empty instead of failing here. An empty folder later means that
  // no watcher script is found, and an empty user makes the Windows install refuse.
  AppPlace place;
  if (auto dir = platform::executable_dir()) place.app_dir = *dir;
  if (auto exe = platform::executable_path()) place.exe_path = exe->string();
  place.adb_path = adb_path;
  place.user = platform::current_user_name().value_or("");
  return place;
}

std::optional<fs::path> watcher_script_path(const AppPlace& place, const std::string& file_name) {
  // Joined to an empty folder, the file name would be a relative path and be looked up in the
  // current directory.
  if (place.app_dir.empty()) return std::nullopt;
  fs::path file = place.app_dir / file_name;
  std::error_code ec;
  // The form with an error code does not throw, so a folder that cannot be read counts as "not
  // found".
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

SystemHealth finish_health(std::string watcher, std::string firewall) {
  SystemHealth h;
  h.watcher = std::move(watcher);
  h.firewall = std::move(firewall);
  // A task that exists in any form means the user has had the watcher.
  if (h.watcher == "disabled" || h.watcher == "stale" || h.watcher == "ok") set_watcher_wanted(true);
  // This reads the wish back after the line above may have stored it. A "stale" task with no
  // watcher.json is recorded as wanted first and then offered for repair, while "missing" without
  // a recorded wish offers nothing.
  h.needs_watcher_fix =
      watcher_wanted() && (h.watcher == "stale" || h.watcher == "disabled" || h.watcher == "missing");
  h.needs_firewall_fix = h.firewall == "missing" || h.firewall == "blocked";
  return h;
}

SystemHealth health_from_check(const std::string& output) {
  return finish_health(check_value(output, "WATCHER="), check_value(output, "FIREWALL="));
}

std::string install_answer(const std::string& result) {
  if (is_elevated_early_return(result)) {
    // A declined prompt still records the wish, so the watcher is offered again.
    set_watcher_wanted(true);
    return result;
  }
  // A failed install leaves the recorded wish as it was.
  if (contains(result, "FAILED")) return "Error: " + result;
  set_watcher_wanted(true);
  return "Done. " + result;
}

// The wish is dropped only after a removal that worked. After a declined prompt or a failure the
// task may still be there, so the wish stays.
std::string uninstall_answer(const std::string& result) {
  if (is_elevated_early_return(result)) return result;
  if (contains(result, "FAILED")) return "Error: " + result;
  set_watcher_wanted(false);
  return "Done. " + result;
}

std::string firewall_answer(const std::string& result) {
  if (is_elevated_early_return(result)) return result;
  if (contains(result, "FAILED")) return "Error: " + result;
  return "Done. " + result + " Try pairing/connecting again.";
}

// Unlike install_answer, an early return here does not record the wish. The reports of a combined
// repair come on separate lines and are joined: "A\nB" becomes "Done. A B".
std::string repair_answer(const std::string& result, bool watcher) {
  if (is_elevated_early_return(result)) return result;
  if (contains(result, "FAILED")) return "Error: " + result;
  // A repair of the firewall alone says nothing about the watcher, so the wish is not touched.
  if (watcher) set_watcher_wanted(true);
  std::string one_line = result;
  for (char& c : one_line) {
    if (c == '\n') c = ' ';
  }
  return "Done. " + one_line;
}

namespace {

const char* kNothingToRepair = "Done. Nothing needed repairing.";

std::string repair_missing_watcher(const char* file, const char* program) {
  return std::string("Error: ") + file + " was not found next to this app. Make sure it's in the same folder as " +
         program + ".";
}

std::string install_missing_watcher(const char* file) {
  return std::string("ERROR: ") + file +
         " was not found next to this app. Make sure it's in the same folder as this app.";
}

}  // namespace

// ---- Windows form ----

namespace windows_form {

SystemHealth system_health(const PowerShell& ps, const AppPlace& place) {
  auto watcher = watcher_script_path(place, kWatcherFile);
  // An empty path tells the check that this copy has no watcher script. The check runs as the
  // user, so asking for the health brings up no administrator prompt.
  std::string script = check_script(kTaskName, watcher ? watcher->string() : "", place.exe_path);
  return health_from_check(run_powershell(ps, script));
}

namespace {

// The task must run as the user of the app, never as whoever approves the prompt.
const char kUnknownUser[] = "could not tell which Windows account runs this app, so the watcher was not installed.";

}  // namespace

std::string install_watcher(const PowerShell& ps, const AppPlace& place) {
  auto watcher = watcher_script_path(place, kWatcherFile);
  // Both refusals come before the elevated run, so the user is not asked for permission for an
  // install that cannot work.
  if (!watcher) return install_missing_watcher(kWatcherFile);
  if (place.user.empty()) return std::string("ERROR: ") + kUnknownUser;
  return install_answer(run_powershell_elevated(ps, install_script(kTaskName, watcher->string(), place.user)));
}

std::string uninstall_watcher(const PowerShell& ps) {
  return uninstall_answer(run_powershell_elevated(ps, uninstall_script(kTaskName)));
}

std::string repair_system(const PowerShell& ps, const AppPlace& place, bool watcher, bool firewall) {
  if (!watcher && !firewall) return kNothingToRepair;
  // Both jobs go into one script so that a single prompt covers them. A missing watcher script or
  // user name ends the whole repair, including the firewall part, before anything has run.
  std::string script;
  if (watcher) {
    auto path = watcher_script_path(place, kWatcherFile);
    if (!path) return repair_missing_watcher(kWatcherFile, "Orvane.exe");
    if (place.user.empty()) return std::string("Error: ") + kUnknownUser;
    script += install_script(kTaskName, path->string(), place.user);
  }
  if (firewall) script += firewall_repair_script(place.exe_path, place.adb_path);
  return repair_answer(run_powershell_elevated(ps, script), watcher);
}

std::string firewall_fix(const PowerShell& ps, const AppPlace& place) {
  return firewall_answer(run_powershell_elevated(ps, firewall_repair_script(place.exe_path, place.adb_path)));
}

}  // namespace windows_form

// ---- Linux form ----

namespace linux_form {

namespace {

const char* kNoFirewallRules =
    "Linux needs no firewall rules for Orvane: the app and adb reach phones on the local network as they are.";

// A value for a unit file's command line: double quotes, with the characters
// that systemd would expand or end the word on escaped.
std::string unit_quoted(const std::string& value) {
  // The value a"b%c$d becomes "a\"b%%c$$d" with its outer quotes. Left single, a percent sign
  // would start a systemd specifier and a dollar sign a variable.
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (c == '\n' || c == '\r') {
      out += ' ';  // a path with a line break cannot be a unit's command
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Undoes unit_quoted, except that a line break stays the space it became. A word without quotes on
// both ends is returned as it is.
std::string unit_unquoted(const std::string& word) {
  if (word.size() < 2 || word.front() != '"' || word.back() != '"') return word;
  std::string out;
  for (std::size_t i = 1; i + 1 < word.size(); ++i) {
    char c = word[i];
    // The bound keeps an escape from swallowing the closing quote. In "a%%b" (six characters) the
    // pair at 2 and 3 gives one percent sign, and the loop goes on at 4.
    if (c == '\\' && i + 2 < word.size()) {
      out += word[++i];
    } else if ((c == '%' || c == '$') && i + 2 < word.size() && word[i + 1] == c) {
      out += c;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

fs::path unit_file(const UserUnits& units) { return units.unit_dir / kUnitName; }
fs::path enabled_link(const UserUnits& units) { return units.unit_dir / "default.target.wants" / kUnitName; }

bool systemctl_present(const UserUnits& units) {
  // A name with a slash is a path and is checked as it stands. A bare name is looked up on PATH.
  if (units.systemctl.find('/') != std::string::npos) {
    std::error_code ec;
    return fs::exists(units.systemctl, ec);
  }
  return platform::find_on_path(units.systemctl).has_value();
}

// Whether a systemd user manager answers; the reason when not.
std::optional<std::string> user_manager_missing(const UserUnits& units) {
  if (!systemctl_present(units)) return "systemd is not installed on this computer";
  // run_process hands back only text, so a failed call is recognised by the words in it.
  std::string out = app::run_process(units.systemctl, {"--user", "show-environment"});
  if (contains(out, "Failed") || contains(out, "Error running") || contains(out, "Timed out")) {
    return "there is no systemd user session to run it in";
  }
  return std::nullopt;
}

std::string systemctl(const UserUnits& units, std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  return app::run_process(units.systemctl, args);
}

}  // namespace

UserUnits system_user_units() {
  UserUnits units;
  // A variable that is set but empty counts as unset. If there is no home folder either, unit_dir
  // stays empty and check_unit answers "missing".
  if (auto config = platform::get_env("XDG_CONFIG_HOME"); config && !config->empty()) {
    units.unit_dir = fs::path(*config) / "systemd" / "user";
  } else if (auto home = platform::home_dir()) {
    units.unit_dir = *home / ".config" / "systemd" / "user";
  }
  units.user = platform::get_env("USER").value_or("");
  return units;
}

// Starting the script through /bin/sh means it needs no execute permission.
// WantedBy=default.target is what makes "enable" create the link that enabled_link looks for, so
// change the two together.
std::string unit_text(const fs::path& watcher) {
  return "[Unit]\n"
         "Description=Orvane connection watcher (Kivotra-Watcher)\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=/bin/sh " + unit_quoted(watcher.string()) + "\n"
         "Restart=always\n"
         "RestartSec=60\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::optional<std::string> unit_script(const std::string& unit) {
  std::istringstream lines(unit);
  std::string line;
  // This must stay equal to the start of the ExecStart line in unit_text. If they differ, no
  // script is found and check_unit skips both of its "stale" tests.
  const std::string key = "ExecStart=/bin/sh ";
  while (std::getline(lines, line)) {
    if (line.rfind(key, 0) == 0) return unit_unquoted(std::string(utf8::trim(std::string_view(line).substr(key.size()))));
  }
  return std::nullopt;
}

std::string check_unit(const UserUnits& units, const std::string& expected_watcher) {
  std::error_code ec;
  if (units.unit_dir.empty() || !fs::is_regular_file(unit_file(units), ec)) return "missing";
  // exists follows the link, so a link that leads nowhere counts as disabled too.
  if (!fs::exists(enabled_link(units), ec)) return "disabled";
  auto script = unit_script(prefs::read_file(unit_file(units)).value_or(""));
  // Two ways to be stale: the unit's script is gone, or it belongs to another copy of the app. The
  // second test is skipped when this copy has no watcher script to compare with.
  if (script && !script->empty() && !fs::is_regular_file(*script, ec)) return "stale";
  if (!expected_watcher.empty() && script && !script->empty() && *script != expected_watcher) return "stale";
  return "ok";
}

SystemHealth system_health(const UserUnits& units, const AppPlace& place) {
  auto watcher = watcher_script_path(place, kWatcherFile);
  // Without a user manager there is nothing a repair could do: nothing to offer.
  std::string state = user_manager_missing(units) ? "unknown" : check_unit(units, watcher ? watcher->string() : "");
  // Linux needs no firewall rules, so the fixed "ok" keeps a firewall repair from being offered.
  return finish_health(state, "ok");
}

namespace {

// Installs and starts the unit; the report, a "FAILED watcher: " line, or a
// "Skipped." answer when this system has nowhere to run it.
std::string install_unit(const UserUnits& units, const fs::path& watcher) {
  // This comes before the first write, which is what makes "Nothing was changed" true.
  if (auto missing = user_manager_missing(units)) {
    return "Skipped. The connection watcher was not installed because " + *missing + ". Nothing was changed.";
  }
  std::error_code ec;
  fs::create_directories(units.unit_dir, ec);
  if (ec) return "FAILED watcher: " + ec.message();
  auto written = platform::write_file_atomically(unit_file(units), unit_text(watcher));
  if (!written) return "FAILED watcher: " + written.error();
  // systemd has to read the new unit text before it enables and starts the unit, or it could act
  // on an older one.
  std::string reload = systemctl(units, {"daemon-reload"});
  if (contains(reload, "Failed")) return "FAILED watcher: " + reload;
  std::string enable = systemctl(units, {"enable", "--now", kUnitName});
  if (contains(enable, "Failed")) return "FAILED watcher: " + enable;
  return "Auto-reconnect watcher installed for '" + units.user +
         "' and started. It runs every time you sign in to this PC.";
}

}  // namespace

std::string install_watcher(const UserUnits& units, const AppPlace& place) {
  auto watcher = watcher_script_path(place, kWatcherFile);
  if (!watcher) return install_missing_watcher(kWatcherFile);
  // Skipped for want of a place to run it: not a wish the user could act on
  // later (unlike a declined prompt), so it is not recorded.
  std::string report = install_unit(units, *watcher);
  if (is_elevated_early_return(report)) return report;
  return install_answer(report);
}

std::string uninstall_watcher(const UserUnits& units) {
  std::error_code ec;
  // Nothing to remove is still a success, so uninstall_answer clears the wish here as well.
  if (!fs::exists(unit_file(units), ec)) {
    return uninstall_answer(std::string("No user service named '") + kUnitName + "' was found (nothing to remove).");
  }
  // disable must run while the unit file still exists, because systemd reads from it which links
  // to take away.
  if (systemctl_present(units)) (void)systemctl(units, {"disable", "--now", kUnitName});
  // Removing the link by hand covers a system without systemctl or a disable that failed. If it is
  // already gone, remove reports no error.
  fs::remove(enabled_link(units), ec);
  fs::remove(unit_file(units), ec);
  if (ec) return uninstall_answer("FAILED watcher: " + ec.message());
  // Only now, with the file deleted, does a reload make systemd forget the unit.
  if (systemctl_present(units)) (void)systemctl(units, {"daemon-reload"});
  return uninstall_answer(std::string("User service '") + kUnitName + "' removed.");
}

std::string repair_system(const UserUnits& units, const AppPlace& place, bool watcher, bool firewall) {
  if (!watcher && !firewall) return kNothingToRepair;
  std::string report;
  if (watcher) {
    auto path = watcher_script_path(place, kWatcherFile);
    if (!path) return repair_missing_watcher(kWatcherFile, "orvane");
    report = install_unit(units, *path);
    // The answer leaves here before firewall text is added. A "FAILED" report does go on, and
    // repair_answer turns it into an error.
    if (is_elevated_early_return(report)) return report;
  }
  // The line break goes in only after a watcher report, and repair_answer later makes it a space.
  if (firewall) report += (report.empty() ? "" : "\n") + std::string(kNoFirewallRules);
  return repair_answer(report, watcher);
}

std::string firewall_fix() { return firewall_answer(kNoFirewallRules); }

}  // namespace linux_form

}  // namespace orvane::windows_setup
