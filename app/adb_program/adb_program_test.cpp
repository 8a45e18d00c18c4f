// The adb operations over the scripted stand-in adb, with the texts real adb
// prints. This program runs from a folder of its own (it plays the app's
// folder), so the adb_path tests may put a platform-tools folder beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/adb_program/adb_program.h"
#include "app/adb_program/adb_program_test_env.h"
#include "app/paths/paths.h"
#include "platform/paths.h"
#include "tests/support/temp_home.h"
#include "tools/adb-standin/standin.h"

namespace orvane::adb_program {
namespace {

namespace fs = std::filesystem;
using testing::StandinAdb;
using testing::TempHome;

// Calls no rule answers get what adb says without any device.
struct Env : testing::AdbTestEnv {
  Env() { adb.otherwise({.err = "error: no devices/emulators found\n", .exit_code = 1}); }
};

// Ends in a line feed as program output does. Expected answers leave it out, because run_adb trims
// the text.
const char* kGone = "error: device '192.0.2.20:5555' not found\n";

// ---- program, server and key ----

TEST(AdbPath, PrefersPlatformToolsNextToTheApp) {
  const fs::path tools = *platform::executable_dir() / "platform-tools";
  // This is the real folder beside the running test program, not one in a temporary home, so
  // whatever an interrupted run left there has to go first.
  fs::remove_all(tools);
  EXPECT_EQ(adb_path(), "adb");
  fs::create_directories(tools);
  EXPECT_EQ(adb_path(), "adb");  // the folder without adb in it
  const fs::path adb = tools / platform::executable_name("adb");
  // The file gets no execute permission and is not run. Its presence alone makes adb_path prefer
  // it.
  std::ofstream(adb) << "#!/bin/sh\n";
  EXPECT_EQ(adb_path(), platform::utf8_of(adb));
  fs::remove_all(tools);
}

TEST(RestartAdb, RunsBothStepsAndShowsOkForSilence) {
  Env env;
  env.adb.on({"kill-server"}, {});
  env.adb.on({"start-server"}, {});
  EXPECT_EQ(restart_adb(), "kill-server: ok\nstart-server: ok");
}

TEST(RestartAdb, ShowsWhatEachStepPrinted) {
  Env env;
  env.adb.on({"kill-server"}, {.err = "cannot connect to daemon at tcp:5037: Connection refused\n", .exit_code = 1});
  env.adb.on({"start-server"},
             {.err = "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"});
  // Only the ends of each output are trimmed. The line feed between the two daemon messages stays,
  // so a step may take up more than one line of the answer.
  EXPECT_EQ(restart_adb(),
            "kill-server: cannot connect to daemon at tcp:5037: Connection refused\n"
            "start-server: * daemon not running; starting now at tcp:5037\n* daemon started successfully");
  // Both calls are listed in this order although kill-server exited with 1: a failed stop must not
  // keep the start from running.
  EXPECT_EQ(env.adb.call_lines(), (std::vector<std::string>{"kill-server", "start-server"}));
}

TEST(EnsureAdbKey, AnExistingPublicKeyIsEnough) {
  Env env;
  // The text "key" is no real key. The test shows that the file's presence is enough and that its
  // content is not examined.
  testing::write_file(env.home.home() / ".android" / "adbkey.pub", "key");
  EXPECT_TRUE(ensure_adb_key());
  EXPECT_TRUE(env.adb.calls().empty());
}

TEST(EnsureAdbKey, CreatesTheKeyPairWithAdbKeygen) {
  Env env;
  const fs::path key = env.home.home() / ".android" / "adbkey";
  env.adb.on_glob("keygen *", {.err = "adb I 12-15 03:06:14  9093  9093 auth.cpp:97] generate_key(" + key.string() + ")...\n"});
  // keygen ran and printed its usual log line, but the outcome is judged by whether the .pub file
  // exists afterwards, not by the output.
  ASSERT_FALSE(ensure_adb_key());  // the stand-in wrote no key file
  EXPECT_EQ(env.adb.call_lines(), (std::vector<std::string>{"keygen " + key.string()}));
  EXPECT_TRUE(fs::is_directory(key.parent_path()));
  testing::write_file(key.string() + ".pub", "made");  // as adb keygen would
  EXPECT_TRUE(ensure_adb_key());
}

TEST(EnsureAdbKey, QuotesOnlyTheLastLineOfAFailure) {
  Env env;
  // Both log lines end in "\r\n", so the quoted last line must lose its carriage return as well as
  // the line before it. Otherwise the closing bracket in the message would follow a stray "\r".
  env.adb.on_glob("keygen *",
                  {.err = "adb I 12-15 03:06:14  9093  9093 auth.cpp:97] generate_key(/x/adbkey)...\r\n"
                          "adb E 12-15 03:06:14  9093  9093 auth.cpp:125] Failed to open /x/adbkey: No such file or "
                          "directory\r\n",
                   .exit_code = 1});
  auto s = ensure_adb_key();
  ASSERT_FALSE(s);
  // The two program names come from platform::executable_name because their form depends on the
  // platform. The first is this test program, which stands where the app would be.
  EXPECT_EQ(s.error(),
            "adb could not create its pairing key (adb E 12-15 03:06:14  9093  9093 auth.cpp:125] Failed to open "
            "/x/adbkey: No such file or directory). Check that the platform-tools folder is next to " +
                platform::executable_name("app_adb_program_test") + " and that no antivirus is blocking " +
                platform::executable_name("adb") + ", then try again.");
}

TEST(EnsureAdbKey, SilentFailureSaysNoOutputAndMissingHomeIsNamed) {
  Env env;
  env.adb.on_glob("keygen *", {});
  auto s = ensure_adb_key();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("(no output)"), std::string::npos) << s.error();
  // Which of the two variables names the home folder depends on the platform, so both are removed.
  // With one left, the function could still find a home and would fail for a different reason.
  env.home.set_env("USERPROFILE", std::nullopt);
  env.home.set_env("HOME", std::nullopt);
  s = ensure_adb_key();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "could not determine the user's home directory");
}

TEST(AdbSaysGone, MatchesTheFourPhrases) {
  struct Case {
    const char* output;
    bool gone;
  };
  // The two false "error" cases set the limits of the match: the colon is required and upper case
  // does not count. Empty output is not "gone" either, so a caller that needs a real answer must
  // check for emptiness itself, as DeviceReachable below requires.
  const Case cases[] = {
      {"error: device '203.0.113.34:5555' not found", true},
      {"adb: device offline", true},
      {"deviceoffline", true},
      {"Timed out after 8s waiting for adb -s x shell getprop ro.product.model.", true},
      {"error without a colon", false},
      {"ERROR: upper case", false},
      {"Pixel 7", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(adb_says_gone(c.output), c.gone) << c.output;
}

TEST(AdbAnswered, TheRunnersOwnFailuresAreNoAnswer) {
  struct Case {
    const char* output;
    bool answered;
  };
  // The runner's message carries the adb path that was tried, so it has to be recognised with a
  // bare "adb" and with a full path. Leading spaces must not hide a timeout. Silence counts as an
  // answer, since several adb commands print nothing on success.
  const Case cases[] = {
      {"Error running adb: No such file or directory", false},
      {"Error running /opt/platform-tools/adb: Permission denied", false},
      {"Timed out after 40s waiting for adb -s t:1 reboot", false},
      {"  Timed out after 8s waiting for adb", false},
      {"error: device 't:1' not found", true},  // adb ran and spoke
      {"Pixel 7", true},
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adb_answered(c.output), c.answered) << c.output;
    // Ties the two functions together: an output that is no answer must also count as gone. Of the
    // outputs where adb did answer, only the "not found" one may count as gone, while "Pixel 7"
    // and the empty text may not.
    EXPECT_EQ(adb_says_gone(c.output), !c.answered || std::string_view(c.output).find("not found") != std::string_view::npos)
        << c.output;
  }
}

TEST(AdbAnswered, WithoutAnAdbToRunEveryDeviceCommandFails) {
  TempHome home;
  const fs::path empty = home.root() / "no-adb-here";
  fs::create_directories(empty);
  home.set_env("PATH", empty.string());
  // rfind with position 0 gives 0 only when the text begins with the given words; this is how
  // prefixes are checked throughout these tests. The ASSERT ends the test if some adb was found
  // after all, before the calls below could reach it.
  ASSERT_EQ(run_adb({"version"}).rfind("Error running adb: ", 0), 0u);

  EXPECT_FALSE(device_reachable("t:1"));
  const auto info = device_info("t:1");
  EXPECT_FALSE(info.reachable);
  EXPECT_EQ(info.model, kUnknown);
  EXPECT_EQ(device_serial("t:1"), std::nullopt);
  const auto reboot = device_reboot("t:1", "Phone");
  EXPECT_EQ(reboot.rfind("Error: Error running adb: ", 0), 0u) << reboot;
  const auto push = push_file("t:1", "/home/me/a.txt");
  EXPECT_EQ(push.rfind("Error: Error running adb: ", 0), 0u) << push;
  // capture_bugreport probes the phone first and goes no further when that fails. Its answer
  // therefore speaks of the connection, where reboot and push hand on the runner's own text.
  EXPECT_EQ(capture_bugreport("t:1", "Phone"),
            "Error: Phone isn't connected right now. Check the connection and try again.");
}

// ---- wireless connection ----

TEST(Pair, NeedsBothValuesAndPassesThemTrimmed) {
  Env env;
  EXPECT_EQ(pair("192.0.2.20:37000", "   "), "Enter both the pairing IP:Port and the 6-digit code.");
  EXPECT_EQ(pair(" ", "123456"), "Enter both the pairing IP:Port and the 6-digit code.");
  // Checked before the pair rule is added: a blank value on either side must be caught before adb
  // is started, not turned into a failing adb call.
  EXPECT_TRUE(env.adb.calls().empty());
  env.adb.on_glob("pair *", {.out = "Successfully paired to 192.0.2.20:37000 [guid=adb-R58M123-Xyz1]\n"});
  EXPECT_EQ(pair(" 192.0.2.20:37000 ", " 123456\n"), "Successfully paired to 192.0.2.20:37000 [guid=adb-R58M123-Xyz1]");
  // calls() keeps the arguments apart, so this shows that adb received exactly three of them and
  // that the spaces and the line feed around the values were gone.
  EXPECT_EQ(env.adb.calls().back(), (std::vector<std::string>{"pair", "192.0.2.20:37000", "123456"}));
}

// A typo never reaches adb: adb would fail, and the failure would set off
// fixes (an adb server restart) that cut every other phone off.
TEST(Pair, AnAddressOrCodeThatCannotBeRightRunsNothingAndSaysWhatIsWrong) {
  Env env;
  struct Case {
    const char* address;
    const char* code;
    const char* answer;
  };
  const Case cases[] = {
      {"192.0.2.20", "123456",
       "Error: \"192.0.2.20\" has no port. Enter the IP:Port exactly as the phone shows it: the address, a colon "
       "and the port."},
      {"192.0.2.20:0", "123456", "Error: The port in \"192.0.2.20:0\" must be a number from 1 to 65535."},
      {"192.0.2.20:65536", "123456", "Error: The port in \"192.0.2.20:65536\" must be a number from 1 to 65535."},
      {"192.0.2.20:5555; rm -rf ~", "123456",
       "Error: The port in \"192.0.2.20:5555; rm -rf ~\" must be a number from 1 to 65535."},
      {"192.0.2.300:5555", "123456", "Error: \"192.0.2.300\" is not an IP address or a host name."},
      {"192.0.2:5555", "123456", "Error: \"192.0.2\" is not an IP address or a host name."},
      {"my phone:5555", "123456", "Error: \"my phone\" is not an IP address or a host name."},
      {"-phone.local:5555", "123456", "Error: \"-phone.local\" is not an IP address or a host name."},
      {"192.0.2.20:37000", "12345",
       "Error: The pairing code must be the 6 digits the phone shows under \"Pair device with pairing code\"."},
      {"192.0.2.20:37000", "12345a",
       "Error: The pairing code must be the 6 digits the phone shows under \"Pair device with pairing code\"."},
  };
  for (const auto& c : cases) EXPECT_EQ(pair(c.address, c.code), c.answer) << c.address << " " << c.code;
  EXPECT_TRUE(env.adb.calls().empty());

  // Host names and every port in range are fine.
  for (const char* good : {"phone.local:1", "pixel-7:65535", "198.51.100.7:40449", "localhost:5555"}) {
    EXPECT_EQ(address_problem(good), std::nullopt) << good;
  }
  // The code is judged as six characters and not as a number, so leading zeros, and even a code of
  // zeros only, are valid.
  EXPECT_EQ(pairing_code_problem("000000"), std::nullopt);
}

TEST(ConnectAndGrant, AnAddressThatCannotBeRightRunsNothing) {
  Env env;
  auto r = connect_and_grant("127.0.0.1:5555; rm -rf ~", std::nullopt);
  EXPECT_EQ(r.connect, "Error: The port in \"127.0.0.1:5555; rm -rf ~\" must be a number from 1 to 65535.");
  // An empty host_port tells the caller that no address was used. The grant step is skipped too,
  // as the empty call list below shows.
  EXPECT_EQ(r.host_port, "");
  EXPECT_TRUE(env.adb.calls().empty());
}

TEST(Pair, AProtocolFaultBecomesASentence) {
  Env env;
  const std::string fault = "error: protocol fault (couldn't read status message): Success";
  env.adb.on_glob("pair *", {.err = fault + "\n", .exit_code = 1});
  // The user gets a sentence about the likely cause, with adb's original words kept in brackets at
  // the end so that they can still be searched for or reported.
  EXPECT_EQ(pair("192.0.2.20:5555", "123456"),
            "Error: nothing at 192.0.2.20:5555 answered as a phone's pairing service. Check the IP:Port under \"Pair "
            "device with pairing code\" on the phone (it changes every time that screen opens) and that the phone is "
            "on the same network as this PC. (adb said: " + fault + ")");
  // The same fault from connect must name the wireless-debugging service instead of the pairing
  // service, since the phone shows different ports for the two.
  env.adb.on_glob("connect *", {.err = fault + "\n", .exit_code = 1});
  env.adb.on_glob("-s * shell *", {.err = kGone, .exit_code = 1});
  // A failed connect sets off a search by mDNS. The bus address points at a socket that does not
  // exist, so the search ends with nothing and cannot pick up a real phone on the network where
  // the tests run.
  env.home.set_env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (env.home.root() / "no-bus").string());
  EXPECT_EQ(connect_and_grant("192.0.2.20:5555", std::nullopt).connect.rfind(
                "Error: nothing at 192.0.2.20:5555 answered as a phone's wireless-debugging service.", 0),
            0u);
}

TEST(ConnectSucceeded, JudgesByTheWords) {
  struct Case {
    const char* output;
    bool ok;
  };
  // "failed to connect to" does not contain "connected to", so those answers lack the success
  // phrase altogether. The "unable to authenticate" case does contain it and fails only by its
  // refusal word. The capitalised case shows that the match ignores case.
  const Case cases[] = {
      {"connected to 192.0.2.20:5555", true},
      {"already connected to 192.0.2.20:5555", true},
      {"Connected To 192.0.2.20:5555", true},
      {"failed to connect to 192.0.2.20:5555", false},
      {"failed to connect to '127.0.0.1:5555': Connection refused", false},
      {"cannot connect to 192.0.2.20:5555: No route to host (113)", false},
      {"connected to x but unable to authenticate", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_succeeded(c.output), c.ok) << c.output;
}

TEST(ConnectAndGrant, ConnectsAndGrantsThePermission) {
  Env env;
  env.adb.on({"connect", "192.0.2.20:5555"}, {.out = "connected to 192.0.2.20:5555\n"});
  env.adb.on_glob("-s * shell *", {});
  auto r = connect_and_grant(" 192.0.2.20:5555 ", std::nullopt);
  EXPECT_EQ(r.connect, "connected to 192.0.2.20:5555");
  EXPECT_EQ(r.grant, "Granted (no output means success).");
  EXPECT_EQ(r.host_port, "192.0.2.20:5555");
  // The dump can be compared as one string because ordered_json keeps its keys in the order of
  // insertion. Reordering the assignments in to_json would break this check.
  EXPECT_EQ(to_json(r).dump(),
            R"({"connect":"connected to 192.0.2.20:5555","grant":"Granted (no output means success).","host_port":"192.0.2.20:5555"})");
  const auto calls = env.adb.calls();
  // An ASSERT, because calls[1] is read right below and would lie outside the vector if the grant
  // had not been run.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1][0], "-s");
  EXPECT_EQ(calls[1][1], "192.0.2.20:5555");
  EXPECT_EQ(calls[1][2], "shell");
  // call_lines joins the arguments with spaces, which hides where one ends and the next begins.
  // That is why the first three were compared one by one above.
  EXPECT_EQ(env.adb.call_lines()[1],
            "-s 192.0.2.20:5555 shell pm grant com.vobra.app android.permission.WRITE_SECURE_SETTINGS");
}

TEST(ConnectAndGrant, EmptyAddressRunsNothing) {
  Env env;
  // A serial is given here, so a search by mDNS would be possible. A blank address must still end
  // the call before anything runs.
  auto r = connect_and_grant("  ", std::string("S"));
  EXPECT_EQ(r.connect, "Enter the IP:Port shown on the phone's Wireless debugging screen.");
  EXPECT_EQ(r.grant, "");
  EXPECT_EQ(r.host_port, "");
  EXPECT_TRUE(env.adb.calls().empty());
}

TEST(ConnectAndGrant, AFailedConnectStillGrantsAndReportsAdbsWords) {
  Env env;
  // What adb 29 prints for a refused port: on standard output, with exit code 0.
  env.adb.on_glob("connect *", {.out = "failed to connect to '192.0.2.20:5555': Connection refused\n"});
  env.adb.on_glob("-s * shell *", {.err = kGone, .exit_code = 1});
  // No mDNS daemon here: discovery finds nothing and the first attempt stands.
  env.home.set_env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (env.home.root() / "no-bus").string());
  auto r = connect_and_grant("192.0.2.20:5555", std::nullopt);
  EXPECT_EQ(r.connect, "failed to connect to '192.0.2.20:5555': Connection refused");
  // The grant was tried at the same address although the connect had failed, and its error is
  // reported in its own field and not mixed into the connect text.
  EXPECT_EQ(r.grant, "error: device '192.0.2.20:5555' not found");
  EXPECT_EQ(r.host_port, "192.0.2.20:5555");
  // Two calls are the one connect and the grant. A third would mean that connect was retried
  // although the search had found no other address.
  EXPECT_EQ(env.adb.call_lines().size(), 2u);
}

TEST(DiscoverPort, ListsEveryAddressInOrderWithDuplicates) {
  Env env;
  env.adb.on({"mdns", "services"},
             {.out = "List of discovered mdns services\n"
                     "adb-R58M123-Xyz1\t_adb-tls-connect._tcp\t192.0.2.20:37123\n"
                     "adb-R58M123-Xyz1\t_adb-tls-pairing._tcp\t192.0.2.20:41000\n"
                     "adb-R58M123-Xyz1\t_adb-tls-connect._tcp\t192.0.2.20:37123\n"});
  // The service type is not looked at here, unlike in mdns_transports: the pairing port 41000 is
  // listed beside the connect port, and the repeated line appears twice.
  EXPECT_EQ(discover_port(), "192.0.2.20:37123\n192.0.2.20:41000\n192.0.2.20:37123");
}

TEST(DiscoverPort, NothingFoundGivesTheHint) {
  Env env;
  env.adb.on({"mdns", "services"}, {.out = "List of discovered mdns services\n"});
  const std::string hint =
      "No devices found via mDNS yet. Make sure Wireless debugging is on and the phone and this PC are on the same "
      "network.";
  EXPECT_EQ(discover_port(), hint);
}

// ---- an adb older than wireless debugging (Debian 12's own adb 29) ----

// The stand-in plays adb 29: no `pair`, no `mdns`.
struct OldAdb : Env {
  // Adds its rules on top of those of Env, so a call not named here, such as connect or shell,
  // still gets the "no devices" answer. Every rule must be in place before a test calls the code,
  // which is why they are set in the constructor.
  OldAdb() {
    adb.on({"version"}, {.out = "Android Debug Bridge version 1.0.41\nVersion 29.0.6-debian\n"
                                "Installed as /usr/lib/android-sdk/platform-tools/adb\n"});
    adb.on_glob("pair *", {.err = "adb: unknown command pair\n", .exit_code = 1});
    adb.on({"mdns", "services"}, {.err = "adb: unknown command mdns\n", .exit_code = 1});
  }
  // The answer names the adb, its version and the fix, and none of adb's raw words.
  static void expect_clear(const std::string& answer, const std::string& what) {
    EXPECT_NE(answer.find("The adb in use (adb, version 29.0.6-debian) is too old for " + what +
                          ": wireless debugging needs adb 30 or newer. Put Android's platform-tools (adb 30 or newer) "
                          "in the platform-tools folder next to " +
                          platform::executable_name("app_adb_program_test") + ", or install adb 30 or newer on PATH"),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("unknown command"), std::string::npos) << answer;
    // The "nothing found" hint must not appear either. It would send the user to check the phone
    // and the network when the cause is the adb in use.
    EXPECT_EQ(answer.find("No devices found"), std::string::npos) << answer;
  }
};

TEST(OldAdb, ParsesTheVersionLine) {
  // The first line also contains a version, 1.0.41, after the lower-case word. It must be passed
  // over, because the wanted value stands on the line that begins with "Version".
  EXPECT_EQ(parse_adb_version("Android Debug Bridge version 1.0.41\nVersion 34.0.5-debian\nInstalled as /x\n"),
            "34.0.5-debian");
  EXPECT_EQ(parse_adb_version("Android Debug Bridge version 1.0.41\r\n  Version 29.0.6-debian \r\n"), "29.0.6-debian");
  // A "Version" line without a value gives nothing and not an empty string, so a caller can tell
  // that the version is unknown.
  EXPECT_EQ(parse_adb_version("Version \n"), std::nullopt);
  EXPECT_EQ(parse_adb_version("adb: unknown command version"), std::nullopt);
}

TEST(OldAdb, DiscoverPortSaysTheAdbIsTooOldInsteadOfNothingFound) {
  OldAdb env;
  OldAdb::expect_clear(discover_port(), "finding phones by mDNS");
  // The function returns data and not text, so the same old adb simply yields an empty list here.
  // The explanation for the user comes from discover_port.
  EXPECT_TRUE(mdns_transports().empty());
}

TEST(OldAdb, PairWithoutOwnChannelSaysTheAdbIsTooOld) {
  OldAdb env;
  OldAdb::expect_clear(pair("192.0.2.20:37000", "123456"), "pairing by code");
}

TEST(OldAdb, PairFallsBackToOwnChannelAndSaysSo) {
  OldAdb env;
  // Records what the channel was given. The comparison below then proves that it was called
  // exactly once and that both values had been trimmed before they were handed over.
  std::vector<std::pair<std::string, std::string>> asked;
  auto paired = pair(" 192.0.2.20:37000 ", " 123456 ", [&](const std::string& address, const std::string& code) {
    asked.emplace_back(address, code);
    return Status{};
  });
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"192.0.2.20:37000", "123456"}}));
  EXPECT_EQ(paired.rfind("Successfully paired to 192.0.2.20:37000 through Orvane's own pairing channel, since the "
                         "adb in use has no pair command.\n\n", 0),
            0u)
      << paired;
  // Pairing worked, yet this adb still cannot connect to the phone wirelessly. The answer
  // therefore ends with the same advice, now naming the connecting step as the one that needs a
  // newer adb.
  OldAdb::expect_clear(paired, "connecting to the phone");

  auto failed = pair("192.0.2.20:37000", "654321", [](const std::string&, const std::string&) -> Status {
    return fail("failed to decrypt peer info (wrong password or corrupted data)");
  });
  // The channel's own reason is quoted first and the advice follows after a blank line, so a wrong
  // code can be told apart from the outdated adb.
  EXPECT_EQ(failed.rfind("Pairing through Orvane's own pairing channel failed: failed to decrypt peer info (wrong "
                         "password or corrupted data)\n\n", 0),
            0u)
      << failed;
  OldAdb::expect_clear(failed, "pairing by code");
}

TEST(OldAdb, AModernAdbNeverMeetsTheOwnChannel) {
  Env env;
  // This adb knows the pair command and refuses the code. Only an "unknown command" answer may
  // lead to the own channel; trying it here would repeat an attempt that the phone has already
  // turned down.
  env.adb.on_glob("pair *", {.err = "Failed: Wrong password or connection was dropped.\n", .exit_code = 1});
  bool used = false;
  EXPECT_EQ(pair("192.0.2.20:37000", "123456", [&](const std::string&, const std::string&) {
              used = true;
              return Status{};
            }),
            "Failed: Wrong password or connection was dropped.");
  EXPECT_FALSE(used);
  EXPECT_EQ(env.adb.call_lines(), (std::vector<std::string>{"pair 192.0.2.20:37000 123456"}));
}

TEST(MdnsTransports, KeepsConnectServicesOnly) {
  const std::string output =
      "List of discovered mdns services\r\n"
      "adb-R58M123-Xyz1\t_adb-tls-connect._tcp\t192.0.2.20:37123\r\n"
      "\r\n"
      "adb-R58M123-Xyz1\t_adb-tls-pairing._tcp\t192.0.2.20:41000\n"
      "adb-X-1   _adb-tls-connect._tcp.   198.51.100.2:5555\n"
      "adb-X-2\t_adb-tls-connect._tcp\n"
      "adb-X-3\t_adb-tls-connect._tcp\tnoport\n";
  // Two of the seven lines remain. The heading, the blank line and the pairing service go, as do
  // the line without an address and the one whose third column has no colon. Tabs and runs of
  // spaces both separate columns, and a type printed with a final dot keeps it in the name.
  EXPECT_EQ(parse_mdns_transports(output),
            (std::vector<MdnsPair>{{"adb-R58M123-Xyz1._adb-tls-connect._tcp", "192.0.2.20:37123"},
                                   {"adb-X-1._adb-tls-connect._tcp.", "198.51.100.2:5555"}}));
  Env env;
  env.adb.on({"mdns", "services"}, {.out = output});
  EXPECT_EQ(mdns_transports().size(), 2u);
}

TEST(WirelessDevices, TakesAddressesInAnyStateAndNothingElse) {
  const std::string output =
      "List of devices attached\n"
      "192.0.2.20:5555\tdevice\n"
      "adb-R58M123-Xyz1._adb-tls-connect._tcp\tdevice\n"
      "R58M123\tdevice\n"
      "emulator-5554\tdevice\n"
      "198.51.100.3:41235\toffline\n"
      "198.51.100.4:41235          unauthorized usb:1-1 transport_id:3\n"
      "\n";
  // The form of the serial decides and the state does not: the offline and unauthorized phones
  // stay in the list. The mDNS name, the USB serial and the emulator are left out because none of
  // them is an "ip:port".
  EXPECT_EQ(parse_wireless_devices(output),
            (std::vector<std::string>{"192.0.2.20:5555", "198.51.100.3:41235", "198.51.100.4:41235"}));
  Env env;
  env.adb.on({"devices"}, {.out = output});
  EXPECT_EQ(adb_connected_wireless().size(), 3u);
  EXPECT_EQ(env.adb.call_lines(), (std::vector<std::string>{"devices"}));
}

TEST(ParseAdbSerial, TakesTheTextBetweenThePrefixAndTheLastDash) {
  struct Case {
    const char* name;
    std::optional<std::string> serial;
  };
  // The second case shows why the cut is at the last dash: the serial has dashes of its own.
  // "adb-R58M123" has no dash after the prefix, so where the serial ends cannot be known, and in
  // "adb--Xyz1" the serial would be empty. The pairing type and a name without the prefix give
  // nothing as well.
  const Case cases[] = {
      {"adb-R58M123-Xyz1._adb-tls-connect._tcp.local.", "R58M123"},
      {"adb-R58M-12-3-Xyz1._adb-tls-connect._tcp.local.", "R58M-12-3"},
      {"adb-R58M123-Xyz1._adb-tls-pairing._tcp.local.", std::nullopt},
      {"R58M123-Xyz1._adb-tls-connect._tcp.local.", std::nullopt},
      {"adb-R58M123._adb-tls-connect._tcp.local.", std::nullopt},
      {"adb--Xyz1._adb-tls-connect._tcp.local.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_adb_serial(c.name), c.serial) << c.name;
}

TEST(DeviceReachable, NeedsAModelAndNoGoneWords) {
  Env env;
  env.adb.on({"-s", "a:1", "shell", "getprop ro.product.model"}, {.out = "Pixel 7\n"});
  env.adb.on({"-s", "b:1", "shell", "getprop ro.product.model"}, {.out = "  \n"});
  // The error text is not empty, so only the words in it keep it from being taken for a model
  // name. The b:1 case is the reverse: no error words, but nothing left after trimming.
  env.adb.on({"-s", "c:1", "shell", "getprop ro.product.model"}, {.err = "error: device offline\n", .exit_code = 1});
  EXPECT_TRUE(device_reachable("a:1"));
  EXPECT_FALSE(device_reachable("b:1"));
  EXPECT_FALSE(device_reachable("c:1"));
  EXPECT_FALSE(device_reachable("d:1"));  // the fallback: no devices
}

// ---- device information and maintenance ----

TEST(Parsers, BatteryLevel) {
  EXPECT_EQ(parse_battery_level("Current Battery Service state:\n  AC powered: false\n  level: 87\n  scale: 100\n"), 87);
  EXPECT_EQ(parse_battery_level("  level: 100\r\n"), 100);
  EXPECT_EQ(parse_battery_level("  level: +5\n"), 5);
  // The upper limit is that of the uint8_t result and not 100 percent: 255 still fits and is
  // returned as it is, while 300 does not fit and gives nothing.
  EXPECT_EQ(parse_battery_level("  level: 255\n"), 255);
  EXPECT_EQ(parse_battery_level("  level: 300\n"), std::nullopt);
  EXPECT_EQ(parse_battery_level("  level: -1\n"), std::nullopt);
  EXPECT_EQ(parse_battery_level("  level: abc\n  level: 50\n"), std::nullopt);  // later lines are not tried
  EXPECT_EQ(parse_battery_level("  scale: 100\n"), std::nullopt);
}

TEST(Parsers, FreeSpaceAndGigabytes) {
  // The free space is the fourth column, "Available". The total and the used space stand before
  // it, so taking the wrong column would give 115249236 or 102353188.
  EXPECT_EQ(parse_free_space_kb("Filesystem     1K-blocks    Used Available Use% Mounted on\n"
                                "/dev/block/dm-5 115249236 102353188 12896048  89% /data\n"),
            12896048u);
  // A long device name wraps: the numbers stand on the next line.
  EXPECT_EQ(parse_free_space_kb("Filesystem 1K-blocks Used Available Use% Mounted on\n"
                                "/dev/block/bootdevice/by-name/userdata\n"
                                "  115249236 102353188 12896048 89% /data\n"),
            12896048u);
  EXPECT_EQ(parse_free_space_kb("Filesystem 1K-blocks Used Available Use% Mounted on\n"), std::nullopt);
  EXPECT_EQ(parse_free_space_kb("1 2 3 4\n"), std::nullopt);  // the heading line is skipped
  // The input counts KiB and one GB here is 1048576 of them: 12896048 / 1048576 is about 12.299,
  // shown with one decimal as 12.3.
  EXPECT_EQ(format_gb(12896048), "12.3 GB");
  EXPECT_EQ(format_gb(0), "0.0 GB");
  EXPECT_EQ(format_gb(1048576 * 3 / 2), "1.5 GB");
}

TEST(Parsers, Uptime) {
  EXPECT_EQ(format_uptime("59.99 12.0"), "0m");
  EXPECT_EQ(format_uptime("3600.5 1"), "1h 0m");
  // 90061 is 86400 + 3600 + 61, so one day and one hour, and the minutes are dropped once there
  // are days. Below that, 7385 is 2 * 3600 + 3 * 60 + 5 and gives "2h 3m". In the same way 1e5
  // seconds leave 13600 after one day, which is 3 full hours.
  EXPECT_EQ(format_uptime("90061 1"), "1d 1h");
  EXPECT_EQ(format_uptime("7385.2 0"), "2h 3m");
  // A negative uptime is shown as zero minutes and not refused, unlike text that is not a number.
  EXPECT_EQ(format_uptime("-5 0"), "0m");
  EXPECT_EQ(format_uptime("1e5"), "1d 3h");
  EXPECT_EQ(format_uptime(""), std::nullopt);
  EXPECT_EQ(format_uptime("abc 1"), std::nullopt);
  // The whole first word has to be a number. A parser that stopped at the first letter would read
  // 12 here and answer "0m".
  EXPECT_EQ(format_uptime("12abc 1"), std::nullopt);
}

TEST(Parsers, IpFromRoute) {
  EXPECT_EQ(parse_ip_from_route("192.0.2.0/24 dev wlan0 proto kernel scope link src 192.0.2.20"), "192.0.2.20");
  // A "src" counts only when an IPv4 address follows it. Here the first is followed by an IPv6
  // address and the second by another "src", so the search has to go on to the third.
  EXPECT_EQ(parse_ip_from_route("a src fe80::1 src src 198.51.100.2 x"), "198.51.100.2");
  EXPECT_EQ(parse_ip_from_route("192.0.2.0/24 dev wlan0 proto kernel scope link"), std::nullopt);
  // "src" is the last word here, so there is no word after it to read; the parser must check for
  // that before it looks.
  EXPECT_EQ(parse_ip_from_route("x src"), std::nullopt);
}

struct FakePhone {
  // The shell answers of a reachable phone.
  static void script(StandinAdb& adb, const std::string& target) {
    // The shell command is one argument, spaces included, just as the app passes it. The rules
    // name the exact text, so a command changed in the app falls through to the fallback answer
    // and the test fails.
    auto shell = [&](const char* command, const std::string& out) {
      adb.on({"-s", target, "shell", command}, {.out = out});
    };
    shell("getprop ro.product.model", "Pixel 7\n");
    shell("dumpsys battery", "Current Battery Service state:\n  level: 87\n");
    shell("df /data",
          "Filesystem     1K-blocks    Used Available Use% Mounted on\n"
          "/dev/block/dm-5 115249236 102353188 12896048  89% /data\n");
    shell("getprop ro.build.version.release", "14\n");
    shell("getprop ro.serialno", "R58M123\n");
    // 90061.5 seconds are one day, one hour and a little over a minute, which gives the "1d 1h"
    // expected by the tests that use this phone.
    shell("cat /proc/uptime", "90061.5 170000.2\n");
    shell("ip route", "192.0.2.0/24 dev wlan0 proto kernel scope link src 192.0.2.20\n");
  }
};

TEST(DeviceInfo, ReadsEveryFactInOrder) {
  Env env;
  FakePhone::script(env.adb, "192.0.2.20:5555");
  auto info = device_info("192.0.2.20:5555");
  EXPECT_EQ(to_json(info).dump(),
            R"({"battery":"87%","storage":"12.3 GB free","android":"Android 14","model":"Pixel 7",)"
            R"("serial":"R58M123","uptime":"1d 1h","ip":"192.0.2.20","reachable":true})");
  std::vector<std::string> commands;
  // The last argument of each call is the shell command itself. The target before it is the same
  // in every call and is left out of the comparison.
  for (const auto& call : env.adb.calls()) commands.push_back(call.back());
  // The model has to come first, because it doubles as the probe for whether the phone is there.
  // When it fails, none of the other six commands is run.
  EXPECT_EQ(commands, (std::vector<std::string>{"getprop ro.product.model", "dumpsys battery", "df /data",
                                                "getprop ro.build.version.release", "getprop ro.serialno",
                                                "cat /proc/uptime", "ip route"}));
}

// The window hands the C library the user's locale at start (GTK does
// setlocale(LC_ALL, "")). A German one, built into the test's own folder,
// writes a decimal comma; the app's numbers must not follow it.
TEST(DeviceInfo, NumbersIgnoreTheUsersLocale) {
  Env env;
  const fs::path locales = env.home.root() / "locales";
  fs::create_directories(locales);
  const std::string make = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.utf8").string() + "' >/dev/null 2>&1";
  // Building the locale needs the localedef program and its source data. Without them the test is
  // skipped and not failed, since that says nothing about the app.
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "localedef could not build de_DE.UTF-8 (Debian package locales)";
  // LOCPATH tells the C library to look for locales in this folder. Both variables must be set
  // before setlocale below, which reads them when it is given an empty name.
  env.home.set_env("LOCPATH", locales.string());
  env.home.set_env("LC_ALL", "de_DE.UTF-8");
  ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5");  // the locale really is in force
  FakePhone::script(env.adb, "t:1");
  const auto info = device_info("t:1");
  // The locale belongs to the whole process, and resetting environment variables would not undo
  // it. It goes back to "C" before the checks, so the tests that follow do not run with a decimal
  // comma.
  std::setlocale(LC_ALL, "C");
  // Formatting by the locale in force would give "12,3" here.
  EXPECT_EQ(info.storage, "12.3 GB free");
  // This guards the reading side. A locale-bound parser with a decimal comma would stop at the
  // point in "90061.5" and refuse the word, and the uptime would become the placeholder.
  EXPECT_EQ(info.uptime, "1d 1h");
}

TEST(DeviceInfo, AnUnknownTargetGivesPlaceholdersAfterOneRun) {
  Env env;
  env.adb.on_glob("-s * shell *", {.err = kGone, .exit_code = 1});
  auto info = device_info("192.0.2.20:5555");
  EXPECT_EQ(to_json(info).dump(),
            "{\"battery\":\"\u2014\",\"storage\":\"\u2014\",\"android\":\"\u2014\",\"model\":\"\u2014\","
            "\"serial\":\"\u2014\",\"uptime\":\"\u2014\",\"ip\":\"\u2014\",\"reachable\":false}");
  // A phone that is not there costs a single run. Going on would make the user wait through up to
  // seven runs, each with its own time limit.
  EXPECT_EQ(env.adb.calls().size(), 1u);
}

TEST(DeviceInfo, APhoneThatVanishesHalfwayKeepsAdbsTextsWhereTheyAreShown) {
  Env env;
  env.adb.on({"-s", "t:1", "shell", "getprop ro.product.model"}, {.out = "Pixel 7\n"});
  // This pattern also fits the model probe scripted just above. The test relies on that earlier,
  // exact rule answering the probe, so that the phone counts as reachable and only the later
  // commands fail.
  env.adb.on_glob("-s * shell *", {.err = "error: closed\n", .exit_code = 1});
  auto info = device_info("t:1");
  EXPECT_TRUE(info.reachable);
  EXPECT_EQ(info.battery, kUnknown);
  EXPECT_EQ(info.storage, kUnknown);
  // The version and the serial are shown as adb printed them, so its error text ends up in these
  // fields. The others are parsed first, and text that does not parse becomes the placeholder.
  EXPECT_EQ(info.android, "Android error: closed");
  EXPECT_EQ(info.serial, "error: closed");
  EXPECT_EQ(info.uptime, kUnknown);
  EXPECT_EQ(info.ip, kUnknown);
}

TEST(DeviceSerial, OnlyASingleWordCounts) {
  Env env;
  env.adb.on({"-s", "192.0.2.20:5555", "shell", "getprop ro.serialno"}, {.out = "R58M123\r\n"});
  // adb's error comes back as ordinary text, but it has several words, and a serial is a single
  // one. That is what keeps the error from being taken for a serial.
  env.adb.on({"-s", "198.51.100.2:5555", "shell", "getprop ro.serialno"}, {.err = "error: device offline\n", .exit_code = 1});
  env.adb.on({"-s", "198.51.100.3:5555", "shell", "getprop ro.serialno"}, {.out = "\n"});
  EXPECT_EQ(device_serial(" 192.0.2.20:5555 "), "R58M123");
  EXPECT_EQ(device_serial("198.51.100.2:5555"), std::nullopt);
  EXPECT_EQ(device_serial("198.51.100.3:5555"), std::nullopt);
  // The three calls above are already on record, so the test compares counts: a blank address must
  // add no call.
  const auto before = env.adb.calls().size();
  EXPECT_EQ(device_serial("   "), std::nullopt);
  EXPECT_EQ(env.adb.calls().size(), before);
}

TEST(DeviceReboot, LogsAndAnswersByTheWords) {
  Env env;
  env.adb.on({"-s", "192.0.2.20:5555", "reboot"}, {});
  env.adb.on({"-s", "gone:1", "reboot"}, {.err = "error: device 'gone:1' not found\n", .exit_code = 1});
  EXPECT_EQ(device_reboot("192.0.2.20:5555", "Work phone"),
            "Rebooting. The phone will disappear for about half a minute and come back on its own.");
  // The first "Error: " is the app's own mark and the second "error:" belongs to adb's text, so
  // the doubling is expected.
  EXPECT_EQ(device_reboot("gone:1", "Old"), "Error: error: device 'gone:1' not found");
  const auto log = testing::read_file(app::orvane_documents_dir().value() / "activity.log");
  // The search starts at "] " because the time before it differs from run to run. The line below
  // shows that the attempt is logged even for a phone that could not be reached.
  EXPECT_NE(log.find("] reboot sent to Work phone (192.0.2.20:5555)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] reboot sent to Old (gone:1)\n"), std::string::npos) << log;
}

// A stand-in adb that really writes the bug report: a small script in front
// of it runs `bugreport_step` (the file's path is $4) for bugreport calls.
void put_bugreport_writer(testing::AdbTestEnv& env, const std::string& bugreport_step) {
  const fs::path bin = env.home.root() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "adb") << "#!/bin/sh\n"
                                "if [ \"$3\" = bugreport ]; then "
                             << bugreport_step << "; fi\nexec '" << env.adb.path().string() << "' \"$@\"\n";
  fs::permissions(bin / "adb", fs::perms::owner_all);
  env.home.set_env("PATH", bin.string() + ":" + std::getenv("PATH"));
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  // With an error code the iterator does not throw for a missing folder but starts at its end. A
  // folder that was not created and an empty one therefore both give an empty list.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) out.push_back(entry.path());
  // A directory is read in no particular order. Sorting makes two listings of the same folder
  // equal, which the comparisons before and after a run depend on.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CaptureBugreport, AsksForANewFileInTheToolsFolder) {
  Env env;
  env.adb.on({"-s", "t:1", "shell", "getprop ro.product.model"}, {.out = "Pixel 7\n"});
  // A regular expression, because the file name in the last argument holds the time of the run and
  // cannot be written out beforehand.
  env.adb.on_regex("-s t:1 bugreport .*", {.out = "[100%] generating bugreport-x.zip\n"});
  auto answer = capture_bugreport("t:1", "Work phone");
  // The stand-in does not create the file: the answer reports adb's words.
  EXPECT_EQ(answer, "Error: [100%] generating bugreport-x.zip");
  const fs::path folder = app::orvane_documents_dir().value() / app::tools_folder_name("Work phone");
  EXPECT_TRUE(fs::is_directory(folder));
  const auto calls = env.adb.calls();
  ASSERT_EQ(calls.size(), 2u);
  const fs::path asked = calls[1].back();
  EXPECT_EQ(asked.parent_path(), folder);
  EXPECT_EQ(asked.filename().string().rfind("bugreport-", 0), 0u);
  EXPECT_EQ(asked.extension(), ".zip");
}

TEST(CaptureBugreport, TheFileOnDiskMeansDone) {
  Env env;
  env.adb.on({"-s", "t:1", "shell", "getprop ro.product.model"}, {.out = "Pixel 7\n"});
  put_bugreport_writer(env, "echo PK > \"$4\"; echo 'Bug report copied to '\"$4\"; exit 0");
  auto answer = capture_bugreport("t:1", "Ñandú");
  const fs::path folder = app::orvane_documents_dir().value() / app::tools_folder_name("Ñandú");
  // Compared only up to "bugreport-", since the rest of the name changes with the time. The
  // accented alias checks that such letters come through in both the folder and the log.
  ASSERT_EQ(answer.rfind("Done. Saved as " + folder.string() + "/bugreport-", 0), 0u) << answer;
  const auto log = testing::read_file(app::orvane_documents_dir().value() / "activity.log");
  EXPECT_NE(log.find("] bugreport captured from Ñandú -> " + folder.string() + "/bugreport-"), std::string::npos);
}

TEST(CaptureBugreport, AFileFromAnEarlierRunIsNotThisRunsReport) {
  Env env;
  env.adb.on({"-s", "t:1", "shell", "getprop ro.product.model"}, {.out = "Pixel 7\n"});
  env.adb.on_regex("-s t:1 bugreport .*", {.err = "error: closed\n", .exit_code = 1});
  const fs::path folder = app::orvane_documents_dir().value() / "Phone";
  // Earlier runs in this second and the next left their files.
  const auto now = std::time(nullptr);
  // The clock may move on between this line and the call, so the names of both seconds are taken,
  // each plain and with "-2". Whichever second it is, the code has to go on to a name beyond those
  // two.
  for (auto secs : {now, now + 1}) {
    testing::write_file(folder / ("bugreport-" + std::to_string(secs) + ".zip"), "old");
    testing::write_file(folder / ("bugreport-" + std::to_string(secs) + "-2.zip"), "old");
  }
  const auto before = files_in(folder);
  EXPECT_EQ(capture_bugreport("t:1", "Phone"), "Error: error: closed");
  const fs::path asked = env.adb.calls().back().back();
  // The path handed to adb must be a new one. If it were one of the old files, that file would be
  // found afterwards and a failed run could pass for a finished one.
  EXPECT_EQ(std::count(before.begin(), before.end(), asked), 0) << asked;
  // A failed run adds nothing and removes nothing. The loop below also checks the contents,
  // because an overwritten file would leave the listing the same.
  EXPECT_EQ(files_in(folder), before);
  for (const auto& file : before) EXPECT_EQ(testing::read_file(file), "old");
}

TEST(CaptureBugreport, ARunCutOffByItsLimitLeavesNoPartialFile) {
  Env env;
  env.adb.on({"-s", "t:1", "shell", "getprop ro.product.model"}, {.out = "Pixel 7\n"});
  // printf leaves a started file behind, as an interrupted transfer would. exec puts sleep in the
  // place of the shell, so stopping that one process at the limit ends everything and no child
  // keeps running.
  put_bugreport_writer(env, "printf PK > \"$4\"; exec sleep 60");
  const auto answer = capture_bugreport("t:1", "Phone", std::chrono::seconds(1));
  EXPECT_EQ(answer.rfind("Error: Timed out after 1s waiting for ", 0), 0u) << answer;
  // The file was there when the limit struck, so an empty list means that capture_bugreport
  // removed it and not that it was never written.
  EXPECT_EQ(files_in(app::orvane_documents_dir().value() / "Phone"), std::vector<fs::path>{});
}

TEST(CaptureBugreport, ExplainsTheKnownFailures) {
  struct Case {
    const char* output;
    const char* answer;
  };
  // The first two outputs are different wordings for a report already running, and the next two
  // for a lost connection, so each pair shares one answer. The last output matches neither and is
  // passed on, trimmed, behind "Error: ".
  const Case cases[] = {
      {"/data/user_de/0/com.android.shell/files/bugreports/x.zip: Previous sys dump still running",
       "Error: Phone's phone thinks a bug report is already running (probably left over from an earlier attempt that "
       "got interrupted). Wait a minute and try again."},
      {"Error: bugreportz did not return a path",
       "Error: Phone's phone thinks a bug report is already running (probably left over from an earlier attempt that "
       "got interrupted). Wait a minute and try again."},
      {"adb: error: bug report x could not be copied to y",
       "Error: the connection to Phone dropped while the bug report was finishing. Reconnect the phone and try again."},
      {"error: connect failed: closed",
       "Error: the connection to Phone dropped while the bug report was finishing. Reconnect the phone and try again."},
      {"something else\n", "Error: something else"},
  };
  for (const auto& c : cases) {
    // A new Env for each case starts with no rules and no recorded calls. With a shared one, the
    // bugreport rule of the first case could go on answering for the later ones.
    Env env;
    env.adb.on({"-s", "t:1", "shell", "getprop ro.product.model"}, {.out = "Pixel 7\n"});
    env.adb.on_regex("-s t:1 bugreport .*", {.err = c.output, .exit_code = 1});
    EXPECT_EQ(capture_bugreport("t:1", "Phone"), c.answer);
  }
}

TEST(CaptureBugreport, AnUnreachablePhoneIsNotAsked) {
  Env env;
  env.adb.on_glob("-s * shell *", {.err = "error: device 't:1' not found\n", .exit_code = 1});
  EXPECT_EQ(capture_bugreport("t:1", "Phone"), "Error: Phone isn't connected right now. Check the connection and try again.");
  // The one call is the probe. A bug report runs for minutes, so it must not be requested from a
  // phone that has just failed to answer.
  EXPECT_EQ(env.adb.calls().size(), 1u);
}

TEST(PushFile, AnswersByTheWords) {
  Env env;
  // The path with a space stands as one argument. If the app split it or put quotes around it,
  // this rule would not match and the fallback error would show.
  env.adb.on({"-s", "t:1", "push", "/home/me/a b.txt", "/sdcard/Download/"},
             {.out = "/home/me/a b.txt: 1 file pushed, 0 skipped. 0.1 MB/s (5 bytes in 0.001s)\n"});
  EXPECT_EQ(push_file("t:1", "/home/me/a b.txt"),
            "Sent to /sdcard/Download/ on the phone.\n/home/me/a b.txt: 1 file pushed, 0 skipped. 0.1 MB/s (5 bytes in 0.001s)");
  env.adb.on({"-s", "t:1", "push", "/nope", "/sdcard/Download/"},
             {.err = "adb: error: cannot stat '/nope': No such file or directory\n", .exit_code = 1});
  EXPECT_EQ(push_file("t:1", "/nope"), "Error: adb: error: cannot stat '/nope': No such file or directory");
  // This failure does not contain "error:", so a push cannot be judged by that word alone.
  env.adb.on({"-s", "t:1", "push", "/x", "/sdcard/Download/"}, {.err = "adb: failed to stat remote\n", .exit_code = 1});
  EXPECT_EQ(push_file("t:1", "/x"), "Error: adb: failed to stat remote");
}

TEST(GetStatus, ReturnsTheListingUnchanged) {
  Env env;
  env.adb.on({"devices", "-l"},
             {.out = "List of devices attached\n192.0.2.20:5555      device product:cheetah model:Pixel_7 "
                     "device:cheetah transport_id:2\n\n"});
  // "Unchanged" holds for the inside of the listing, including its runs of spaces. The line feeds
  // at the end are gone, because run_adb trims what adb printed.
  EXPECT_EQ(get_status(),
            "List of devices attached\n192.0.2.20:5555      device product:cheetah model:Pixel_7 device:cheetah "
            "transport_id:2");
}

}  // namespace
}  // namespace orvane::adb_program
