/*
 * Checks the scripts, answers and stored state of the connection watcher's setup without touching
 * the real system. Literal and answer helpers are called directly, while the Windows flow runs
 * through a shell script posing as powershell.exe, which follows a scenario and leaves copies of
 * what it was given in a record folder. The Linux flow runs against a fake systemctl and unit
 * files under a temporary home, and the last test runs watcher.sh itself with a scripted adb. The
 * tests share state through that temporary home: the wish read by watcher_wanted() lasts from one
 * call to the next within a test, so the order of installs, removals and health checks matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/windows_setup/powershell.h"
#include "app/windows_setup/scripts.h"
#include "app/windows_setup/setup.h"
#include "app/windows_setup/watcher.h"
#include "app/process/process.h"
#include "platform/paths.h"
#include "tests/support/temp_home.h"
#include "tools/adb-standin/standin.h"

namespace orvane::windows_setup {
namespace {

namespace fs = std::filesystem;
using orvane::testing::read_file;
using orvane::testing::TempHome;
using orvane::testing::write_file;

// ---- Literals that values cannot break out of ----

// The script with every quoted string taken out: what PowerShell would run as
// code. Single-quoted strings end at a lone quote ('' is a quote inside);
// double-quoted ones at a quote not escaped by a backtick or doubled.
// PowerShell takes U+2018-U+201B as single quotes too: the length of the
// single quote at `i`, 0 when there is none.
std::size_t single_quote_at(const std::string& s, std::size_t i) {
  if (s[i] == '\'') return 1;
  // U+2018 to U+201B are the UTF-8 bytes E2 80 98 to E2 80 9B. The casts are needed because a
  // signed char would hold these bytes as negative numbers and no comparison would match, and the
  // length test keeps the reads inside the string.
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

// Copies characters outside strings and leaves an empty pair of quotes where each string stood.
// For example, "a 'b''c' d" becomes "a '' d": the doubled quote is passed over as content and the
// lone one after c ends the string. Text that escapes its literal therefore shows up in the
// result.
std::string code_outside_strings(const std::string& script) {
  std::string code;
  for (std::size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (std::size_t q = single_quote_at(script, i)) {
      for (i += q; i < script.size(); ++i) {
        if (std::size_t end = single_quote_at(script, i)) {
          // Two single quotes in a row are one quote of content, even when they are of different
          // kinds, so a straight quote followed by a typographic one does not end the string.
          if (i + end < script.size() && single_quote_at(script, i + end)) {
            // One less than the length of both quotes, because the loop's own increment adds the
            // last step. For two straight quotes this moves i by 1 here and by 1 in the loop.
            i += end + single_quote_at(script, i + end) - 1;
            continue;
          }
          i += end - 1;
          break;
        }
      }
      code += "''";
    } else if (c == '"') {
      for (++i; i < script.size(); ++i) {
        // A backtick escapes the next character in a double-quoted string, so both are passed over
        // and an escaped quote cannot end it.
        if (script[i] == '`') {
          ++i;
        } else if (script[i] == '"') {
          if (i + 1 < script.size() && script[i + 1] == '"') {
            ++i;
            continue;
          }
          break;
        }
      }
      code += "\"\"";
    } else {
      code += c;
    }
  }
  return code;
}

// Paths with single, double and typographic quotes, variables, subexpressions, line breaks and a
// trailing backslash. Evil-Command marks the text that must remain data; the first two values lack
// it and stand for ordinary installations, one of them with apostrophes.
const std::vector<std::string> kHostileValues = {
    R"(C:\Program Files\Orvane\Orvane.exe)",
    R"(C:\Users\O'Brien\it's here\Orvane.exe)",
    R"(C:\a'; Evil-Command; ')",
    R"(C:\$(Evil-Command)\$env:USERNAME\x.exe)",
    R"(C:\quote"; Evil-Command; "\trailing\)",
    "C:\\new\nline'\nEvil-Command\n'",
    // Typographic quotes end PowerShell literals too.
    "C:\\Users\\Jos\xc3\xa9\xe2\x80\x99; Evil-Command; \xe2\x80\x98x",
    "\xe2\x80\x9b\xe2\x80\x9a; Evil-Command; '",
};

TEST(PowerShellLiterals, ValuesStayInsideTheirLiterals) {
  for (const auto& value : kHostileValues) {
    SCOPED_TRACE(value);
    // Each script builder gets the value in every text argument that can vary here, since one
    // argument inserted without quoting would be enough to turn a path into code.
    const std::vector<std::string> scripts = {
        firewall_repair_script(value, value),
        install_script(kTaskName, value, value),
        check_script(value, value, value),
        uninstall_script(value),
        wrapped_script("Write-Output 'x'", value),
        launcher_script(value, value, value),
    };
    for (const auto& script : scripts) {
      EXPECT_EQ(code_outside_strings(script).find("Evil-Command"), std::string::npos) << script;
    }
    // The search above would also pass if the value were dropped altogether, so this makes sure
    // that it arrives, in its quoted form.
    EXPECT_NE(firewall_repair_script(value, "adb").find("$app = " + ps_literal(value)), std::string::npos);
  }
}

TEST(PowerShellLiterals, Quoting) {
  EXPECT_EQ(ps_literal("plain"), "'plain'");
  // Doubling is the only escape inside a single-quoted literal. Variables are not expanded there,
  // which is why the $env:X case below goes through unchanged.
  EXPECT_EQ(ps_literal("it's"), "'it''s'");
  EXPECT_EQ(ps_literal("$env:X"), "'$env:X'");
  // The string is split after the hex escapes because B and a are hex digits themselves: written
  // in one piece, \x99 would run on into the B of Brien.
  EXPECT_EQ(ps_literal("O\xe2\x80\x99" "Brien \xe2\x80\x98" "a\xe2\x80\x9b"),
            "'O\xe2\x80\x99\xe2\x80\x99" "Brien \xe2\x80\x98\xe2\x80\x98" "a\xe2\x80\x9b\xe2\x80\x9b'");
  EXPECT_EQ(ps_literal("\xe2\x80\x9c\xe2\x80\x9d"), "'\xe2\x80\x9c\xe2\x80\x9d'");  // double quotes stay single
  // Script files are UTF-8 with a byte-order mark, so that PowerShell 5.1 reads them as UTF-8.
  EXPECT_EQ(script_file_text("Jos\xc3\xa9"), "\xEF\xBB\xBFJos\xc3\xa9");
  EXPECT_EQ(windows_quoted_arg(R"(C:\Program Files\w.ps1)"), R"("C:\Program Files\w.ps1")");
  // A trailing backslash is doubled; a single one would escape the closing quote and the argument
  // would run on into whatever follows it.
  EXPECT_EQ(windows_quoted_arg(R"(C:\dir\)"), R"("C:\dir\\")");
  EXPECT_EQ(windows_quoted_arg(R"(a"b)"), R"("a\"b")");
  // The path handed to the second PowerShell is double-quoted inside a single-quoted literal.
  EXPECT_NE(install_script(kTaskName, R"(C:\it's\watcher.ps1)", "ana")
                .find(R"(-Argument '-NoProfile -WindowStyle Hidden -ExecutionPolicy Bypass -File "C:\it''s\watcher.ps1"')"),
            std::string::npos);
}

TEST(PowerShell, EarlyReturnsAndTempNames) {
  EXPECT_TRUE(is_elevated_early_return("Skipped. x"));
  EXPECT_TRUE(is_elevated_early_return("Still working. x"));
  // Only the start of the answer counts, so a finished step whose output merely contains
  // "Skipped." is still treated as finished.
  EXPECT_FALSE(is_elevated_early_return("Done. Skipped."));
  // The stamp ties the files of one run together and keeps runs apart, while the differing
  // prefixes and endings keep the four names distinct for the same stamp.
  const ScriptFiles files = script_files("/t", "17ab");
  EXPECT_EQ(files.plain, fs::path("/t/vobra_17ab.ps1"));
  EXPECT_EQ(files.elevated, fs::path("/t/vobra_elev_17ab.ps1"));
  EXPECT_EQ(files.output, fs::path("/t/vobra_elev_17ab.out"));
  EXPECT_EQ(files.launcher, fs::path("/t/vobra_elev_run_17ab.ps1"));
  std::string stamp = temp_stamp();
  EXPECT_EQ(stamp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_GE(stamp.size(), 15u);
}

TEST(PowerShell, ElevatedAnswers) {
  const auto limit = std::chrono::seconds(180);
  // The marker has to be recognised with a byte-order mark before it and a Windows line ending
  // after it, as PowerShell may write both to a file.
  EXPECT_EQ(elevated_answer("\xEF\xBB\xBFUAC_DENIED\r\n", false, limit),
            "Skipped. Administrator permission was denied, so nothing was changed.");
  // Repeated byte-order marks and the blanks around the text are all removed, not just a first
  // mark.
  EXPECT_EQ(elevated_answer("\xEF\xBB\xBF\xEF\xBB\xBF  Firewall rules rebuilt.\r\n", false, limit),
            "Firewall rules rebuilt.");
  // Output with nothing but whitespace means that the elevated script reported nothing, which is
  // told apart from an explicit refusal: "was not granted" here, "was denied" above.
  EXPECT_EQ(elevated_answer(" \n", false, limit),
            "Skipped. Administrator permission was not granted, so nothing was changed.");
  // With the timed-out flag set, empty output no longer means a refusal: the step may still be
  // running, so the answer warns against starting it again.
  std::string still = elevated_answer("", true, limit);
  // rfind with position 0 can match only at the start, so a result of 0 is a prefix test. The same
  // form is used throughout these tests.
  EXPECT_EQ(still.rfind("Still working. The administrator step has taken more than 180s, so this window", 0), 0u);
  EXPECT_NE(still.find("running it a second time now would start the whole thing over."), std::string::npos);
}

// ---- The Windows path against a stand-in powershell.exe ----

class StandinPowerShell : public ::testing::Test {
 protected:
  // Points PowerShell at the shell script and its temporary files at a folder of this test, so
  // that leftovers can be seen. The app folder starts without watcher.ps1; tests that need it call
  // add_watcher() first.
  void SetUp() override {
    record = home.root() / "record";
    fs::create_directories(record);
    fs::create_directories(home.root() / "app");
    home.set_env("ORVANE_PS_RECORD", record.string());
    ps.program = (fs::path(ORVANE_SOURCE_DIR) / "app/windows_setup/standin_powershell.sh").string();
    ps.temp_dir = home.temp();
    place.app_dir = home.root() / "app";
    place.exe_path = (place.app_dir / "Orvane.exe").string();
    place.adb_path = "adb";
    place.user = "PC\\ana";
  }
  // Chooses how the next runs behave: "denied", "silent" and "hang" act out the administrator
  // prompt, while "elevated:" and "plain:" are followed by the text that kind of run should
  // output. It holds until the next call.
  void scenario(const std::string& s) { home.set_env("ORVANE_PS_SCENARIO", s); }
  // Full paths of the record files whose names end in suffix. The length is compared first because
  // size() is unsigned and the subtraction would wrap for a shorter name.
  std::vector<std::string> recorded(const std::string& suffix) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(record)) {
      auto n = e.path().filename().string();
      if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back(e.path().string());
      }
    }
    // Directory iteration has no fixed order, so the names are sorted to give callers the same
    // order on each run.
    std::sort(names.begin(), names.end());
    return names;
  }
  bool temp_is_empty() { return fs::is_empty(home.temp()); }
  void add_watcher() { write_file(place.app_dir / "watcher.ps1", "# watcher\n"); }

  TempHome home;
  fs::path record;
  PowerShell ps;
  AppPlace place;
};

TEST_F(StandinPowerShell, DeclinedPromptIsSkippedAndLeavesNoFiles) {
  scenario("denied");
  EXPECT_EQ(windows_form::firewall_fix(ps, place),
            "Skipped. Administrator permission was denied, so nothing was changed.");
  EXPECT_TRUE(temp_is_empty());
  // The elevated script is recorded although the prompt is declined, so its contents can be
  // checked without it having run.
  auto wrapped = recorded("-wrapped.ps1");
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_NE(read_file(wrapped[0]).find("Firewall rules rebuilt."), std::string::npos);
}

// The single-quoted -ArgumentList of a launcher: the command line of the elevated PowerShell.
std::string elevated_command_line(const std::string& launcher) {
  const std::string start = "-ArgumentList '";
  const auto from = launcher.find(start);
  // When the first marker is missing, from is npos and this search also yields npos, so the test
  // below covers both. The empty result then fails the caller's prefix check instead of passing as
  // a short command line.
  const auto to = launcher.find("' -Verb RunAs", from);
  if (from == std::string::npos || to == std::string::npos) return "";
  return launcher.substr(from + start.size(), to - from - start.size());
}

TEST_F(StandinPowerShell, LauncherAsksForElevationOfAScriptFile) {
  scenario("silent");
  EXPECT_EQ(windows_form::firewall_fix(ps, place),
            "Skipped. Administrator permission was not granted, so nothing was changed.");
  auto launchers = recorded("-launcher.ps1");
  ASSERT_EQ(launchers.size(), 1u);
  const std::string launcher = read_file(launchers[0]);
  // The file text of an empty script is just the byte-order mark, so this checks that the launcher
  // begins with one.
  EXPECT_EQ(launcher.rfind(script_file_text(""), 0), 0u);
  EXPECT_NE(launcher.find("-Verb RunAs -WindowStyle Hidden -Wait"), std::string::npos);
  EXPECT_NE(launcher.find("'UAC_DENIED'"), std::string::npos);
  // While the prompt shows, the temporary folder holds the launcher and the
  // elevated script, each written whole with its byte-order mark.
  auto listing = recorded("-temp");
  ASSERT_EQ(listing.size(), 1u);
  const std::string names = read_file(listing[0]);
  EXPECT_NE(names.find("vobra_elev_run_"), std::string::npos) << names;
  // The shorter prefix also matches the launcher's own name, so finding it at a different place
  // proves that a second file is listed. This relies on a sorted listing: the stamp begins with a
  // hex digit, which sorts before the r of "run_".
  EXPECT_NE(names.find("vobra_elev_"), names.find("vobra_elev_run_")) << names;
  auto wrapped = recorded("-wrapped.ps1");
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(read_file(wrapped[0]).rfind(script_file_text("$ErrorActionPreference = 'Continue'\n& {\n"), 0), 0u);
  auto args = recorded("-args");
  ASSERT_EQ(args.size(), 1u);
  // Arguments are recorded one per line, so this fixes their order too: -File has to come last
  // before the script path, since PowerShell hands whatever follows the path to the script.
  EXPECT_EQ(read_file(args[0]).rfind("-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-File\n", 0), 0u)
      << read_file(args[0]);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(StandinPowerShell, TheElevatedCommandLineIsShortForEveryAction) {
  add_watcher();
  scenario("silent");
  (void)windows_form::firewall_fix(ps, place);
  (void)windows_form::install_watcher(ps, place);
  (void)windows_form::uninstall_watcher(ps);
  (void)windows_form::repair_system(ps, place, true, true);
  auto launchers = recorded("-launcher.ps1");
  // One launcher per action, and so one prompt each, including the repair that asks for both the
  // watcher and the firewall.
  ASSERT_EQ(launchers.size(), 4u);
  for (const auto& launcher : launchers) {
    const std::string line = elevated_command_line(read_file(launcher));
    EXPECT_EQ(line.rfind("-NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"", 0), 0u) << line;
    EXPECT_LT(line.size(), 300u) << line;
  }
  // A Windows user's temporary folder with a long account name.
  const std::string windows_temp = "C:\\Users\\" + std::string(64, 'n') + "\\AppData\\Local\\Temp";
  // This path has 124 characters: 9 for the start, 64 for the account, 19 for the rest of the
  // folder and 32 for the separator and file name. That leaves at most 175 for the switches and
  // quotes.
  EXPECT_LT(elevated_arguments(platform::path_from_utf8(windows_temp) / "vobra_elev_18a2b3c4d5e6f708.ps1").size(), 300u);
}

TEST_F(StandinPowerShell, NonAsciiPathsAndTheAppsUserReachTheElevatedScriptIntact) {
  // An accented letter, Cyrillic and a typographic apostrophe in one folder name, so that both a
  // wrong encoding and missing quote doubling would show.
  place.app_dir = home.root() / "Jos\xc3\xa9 \xd0\x9e\xd0\xbb\xd1\x8c\xd0\xb3\xd0\xb0 O\xe2\x80\x99" "Brien";
  place.user = "PC\\Jos\xc3\xa9";
  add_watcher();
  scenario("elevated:Auto-reconnect watcher installed for 'PC\\Jos\xc3\xa9' and started.");
  EXPECT_EQ(windows_form::install_watcher(ps, place).rfind("Done. Auto-reconnect watcher installed for", 0), 0u);
  auto wrapped = recorded("-wrapped.ps1");
  ASSERT_EQ(wrapped.size(), 1u);
  const std::string script = read_file(wrapped[0]);
  EXPECT_NE(script.find("$user = 'PC\\Jos\xc3\xa9'"), std::string::npos) << script;
  // The elevated script must not look up the user itself: when another account approves the
  // prompt, the variable would name that account and the task would be registered for the wrong
  // person.
  EXPECT_EQ(script.find("$env:USERNAME"), std::string::npos);
  // The path, its typographic quote doubled, inside the task's arguments.
  const std::string path = (place.app_dir / "watcher.ps1").string();
  const std::string doubled = "Jos\xc3\xa9 \xd0\x9e\xd0\xbb\xd1\x8c\xd0\xb3\xd0\xb0 O\xe2\x80\x99\xe2\x80\x99" "Brien";
  EXPECT_NE(script.find(doubled + "/watcher.ps1"), std::string::npos) << script;

  place.user.clear();  // the account could not be told: nothing runs elevated
  EXPECT_EQ(windows_form::install_watcher(ps, place).rfind("ERROR: could not tell which Windows account", 0), 0u);
  EXPECT_EQ(windows_form::repair_system(ps, place, true, false).rfind("Error: could not tell which Windows account", 0), 0u);
  // The count is still that of the first install, which shows that both refusals came before any
  // elevated script was started.
  EXPECT_EQ(recorded("-wrapped.ps1").size(), 1u);
}

TEST_F(StandinPowerShell, ScriptsOfAnyLengthTravelInFiles) {
  // 40000 characters are more than a Windows command line can hold (32767), so a script passed as
  // an argument instead of a file would not fit.
  const std::string huge = "Write-Output '" + std::string(40000, 'x') + "'\n";
  scenario("elevated:done");
  EXPECT_EQ(run_powershell_elevated(ps, huge), "done");
  scenario("plain:done");
  EXPECT_EQ(run_powershell(ps, huge), "done");
  ASSERT_EQ(recorded("-plain.ps1").size(), 1u);
  EXPECT_EQ(read_file(recorded("-plain.ps1")[0]), script_file_text(huge));
  EXPECT_NE(read_file(recorded("-wrapped.ps1")[0]).find(huge), std::string::npos);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(StandinPowerShell, FirewallFixAnswers) {
  scenario("elevated:Firewall rules rebuilt.");
  EXPECT_EQ(windows_form::firewall_fix(ps, place), "Done. Firewall rules rebuilt. Try pairing/connecting again.");
  // Output starting with FAILED turns the answer into an error, and the advice to try again is
  // left off.
  scenario("elevated:FAILED firewall: Access is denied.");
  EXPECT_EQ(windows_form::firewall_fix(ps, place), "Error: FAILED firewall: Access is denied.");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(StandinPowerShell, TimedOutElevationKeepsWorkingFiles) {
  scenario("hang");
  // Shortens the wait so that the hanging step passes its limit quickly. The answer quotes this
  // limit, hence the "1s" below.
  ps.elevated_limit = std::chrono::seconds(1);
  std::string answer = windows_form::firewall_fix(ps, place);
  EXPECT_EQ(answer.rfind("Still working. The administrator step has taken more than 1s", 0), 0u) << answer;
  // The elevated process may still be reading its script: the files stay.
  EXPECT_FALSE(temp_is_empty());
}

TEST_F(StandinPowerShell, HealthFromTheCheck) {
  struct Case {
    std::string output;
    bool wanted_before;
    std::string watcher, firewall;
    bool watcher_fix, firewall_fix, wanted_after;
  };
  // A missing watcher needs repair only if it was wanted, while stale, disabled or ok means a task
  // exists and sets the wish. So "missing" with no wish gives no fix, but "stale" with no wish
  // gives a fix and leaves the wish on. Unrecognised output gives "unknown" twice, asks for no
  // repair and keeps the wish.
  const std::vector<Case> cases = {
      {"WATCHER=missing\nFIREWALL=ok", false, "missing", "ok", false, false, false},
      {"WATCHER=missing\nFIREWALL=missing", true, "missing", "missing", true, true, true},
      {"  WATCHER=stale \r\nFIREWALL=blocked", false, "stale", "blocked", true, true, true},
      {"WATCHER=disabled\nFIREWALL=ok", false, "disabled", "ok", true, false, true},
      {"WATCHER=ok\nFIREWALL=ok", false, "ok", "ok", false, false, true},
      {"something else entirely", true, "unknown", "unknown", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Set afresh for each case because the check itself can turn the wish on, which would
    // otherwise carry over into the next row.
    set_watcher_wanted(c.wanted_before);
    scenario("plain:" + c.output);
    SystemHealth h = windows_form::system_health(ps, place);
    EXPECT_EQ(h.watcher, c.watcher);
    EXPECT_EQ(h.firewall, c.firewall);
    EXPECT_EQ(h.needs_watcher_fix, c.watcher_fix);
    EXPECT_EQ(h.needs_firewall_fix, c.firewall_fix);
    EXPECT_EQ(watcher_wanted(), c.wanted_after);
  }
  EXPECT_EQ(to_json(finish_health("ok", "ok")).dump(),
            R"({"watcher":"ok","firewall":"ok","needs_watcher_fix":false,"needs_firewall_fix":false})");
}

TEST_F(StandinPowerShell, CheckRunsAsTheUserWithTheExpectedScriptPath) {
  add_watcher();
  scenario("plain:WATCHER=ok");
  windows_form::system_health(ps, place);
  auto plain = recorded("-plain.ps1");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(recorded("-launcher.ps1").empty());  // no administrator prompt
  // The script compares the task with this path, so it has to be the watcher next to the running
  // app, quoted as a literal.
  EXPECT_NE(read_file(plain[0]).find("$expected = " + ps_literal((place.app_dir / "watcher.ps1").string())),
            std::string::npos);
}

TEST_F(StandinPowerShell, DeclinedInstallStillMarksTheWatcherWanted) {
  EXPECT_EQ(windows_form::install_watcher(ps, place),
            "ERROR: watcher.ps1 was not found next to this app. Make sure it's in the same folder as this app.");
  // Without a script to install the request fails early and leaves no wish behind; otherwise later
  // health checks would ask for a repair that cannot work.
  EXPECT_FALSE(watcher_wanted());
  add_watcher();
  scenario("denied");
  EXPECT_EQ(windows_form::install_watcher(ps, place).rfind("Skipped.", 0), 0u);
  // A declined prompt keeps the wish, unlike a failed installation. The health check below then
  // finds the watcher missing but wanted, and so offers the repair.
  EXPECT_TRUE(watcher_wanted());
  scenario("plain:WATCHER=missing\nFIREWALL=ok");
  EXPECT_TRUE(windows_form::system_health(ps, place).needs_watcher_fix);
}

TEST_F(StandinPowerShell, InstallAndUninstallAnswers) {
  add_watcher();
  scenario("elevated:FAILED watcher: Access is denied.");
  EXPECT_EQ(windows_form::install_watcher(ps, place), "Error: FAILED watcher: Access is denied.");
  // The step ran and failed, so the wish stays off; only the successful install after it turns it
  // on.
  EXPECT_FALSE(watcher_wanted());
  scenario("elevated:Auto-reconnect watcher installed for 'ana' and started.");
  EXPECT_EQ(windows_form::install_watcher(ps, place), "Done. Auto-reconnect watcher installed for 'ana' and started.");
  EXPECT_TRUE(watcher_wanted());
  scenario("elevated:Scheduled task 'Kivotra-Watcher' removed.");
  EXPECT_EQ(windows_form::uninstall_watcher(ps), "Done. Scheduled task 'Kivotra-Watcher' removed.");
  // Removal has to clear the wish, or the next check would report the missing task as something to
  // repair.
  EXPECT_FALSE(watcher_wanted());
}

TEST_F(StandinPowerShell, RepairBothInOnePromptOnOneLine) {
  // Asking for nothing is answered before the watcher script is looked for, since watcher.ps1 does
  // not exist yet at this point.
  EXPECT_EQ(windows_form::repair_system(ps, place, false, false), "Done. Nothing needed repairing.");
  EXPECT_EQ(windows_form::repair_system(ps, place, true, true),
            "Error: watcher.ps1 was not found next to this app. Make sure it's in the same folder as Orvane.exe.");
  add_watcher();
  scenario("elevated:Auto-reconnect watcher installed for 'ana' and started.\r\nFirewall rules rebuilt.");
  EXPECT_EQ(windows_form::repair_system(ps, place, true, true),
            "Done. Auto-reconnect watcher installed for 'ana' and started.\r Firewall rules rebuilt.");
  auto wrapped = recorded("-wrapped.ps1");
  ASSERT_EQ(wrapped.size(), 1u);  // one administrator prompt for both
  std::string script = read_file(wrapped[0]);
  // The watcher part comes before the firewall part in the joined script, matching the order of
  // the two result lines in the answer.
  EXPECT_LT(script.find("Register-ScheduledTask"), script.find("New-NetFirewallRule"));
  EXPECT_TRUE(watcher_wanted());
}

// ---- The Linux form: a systemd user unit ----

class UserUnitTest : public ::testing::Test {
 protected:
  // The paths must be set before write_fake_systemctl() runs, because it writes to units.systemctl
  // and puts the path of the calls file into the script. The unit folder is left uncreated, so
  // installing has to make it.
  void SetUp() override {
    units.unit_dir = home.root() / "home/.config/systemd/user";
    units.user = "ana";
    calls = home.root() / "systemctl.calls";
    units.systemctl = (home.root() / "systemctl").string();
    write_fake_systemctl("");
    place.app_dir = home.root() / "app";
    place.exe_path = (place.app_dir / "orvane").string();
    write_file(place.app_dir / "watcher.sh", "#!/bin/sh\n");
  }
  // A systemctl that records its arguments and prints `answer`.
  void write_fake_systemctl(const std::string& answer) {
    // Each call adds one line with all its arguments to the calls file. The answer is placed
    // between single quotes in the shell script, so it must not contain one.
    write_file(units.systemctl, "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\nprintf '%s' '" + answer + "'\n");
    fs::permissions(units.systemctl, fs::perms::owner_all);
  }
  fs::path unit() const { return units.unit_dir / linux_form::kUnitName; }

  TempHome home;
  linux_form::UserUnits units;
  fs::path calls;
  AppPlace place;
};

TEST_F(UserUnitTest, InstallWritesEnablesAndMarksWanted) {
  std::string answer = linux_form::install_watcher(units, place);
  EXPECT_EQ(answer, "Done. Auto-reconnect watcher installed for 'ana' and started. It runs every time you sign in to this PC.");
  EXPECT_TRUE(watcher_wanted());
  // Reads the path back through unit_script(), so the comparison covers both the written file and
  // its quoting. A unit without a usable ExecStart line gives an empty optional and fails here.
  EXPECT_EQ(linux_form::unit_script(read_file(unit())), (place.app_dir / "watcher.sh").string());
  // "enable" makes the unit start at later sign-ins and "--now" starts it at once; the answer
  // promises both.
  EXPECT_NE(read_file(calls).find("--user enable --now kivotra-watcher.service"), std::string::npos);
}

TEST_F(UserUnitTest, NoUserSessionIsSkipped) {
  // The fake still exits with 0, so the missing session has to be recognised from the printed text
  // and not from the exit status.
  write_fake_systemctl("Failed to connect to bus: No medium found");
  std::string answer = linux_form::install_watcher(units, place);
  EXPECT_EQ(answer.rfind("Skipped. ", 0), 0u) << answer;
  // A unit file left behind would make the next check report a disabled watcher instead of a
  // missing one.
  EXPECT_FALSE(fs::exists(unit()));
  std::string repaired = linux_form::repair_system(units, place, true, true);
  EXPECT_EQ(repaired.rfind("Skipped. ", 0), 0u);
  // Nothing the user could repair: no "needs a repair" notice, even for a
  // watcher wished for earlier.
  EXPECT_FALSE(watcher_wanted());
  EXPECT_FALSE(linux_form::system_health(units, place).needs_watcher_fix);
  set_watcher_wanted(true);
  EXPECT_FALSE(linux_form::system_health(units, place).needs_watcher_fix);
}

TEST_F(UserUnitTest, CheckStates) {
  const std::string expected = (place.app_dir / "watcher.sh").string();
  EXPECT_EQ(linux_form::check_unit(units, expected), "missing");
  write_file(unit(), linux_form::unit_text(expected));
  EXPECT_EQ(linux_form::check_unit(units, expected), "disabled");
  fs::create_directories(units.unit_dir / "default.target.wants");
  // systemd marks a unit as enabled by a link in the target's .wants folder. The check reads that
  // link from the disk and does not ask systemctl.
  fs::create_symlink(unit(), units.unit_dir / "default.target.wants" / linux_form::kUnitName);
  EXPECT_EQ(linux_form::check_unit(units, expected), "ok");
  // Another installation's watcher that still exists.
  fs::path other = home.root() / "other install/watcher.sh";
  write_file(other, "#!/bin/sh\n");
  write_file(unit(), linux_form::unit_text(other));
  // The link is still in place and the other script exists, yet the state is stale because the
  // unit does not run the expected script.
  EXPECT_EQ(linux_form::check_unit(units, expected), "stale");
  // A watcher whose folder is gone.
  write_file(unit(), linux_form::unit_text(home.root() / "gone/watcher.sh"));
  EXPECT_EQ(linux_form::check_unit(units, expected), "stale");
}

TEST_F(UserUnitTest, UnitCommandKeepsOddPathsWhole) {
  // Writing and reading back must return the same path, with spaces, percent signs, quotes, dollar
  // signs and backslashes in it.
  for (const std::string path : {"/opt/my apps/watcher.sh", "/o/50%\"$HOME\\/watcher.sh"}) {
    EXPECT_EQ(linux_form::unit_script(linux_form::unit_text(path)), path);
  }
  // The round trip alone would also pass if neither side escaped anything. systemd expands % and $
  // in ExecStart, so each has to be doubled in the file itself: /a/50%/$X becomes /a/50%%/$$X.
  EXPECT_NE(linux_form::unit_text("/a/50%/$X").find("ExecStart=/bin/sh \"/a/50%%/$$X\""), std::string::npos);
}

TEST_F(UserUnitTest, UninstallFirewallAndRepairAnswers) {
  // Removing what is not there counts as done, so uninstalling twice is not an error.
  EXPECT_EQ(linux_form::uninstall_watcher(units),
            "Done. No user service named 'kivotra-watcher.service' was found (nothing to remove).");
  ASSERT_EQ(linux_form::install_watcher(units, place).rfind("Done.", 0), 0u);
  EXPECT_EQ(linux_form::uninstall_watcher(units), "Done. User service 'kivotra-watcher.service' removed.");
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(watcher_wanted());
  EXPECT_EQ(linux_form::firewall_fix().rfind("Done. Linux needs no firewall rules for Orvane", 0), 0u);
  // Both answers are joined into one, with "Done." only at the front.
  EXPECT_EQ(linux_form::repair_system(units, place, true, true),
            "Done. Auto-reconnect watcher installed for 'ana' and started. It runs every time you sign in to this "
            "PC. Linux needs no firewall rules for Orvane: the app and adb reach phones on the local network as "
            "they are.");
  SystemHealth h = linux_form::system_health(units, place);
  EXPECT_EQ(h.firewall, "ok");
  EXPECT_FALSE(h.needs_firewall_fix);
}

// ---- The watcher script ----

TEST(WatcherScript, ReconnectsSavedPhonesAndFindsMovedOnes) {
  // Runs one pass of the real script over three saved phones: one already connected, one whose
  // port has changed and one without a network address. The script is copied so that it finds the
  // scripted adb in platform-tools beside it and not a real one.
  TempHome home;
  fs::path app = home.root() / "app";
  fs::create_directories(app);
  fs::copy_file(fs::path(ORVANE_SOURCE_DIR) / "app/windows_setup/watcher.sh", app / "watcher.sh");
  orvane::testing::StandinAdb adb(app / "platform-tools");
  // The second alias contains an escaped "host_port" followed by a colon, so a reader that simply
  // searches for that text would take the alias for the address.
  write_file(home.data() / "com.vobra.assistant/devices.json",
             "[\n  {\n    \"id\": 1,\n    \"alias\": \"Listed\",\n    \"host_port\": \"198.51.100.5:5555\",\n"
             "    \"serial\": null\n  },\n  {\n    \"id\": 2,\n    \"alias\": \"Moved \\\"host_port\\\": x\",\n"
             "    \"host_port\": \"198.51.100.7:40001\",\n    \"serial\": \"R5CT\"\n  },\n  {\n    \"id\": 3,\n"
             "    \"alias\": \"Cable only\",\n    \"host_port\": \"\",\n    \"serial\": \"ZX1\"\n  }\n]");
  adb.on({"devices"}, {.out = "List of devices attached\n198.51.100.5:5555\tdevice\n"});
  // The saved port refuses the connection, which is what sends the script on to the mdns lookup.
  adb.on({"connect", "198.51.100.7:40001"}, {.out = "failed to connect to '198.51.100.7:40001': Connection refused\n"});
  // The serial has to match as a whole: for R5CT, adb-R5CT-x1y2 fits, but adb-R5CT-2-q9 belongs to
  // a phone with the serial R5CT-2. The wrong entry comes first, so taking the first prefix match
  // would connect to 198.51.100.8.
  adb.on({"mdns", "services"},
         {.out = "List of discovered mdns services\nadb-OTHER-aa\t_adb-tls-connect._tcp.\t198.51.100.9:41000\n"
                 // Another phone whose serial merely begins with this one's.
                 "adb-R5CT-2-q9\t_adb-tls-connect._tcp.\t198.51.100.8:43000\n"
                 "adb-R5CT-x1y2\t_adb-tls-connect._tcp.\t198.51.100.7:42123\n"});
  adb.on({"connect", "198.51.100.7:42123"}, {.out = "connected to 198.51.100.7:42123\n"});
  // Limits the script to a single pass; the timeout below keeps the test from hanging if it does
  // not end.
  home.set_env("ORVANE_WATCHER_ONCE", "1");
  app::run_process_timeout("/bin/sh", {(app / "watcher.sh").string()}, std::chrono::seconds(30));
  // The exact list also proves what is not called: no connect for the phone already listed, none
  // for the one with an empty address, and no mdns query before the saved address has failed.
  EXPECT_EQ(adb.call_lines(), (std::vector<std::string>{"devices", "connect 198.51.100.7:40001", "mdns services",
                                                        "connect 198.51.100.7:42123"}));
  std::string log = read_file(home.data() / "com.vobra.assistant/watcher.log");
  EXPECT_NE(log.find("reconnected R5CT at its new address 198.51.100.7:42123"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvane::windows_setup
