// The scripts of the Windows setup and the shipped watcher.ps1 run by the
// real PowerShell 7 (scripts/setup installs it), with stand-ins for what only
// Windows has (standin_windows_cmdlets.ps1: firewall rules, scheduled tasks
// and the administrator prompt, kept in a state folder) and a stand-in adb
// that logs its calls. The app's and the user's data folders are apart, as
// APPDATA and LOCALAPPDATA are on Windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/prefs/prefs.h"
#include "app/process/process.h"
#include "app/windows_setup/powershell.h"
#include "app/windows_setup/scripts.h"
#include "app/windows_setup/setup.h"
#include "app/windows_setup/watcher.h"
#include "platform/paths.h"
#include "tests/support/temp_home.h"
#include "tools/adb-standin/standin.h"

namespace orvane::windows_setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testing::read_file;
using orvane::testing::TempHome;
using orvane::testing::write_file;

// An empty path counts as no PowerShell, and so does one holding "NOTFOUND", which is what CMake
// leaves in a variable when its search fails.
bool has_powershell() {
  const std::string pwsh = ORVANE_PWSH;
  return !pwsh.empty() && pwsh.find("NOTFOUND") == std::string::npos;
}

class RealPowerShell : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so a computer without PowerShell
  // gets one clear message instead of a string of script errors.
  void SetUp() override {
    ASSERT_TRUE(has_powershell()) << "PowerShell 7 is not installed: scripts/setup installs it";
    state = home.root() / "windows";
    fs::create_directories(state);
    home.set_env("ORVANE_PWSH", ORVANE_PWSH);
    home.set_env("ORVANE_WINDOWS_STATE", state.string());
    home.set_env("POWERSHELL_TELEMETRY_OPTOUT", "1");
    ps.program = (fs::path(ORVANE_SOURCE_DIR) / "app/windows_setup/powershell_on_pwsh.sh").string();
    // A folder of its own lets the tests require that it is empty after a run, which proves that
    // no script, launcher or output file was left behind.
    ps.temp_dir = home.temp();
    ps.plain_limit = ps.elevated_limit = std::chrono::seconds(120);  // a busy machine starts PowerShell slowly
    // A folder name that PowerShell literals and command lines must carry whole.
    place.app_dir = home.root() / "Program Files" / "Jos\xc3\xa9 O'Brien \xe2\x80\x99Orvane";
    place.exe_path = (place.app_dir / "Orvane.exe").string();
    // The program must exist on disk, because the firewall repair tells rules of living copies
    // from rules of gone ones by their program.
    write_file(place.exe_path, "exe");
    // Only the path is set here. The file appears when a test calls add_adb, so a test can also
    // see what a repair does without adb.
    place.adb_path = (place.app_dir / "platform-tools" / "adb.exe").string();
    place.user = "PC\\ana";
  }

  json read_state(const std::string& name) {
    // Empty text stands for an empty list, since json::parse throws on it.
    const std::string text = read_file(state / (name + ".json"));
    return text.empty() ? json::array() : json::parse(text);
  }
  void write_state(const std::string& name, const json& items) { write_file(state / (name + ".json"), items.dump()); }
  static json rule(const std::string& display_name, const std::string& direction, const std::string& program,
                   const std::string& action = "Allow", const std::string& enabled = "True") {
    // The name joins display name, program and direction, so the "Orvane (outbound)" rules of two
    // copies of the app stay two separate rules.
    return {{"Name", display_name + "|" + program + "|" + direction},
            {"DisplayName", display_name},
            {"Direction", direction},
            {"Program", program},
            {"Action", action},
            {"Enabled", enabled}};
  }
  // "DisplayName Direction Program" of every rule, sorted.
  std::vector<std::string> rules() {
    // Sorting makes the comparison independent of the order in which the script creates its rules.
    std::vector<std::string> out;
    for (const auto& r : read_state("rules")) {
      out.push_back(r["DisplayName"].get<std::string>() + " " + r["Direction"].get<std::string>() + " " +
                    r["Program"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // One entry for each line of the log. With "a\nb\n" the loop takes "a" at 0 and "b" at 2, then
  // stops at 4, the size, so the closing line break adds no empty entry. A last line without a
  // break is still taken.
  std::vector<std::string> elevated_command_lines() {
    std::vector<std::string> lines;
    std::string text = read_file(state / "elevated-command-lines.txt");
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  std::string watcher_path() const { return (place.app_dir / "watcher.ps1").string(); }
  // This copies the shipped script itself, not a stub. copy_file throws when the target exists, so
  // call it once per test at most.
  void add_watcher() { fs::copy_file(fs::path(ORVANE_SOURCE_DIR) / "app/windows_setup/watcher.ps1", watcher_path()); }
  void add_adb() { write_file(place.adb_path, "adb"); }

  TempHome home;
  fs::path state;
  PowerShell ps;
  AppPlace place;
};

// Of the four starting rules one is rebuilt, one cleared and two kept. The path in `gone` is never
// written to disk, which is what makes its rule a leftover. "Someone else" names the same missing
// program and must survive, so a missing program alone is not enough to lose a rule.
TEST_F(RealPowerShell, FirewallRepairRebuildsTheRulesAndClearsOnlyThoseOfGoneCopies) {
  add_adb();
  const std::string other_copy = (home.root() / "Other copy/Orvane.exe").string();
  write_file(other_copy, "exe");
  const std::string gone = (home.root() / "Gone/platform-tools/adb.exe").string();
  write_state("rules", json::array({rule("Orvane (inbound)", "Inbound", place.exe_path),  // the current app's: rebuilt
                                    rule("Orvane ADB (outbound)", "Outbound", gone),      // a gone copy's: cleared
                                    rule("Orvane (outbound)", "Outbound", other_copy),    // another copy's: kept
                                    rule("Someone else", "Inbound", gone)}));             // not ours: kept
  // The count is 1 because the app's own old inbound rule is replaced and not counted as a
  // leftover.
  EXPECT_EQ(windows_form::firewall_fix(ps, place),
            "Done. Firewall rules rebuilt. Also cleared out 1 rule(s) that earlier installs of Orvane had left behind. "
            "Try pairing/connecting again.");
  // The order is plain byte order: "(" sorts before "A", so the app's rules precede adb's, and
  // "Other copy" precedes "Program Files".
  EXPECT_EQ(rules(), (std::vector<std::string>{
                         "Orvane (inbound) Inbound " + place.exe_path,
                         "Orvane (outbound) Outbound " + other_copy,
                         "Orvane (outbound) Outbound " + place.exe_path,
                         "Orvane ADB (inbound) Inbound " + place.adb_path,
                         "Orvane ADB (outbound) Outbound " + place.adb_path,
                         "Orvane ADB mDNS (UDP 5353) Inbound " + place.adb_path,
                         "Someone else Inbound " + gone,
                     }));
  // The texts from rules() leave out protocol and port, so they are checked here. The loop itself
  // would pass if the mDNS rule were absent, but the list above already demands it.
  for (const auto& r : read_state("rules")) {
    if (r["DisplayName"] == "Orvane ADB mDNS (UDP 5353)") {
      EXPECT_EQ(r["Protocol"], "UDP");
      EXPECT_EQ(r["LocalPort"], "5353");
    }
  }
  // The launcher has to wait for the elevated process, or the output file would be read before the
  // script had written it.
  EXPECT_NE(read_file(state / "calls.log").find("-Verb RunAs -WindowStyle Hidden -Wait:True"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(home.temp()));
}

// The three parts share one state folder and build on each other: a declined prompt leaves no
// rules, the next run creates them, and the last one fails.
TEST_F(RealPowerShell, DeclinedPromptNoAdbAndAFailingRule) {
  home.set_env("ORVANE_UAC", "decline");
  EXPECT_EQ(windows_form::firewall_fix(ps, place),
            "Skipped. Administrator permission was denied, so nothing was changed.");
  EXPECT_TRUE(rules().empty());
  EXPECT_TRUE(fs::is_empty(home.temp()));

  home.set_env("ORVANE_UAC", std::nullopt);
  // add_adb was not called, so just the app's own two rules are made and the adb rules are left
  // out.
  EXPECT_EQ(windows_form::firewall_fix(ps, place), "Done. Firewall rules rebuilt. Try pairing/connecting again.");
  EXPECT_EQ(rules(), (std::vector<std::string>{"Orvane (inbound) Inbound " + place.exe_path,
                                               "Orvane (outbound) Outbound " + place.exe_path}));

  home.set_env("ORVANE_FIREWALL_FAILS", "Access is denied.");
  // The script reports the failure as text with the word FAILED in it, and firewall_answer puts
  // "Error: " in front of that.
  EXPECT_EQ(windows_form::firewall_fix(ps, place), "Error: FAILED firewall: Access is denied.");
  EXPECT_TRUE(fs::is_empty(home.temp()));
}

// Follows one task through its life: install, check, repair together with the firewall, removal,
// and a second removal that finds nothing.
TEST_F(RealPowerShell, WatcherInstallCheckRepairAndRemoval) {
  add_watcher();
  EXPECT_EQ(windows_form::install_watcher(ps, place),
            "Done. Auto-reconnect watcher installed for 'PC\\ana' and started. It runs on every PC startup, with no "
            "login needed.");
  const json tasks = read_state("tasks");
  ASSERT_EQ(tasks.size(), 1u);
  const json& task = tasks[0];
  EXPECT_EQ(task["TaskName"], kTaskName);
  EXPECT_EQ(task["State"], "Running");
  EXPECT_EQ(task["Actions"][0]["Execute"], "powershell.exe");
  // The quotes around the path matter because the app folder has spaces in its name. Without them
  // -File would get just the first part.
  EXPECT_EQ(task["Actions"][0]["Arguments"],
            "-NoProfile -WindowStyle Hidden -ExecutionPolicy Bypass -File \"" + watcher_path() + "\"");
  EXPECT_EQ(task["Principal"]["UserId"], "PC\\ana");
  // S4U lets the task run while the user is not signed in and without a stored password, and
  // "Limited" keeps it from running with administrator rights.
  EXPECT_EQ(task["Principal"]["LogonType"], "S4U");
  EXPECT_EQ(task["Principal"]["RunLevel"], "Limited");
  EXPECT_EQ(task["Triggers"][0]["AtStartup"], true);
  EXPECT_EQ(task["Settings"]["RestartCount"], 999);
  // A limit of zero means no limit to the Task Scheduler. The watcher is meant to run on, so any
  // other value would end it at some point.
  EXPECT_EQ(task["Settings"]["ExecutionTimeLimit"], "00:00:00");

  // The read-only check finds the task healthy and the rules missing.
  SystemHealth health = windows_form::system_health(ps, place);
  EXPECT_EQ(health.watcher, "ok");
  EXPECT_EQ(health.firewall, "missing");
  EXPECT_TRUE(health.needs_firewall_fix);

  // Only the beginning is compared, because the firewall's report follows it on the same line.
  EXPECT_EQ(windows_form::repair_system(ps, place, true, true).rfind("Done. Auto-reconnect watcher installed for "
                                                                     "'PC\\ana' and started.",
                                                                     0),
            0u);
  health = windows_form::system_health(ps, place);
  EXPECT_EQ(health.watcher, "ok");
  EXPECT_EQ(health.firewall, "ok");

  EXPECT_EQ(windows_form::uninstall_watcher(ps), "Done. Scheduled task 'Kivotra-Watcher' removed.");
  EXPECT_EQ(windows_form::uninstall_watcher(ps),
            "Done. No scheduled task named 'Kivotra-Watcher' was found (nothing to remove).");
  EXPECT_EQ(windows_form::system_health(ps, place).watcher, "missing");
  // Every administrator step got a short command line naming a script file.
  const auto lines = elevated_command_lines();
  // Four prompts: the install, the repair and the two removals. The repair does two jobs behind
  // one prompt, and the health checks run as the user and add none.
  EXPECT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("-NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"", 0), 0u) << line;
    EXPECT_LT(line.size(), 300u) << line;
  }
  EXPECT_TRUE(fs::is_empty(home.temp()));
}

TEST_F(RealPowerShell, CheckTellsStaleDisabledAndBlockedApart) {
  add_watcher();
  // This script exists, so the case built on it shows that a task is stale when it starts another
  // copy's watcher, not only when its script is gone.
  const std::string other = (home.root() / "Other copy/watcher.ps1").string();
  write_file(other, "# watcher\n");
  auto task = [](const std::string& script, const std::string& task_state, const std::string& run_level) {
    return json::array({{{"TaskName", kTaskName},
                         {"State", task_state},
                         {"Actions", json::array({{{"Execute", "powershell.exe"},
                                                   {"Arguments", "-NoProfile -WindowStyle Hidden -ExecutionPolicy "
                                                                 "Bypass -File \"" + script + "\""}}})},
                         {"Principal", {{"UserId", "PC\\ana"}, {"LogonType", "S4U"}, {"RunLevel", run_level}}}}});
  };
  const json allow_both = json::array({rule("Orvane (inbound)", "Inbound", place.exe_path),
                                       rule("Orvane (outbound)", "Outbound", place.exe_path)});
  json with_block = allow_both;
  with_block.push_back(rule("Blocked", "Inbound", place.exe_path, "Block"));
  // A block rule that is switched off has no effect and must not be reported as blocking.
  json with_disabled_block = allow_both;
  with_disabled_block.push_back(rule("Blocked", "Inbound", place.exe_path, "Block", "False"));
  struct Case {
    json tasks, rules;
    std::string watcher, firewall;
  };
  // Each row pairs one watcher state with one firewall state. An active block wins over two allow
  // rules, and a missing outbound rule alone gives "missing". The last row has the right script
  // but the "Highest" run level, which is enough for "stale".
  const std::vector<Case> cases = {
      {task(watcher_path(), "Disabled", "Limited"), with_block, "disabled", "blocked"},
      {task(other, "Ready", "Limited"), with_disabled_block, "stale", "ok"},
      {task((home.root() / "Gone/watcher.ps1").string(), "Ready", "Limited"),
       json::array({rule("Orvane (inbound)", "Inbound", place.exe_path)}), "stale", "missing"},
      {task(watcher_path(), "Ready", "Highest"), allow_both, "stale", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.watcher + " " + c.firewall);
    // Both files are replaced in each round, so no case sees the tasks or rules of the one before.
    write_state("tasks", c.tasks);
    write_state("rules", c.rules);
    const SystemHealth health = windows_form::system_health(ps, place);
    EXPECT_EQ(health.watcher, c.watcher);
    EXPECT_EQ(health.firewall, c.firewall);
  }
}

// ---- watcher.ps1 ----

// watcher.ps1 next to a stand-in adb (as platform-tools\adb.exe), run for
// one pass of its loop as the scheduled task starts it.
class RealPowerShellWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(has_powershell()) << "PowerShell 7 is not installed: scripts/setup installs it";
    fs::copy_file(fs::path(ORVANE_SOURCE_DIR) / "app/windows_setup/watcher.ps1", app / "watcher.ps1");
    fs::create_symlink(adb.path(), app / "platform-tools" / "adb.exe");
    home.set_env("ORVANE_PWSH", ORVANE_PWSH);
    home.set_env("ORVANE_WINDOWS_STATE", home.root().string());
    // The watcher loops for as long as it lives. This ends it after one pass, so that run_watcher
    // returns before its time limit.
    home.set_env("ORVANE_SLEEP_ENDS_RUN", "1");
  }
  std::string run_watcher() {
    const std::string program = (fs::path(ORVANE_SOURCE_DIR) / "app/windows_setup/powershell_on_pwsh.sh").string();
    // The returned text serves as a hint when a check fails. The tests judge the watcher by adb's
    // calls and by its log.
    return app::run_process_timeout(program,
                                    {"-NoProfile", "-WindowStyle", "Hidden", "-ExecutionPolicy", "Bypass", "-File",
                                     (app / "watcher.ps1").string()},
                                    std::chrono::seconds(180));
  }
  // Where the app keeps its devices: the roaming folder (APPDATA), not the local one.
  fs::path data_folder() const { return home.data() / "com.vobra.assistant"; }

  // Keep this order: members are built from top to bottom, `app` needs `home`, and `adb` needs
  // `app`.
  TempHome home;
  fs::path app = home.root() / "app";
  orvane::testing::StandinAdb adb{app / "platform-tools"};
};

// Two saved wireless phones, neither connected: one answers at its saved
// address, the other moved to a new port that adb's mDNS listing names by its
// serial. A cable-only phone has no address to reconnect.
TEST_F(RealPowerShellWatcher, ReconnectsBothSavedPhonesWithEitherJsonReading) {
  auto data = prefs::data_dir();  // the app's own idea of the folder
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(*data, data_folder());
  // The second alias holds the text "host_port": inside its own quotes, so a reader that searches
  // the raw text for that key instead of parsing the JSON could pick up the wrong address.
  write_file(*data / "devices.json",
             R"([{"id":1,"alias":"Kitchen","host_port":"198.51.100.5:5555","serial":null},)"
             R"({"id":2,"alias":"Moved \"host_port\": x","host_port":"198.51.100.7:40001","serial":"R5CT"},)"
             R"({"id":3,"alias":"Cable only","host_port":"","serial":"ZX1"}])");
  // Only the cable phone is connected, so both wireless phones are due for a reconnect.
  adb.on({"devices"}, {.out = "List of devices attached\nZX1\tdevice\n"});
  adb.on({"connect", "198.51.100.5:5555"}, {.out = "connected to 198.51.100.5:5555\n"});
  adb.on({"connect", "198.51.100.7:40001"}, {.out = "failed to connect to '198.51.100.7:40001': Connection refused\n"});
  // The first listing is another phone's. The second also begins with "adb-R5CT-", so taking the
  // first name that starts with the serial would connect to port 43000. The wanted phone comes
  // last, at 42123.
  adb.on({"mdns", "services"},
         {.out = "List of discovered mdns services\nadb-OTHER-aa\t_adb-tls-connect._tcp.\t198.51.100.9:41000\n"
                 "adb-R5CT-2-q9\t_adb-tls-connect._tcp.\t198.51.100.8:43000\n"
                 "adb-R5CT-x1y2\t_adb-tls-connect._tcp.\t198.51.100.7:42123\n"});
  adb.on({"connect", "198.51.100.7:42123"}, {.out = "connected to 198.51.100.7:42123\n"});
  // PowerShell 7's reading, then Windows PowerShell 5.1's (the task's), which
  // hands a JSON array on as one object.
  for (const char* json_as_one : {"0", "1"}) {
    SCOPED_TRACE(std::string("ORVANE_JSON_AS_ONE=") + json_as_one);
    home.set_env("ORVANE_JSON_AS_ONE", json_as_one);
    // Calls and log from the first reading would otherwise let the second one pass without doing
    // anything. Removing a log that does not exist yet is no error.
    adb.clear_calls();
    fs::remove(*data / "watcher.log");
    const std::string out = run_watcher();
    // The order counts: the mDNS listing is asked for only once a saved address has failed, and a
    // phone that answers at its saved address is not looked up.
    EXPECT_EQ(adb.call_lines(), (std::vector<std::string>{"devices", "connect 198.51.100.5:5555", "connect 198.51.100.7:40001",
                                                          "mdns services", "connect 198.51.100.7:42123"}))
        << out;
    const std::string log = read_file(*data / "watcher.log");
    EXPECT_NE(log.find("reconnected 198.51.100.5:5555"), std::string::npos) << log;
    EXPECT_NE(log.find("reconnected R5CT at its new address 198.51.100.7:42123"), std::string::npos) << log;
  }
}

// With no devices.json the watcher must say in its log which file it could not read, and must not
// try to connect to anything.
TEST_F(RealPowerShellWatcher, SaysThatTheDevicesFileIsMissing) {
  adb.on({"devices"}, {.out = "List of devices attached\n"});
  (void)run_watcher();
  const std::string log = read_file(data_folder() / "watcher.log");
  EXPECT_NE(log.find("cannot read " + (data_folder() / "devices.json").string()), std::string::npos) << log;
  EXPECT_EQ(adb.call_lines(), std::vector<std::string>{"devices"});
}

}  // namespace
}  // namespace orvane::windows_setup
