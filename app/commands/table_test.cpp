// The command table as the page sees it: the 42 names, their arguments and
// threads, and a few calls through the dispatcher in a private home.
#include "app/commands/table.h"

#include <gtest/gtest.h>

#include "platform/system.h"
#include "tests/support/temp_home.h"

namespace orvane::commands {
namespace {

using nlohmann::json;

// Flattens a command into one line: name, thread, then key:type for each argument in declared
// order. For example, set_theme becomes "set_theme ui theme:text". The body is not described, so a
// change there goes unnoticed by the table test.
std::string describe(const CommandSpec& c) {
  std::string s = c.name + (c.thread == Thread::Ui ? " ui" : " worker");
  for (const auto& a : c.args) {
    // Bool is the fallback at the end of the chain, so a further ArgType needs a branch of its own
    // here to be told apart from it.
    const char* type = a.type == ArgType::Text           ? "text"
                       : a.type == ArgType::OptionalText ? "opt"
                       : a.type == ArgType::U64          ? "u64"
                                                         : "bool";
    s += " " + a.key + ":" + type;
  }
  return s;
}

// Names, threads, argument keys, argument types and order are all compared, so any change to one
// of them in command_table needs the matching line changed here.
TEST(CommandTable, HasExactlyTheFortyNineCommands) {
  const std::vector<std::string> expected = {
      "pair worker hostPort:text code:text",
      "connect_and_grant worker hostPort:text serial:opt",
      "discover_port worker",
      "mdns_transports worker",
      "restart_adb worker",
      "get_status worker",
      "device_info worker target:text",
      "device_serial worker hostPort:text",
      "device_reboot worker target:text alias:text",
      "capture_bugreport worker target:text alias:text",
      "push_file worker hostPort:text localPath:text",
      "list_devices ui",
      "add_device ui alias:text hostPort:text serial:opt",
      "update_device ui id:u64 alias:opt hostPort:opt serial:opt",
      "remove_device ui id:u64",
      "reconcile_devices worker",
      "start_mirror worker hostPort:opt deviceKey:opt wifiAddress:opt alias:opt",
      "list_open_mirrors ui",
      "focus_mirror worker key:text",
      "open_tools_folder worker alias:text",
      "delete_tools_folder ui alias:text",
      platform::kThisSystem == platform::System::Windows ? "pick_file worker" : "pick_file ui",
      "open_website ui",
      "open_eula_folder ui",
      "open_privacy_folder ui",
      "open_mpl_source_folder ui",
      "open_component_inventory_folder ui",
      "get_third_party_licenses ui",
      "shipped_documents ui",
      "app_version ui",
      "get_theme ui",
      "set_theme ui theme:text",
      "get_keybindings ui",
      "set_keybindings ui bindings:text",
      "get_clipboard_sync ui",
      "set_clipboard_sync ui on:bool",
      "start_qr_pairing ui",
      "get_qr_pairing_status ui",
      "cancel_qr_pairing ui",
      "system_health worker",
      "firewall_fix worker",
      "repair_system worker watcher:bool firewall:bool",
      "install_watcher worker",
      "uninstall_watcher worker",
      "remove_system_changes worker",
      "platform_tools_state ui",
      "platform_tools_offer worker",
      "platform_tools_fetch ui licenseHash:text",
      "platform_tools_status ui",
      "platform_tools_cancel ui",
      "set_sdk_repository ui url:text",
  };
  std::vector<std::string> actual;
  // Empty hooks are enough because no body is called; the table lists pick_file and set_theme
  // whether or not a window provides them.
  for (const auto& c : command_table({})) actual.push_back(describe(c));
  EXPECT_EQ(actual, expected);
}

// Sends calls through a real Dispatcher and the real table, so argument checks, bodies and stored
// files are tested together. GoogleTest builds a new fixture for each test, so saved devices and
// preferences do not carry over from one to the next.
class TableCalls : public ::testing::Test {
 protected:
  Reply call(const std::string& name, const std::string& args) {
    auto r = dispatcher_.call(name, json::parse(args));
    // An unknown name fails the test but does not stop it, so a rejection is returned in place of
    // dereferencing an empty optional.
    EXPECT_TRUE(r.has_value()) << name;
    return r ? *r : Reply::reject("unknown");
  }
  // Members are built in this order and destroyed in reverse. The temporary home must exist before
  // the table is built and its commands touch files, and painted_ must outlive the dispatcher,
  // whose set_theme body writes to it.
  testing::TempHome home_;
  std::vector<std::string> painted_;
  // The null second hook leaves pick_file empty, which gives the answer of a program without a
  // window.
  Dispatcher dispatcher_{command_table({[this](const std::string& theme) { painted_.push_back(theme); }, nullptr})};
};

TEST_F(TableCalls, DeviceCommandsAnswerTheListOrReject) {
  EXPECT_EQ(call("list_devices", "{}").value.dump(), "[]");
  auto r = call("add_device", R"({"alias":"Phone","hostPort":"192.0.2.20:5555","serial":null})");
  ASSERT_TRUE(r.ok);
  // The first device gets id 1. The argument key is hostPort while the answer uses host_port, and
  // a null serial stays null.
  EXPECT_EQ(r.value.dump(), R"([{"id":1,"alias":"Phone","host_port":"192.0.2.20:5555","serial":null}])");
  // Absent and null optional keys are the same; the file is rewritten unchanged.
  r = call("update_device", R"({"id":1,"alias":null})");
  ASSERT_TRUE(r.ok) << r.rejection;
  EXPECT_EQ(r.value[0]["alias"], "Phone");
  // The id is a string here, so the argument check refuses it before remove_device runs. The list
  // therefore still has its one device below.
  r = call("remove_device", R"({"id":"3"})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.rejection.find("`id`"), std::string::npos);
  EXPECT_EQ(call("list_devices", "{}").value.size(), 1u);
  // A write that fails (here its lock file cannot be opened) rejects with its text.
  std::filesystem::remove(home_.data() / "com.vobra.assistant" / "devices.json.lock");
  // A directory now stands where the lock file belongs, so it cannot be opened as a file. The old
  // lock file is removed first because a directory cannot be created over it.
  std::filesystem::create_directories(home_.data() / "com.vobra.assistant" / "devices.json.lock");
  r = call("add_device", R"({"alias":"B","hostPort":"198.51.100.2:5555"})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.rejection.find("devices.json.lock"), std::string::npos) << r.rejection;
}

TEST_F(TableCalls, PreferencesRepaintFirstAndRejectBadShortcuts) {
  EXPECT_EQ(call("get_theme", "{}").value, "light");
  auto r = call("set_theme", R"({"theme":"dark"})");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  // Exactly one entry: reading the theme paints nothing, and set_theme paints once.
  EXPECT_EQ(painted_, std::vector<std::string>{"dark"});
  EXPECT_EQ(call("get_theme", "{}").value, "dark");
  EXPECT_EQ(call("get_keybindings", "{}").value, "{}");
  // "[1]" is a string, so it passes the argument check, and it is even valid JSON. It is refused
  // later, by set_keybindings, because it holds an array and not an object.
  r = call("set_keybindings", R"({"bindings":"[1]"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.rejection, "shortcuts must be an object of action -> shortcut");
  r = call("set_keybindings", R"({"bindings":"{\"home\":\"F1\"}"})");
  ASSERT_TRUE(r.ok);
  // The bindings come back as a string holding JSON, not as an object, so the page has to parse
  // it.
  EXPECT_EQ(call("get_keybindings", "{}").value, R"({"home":"F1"})");
}

TEST_F(TableCalls, ClipboardSyncIsOnUntilTurnedOffAndSurvivesABrokenFile) {
  EXPECT_EQ(call("get_clipboard_sync", "{}").value, true);
  ASSERT_TRUE(call("set_clipboard_sync", R"({"on":false})").ok);
  EXPECT_EQ(call("get_clipboard_sync", "{}").value, false);
  // "no" is not a boolean, so the call is rejected before the body runs and the saved false stays
  // in place, as the next line checks.
  EXPECT_FALSE(call("set_clipboard_sync", R"({"on":"no"})").ok);
  EXPECT_EQ(call("get_clipboard_sync", "{}").value, false);
  // One text that does not parse, one with the wrong outer type and one with the wrong type for
  // the value. Each overwrites the saved false, and each must read as the default, true.
  for (const char* broken : {"not json", "[false]", R"({"clipboard_sync":"off"})"}) {
    orvane::testing::write_file(home_.data() / "com.vobra.assistant" / "mirror.json", broken);
    EXPECT_EQ(call("get_clipboard_sync", "{}").value, true) << broken;
  }
}

TEST_F(TableCalls, FixedAnswers) {
  EXPECT_EQ(call("app_version", "{}").value, "1.0.0");
  // A key with no open mirror is an ordinary answer, "gone", and not a rejection.
  EXPECT_EQ(call("focus_mirror", R"({"key":"nobody"})").value, "gone");
  EXPECT_EQ(call("list_open_mirrors", "{}").value.dump(), "[]");
  // rfind with position 0 can only match at the very start, so this checks the prefix and leaves
  // the rest of the message free.
  EXPECT_EQ(call("pick_file", "{}").value.get<std::string>().rfind("Error: ", 0), 0u);
  EXPECT_FALSE(call("repair_system", R"({"watcher":true})").ok);
  // With both keys present the call counts as answered. Only ok is checked, because a repair that
  // fails reports it in the text.
  EXPECT_TRUE(call("repair_system", R"({"watcher":true,"firewall":false})").ok);
}

// Without PowerShell the setup commands take the Linux form: no firewall
// rules, and the watcher as a user service (its script is not next to the
// test program, so installing it is refused).
TEST_F(TableCalls, SetupCommandsAnswerInTheLinuxForm) {
  auto health = call("system_health", "{}");
  ASSERT_TRUE(health.ok);
  EXPECT_EQ(health.value["firewall"], "ok");
  EXPECT_EQ(health.value["needs_watcher_fix"], false);
  // begin() gives the first key, so this fixes the order in which the health object is written
  // out, with watcher leading.
  EXPECT_EQ(health.value.begin().key(), "watcher");
  EXPECT_EQ(call("firewall_fix", "{}").value.get<std::string>().rfind("Done. Linux needs no firewall rules", 0), 0u);
  EXPECT_EQ(call("install_watcher", "{}").value,
            "ERROR: watcher.sh was not found next to this app. Make sure it's in the same folder as this app.");
  EXPECT_EQ(call("uninstall_watcher", "{}").value,
            "Done. No user service named 'kivotra-watcher.service' was found (nothing to remove).");
  // With both flags false no repair is selected, and the answer says so instead of being empty.
  EXPECT_EQ(call("repair_system", R"({"watcher":false,"firewall":false})").value, "Done. Nothing needed repairing.");
  // The answer joins two parts: the same text uninstall_watcher gave above, then a sentence about
  // firewall rules.
  EXPECT_EQ(call("remove_system_changes", "{}").value,
            "Done. No user service named 'kivotra-watcher.service' was found (nothing to remove). No firewall rules are made on this system.");
  // Linux users get adb from their distribution: every fetch step says how.
  auto tools = call("platform_tools_state", "{}");
  EXPECT_EQ(tools.value["supported"], false);
  EXPECT_EQ(tools.value["repository"], "https://dl.google.com/android/repository/repository2-1.xml");
  for (const char* name : {"platform_tools_offer", "platform_tools_fetch"}) {
    // Both commands can share these arguments: platform_tools_fetch requires licenseHash, while
    // platform_tools_offer declares no keys and ignores it.
    EXPECT_EQ(call(name, R"({"licenseHash":"x"})").value.get<std::string>().rfind("On Linux, install adb from your distribution", 0), 0u) << name;
  }
  // Still idle after the two calls above, so the refused fetch did not leave a download running or
  // a failed state behind.
  EXPECT_EQ(call("platform_tools_status", "{}").value["state"], "idle");
}

}  // namespace
}  // namespace orvane::commands
