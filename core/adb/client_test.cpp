// Finding adb and running it, against the scripted stand-in.
#include <gtest/gtest.h>

#include "core/adb/adb.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/temp_home.h"
#include "tools/adb-standin/standin.h"

namespace orvane::adb {
namespace {

namespace fs = std::filesystem;
using testing::StandinAdb;
using testing::TempHome;
using testing::write_file;

// Turns either outcome into one string, so paths and error messages can be compared the same way.
std::string located(const AdbSearch& search) {
  auto r = locate_adb(search);
  return r.ok() ? r->string() : "error: " + r.error();
}

// Files are added from the lowest priority to the highest. Each new one must displace the previous
// answer while the older files stay in place, which proves the order and not just that each place
// is searched.
TEST(LocateAdb, SearchOrder) {
  TempHome home;
  const fs::path exe = home.root() / "engine";
  const fs::path tools = exe / "platform-tools";
  std::vector<std::string> path_lookups;
  AdbSearch search;
  search.executable_dir = exe;
  // This PATH knows only "adb" and records every name it is asked for, so the test can check which
  // lookups happened as well as the answer.
  search.find_on_path = [&](const std::string& name) -> std::optional<fs::path> {
    path_lookups.push_back(name);
    if (name == "adb") return fs::path("/on/path/adb");
    return std::nullopt;
  };

  // Nothing beside the executable: PATH, the Windows name asked first.
  fs::create_directories(exe / "adb");  // a folder named adb does not count
  EXPECT_EQ(located(search), "/on/path/adb");
  EXPECT_EQ(path_lookups, (std::vector<std::string>{"adb.exe", "adb"}));

  write_file(tools / "adb", "");
  EXPECT_EQ(located(search), (tools / "adb").string());
  write_file(tools / "adb.exe", "");
  // Both spellings now exist in platform-tools, and adb.exe wins because it comes first in kNames.
  EXPECT_EQ(located(search), (tools / "adb.exe").string());

  // The folder has to go before a file of the same name can be written.
  fs::remove(exe / "adb");
  write_file(exe / "adb", "");
  EXPECT_EQ(located(search), (exe / "adb").string());  // beside the program beats platform-tools
  write_file(exe / "adb.exe", "");
  EXPECT_EQ(located(search), (exe / "adb.exe").string());

  // HALVERO_ADB decides alone.
  write_file(home.root() / "my-adb", "");
  search.halvero_adb = (home.root() / "my-adb").string();
  // The files beside the executable still exist, so this shows that the setting overrides them.
  EXPECT_EQ(located(search), (home.root() / "my-adb").string());
  // Cleared so that the emptiness check further down covers just the settings tried from here on.
  // A folder and a relative path with a parent part must both fail without a PATH lookup.
  path_lookups.clear();
  search.halvero_adb = tools.string();
  EXPECT_EQ(located(search), "error: HALVERO_ADB does not point to a file: " + tools.string());
  search.halvero_adb = "relative/missing adb";
  EXPECT_EQ(located(search), "error: HALVERO_ADB does not point to a file: relative/missing adb");
  search.halvero_adb = "";
  EXPECT_EQ(located(search), "error: HALVERO_ADB does not point to a file: ");
  EXPECT_TRUE(path_lookups.empty());

  // A bare program name, as the desktop app passes when it relies on PATH.
  search.halvero_adb = "adb";
  EXPECT_EQ(located(search), "/on/path/adb");
  search.halvero_adb = "adb-nowhere";
  // PATH has no such name, and the search still does not fall back to the adb files beside the
  // executable.
  EXPECT_EQ(located(search), "error: HALVERO_ADB does not point to a file: adb-nowhere");
  // Each bare name was asked for once, as written, with no adb.exe variant.
  EXPECT_EQ(path_lookups, (std::vector<std::string>{"adb", "adb-nowhere"}));
}

// With no setting, no executable folder and a PATH that finds nothing, the search runs through to
// its final error.
TEST(LocateAdb, NotFound) {
  AdbSearch search;
  search.find_on_path = [](const std::string&) { return std::optional<fs::path>(); };
  EXPECT_EQ(located(search),
            "error: ADB was not found. Install Android Platform Tools and add adb to PATH, place "
            "platform-tools beside Halvero, or set HALVERO_ADB.");
}

AdbClient client_for(const StandinAdb& adb) { return AdbClient(adb.path()); }

TEST(AdbRun, CapturesBothStreamsAndTheStatus) {
  TempHome home;
  StandinAdb adb;
  // 256 KiB is more than a pipe usually buffers, so the child blocks on writing unless the parent
  // keeps draining both streams.
  const std::string big(256 * 1024, 'o');
  // The bytes FF and FE never occur in valid UTF-8, so each must turn into its own U+FFFD, which
  // is EF BF BD in the expected text.
  write_file(home.root() / "bytes", "ok \xFF\xFE end\n");
  adb.on({"-s", "S1", "shell", "echo 'a b' \"c\""}, {.out = "a b c\n", .err = "warning\n", .exit_code = 3})
      .on({"big"}, {.out = big, .err = big})
      .on({"bytes"}, {.out_file = (home.root() / "bytes").string()});
  const AdbClient client = client_for(adb);

  auto r = client.run(adb_args::shell("S1", "echo 'a b' \"c\""));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stdout_text, "a b c\n");
  EXPECT_EQ(r->stderr_text, "warning\n");
  // The run itself is ok although the command failed with status 3; the two are reported
  // separately.
  EXPECT_EQ(r->status, 3);
  EXPECT_FALSE(r->success());

  // Both pipes full at once must not stall the run.
  auto large = client.run({"big"});
  ASSERT_TRUE(large.ok()) << large.error();
  EXPECT_EQ(large->stdout_text.size(), big.size());
  EXPECT_EQ(large->stderr_text.size(), big.size());

  auto lossy = client.run({"bytes"});
  ASSERT_TRUE(lossy.ok()) << lossy.error();
  EXPECT_EQ(lossy->stdout_text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n");
  EXPECT_EQ(lossy->status, 0);
}

TEST(AdbRun, ProgramThatCannotStart) {
  TempHome home;
  write_file(home.root() / "not-a-program", "plain text");
  // Without execute permission the start fails on POSIX systems. On Windows it is the plain-text
  // content that makes it fail.
  fs::permissions(home.root() / "not-a-program", fs::perms::owner_read | fs::perms::owner_write);
  const AdbClient client(home.root() / "not-a-program");
  auto r = client.run({"devices"});
  ASSERT_FALSE(r.ok());
  // The system's own words: a file without execute permission here, a file
  // that is no program on Windows.
  const std::string why = platform::kThisSystem == platform::System::Windows
                              ? platform::spawn({.program = platform::utf8_of(home.root() / "not-a-program")}).error()
                              : "Permission denied";
  // On Windows the expected reason comes from spawning the same file directly, so an empty one has
  // to be ruled out before it is compared.
  ASSERT_FALSE(why.empty());
  EXPECT_EQ(r.error(), "failed to run ADB: " + why);
}

TEST(AdbPair, RefusesBadCodesWithoutStartingAdb) {
  TempHome home;
  StandinAdb adb;
  adb.on_glob("pair *", {.out = "Successfully paired to [::1]:37000\n"});
  const AdbClient client = client_for(adb);
  const auto endpoint = AdbEndpoint::parse("[::1]:37000").value();
  // The entries cover a letter, too many and too few digits, and a leading space. The last one is
  // six Arabic-Indic digits, which take twelve bytes in UTF-8.
  for (std::string code : {"12345a", "1234567", "12345", "", " 12345", "١٢٣٤٥٦"}) {
    auto r = client.pair(endpoint, code);
    ASSERT_FALSE(r.ok()) << code;
    EXPECT_EQ(r.error(), "Android pairing code must contain exactly six digits");
  }
  EXPECT_TRUE(adb.calls().empty());

  auto good = client.pair(endpoint, "012345");
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->combined_output(), "Successfully paired to [::1]:37000");
  // This is the only recorded call. The leading zero survives, and the endpoint is passed with its
  // brackets.
  EXPECT_EQ(adb.calls(), (std::vector<std::vector<std::string>>{{"pair", "[::1]:37000", "012345"}}));
}

TEST(AdbClientOps, ConnectDisconnectDevices) {
  TempHome home;
  StandinAdb adb;
  // The first rule answers a single time; the second then takes over for the same arguments, so
  // one client sees a good listing followed by a failing one.
  adb.on({"devices", "-l"},
         {.out = "List of devices attached\n198.51.100.2:5555 device product:p model:M transport_id:1\n", .times = 1})
      .on({"devices", "-l"}, {.out = "\n", .err = "  error: protocol fault\n", .exit_code = 1})
      .on_glob("connect *", {.out = "connected to 198.51.100.2:5555\n"})
      .on_glob("disconnect *", {.out = "disconnected 198.51.100.2:5555\n"});
  const AdbClient client = client_for(adb);

  auto devices = client.devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].serial, "198.51.100.2:5555");
  EXPECT_EQ((*devices)[0].model(), "M");

  auto failed = client.devices();
  ASSERT_FALSE(failed.ok());
  // The blank stdout is dropped and stderr is trimmed, so the message holds no stray newline or
  // spaces.
  EXPECT_EQ(failed.error(), "ADB could not enumerate devices: error: protocol fault");

  ASSERT_TRUE(client.connect(AdbEndpoint::parse("198.51.100.2:5555").value()).ok());
  // This endpoint is built without parse and its host has no brackets; text() adds them, as the
  // last recorded call shows.
  ASSERT_TRUE(client.disconnect(AdbEndpoint{"fe80::2", 5555}).ok());
  EXPECT_EQ(adb.call_lines(), (std::vector<std::string>{"devices -l", "devices -l", "connect 198.51.100.2:5555",
                                                        "disconnect [fe80::2]:5555"}));
}

}  // namespace
}  // namespace orvane::adb
