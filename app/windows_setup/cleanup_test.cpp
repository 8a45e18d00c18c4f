// Removing Orvane's changes to Windows: the scripts, reading the check, and
// the uninstaller's one offer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/windows_setup/cleanup.h"
#include "app/windows_setup/scripts.h"

namespace orvane::windows_setup {
namespace {

// Written out again rather than taken from cleanup.cpp, so a rule name changed or dropped there
// fails the test.
const std::vector<std::string> kRules = {"Orvane (inbound)", "Orvane (outbound)", "Orvane ADB (inbound)",
                                         "Orvane ADB (outbound)", "Orvane ADB mDNS (UDP 5353)"};

// Compares script text and runs no PowerShell, so it works on every system.
TEST(SystemChanges, ScriptsTouchOnlyTheTaskAndTheFiveRules) {
  const std::string removal = system_changes_script(kTaskName);
  const std::string check = system_changes_check_script(kTaskName);
  for (const auto& script : {removal, check}) {
    EXPECT_NE(script.find("$taskName = 'Kivotra-Watcher'"), std::string::npos);
    // The apostrophes are part of the search, so the whole literal must match and not just a piece
    // of a longer name.
    for (const auto& rule : kRules) EXPECT_NE(script.find("'" + rule + "'"), std::string::npos) << rule;
    // Rules are found by their display names only, never by program.
    EXPECT_EQ(script.find("Get-NetFirewallApplicationFilter"), std::string::npos);
  }
  EXPECT_NE(removal.find("Unregister-ScheduledTask -TaskName $taskName -Confirm:$false"), std::string::npos);
  EXPECT_NE(removal.find("Remove-NetFirewallRule -InputObject $rule"), std::string::npos);
  EXPECT_NE(removal.find("FAILED cleanup: "), std::string::npos);
  // The check runs before the user has agreed to anything, so it must hold no removing command.
  EXPECT_EQ(check.find("Remove-"), std::string::npos);
  EXPECT_EQ(check.find("Unregister-"), std::string::npos);
  // A task name cannot end its literal.
  EXPECT_NE(system_changes_script("a'b").find("$taskName = 'a''b'"), std::string::npos);
}

TEST(SystemChanges, ReadingTheCheck) {
  struct Case {
    std::string output;
    bool known, task;
    int rules;
  };
  // The good outputs vary the line ends, leading spaces and a missing last newline. In each bad
  // one at least one line is absent or malformed, and the expected fields are all defaults, even
  // where the other line reads well, as with RULES=3.
  const std::vector<Case> cases = {
      {"TASK=1\r\nRULES=5\r\n", true, true, 5},
      {"  TASK=0\nRULES=0", true, false, 0},
      {"TASK=0\nRULES=2", true, false, 2},
      {"", false, false, 0},
      {"Get-ScheduledTask : not recognised\nRULES=3", false, false, 0},
      {"TASK=1\nRULES=lots", false, false, 0},
      {"TASK=yes\nRULES=1", false, false, 0},
  };
  for (const auto& c : cases) {
    const SystemChanges found = parse_system_changes(c.output);
    EXPECT_EQ(found.known, c.known) << c.output;
    EXPECT_EQ(found.task, c.task) << c.output;
    EXPECT_EQ(found.rules, c.rules) << c.output;
  }
}

// Counts how often the question, the removal and the final message happen, with callbacks in place
// of PowerShell and real dialogs.
TEST(SystemChanges, TheUninstallersOfferAsksOnlyWhenThereIsSomethingAndOnlyOnce) {
  struct Case {
    std::string what;
    SystemChanges found;
    bool yes;
    int asked, removed;
  };
  // The first case carries a task and five rules but is not known, so it proves that known alone
  // can stop the offer. The last has no task, so rules by themselves must be enough to ask.
  const std::vector<Case> cases = {
      {"the check could not run", {false, true, 5}, true, 0, 0},
      {"nothing there", {true, false, 0}, true, 0, 0},
      {"declined", {true, true, 0}, false, 1, 0},
      {"accepted, rules only", {true, false, 3}, true, 1, 1},
  };
  for (const auto& c : cases) {
    int asked = 0, removed = 0;
    std::vector<std::string> told;
    const OfferDialogs dialogs{[&](const std::string& caption, const std::string& text) {
                                 ++asked;
                                 EXPECT_EQ(caption, "Orvane");
                                 EXPECT_NE(text.find("firewall rules"), std::string::npos);
                                 // Stands for the user's click; in the first two cases it is not
                                 // reached, although yes is true.
                                 return c.yes;
                               },
                               [&](const std::string&, const std::string& text) { told.push_back(text); }};
    const std::string answer = offer_system_cleanup([&] { return c.found; },
                                                    [&] {
                                                      ++removed;
                                                      // A fixed answer, so the checks below can tell that
                                                      // the offer hands it back unchanged.
                                                      return std::string("Done. Removed 3 firewall rule(s).");
                                                    },
                                                    dialogs);
    EXPECT_EQ(asked, c.asked) << c.what;
    EXPECT_EQ(removed, c.removed) << c.what;
    // removed is 0 or 1 and serves as the condition: no removal means an empty answer.
    EXPECT_EQ(answer, c.removed ? "Done. Removed 3 firewall rule(s)." : "") << c.what;
    // One message for a removal and none after a refusal.
    EXPECT_EQ(told.size(), static_cast<std::size_t>(c.removed)) << c.what;
  }
}

}  // namespace
}  // namespace orvane::windows_setup
