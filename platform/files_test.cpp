/*
 * Runs the platform file helpers against a real folder: atomic writes, size-limited reads, file
 * locks, private logs and private folders. A test builds its own TempHome and works in the folder
 * that dir() makes under its root. Results are then judged from outside, through plain reads,
 * lstat mode bits and sorted folder listings, so a left-over temporary or too wide a mode shows
 * up. Several failures are also matched against a phrase of their error text, so changing that
 * wording breaks tests here.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using namespace orvane::platform;
using orvane::testing::read_file;
using orvane::testing::TempHome;
using orvane::testing::write_file;

namespace {

// Mode bits of the path itself, without following a link. A failed lookup gives 0xFFFF, which no
// masked mode can equal because 07777 is 0x0FFF.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  // The iterator promises no order, hence the sort below; dot files are listed too, so a hidden
  // temporary would be seen.
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh empty folder of the test's home.
fs::path dir(const TempHome& home) {
  const fs::path d = home.root() / "files";
  // Does nothing when the folder exists, so later calls in a test return the same folder with its
  // files.
  fs::create_directories(d);
  return d;
}

TEST(AtomicWrite, ReplacesTheFileLeavesNoTemporaryAndIsPrivate) {
  TempHome home;
  const fs::path file = dir(home) / "state.json";
  ASSERT_TRUE(write_file_atomically(file, "one"));
  EXPECT_EQ(read_file(file), "one");
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(write_file_atomically(file, std::string(100000, 'x')));
  EXPECT_EQ(read_file(file), std::string(100000, 'x'));
  // Goes from 100000 bytes to none, so bytes surviving from the old content would show.
  ASSERT_TRUE(write_file_atomically(file, ""));
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(names_in(dir(home)), std::vector<std::string>({"state.json"}));
}

TEST(AtomicWrite, ConcurrentWritersEachLandWhole) {
  TempHome home;
  const fs::path file = dir(home) / "devices.json";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The counter t is copied because the loop changes it while the threads run; file outlives
    // them through the joins below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto written = write_file_atomically(file, std::string(4096, static_cast<char>('a' + t)));
        EXPECT_TRUE(written) << written.error();
      }
    });
  }
  for (auto& w : writers) w.join();
  const std::string text = read_file(file);
  ASSERT_EQ(text.size(), 4096u);
  // Which thread wins is open, so the text is compared with its own first letter: 4096 times 'c'
  // passes, a mix of 'b' and 'c' does not.
  EXPECT_EQ(text, std::string(4096, text[0]));
  EXPECT_EQ(names_in(dir(home)), std::vector<std::string>({"devices.json"}));
}

TEST(AtomicWrite, AFailedRenameKeepsTheOldContentAndRemovesTheTemporary) {
  TempHome home;
  // A folder with something in it cannot be replaced by a file.
  const fs::path target = dir(home) / "theme.json";
  fs::create_directories(target / "inside");
  auto written = write_file_atomically(target, "new");
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("could not replace " + target.string()), std::string::npos) << written.error();
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(names_in(dir(home)), std::vector<std::string>({"theme.json"}));

  // The parent folder does not exist, so this fails before any rename and with a different
  // message.
  auto missing_folder = write_file_atomically(dir(home) / "gone" / "x.json", "new");
  ASSERT_FALSE(missing_folder);
  EXPECT_NE(missing_folder.error().find("could not write"), std::string::npos) << missing_folder.error();
}

TEST(ReadIfPresent, MissingIsNothingOtherFailuresAreErrors) {
  TempHome home;
  auto missing = read_file_if_present(dir(home) / "nothing.json", 1024);
  // Two layers: the outer result says whether reading worked, the inner optional whether there was
  // a file.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  write_file(dir(home) / "small.json", "[]");
  auto small = read_file_if_present(dir(home) / "small.json", 1024);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->value_or("?"), "[]");

  fs::create_directories(dir(home) / "folder.json");
  auto folder = read_file_if_present(dir(home) / "folder.json", 1024);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("could not read"), std::string::npos) << folder.error();

  // 2048 bytes against a limit of 1024 must be refused, not cut short.
  write_file(dir(home) / "big.json", std::string(2048, ' '));
  auto big = read_file_if_present(dir(home) / "big.json", 1024);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("larger than 1024"), std::string::npos) << big.error();
}

TEST(Lock, HeldUntilReleasedAgainstAnyOtherOpener) {
  TempHome home;
  const fs::path lock_path = dir(home) / "devices.json.lock";
  // Another opener stands for another process: a lock on its own open file.
  auto try_other = [&] {
    // Opened without O_CREAT, so lock_file must have created the file first.
    int fd = ::open(lock_path.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    // LOCK_NB makes a held lock fail at once; a blocking call would hang the test on its own lock.
    int rc = ::flock(fd, LOCK_EX | LOCK_NB);
    ::close(fd);
    return rc == 0;
  };
  {
    auto lock = lock_file(lock_path);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(mode_of(lock_path), 0600u);
    EXPECT_FALSE(try_other());
    // The lock must travel with the move, and the emptied source must not release it.
    FileLock moved = std::move(*lock);
    EXPECT_FALSE(try_other());
  }
  EXPECT_TRUE(try_other());
}

TEST(PrivateLogs, CreatedForTheUserOnlyAndNeverThroughALink) {
  TempHome home;
  const fs::path log = dir(home) / "activity.log";
  {
    auto out = open_private_append(log);
    ASSERT_TRUE(out);
    std::fputs("one\n", out.get());
  }
  {
    // The file has content by now, so this open must append rather than truncate.
    auto out = open_private_append(log);
    ASSERT_TRUE(out);
    std::fputs("two\n", out.get());
  }
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  EXPECT_EQ(mode_of(log), 0600u);

  write_file(dir(home) / "elsewhere", "keep");
  fs::create_symlink(dir(home) / "elsewhere", dir(home) / "linked.log");
  EXPECT_FALSE(open_private_append(dir(home) / "linked.log"));
  EXPECT_FALSE(create_private_file(dir(home) / "linked.log"));
  // Neither refused call may have written to or emptied the file behind the link.
  EXPECT_EQ(read_file(dir(home) / "elsewhere"), "keep");

  EXPECT_FALSE(create_private_file(log)) << "an existing file is never reused";
  auto fresh = create_private_file(dir(home) / "session.jsonl");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(mode_of(dir(home) / "session.jsonl"), 0600u);
}

TEST(PrivateLogs, RotateOnlyPastTheLimit) {
  TempHome home;
  const fs::path log = dir(home) / "activity.log";
  // Exactly 100 bytes at a limit of 100 stays; 101 bytes is moved to the .1 name, replacing the
  // older one there.
  write_file(log, std::string(100, 'a'));
  rotate_if_larger(log, 100);
  EXPECT_TRUE(fs::exists(log));
  write_file(log, std::string(101, 'b'));
  write_file(dir(home) / "activity.log.1", "older");
  rotate_if_larger(log, 100);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(read_file(dir(home) / "activity.log.1"), std::string(101, 'b'));
  rotate_if_larger(dir(home) / "missing.log", 1);  // nothing to do, no failure
}

TEST(PrivateFolder, CreatedTightenedOrRefused) {
  TempHome home;
  const fs::path made = dir(home) / "tmp" / "Orvane Connect-0" / "logs";
  ASSERT_TRUE(make_private_folder(made));
  EXPECT_EQ(mode_of(made), 0700u);

  const fs::path loose = dir(home) / "loose";
  // The chmod below sets 0777 exactly, whatever umask applied at creation.
  fs::create_directories(loose);
  ::chmod(loose.c_str(), 0777);
  ASSERT_TRUE(make_private_folder(loose));
  EXPECT_EQ(mode_of(loose), 0700u);

  fs::create_directories(dir(home) / "real");
  // Refused although the link leads to a real folder.
  fs::create_directory_symlink(dir(home) / "real", dir(home) / "link");
  EXPECT_FALSE(make_private_folder(dir(home) / "link"));

  write_file(dir(home) / "plain", "x");
  EXPECT_FALSE(make_private_folder(dir(home) / "plain"));

  // Giving a folder to another user takes root, so this part is skipped for ordinary users.
  if (::geteuid() == 0) {
    const fs::path foreign = dir(home) / "foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto refused = make_private_folder(foreign);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("another user"), std::string::npos) << refused.error();
  }
}

}  // namespace
