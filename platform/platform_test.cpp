#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using namespace orvane::platform;
using namespace std::chrono_literals;
using orvane::testing::read_file;
using orvane::testing::TempHome;
using orvane::testing::write_file;

namespace {

std::string test_child() {
  auto tools = get_env("ORVANE_TEST_TOOLS");
  return (tools ? fs::path(*tools) : fs::path(".")) / "orvane_test_child";
}

ProcessSpec child_spec(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = test_child();
  spec.args = std::move(args);
  return spec;
}

Child start(const ProcessSpec& spec) {
  auto child = spawn(spec);
  if (!child) ADD_FAILURE() << "spawn failed: " << child.error();
  return child ? std::move(*child) : Child{};
}

struct Output {
  std::string out;
  std::string err;
  int code = -1;
};

// Reads both pipes on their own threads, then waits.
Output run(const ProcessSpec& spec) {
  Child child = start(spec);
  Output o;
  std::thread err_reader([&] { o.err = read_all(child.stderr_pipe).value_or("<read error>"); });
  o.out = read_all(child.stdout_pipe).value_or("<read error>");
  err_reader.join();
  o.code = wait(child).value_or(-100);
  return o;
}

void make_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// Waits (bounded) for a file written by a helper that runs on its own.
std::string wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);  // let the writer finish its line
  return read_file(path);
}

}  // namespace

TEST(Process, PipesCarryEachStreamAndTheExitCode) {
  auto o = run(child_spec({"out", "hello", "err", "oops", "exit", "7"}));
  EXPECT_EQ(o.out, "hello");
  EXPECT_EQ(o.err, "oops");
  EXPECT_EQ(o.code, 7);
}

TEST(Process, ArgumentsArePassedAsGivenWithoutAShell) {
  auto o = run(child_spec({"out", "a b; echo $HOME 'q' \"x\"", "out", ""}));
  EXPECT_EQ(o.out, "a b; echo $HOME 'q' \"x\"");
}

TEST(Process, ExtraEnvironmentAddsAndReplaces) {
  TempHome home;
  home.set_env("ORVANE_T_KEPT", "kept");
  home.set_env("ORVANE_T_REPLACED", "old");
  auto spec = child_spec({"env", "ORVANE_T_KEPT", "out", "|", "env", "ORVANE_T_REPLACED", "out", "|",
                          "env", "ORVANE_T_NEW"});
  spec.extra_env = {{"ORVANE_T_REPLACED", "first"}, {"ORVANE_T_NEW", "new"}, {"ORVANE_T_REPLACED", "last"}};
  EXPECT_EQ(run(spec).out, "kept|last|new");
}

TEST(Process, BothStreamsToOneFileInterleaveAndAppend) {
  TempHome home;
  auto log = home.temp() / "child.log";
  write_file(log, "before\n");
  auto spec = child_spec({"out", "1", "err", "2", "out", "3"});
  spec.stdout_mode = StreamMode::File;
  spec.stderr_mode = StreamMode::File;
  spec.stdout_file = spec.stderr_file = log.string();
  spec.append_files = true;
  Child child = start(spec);
  ASSERT_TRUE(wait(child).ok());
  EXPECT_EQ(read_file(log), "before\n123");

  spec.append_files = false;
  Child again = start(spec);
  ASSERT_TRUE(wait(again).ok());
  EXPECT_EQ(read_file(log), "123");
}

TEST(Process, UnwritableOutputFileIsAStartError) {
  auto spec = child_spec({"out", "x"});
  spec.stdout_mode = StreamMode::File;
  spec.stdout_file = "/nonexistent-folder/x.log";
  auto child = spawn(spec);
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().find("No such file or directory"), std::string::npos) << child.error();
}

TEST(Process, InputFromPipeNullOrFile) {
  auto spec = child_spec({"cat"});
  spec.stdin_mode = StreamMode::Pipe;
  Child child = start(spec);
  std::string text(200000, 'y');  // more than a pipe holds: the child must be reading
  std::thread writer([&] {
    EXPECT_TRUE(write_all(child.stdin_pipe, text.data(), text.size()).ok());
    child.stdin_pipe.close();
  });
  auto out = read_all(child.stdout_pipe);
  writer.join();
  EXPECT_EQ(out.value_or(""), text);
  EXPECT_EQ(wait(child).value_or(-1), 0);

  spec.stdin_mode = StreamMode::Null;
  EXPECT_EQ(run(spec).out, "");

  TempHome home;
  write_file(home.temp() / "in.txt", "from file");
  spec.stdin_mode = StreamMode::File;
  spec.stdin_file = (home.temp() / "in.txt").string();
  EXPECT_EQ(run(spec).out, "from file");
}

TEST(Process, NullOutputAndWorkingFolder) {
  TempHome home;
  auto spec = child_spec({"cwd", "err", "hidden"});
  spec.stderr_mode = StreamMode::Null;
  spec.working_dir = home.temp().string();
  auto o = run(spec);
  EXPECT_EQ(fs::path(o.out), home.temp());
  EXPECT_EQ(o.code, 0);
}

TEST(Process, NoDescriptorOfOursReachesTheChild) {
  // Opened without close-on-exec on purpose, as a careless library might.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto o = run(child_spec({"fds"}));
  close(leaky);
  EXPECT_EQ(o.out, "");
}

TEST(Process, MissingProgramIsAStartErrorWithTheSystemText) {
  ProcessSpec spec;
  spec.program = "orvane-no-such-program";
  auto child = spawn(spec);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(Process, BareNamesAreFoundOnPath) {
  TempHome home;
  home.set_env("PATH", (home.temp() / "bin").string() + ":" + get_env("PATH").value_or(""));
  fs::create_directories(home.temp() / "bin");
  fs::copy_file(test_child(), home.temp() / "bin" / "orvane-path-child");
  ProcessSpec spec;
  spec.program = "orvane-path-child";
  spec.args = {"out", "found"};
  EXPECT_EQ(run(spec).out, "found");
}

TEST(Process, WaitForTimesOutThenKillEndsTheChild) {
  Child child = start(child_spec({"hang"}));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for(child, 300ms), WaitOutcome::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(has_exited(child));
  kill(child);
  EXPECT_EQ(wait_for(child, 10s), WaitOutcome::Exited);
  EXPECT_EQ(child.exit_code, 128 + 9);
  kill(child);  // harmless once reaped
}

TEST(Process, HasExitedDoesNotWaitAndReaps) {
  Child child = start(child_spec({"sleep-ms", "200", "exit", "4"}));
  EXPECT_FALSE(has_exited(child));
  EXPECT_EQ(wait_for(child, 10s), WaitOutcome::Exited);
  EXPECT_TRUE(has_exited(child));
  EXPECT_EQ(child.exit_code, 4);
  EXPECT_EQ(wait(child).value_or(-1), 4);
}

TEST(Process, WaitForWithZeroLimitAnswersAtOnce) {
  Child child = start(child_spec({"hang"}));
  EXPECT_EQ(wait_for(child, 0ns), WaitOutcome::TimedOut);
  kill(child);
  EXPECT_TRUE(wait(child).ok());
}

TEST(Pipes, WriteToAClosedReaderIsAnErrorNotASignal) {
  auto spec = child_spec({"exit", "0"});
  spec.stdin_mode = StreamMode::Pipe;
  Child child = start(spec);
  ASSERT_TRUE(wait(child).ok());
  std::string data(100000, 'z');
  auto written = write_all(child.stdin_pipe, data.data(), data.size());
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Broken pipe");
}

TEST(Pipes, WaitReadableTimesOutOnSilenceAndWakesOnData) {
  auto spec = child_spec({"sleep-ms", "300", "out", "x"});
  Child child = start(spec);
  EXPECT_FALSE(wait_readable(child.stdout_pipe, 50ms));
  EXPECT_TRUE(wait_readable(child.stdout_pipe, 10s));
  char c = 0;
  EXPECT_EQ(read_some(child.stdout_pipe, &c, 1).value_or(0), 1u);
  EXPECT_EQ(c, 'x');
  EXPECT_TRUE(wait_readable(child.stdout_pipe, 10s));  // end of stream is readable too
  EXPECT_EQ(read_some(child.stdout_pipe, &c, 1).value_or(9), 0u);
  EXPECT_TRUE(wait(child).ok());
}

TEST(Pipes, ReadPipesTakesBothAtOnceAndClosesEndedOnes) {
  // A megabyte on stderr first: read one pipe after the other and the child
  // would block on it before ever writing stdout.
  Child child = start(child_spec({"fill-err", "1048576", "out", "end", "err", "!"}));
  std::string texts[2];
  int ends = 0;
  bool all = read_pipes({&child.stdout_pipe, &child.stderr_pipe}, 20s, [&](const PipeChunk& chunk) {
    texts[chunk.index].append(chunk.data);
    if (chunk.ended) ++ends;
    EXPECT_FALSE(chunk.error.has_value());
  });
  EXPECT_TRUE(all);
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(texts[0], "end");
  EXPECT_EQ(texts[1], std::string(1048576, 'x') + "!");
  EXPECT_FALSE(child.stdout_pipe.is_open());
  EXPECT_FALSE(child.stderr_pipe.is_open());
  EXPECT_TRUE(wait(child).ok());

  Child hung = start(child_spec({"out", "early", "hang"}));
  std::string early;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_pipes({&hung.stdout_pipe, &hung.stderr_pipe}, 200ms,
                          [&](const PipeChunk& chunk) { early.append(chunk.data); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(early, "early");
  kill(hung);
  EXPECT_TRUE(wait(hung).ok());
  EXPECT_TRUE(read_pipes({&hung.stdout_pipe, &hung.stderr_pipe}, 10s, [](const PipeChunk&) {}));
}

TEST(Paths, DocumentsFolderFollowsUserDirs) {
  TempHome home;
  auto config = home.home() / ".config" / "user-dirs.dirs";
  struct Case {
    std::string file;
    fs::path expected;
  };
  const Case cases[] = {
      {"", home.home() / "Documents"},
      {"# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home.home() / "Dokumente"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home.home()},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", home.home() / "My \"Docs\""},
      {"XDG_DOCUMENTS_DIR=\"relative\"\n", home.home() / "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", home.home() / "b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", home.home() / "Documents"},
  };
  for (const auto& c : cases) {
    write_file(config, c.file);
    EXPECT_EQ(documents_dir(), c.expected) << c.file;
  }
  home.set_env("HOME", std::nullopt);
  EXPECT_EQ(documents_dir(), std::nullopt);
}

TEST(Paths, DataHomeTempAndProfile) {
  TempHome home;
  EXPECT_EQ(user_data_root(), home.data());
  home.set_env("XDG_DATA_HOME", "not/absolute");
  EXPECT_EQ(user_data_root(), home.home() / ".local" / "share");

  EXPECT_EQ(temp_dir(), home.temp());
  home.set_env("TMPDIR", "");
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));

  EXPECT_EQ(home_dir(), home.home());
  home.set_env("USERPROFILE", std::nullopt);
  home.set_env("HOME", "/home/other");
  EXPECT_EQ(home_dir(), fs::path("/home/other"));
}

TEST(Paths, ExecutableFolderAndPathSearch) {
  auto exe = executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "platform_test");
  EXPECT_EQ(executable_dir(), exe->parent_path());

  TempHome home;
  auto first = home.temp() / "one";
  auto second = home.temp() / "two";
  fs::create_directories(first);
  fs::create_directories(second);
  write_file(first / "tool", "not executable");
  make_script(second / "tool", "exit 0\n");
  home.set_env("PATH", first.string() + ":" + second.string());
  EXPECT_EQ(find_on_path("tool"), second / "tool");
  EXPECT_EQ(find_on_path("absent"), std::nullopt);
  EXPECT_EQ(find_on_path((second / "tool").string()), second / "tool");
  EXPECT_EQ(executable_name("adb"), "adb");
}

TEST(Process, CurrentProcessIdIsOurs) {
  EXPECT_EQ(current_process_id(), static_cast<int>(getpid()));
}

TEST(Clock, WallAndMonotonic) {
  auto secs = unix_seconds();
  EXPECT_GT(secs, 1700000000u);
  EXPECT_NEAR(static_cast<double>(unix_millis() / 1000), static_cast<double>(secs), 2.0);
  auto a = monotonic_millis();
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(monotonic_millis() - a, 20u);
}

// Stand-ins for xdg-open and the D-Bus client record their arguments, so no
// real desktop program starts.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.temp() / "bin";
    fs::create_directories(bin_);
    make_script(bin_ / "xdg-open", "printf '%s\\n' \"$@\" > '" + (home_.temp() / "xdg-open.args").string() + "'\n");
    home_.set_env("PATH", bin_.string());
  }
  void add_gdbus(int exit_code) {
    make_script(bin_ / "gdbus", "printf '%s\\n' \"$@\" > '" + (home_.temp() / "gdbus.args").string() +
                                    "'\nexit " + std::to_string(exit_code) + "\n");
  }
  std::string xdg_args() { return wait_for_file(home_.temp() / "xdg-open.args"); }

  TempHome home_;
  fs::path bin_;
};

TEST_F(Shell, OpenFolderAndAddressHandOverToXdgOpen) {
  EXPECT_TRUE(open_address("https://example.invalid/x?y=1"));
  EXPECT_EQ(xdg_args(), "https://example.invalid/x?y=1\n");
  fs::remove(home_.temp() / "xdg-open.args");
  EXPECT_TRUE(open_folder((home_.temp() / "a folder").string()));
  EXPECT_EQ(xdg_args(), (home_.temp() / "a folder").string() + "\n");
  EXPECT_FALSE(open_address("--help"));
}

TEST_F(Shell, RevealAsksTheFileManagerWithAnEncodedAddress) {
  add_gdbus(0);
  auto file = home_.temp() / "my file,'x'.txt";
  EXPECT_TRUE(reveal_file(file.string()));
  std::string args = wait_for_file(home_.temp() / "gdbus.args");
  EXPECT_NE(args.find("--method\norg.freedesktop.FileManager1.ShowItems\n['file://" + home_.temp().string() +
                      "/my%20file%2C%27x%27.txt']\n''\n"),
            std::string::npos)
      << args;
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(home_.temp() / "xdg-open.args"));
}

TEST_F(Shell, RevealFallsBackToOpeningTheFolder) {
  add_gdbus(1);  // nobody owns the file manager name
  EXPECT_TRUE(reveal_file((home_.temp() / "f.txt").string()));
  EXPECT_EQ(xdg_args(), home_.temp().string() + "\n");

  fs::remove(bin_ / "gdbus");
  fs::remove(home_.temp() / "xdg-open.args");
  EXPECT_TRUE(reveal_file((home_.temp() / "g.txt").string()));  // no D-Bus client at all
  EXPECT_EQ(xdg_args(), home_.temp().string() + "\n");
}
