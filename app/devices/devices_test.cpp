/*
 * Checks the saved-device list at three levels: its JSON text, the in-memory merge of a candidate
 * device, and the commands that change devices.json on disk. The text and merge tests use plain
 * values, while the command tests create an Env, which supplies a home folder and a scripted adb.
 * Those tests plant or inspect files directly at the path the commands resolve, so the checks
 * cover what reached the disk as well as what was returned. Ids in the command tests follow from
 * the order of the add_device calls, so inserting or reordering an add changes which device a
 * later update or remove addresses.
 */
#include "app/devices/devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/adb_program/adb_program_test_env.h"
#include "app/paths/paths.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/os_levers.h"

namespace orvane::devices {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

using Serial = std::optional<std::string>;

// Calls no rule answers get what adb says without any device.
struct Env : testing::AdbTestEnv {
  Env() { adb.otherwise({.err = "error: no devices/emulators found\n", .exit_code = 1}); }
  // Must name the same file that devices_file_path() resolves to, because tests plant content here
  // and expect the commands to find it.
  fs::path file() const { return home.data() / "com.vobra.assistant" / "devices.json"; }
};

// Sorted because a directory iterator gives entries in no fixed order, and callers compare the
// result with a literal list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Finds the copies by prefix because the rest of the name is the time of the write in seconds,
// with "-1", "-2" and so on added if that name is taken. Searching with rfind from position 0
// makes it a starts-with test.
std::vector<fs::path> damaged_files(const fs::path& file) {
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().rfind("devices.json.damaged-", 0) == 0) kept.push_back(entry.path());
  }
  return kept;
}

// Compares whole texts, so key order, indentation, an explicit null serial and the absence of a
// final line feed are all fixed by this test.
TEST(DevicesFile, WritesTheExactTwoSpaceLayout) {
  auto text = format_devices({{1, "Work phone", "192.0.2.20:5555", std::nullopt}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[\n"
            "  {\n"
            "    \"id\": 1,\n"
            "    \"alias\": \"Work phone\",\n"
            "    \"host_port\": \"192.0.2.20:5555\",\n"
            "    \"serial\": null\n"
            "  }\n"
            "]");
  // Ids 1 and 7 are written as given, without renumbering. Letters beyond ASCII stay as UTF-8, and
  // only the quotes in the alias are escaped.
  text = format_devices({{1, "A", "", std::string("R58M123")}, {7, "Ñandú \"q\"", "198.51.100.2:1", std::nullopt}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[\n  {\n    \"id\": 1,\n    \"alias\": \"A\",\n    \"host_port\": \"\",\n    \"serial\": \"R58M123\"\n  },\n"
            "  {\n    \"id\": 7,\n    \"alias\": \"Ñandú \\\"q\\\"\",\n    \"host_port\": \"198.51.100.2:1\",\n"
            "    \"serial\": null\n  }\n]");
  auto back = parse_devices(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].alias, "Ñandú \"q\"");
  EXPECT_EQ(to_json(Device{3, "x", "h:1", std::nullopt}).dump(), R"({"id":3,"alias":"x","host_port":"h:1","serial":null})");
}

// Members are looked up by name, so their order does not matter and unknown ones are skipped. A
// missing serial gives the same nullopt as a null one.
TEST(DevicesFile, ReadingIsLenientAboutOrderExtrasAndMissingSerial) {
  auto parsed = parse_devices(R"([{"serial":"S","extra":[1],"host_port":"203.0.113.34:5","alias":"A","id":4},
                                   {"id":5,"alias":"B","host_port":""}])");
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0], (Device{4, "A", "203.0.113.34:5", std::string("S")}));
  EXPECT_EQ((*parsed)[1], (Device{5, "B", "", std::nullopt}));
}

// One bad entry rejects the whole list, even after a good one, as in the case ending in 3. For the
// ids, -1 is an integer but fails the check for zero or more, and 1.5 is no integer at all.
TEST(DevicesFile, AnyWrongShapeMakesTheWholeFileUnreadable) {
  const char* bad[] = {
      R"([{"id":1,"alias":"A"}])",                                  // no host_port
      R"([{"alias":"A","host_port":""}])",                          // no id
      R"([{"id":"1","alias":"A","host_port":""}])",                 // id as text
      R"([{"id":-1,"alias":"A","host_port":""}])",
      R"([{"id":1.5,"alias":"A","host_port":""}])",
      R"([{"id":1,"alias":2,"host_port":""}])",
      R"([{"id":1,"alias":"A","host_port":"","serial":5}])",
      R"([{"id":1,"alias":"A","host_port":""}, 3])",
      R"({"id":1,"alias":"A","host_port":""})",
      "[", "",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_devices(text)) << text;
}

TEST(Upsert, MatchesByHostWhenSerialsAreNotBothKnown) {
  std::vector<Device> list{{1, "Old", "192.0.2.20:41235", std::nullopt}};
  upsert_device(list, "Phone", "192.0.2.20:5555", std::nullopt);
  EXPECT_EQ(list, (std::vector<Device>{{1, "Old", "192.0.2.20:5555", std::nullopt}}));
  // Serial given to a device without one: matched by host and the serial is learned.
  upsert_device(list, "Phone", "192.0.2.20:6000", std::string("ABC"));
  EXPECT_EQ(list, (std::vector<Device>{{1, "Old", "192.0.2.20:6000", std::string("ABC")}}));
}

TEST(Upsert, SerialMatchWinsAndDropsOtherMatchesOfTheCandidate) {
  std::vector<Device> list{{1, "One", "198.51.100.9:5555", std::string("ABC")},
                           {2, "Two", "192.0.2.20:40000", std::nullopt},
                           {3, "Three", "192.0.2.21:40000", std::nullopt}};
  upsert_device(list, "Phone", "192.0.2.20:5555", std::string("ABC"));
  EXPECT_EQ(list, (std::vector<Device>{{1, "One", "192.0.2.20:5555", std::string("ABC")},
                                       {3, "Three", "192.0.2.21:40000", std::nullopt}}));
}

// Once both serials are known the host is not consulted, so two records may hold the same address.
// The new one gets id 2, one above the largest.
TEST(Upsert, DifferentSerialsNeverMatchEvenOnTheSameHost) {
  std::vector<Device> list{{1, "One", "192.0.2.20:5555", std::string("AAA")}};
  upsert_device(list, "Two", "192.0.2.20:5555", std::string("BBB"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (Device{2, "Two", "192.0.2.20:5555", std::string("BBB")}));
}

TEST(Upsert, EmptyHostAppendsAndEmptyHostPortKeepsTheSavedOne) {
  std::vector<Device> list{{1, "One", "", std::nullopt}};
  // Record 1 also has an empty address, but an empty host matches nothing, so this is appended as
  // id 2.
  upsert_device(list, "USB phone", "", std::string("R58M123"));
  upsert_device(list, "Again", "", std::nullopt);  // empty host, no serial: always new
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], (Device{2, "USB phone", "", std::string("R58M123")}));
  EXPECT_EQ(list[2].id, 3u);
  // The same serial again with an empty address keeps the saved address.
  list[1].host_port = "198.51.100.111:5555";
  // Matches by serial alone. An empty candidate address means "not known" here, unlike in
  // update_device, where an empty string clears the saved one.
  upsert_device(list, "x", "", std::string("R58M123"));
  EXPECT_EQ(list[1].host_port, "198.51.100.111:5555");
  EXPECT_EQ(list.size(), 3u);
}

TEST(Upsert, NewIdsFollowTheLargest) {
  std::vector<Device> list{{1, "a", "203.0.113.1:1", std::nullopt}, {5, "b", "203.0.113.2:1", std::nullopt},
                           {2, "c", "203.0.113.3:1", std::nullopt}};
  upsert_device(list, "d", "203.0.113.4:1", std::nullopt);
  // The largest of 1, 5 and 2 is 5, so the next id is 6, wherever the 5 stands in the list.
  EXPECT_EQ(list.back().id, 6u);
  list.pop_back();
  upsert_device(list, "d", "203.0.113.4:1", std::nullopt);
  // Removing the device with the largest id frees that id, so 6 is given out again. Ids are unique
  // within the list, not over time.
  EXPECT_EQ(list.back().id, 6u);
  // The largest id taken: the smallest free one is used instead of wrapping to 0.
  std::vector<Device> full{{UINT64_MAX, "a", "203.0.113.1:1", std::nullopt}, {1, "b", "203.0.113.2:1", std::nullopt}};
  upsert_device(full, "c", "203.0.113.3:1", std::nullopt);
  // UINT64_MAX + 1 would be 0, so the search starts at 1, finds it taken and settles on 2.
  EXPECT_EQ(full.back().id, 2u);
}

TEST(DeviceCommands, AddWritesTheFileAndListReadsIt) {
  Env env;
  EXPECT_TRUE(list_devices().empty());
  auto added = add_device(" Phone ", "192.0.2.20:5555", std::nullopt);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, (std::vector<Device>{{1, " Phone ", "192.0.2.20:5555", std::nullopt}}));  // not trimmed
  EXPECT_EQ(list_devices(), *added);
  // The lock file stays behind after the lock is released, while the temporary file of the write
  // is gone.
  EXPECT_EQ(names_in(env.file().parent_path()), (std::vector<std::string>{"devices.json", "devices.json.lock"}));
  EXPECT_EQ(read_file(env.file()).back(), ']');
}

TEST(DeviceCommands, MalformedOrEmptyFileReadsEmptyAndIsKeptAsideOnTheNextWrite) {
  // The first text holds one good device and one without alias and address, which damages the
  // whole file. The other two are empty once trimmed, which also counts as damaged, unlike a
  // missing file.
  for (const std::string& damaged : {std::string(R"([{"id":1,"alias":"Mine","host_port":"198.51.100.2:5555"},{"id":2}])"),
                                    std::string(), std::string(" \n")}) {
    Env env;
    write_file(env.file(), damaged);
    EXPECT_TRUE(list_devices().empty());
    ASSERT_TRUE(add_device("New", "198.51.100.3:5555", std::nullopt));
    const auto kept = damaged_files(env.file());
    ASSERT_EQ(kept.size(), 1u) << "[" << damaged << "]";
    EXPECT_EQ(read_file(kept[0]), damaged);
    // The change started from an empty list, so the device "Mine" now exists only in the copy kept
    // aside.
    EXPECT_EQ(list_devices().size(), 1u);
    // A readable file is simply replaced; nothing more is kept aside.
    ASSERT_TRUE(add_device("Third", "198.51.100.4:5555", std::nullopt));
    EXPECT_EQ(damaged_files(env.file()).size(), 1u);
  }
}

TEST(DeviceCommands, AFolderNamedWithLettersBeyondAsciiHoldsTheFileAndItsDamagedCopy) {
  // A user named José Ольга: the app's folder, the file and the copy kept
  // aside all live under that name.
  Env env;
  // The u8 literal makes the path read its bytes as UTF-8 whatever the system's code page is.
  const fs::path root = env.home.root() / fs::path(u8"Jos\u00e9 \u041e\u043b\u044c\u0433\u0430");
  fs::create_directories(root);
  // APPDATA is the Windows variable and XDG_DATA_HOME the Linux one, so setting both lets the same
  // test redirect the data folder on either system.
  env.home.set_env("APPDATA", platform::utf8_of(root));
  env.home.set_env("XDG_DATA_HOME", platform::utf8_of(root));
  // Built from root rather than taken from env.file(), which starts at home.data().
  const fs::path file = root / "com.vobra.assistant" / "devices.json";
  write_file(file, "not a list");
  auto added = add_device("Phone", "192.0.2.20:5555", std::nullopt);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(list_devices(), *added);
  EXPECT_NE(read_file(file).find("192.0.2.20:5555"), std::string::npos);
  const auto kept = damaged_files(file);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), "not a list");
}

TEST(DeviceCommands, AFileThatCannotBeReadFailsTheCommandAndIsLeftAlone) {
  Env env;
  // A folder at the file's path makes load() return an error instead of a damaged list. The
  // command then stops before save(), so nothing is moved aside or replaced.
  fs::create_directories(env.file() / "inside");  // present, but no file can be read there
  // The same load error becomes an empty list for readers, so an empty answer alone does not prove
  // that nothing is saved.
  EXPECT_TRUE(list_devices().empty());
  auto r = add_device("B", "198.51.100.3:5555", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("could not read " + env.file().string()), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(env.file() / "inside"));
  EXPECT_TRUE(damaged_files(env.file()).empty());
}

TEST(DeviceCommands, AFailedWriteRejectsAndKeepsTheOldFile) {
  Env env;
  ASSERT_TRUE(add_device("A", "198.51.100.2:5555", std::nullopt));
  const auto before = read_file(env.file());
  Status written;
  {
    // No file of this process may grow past a few bytes: the new list cannot be written.
    testing::FileSizeLimit limit(16);
    if (!limit.active()) GTEST_SKIP() << "this system has no file size limit to fill the disk with";
    auto r = add_device("B", "198.51.100.3:5555", std::nullopt);
    ASSERT_FALSE(r);
    // Carried out of the block so that the checks below run after the limit object is destroyed.
    written = r.err();
  }
  EXPECT_NE(written.error().find("could not write"), std::string::npos) << written.error();
  // The text goes to a temporary file first and reaches this name only by a rename, so a write
  // that fails midway never touches the old list.
  EXPECT_EQ(read_file(env.file()), before);
  EXPECT_EQ(names_in(env.file().parent_path()), (std::vector<std::string>{"devices.json", "devices.json.lock"}));
}

TEST(DeviceCommands, TemporaryFilesOfUnfinishedWritesAreClearedByTheNextWrite) {
  Env env;
  ASSERT_TRUE(add_device("A", "198.51.100.2:5555", std::nullopt));
  // The name must fit the pattern that remove_unfinished_writes() clears, or the leftover would
  // still be in the folder listing below.
  write_file(fs::path(env.file()).concat(".tmp-4242-0"), "[{\"id\":1,\"al");  // a write cut short
  ASSERT_TRUE(add_device("B", "198.51.100.3:5555", std::nullopt));
  EXPECT_EQ(names_in(env.file().parent_path()), (std::vector<std::string>{"devices.json", "devices.json.lock"}));
  EXPECT_EQ(read_devices().size(), 2u);
}

TEST(DeviceCommands, AnotherHolderOfTheLockKeepsAWriteWaiting) {
  Env env;
  ASSERT_TRUE(add_device("A", "198.51.100.2:5555", std::nullopt));
  // Must be the same name that lock_devices() builds, otherwise the writer would not wait for this
  // lock.
  auto held = platform::lock_file(fs::path(env.file()).concat(".lock"));
  ASSERT_TRUE(held) << held.error();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(add_device("B", "198.51.100.3:5555", std::nullopt));
    done = true;
  });
  // Gives the writer time to reach the lock. If the thread starts late the next check still holds,
  // so a slow machine cannot make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  // Readers take no lock, so they see the old complete list while a writer waits.
  EXPECT_EQ(read_devices().size(), 1u);
  // Has to come before the join, since the writer cannot finish while the lock is held.
  held = platform::FileLock();  // released
  writer.join();
  EXPECT_EQ(read_devices().size(), 2u);
}

TEST(DeviceCommands, AnAddressAdbCouldNotBeGivenIsNeverSaved) {
  Env env;
  ASSERT_TRUE(add_device("Phone", "127.0.0.1:5555", std::nullopt));
  // Merged by IP, this once replaced the working address.
  auto added = add_device("Phone", "127.0.0.1:5555; rm -rf ~", std::nullopt);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "The port in \"127.0.0.1:5555; rm -rf ~\" must be a number from 1 to 65535.");
  EXPECT_FALSE(update_device(1, std::nullopt, std::string("phone"), std::nullopt));
  EXPECT_EQ(list_devices().at(0).host_port, "127.0.0.1:5555");
  EXPECT_TRUE(add_device("Cable phone", "", std::string("SER1")));  // a phone on the cable has no address
}

TEST(DeviceCommands, UpdateChangesOnlyWhatIsGiven) {
  Env env;
  ASSERT_TRUE(add_device("A", "198.51.100.2:5555", std::string("S1")));
  ASSERT_TRUE(add_device("B", "198.51.100.3:5555", std::nullopt));
  // Nothing given: nothing changes, yet the file is written again.
  fs::remove(env.file());
  write_file(env.file(), *format_devices({{1, "A", "198.51.100.2:5555", std::string("S1")},
                                           {2, "B", "198.51.100.3:5555", std::nullopt}}));
  const auto mtime_before = fs::last_write_time(env.file());
  // Setting the time back an hour makes the rewrite visible even where file times are too coarse
  // to tell two quick writes apart.
  fs::last_write_time(env.file(), mtime_before - std::chrono::hours(1));
  auto r = update_device(1, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_GT(fs::last_write_time(env.file()), mtime_before - std::chrono::hours(1));
  EXPECT_EQ((*r)[0], (Device{1, "A", "198.51.100.2:5555", std::string("S1")}));

  // An empty address is a given value and clears the saved one, whereas nullopt leaves it. The
  // serial is filled in only when none is saved, so "OTHER" is dropped.
  r = update_device(1, std::string("A2"), std::string(""), std::string("OTHER"));  // serial kept
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], (Device{1, "A2", "", std::string("S1")}));
  r = update_device(2, std::nullopt, std::nullopt, std::string("   "));  // blank serial ignored
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1].serial, std::nullopt);
  // Trimming only decides whether a serial is blank, and the text is stored as it came.
  r = update_device(2, std::nullopt, std::nullopt, std::string(" S2 "));  // learned untrimmed
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1].serial, std::string(" S2 "));
  // An unknown id is no error: the answer is the unchanged list.
  r = update_device(99, std::string("nobody"), std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
}

TEST(DeviceCommands, RenameMovesTheToolsFolderWhenItSafelyCan) {
  Env env;
  ASSERT_TRUE(add_device("Work phone", "198.51.100.2:5555", std::nullopt));
  ASSERT_TRUE(add_device("Other", "198.51.100.3:5555", std::nullopt));
  const fs::path docs = app::orvane_documents_dir().value();
  write_file(docs / "Work_phone" / "bugreport-1.zip", "zip");
  ASSERT_TRUE(update_device(1, std::string("Work phone (old)"), std::nullopt, std::nullopt));
  EXPECT_FALSE(fs::exists(docs / "Work_phone"));  // an old-style folder of this phone alone moves along
  EXPECT_EQ(read_file(docs / app::tools_folder_name("Work phone (old)") / "bugreport-1.zip"), "zip");
  // Something already at the new name: the folders stay as they are.
  write_file(docs / "Other" / "a.txt", "a");
  write_file(docs / "Taken" / "b.txt", "b");
  // The alias changes even when the folder cannot move, because move_tools_folder() reports
  // nothing back to the update.
  auto r = update_device(2, std::string("Taken"), std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1].alias, "Taken");
  EXPECT_TRUE(fs::exists(docs / "Other" / "a.txt"));
  EXPECT_TRUE(fs::exists(docs / "Taken" / "b.txt"));

  // An old folder that two phones' aliases shared stays where it is: it may
  // hold the other phone's reports.
  ASSERT_TRUE(add_device("\u0422\u0435\u043b\u0435\u0444\u043e\u043d", "198.51.100.4:5555", std::nullopt));
  ASSERT_TRUE(add_device("\u041f\u043b\u0430\u043d\u0448\u0435\u0442", "198.51.100.5:5555", std::nullopt));
  // Both aliases have seven letters, matching the seven underscores, so the folder's name cannot
  // tell which phone the report belongs to.
  write_file(docs / "_______" / "bugreport-2.zip", "tablet's");
  ASSERT_TRUE(update_device(3, std::string("Phone"), std::nullopt, std::nullopt));
  EXPECT_EQ(read_file(docs / "_______" / "bugreport-2.zip"), "tablet's");
  EXPECT_FALSE(fs::exists(docs / "Phone"));
}

TEST(DeviceCommands, RemoveDisconnectsOnlyAddressesWithAPort) {
  Env env;
  env.adb.on_glob("disconnect *", {.out = "disconnected 198.51.100.2:5555\n"});
  ASSERT_TRUE(add_device("A", "198.51.100.2:5555", std::nullopt));
  ASSERT_TRUE(add_device("USB", "", std::string("R58M123")));
  auto r = remove_device(2);
  ASSERT_TRUE(r);
  // The disconnect is tried only when the saved address contains a colon, so removing a cable
  // phone makes no adb call.
  EXPECT_TRUE(env.adb.calls().empty());  // no address, no adb
  r = remove_device(1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(env.adb.call_lines(), (std::vector<std::string>{"disconnect 198.51.100.2:5555"}));
  // adb failing does not stop the removal.
  ASSERT_TRUE(add_device("B", "198.51.100.5:5555", std::nullopt));
  env.adb.clear_calls();
  // The list was empty when B was added, so B has id 1 again.
  r = remove_device(1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  r = remove_device(42);  // unknown id: the list is written back unchanged
  ASSERT_TRUE(r);
}

TEST(DeviceCommands, ReconcileDisconnectsWirelessTransportsOfUnknownHosts) {
  Env env;
  ASSERT_TRUE(add_device("A", "192.0.2.20:5555", std::nullopt));
  ASSERT_TRUE(add_device("USB", "", std::nullopt));
  env.adb.on({"devices"}, {.out = "List of devices attached\n"
                                  "192.0.2.20:41235\tdevice\n"
                                  "192.0.2.33:5555\toffline\n"
                                  "adb-R58M123-Xyz1._adb-tls-connect._tcp\tdevice\n"
                                  "R58M123\tdevice\n"
                                  "198.51.100.7:5555\tunauthorized\n\n"});
  env.adb.on_glob("disconnect *", {.out = "disconnected\n"});
  auto list = reconcile_devices();
  // Both saved devices come back, as reconciling changes adb's connections and never the file.
  EXPECT_EQ(list.size(), 2u);
  // The entries without an ip:port address must not appear here. Their names match no saved host,
  // so they would be disconnected if adb_connected_wireless() returned them.
  EXPECT_EQ(env.adb.call_lines(),
            (std::vector<std::string>{"devices", "disconnect 192.0.2.33:5555", "disconnect 198.51.100.7:5555"}));
}

}  // namespace
}  // namespace orvane::devices
