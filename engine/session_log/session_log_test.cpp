/*
 * Checks the session log from the outside: what its text functions return, which file it creates
 * and where, and what the lines in that file look like afterwards. The creation and line tests
 * work on real files, mostly below a TempHome, and read them back from disk instead of looking
 * into the object. Lines can be read back while the log is still open because event() returns only
 * after the write and the stream is unbuffered. The concurrent tests share one log between threads
 * and judge the file's content, not timing.
 */
#include "engine/session_log/session_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/os_levers.h"
#include "tests/support/temp_home.h"

namespace orvane::session_log {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// The permission bits where the system has them; elsewhere the expected ones
// (Windows keeps the profile's own access list).
unsigned mode_of(const fs::path& p, unsigned expected) {
  // symlink_status looks at the path itself, so a dangling link still counts as present. A missing
  // path yields 0xFFFF, which no value masked with 0777 can equal; without this check, a system
  // without permission bits would report the expected mode for a file that is not there.
  if (!fs::exists(fs::symlink_status(p))) return 0xFFFF;
  return testing::posix_mode(p).value_or(expected) & 0777;
}

// The newline ending the last line adds no empty entry, so the result has as many entries as there
// were lines written.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(JsonEscape, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain text / 123", "plain text / 123"},
      {"q\"b\\t\tu\x01", "q\\\"b\\\\t\\tu\\u0001"},
      {"line\nfeed\rreturn", "line\\nfeed\\rreturn"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x1f\x7f", "\\u001f\\u007f"},
      {"\xC2\x80\xC2\x9f", "\\u0080\\u009f"},              // C1 controls
      {"\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},       // invalid bytes become U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(JsonEscape, EveryCharacterRoundTripsThroughAJsonReader) {
  std::string all;
  // Starts at 1 and ends at 0x7FF, the last code point that UTF-8 encodes in two bytes.
  for (int c = 1; c < 0x800; ++c) {
    if (c < 0x80) {
      all += static_cast<char>(c);
    } else {
      // Two-byte UTF-8: the upper five bits go in the first byte, the lower six in the second.
      // U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
      all += static_cast<char>(0xC0 | (c >> 6));
      all += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // The parser throws on a raw control character below 0x20 or a stray quote, so a forgotten
  // escape fails here even before the comparison.
  auto parsed = nlohmann::json::parse("\"" + json_escape(all) + "\"");
  EXPECT_EQ(parsed.get<std::string>(), all);
}

TEST(SanitizeSerial, Table) {
  struct Case {
    std::string in, out;
  };
  // The limit counts characters, not bytes. In the last case 70 letters and three two-byte
  // characters make 73 characters; the first two accents become "_" and the third is cut off at
  // 72.
  const std::vector<Case> cases = {
      {"192.0.2.20:5555", "192.0.2.20_5555"},
      {"", "android"},
      {"R58M123-x_y", "R58M123-x_y"},
      {"[fe80::1]:5555", "_fe80__1__5555"},
      {"t\xC3\xA9l\xC3\xA9phone", "t_l_phone"},  // one "_" per character, not per byte
      {"a/../b c", "a_.._b_c"},
      {std::string(80, 'x'), std::string(72, 'x')},
      {std::string(70, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9", std::string(70, 'x') + "__"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_serial(c.in), c.out) << c.in;
}

TEST(SessionLogCreate, NamesTheFileAndPointsToIt) {
  TempHome home;
  const fs::path folder = home.root() / "engine" / "logs";
  auto log = SessionLog::create_in("192.0.2.20:5555", folder, home.root() / "fallback");
  ASSERT_TRUE(log.ok()) << log.error();
  const fs::path path = (*log)->path();
  EXPECT_EQ(path.parent_path(), folder);
  EXPECT_TRUE(fs::is_regular_file(path));
  // The 13 digits are the wall clock in milliseconds. The serial's colon turns into "_" in the
  // name, while serial() below still returns it unchanged.
  const std::regex name("orvane-[0-9]{13}-" + std::to_string(platform::current_process_id()) + "-192\\.0\\.2\\.20_5555\\.jsonl");
  EXPECT_TRUE(std::regex_match(path.filename().string(), name)) << path;
  EXPECT_EQ(read_file(folder / "ULTIMO_LOG.txt"), path.string());
  EXPECT_EQ((*log)->serial(), "192.0.2.20:5555");

  // The different serial gives this log its own name even when both are created in the same
  // millisecond; an equal name would be refused.
  auto unnamed = SessionLog::create_in("", folder, home.root() / "fallback");
  ASSERT_TRUE(unnamed.ok()) << unnamed.error();
  EXPECT_TRUE((*unnamed)->path().string().ends_with("-android.jsonl"));
  // The pointer follows the newest log.
  EXPECT_EQ(read_file(folder / "ULTIMO_LOG.txt"), (*unnamed)->path().string());
}

TEST(SessionLogCreate, FallsBackWhenTheFirstFolderCannotBeMade) {
  TempHome home;
  // A regular file in the place of a parent folder makes folder creation fail whatever rights the
  // test runs with, which a permission change would not do for root.
  write_file(home.root() / "blocker", "a file where a folder should be");
  const fs::path fallback = home.temp() / "Orvane Connect" / "logs";
  auto log = SessionLog::create_in("S1", home.root() / "blocker" / "logs", fallback);
  ASSERT_TRUE(log.ok()) << log.error();
  EXPECT_EQ((*log)->path().parent_path(), fallback);
  EXPECT_EQ(read_file(fallback / "ULTIMO_LOG.txt"), (*log)->path().string());

  // The fallback folders are the user's alone, and so is the file.
  EXPECT_EQ(mode_of(fallback, 0700u), 0700u);
  // create_in makes the parent and the folder in two separate calls, so each has to be checked for
  // its own mode.
  EXPECT_EQ(mode_of(fallback.parent_path(), 0700u), 0700u);
  EXPECT_EQ(mode_of((*log)->path(), 0600u), 0600u);

  // A link where the fallback should be is never followed.
  fs::create_directories(home.root() / "elsewhere" / "logs");
  // The link stands in for the fallback's parent, which create_in checks before the folder itself.
  // The empty target below shows that nothing was created through the link.
  fs::create_directory_symlink(home.root() / "elsewhere", home.temp() / "linked");
  auto linked = SessionLog::create_in("S1", home.root() / "blocker" / "logs", home.temp() / "linked" / "logs");
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().starts_with("no se pudo crear la carpeta de diagnostico: ")) << linked.error();
  EXPECT_TRUE(fs::is_empty(home.root() / "elsewhere" / "logs"));

  // Here the first folder and the fallback both lie under the regular file, so no choice is left.
  // The fallback's parent is that file itself, hence the reason at the end of the message.
  auto none = SessionLog::create_in("S1", home.root() / "blocker" / "a", home.root() / "blocker" / "b");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no se pudo crear la carpeta de diagnostico: Not a directory");
}

TEST(SessionLogCreate, NeverReusesAnExistingFile) {
  TempHome home;
  const fs::path folder = home.root() / "logs";
  // Occupy every name the next second could produce.
  const uint64_t now = platform::unix_millis();
  // Folders take the names, since the process id and serial are fixed and only the millisecond
  // varies. Whichever millisecond create_in reads within the window, its name is already in use.
  for (uint64_t ms = now; ms < now + 1000; ++ms) {
    fs::create_directories(folder / ("orvane-" + std::to_string(ms) + "-" + std::to_string(platform::current_process_id()) + "-S1.jsonl"));
  }
  if (platform::unix_millis() >= now + 1000) GTEST_SKIP() << "the machine was too slow to occupy the names in time";
  auto log = SessionLog::create_in("S1", folder, home.root() / "fallback");
  ASSERT_FALSE(log.ok());
  const std::regex text("no se pudo crear el registro de diagnostico " + folder.string() +
                        "/orvane-[0-9]+-[0-9]+-S1\\.jsonl: File exists");
  EXPECT_TRUE(std::regex_match(log.error(), text)) << log.error();
  // A name clash is reported as an error and does not lead to the fallback, which is tried only
  // when the first folder is empty or cannot be made.
  EXPECT_FALSE(fs::exists(home.root() / "fallback"));
}

TEST(SessionLogCreate, FileThatCannotBeCreated) {
  TempHome home;
  // A folder that exists but leaves no room for the file name within the
  // system's path limit.
  fs::path folder = home.root();
  while (folder.string().size() < 4090) folder /= std::string(std::min<std::size_t>(200, 4090 - folder.string().size()), 'd');
  // The loop leaves a path of 4090 or 4091 characters, still within Linux's 4096 bytes including
  // the final zero. The file name adds well over the remaining few, so the folder can be made but
  // the file cannot.
  fs::create_directories(folder);
  auto log = SessionLog::create_in("S1", folder, home.root() / "fallback");
  ASSERT_FALSE(log.ok());
  EXPECT_TRUE(log.error().starts_with("no se pudo crear el registro de diagnostico " + folder.string() + "/orvane-"))
      << log.error();
  EXPECT_TRUE(log.error().ends_with("-S1.jsonl: File name too long")) << log.error();
}

// Uses the real folder beside the test program, so that folder must be writable; otherwise
// create() turns to the temporary folder and the comparison fails. The log is removed by hand
// because no TempHome holds it.
TEST(SessionLogCreate, DefaultFolderIsBesideTheExecutable) {
  auto log = SessionLog::create("default-folder-check");
  ASSERT_TRUE(log.ok()) << log.error();
  EXPECT_EQ((*log)->path().parent_path(), *platform::executable_dir() / "logs");
  std::error_code ignored;
  fs::remove((*log)->path(), ignored);
}

TEST(SessionLogLines, ExactFormat) {
  TempHome home;
  auto created = SessionLog::create_in("192.0.2.20:5555", home.root() / "logs", home.root() / "f");
  ASSERT_TRUE(created.ok()) << created.error();
  const auto& log = **created;
  log.event("session", "starting");
  log.event("host_video", "stream_starting", "\"width\":1080,\"height\":2400,\"bitrate\":8000000");
  log.message("control", "panel_power", "q\"b\\t\tu\x01");

  const auto lines = lines_of(log.path());
  ASSERT_EQ(lines.size(), 3u);
  // Only the two times are left open as digits; field order, quoting and the absence of spaces are
  // fixed. Braces and dots are escaped so that they match literally.
  const std::string head = "\\{\"unix_ms\":[0-9]+,\"elapsed_ms\":[0-9]+,\"pid\":" + std::to_string(platform::current_process_id()) +
                           ",\"serial\":\"192\\.0\\.2\\.20:5555\",";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + "\"component\":\"session\",\"event\":\"starting\"\\}")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(head + "\"component\":\"host_video\",\"event\":\"stream_starting\","
                                  "\"width\":1080,\"height\":2400,\"bitrate\":8000000\\}")))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(
      "\"component\":\"control\",\"event\":\"panel_power\",\"message\":\"q\\\"b\\\\t\\tu\\u0001\"}"))
      << lines[2];

  const auto first = nlohmann::json::parse(lines[0]);
  const uint64_t now = platform::unix_millis();
  EXPECT_LE(first["unix_ms"].get<uint64_t>(), now);
  // A minute of slack tolerates a slow machine yet still catches a wrong unit: seconds in place of
  // milliseconds would be far too small.
  EXPECT_GT(first["unix_ms"].get<uint64_t>(), now - 60'000);
  EXPECT_LT(first["elapsed_ms"].get<uint64_t>(), 60'000u);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["message"], "q\"b\\t\tu\x01");
}

TEST(SessionLogLines, ConcurrentWritersNeverInterleave) {
  TempHome home;
  auto created = SessionLog::create_in("S1", home.root() / "logs", home.root() / "f");
  ASSERT_TRUE(created.ok()) << created.error();
  auto log = *created;
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread gets its own letter and length, 50, 147, 244 and 341 characters, so lines of
      // unequal size meet in the batches.
      const std::string filler(static_cast<std::size_t>(50 + 97 * t), 'a' + static_cast<char>(t));
      for (int i = 0; i < kLines; ++i) log->message("t" + std::to_string(t), std::to_string(i), filler);
    });
  }
  for (auto& t : threads) t.join();

  const auto lines = lines_of(log->path());
  // 4 * 2000 = 8000 lines: a lost or doubled line shows in the count, a broken one in the parsing
  // below.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // The next line number expected from each thread. Order is only promised within a thread,
  // because lines of different threads queue in whatever order they take the lock.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const auto j = nlohmann::json::parse(line);  // throws on a torn line
    const int t = std::stoi(j["component"].get<std::string>().substr(1));
    // Each thread's lines appear in the order it wrote them.
    EXPECT_EQ(std::stoi(j["event"].get<std::string>()), next[t]++);
  }
}

TEST(SessionLogLines, ALargeLogRotatesAndOldSessionsAreRemoved) {
  TempHome home;
  const fs::path folder = home.root() / "logs";
  fs::create_directories(folder);
  // Fifty older sessions (one with a rotated part) and something else.
  for (int i = 0; i < 50; ++i) write_file(folder / ("orvane-10000000000" + std::to_string(10 + i) + "-1-S.jsonl"), "{}\n");
  write_file(folder / "orvane-1000000000010-1-S.jsonl.1", "{}\n");
  write_file(folder / "notes.txt", "kept");
  auto created = SessionLog::create_in("S1", folder, home.root() / "f");
  ASSERT_TRUE(created.ok()) << created.error();
  const auto& log = **created;
  std::size_t logs = 0;
  for (const auto& e : fs::directory_iterator(folder)) logs += e.path().filename().string().starts_with("orvane-");
  // The 50 old logs, the rotated part and the new log make 52 names, so the two that sort first
  // go. Those are "...010-1-S.jsonl" and its ".1", which sorts right after it, so that session
  // disappears whole. The pointer file does not start with "orvane-" and is not counted.
  EXPECT_EQ(logs, 50u);
  EXPECT_FALSE(fs::exists(folder / "orvane-1000000000010-1-S.jsonl"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));

  const std::string filler(1024 * 1024, 'x');
  // Each line is a little over 1 MiB: the 32nd takes the file past 32 MiB.
  for (int i = 0; i < 32; ++i) log.message("big", std::to_string(i), filler);
  // Rotation runs after the write that crosses the limit, still inside that event() call. The 32nd
  // line therefore stays whole in the old file, and this one is the first in the new file.
  log.event("after", "rotation");
  fs::path older = log.path();
  older += ".1";
  ASSERT_TRUE(fs::exists(older));
  EXPECT_GT(fs::file_size(older), 32u * 1024 * 1024);
  const auto fresh = lines_of(log.path());
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("\"component\":\"after\""), std::string::npos);
  // The file made by rotation must be as private as the first one, since it is created anew and
  // takes nothing over from the renamed file.
  EXPECT_EQ(mode_of(log.path(), 0600u), 0600u);
}

TEST(SessionLogLines, EveryLineIsInTheFileWhenItsCallReturns) {
  // A writer whose line another thread's batch carries must still not return
  // before that batch is written: a process ending right after its last event
  // would lose the line.
  TempHome home;
  auto created = SessionLog::create_in("S1", home.root() / "logs", home.root() / "f");
  ASSERT_TRUE(created.ok()) << created.error();
  auto log = *created;
  constexpr int kThreads = 4, kLines = 300;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string component = "t" + std::to_string(t), event = std::to_string(i);
        log->event(component, event);
        // Component and number together occur once in the whole log. The closing quote matters:
        // without it, event 1 would also be found in the line of event 10.
        const std::string marker = "\"component\":\"" + component + "\",\"event\":\"" + event + "\"";
        // Each thread reads the file right after its own call returns, while the others go on
        // writing. The counter is atomic because several threads may raise it.
        if (read_file(log->path()).find(marker) == std::string::npos) ++missing;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(lines_of(log->path()).size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace orvane::session_log
