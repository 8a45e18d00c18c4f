// The platform layer on Linux: what processes, paths and the shell do here.
// The cases that hold alike on every system are in process_cases_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_child.h"

namespace fs = std::filesystem;
using namespace orvane::platform;
using namespace std::chrono_literals;
using orvane::testing::child_spec;
using orvane::testing::read_file;
using orvane::testing::run_child;
using orvane::testing::TempHome;
using orvane::testing::test_child;
using orvane::testing::write_file;

namespace {

// Runs the platform functions against real child processes, files and environment variables. The
// process cases start a helper program that acts on its arguments, and compare what it printed.
// The path cases change variables in a TempHome and ask again, so they also rely on nothing being
// cached between calls. The Shell cases put small scripts written by make_script first in line on
// PATH; those leave their arguments in files, which wait_for_file polls for because the scripts
// run on their own.
void make_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// Waits (bounded) for a file written by a helper that runs on its own.
std::string wait_for_file(const fs::path& path) {
  // Gives up after 500 rounds of 10 ms, about 5 seconds, and reads anyway. The file exists as soon
  // as the shell opens its redirection, before printf has written, hence the further pause.
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);  // let the writer finish its line
  return read_file(path);
}

}  // namespace

TEST(Process, ArgumentsArePassedAsGivenWithoutAShell) {
  // The helper prints the text after each "out". A shell would have expanded $HOME and dropped the
  // quotes; the empty last argument checks that such arguments get through too.
  auto o = run_child(child_spec({"out", "a b; echo $HOME 'q' \"x\"", "out", ""}));
  EXPECT_EQ(o.out, "a b; echo $HOME 'q' \"x\"");
}

TEST(Process, ExtraEnvironmentAddsAndReplaces) {
  TempHome home;
  home.set_env("ORVANE_T_KEPT", "kept");
  home.set_env("ORVANE_T_REPLACED", "old");
  auto spec = child_spec({"env", "ORVANE_T_KEPT", "out", "|", "env", "ORVANE_T_REPLACED", "out", "|",
                          "env", "ORVANE_T_NEW"});
  // The same name is given twice on purpose: the later entry must win, so the child sees "last",
  // neither "first" nor the inherited "old".
  spec.extra_env = {{"ORVANE_T_REPLACED", "first"}, {"ORVANE_T_NEW", "new"}, {"ORVANE_T_REPLACED", "last"}};
  EXPECT_EQ(run_child(spec).out, "kept|last|new");
}

// The failure has to come from spawn itself, not from a child that starts and then exits with an
// error.
TEST(Process, UnwritableOutputFileIsAStartError) {
  auto spec = child_spec({"out", "x"});
  spec.stdout_mode = StreamMode::File;
  spec.stdout_file = "/nonexistent-folder/x.log";
  auto child = spawn(spec);
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().find("No such file or directory"), std::string::npos) << child.error();
}

TEST(Process, NullOutputAndWorkingFolder) {
  TempHome home;
  // The working folder goes to standard output and "hidden" to the discarded error stream, so the
  // output must be the folder alone.
  auto spec = child_spec({"cwd", "err", "hidden"});
  spec.stderr_mode = StreamMode::Null;
  spec.working_dir = home.temp().string();
  auto o = run_child(spec);
  EXPECT_EQ(fs::path(o.out), home.temp());
  EXPECT_EQ(o.code, 0);
}

TEST(Process, NoDescriptorOfOursReachesTheChild) {
  // Opened without close-on-exec on purpose, as a careless library might.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto o = run_child(child_spec({"fds"}));
  // Closed only after the child has run; closing it earlier would leave nothing to inherit and the
  // case would prove nothing.
  close(leaky);
  EXPECT_EQ(o.out, "");
}

TEST(Process, MissingProgramIsAStartErrorWithTheSystemText) {
  ProcessSpec spec;
  spec.program = "orvane-no-such-program";
  auto child = spawn(spec);
  ASSERT_FALSE(child.ok());
  // Compared as a whole, so the error must be the bare system text without a prefix or the program
  // name.
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(Process, BareNamesAreFoundOnPath) {
  TempHome home;
  // The new folder goes in front and the old PATH stays behind it. The copied helper has a name of
  // its own, so the output can only come from the search.
  home.set_env("PATH", (home.temp() / "bin").string() + ":" + get_env("PATH").value_or(""));
  fs::create_directories(home.temp() / "bin");
  fs::copy_file(test_child(), home.temp() / "bin" / "orvane-path-child");
  ProcessSpec spec;
  spec.program = "orvane-path-child";
  spec.args = {"out", "found"};
  EXPECT_EQ(run_child(spec).out, "found");
}

TEST(Paths, DocumentsFolderFollowsUserDirs) {
  TempHome home;
  auto config = home.home() / ".config" / "user-dirs.dirs";
  struct Case {
    std::string file;
    fs::path expected;
  };
  // A missing or relative entry gives the default folder, the last of two entries wins, and
  // escaped quotes lose their backslashes. The file is rewritten for each case, so documents_dir
  // has to read it anew on every call.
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
  // Without HOME there is no base for the default folder or for "$HOME" entries, so the answer is
  // nullopt and not a relative path.
  home.set_env("HOME", std::nullopt);
  EXPECT_EQ(documents_dir(), std::nullopt);
}

TEST(Paths, DataHomeTempAndProfile) {
  TempHome home;
  EXPECT_EQ(user_data_root(), home.data());
  // A relative XDG_DATA_HOME is ignored in favour of the default below the home folder.
  home.set_env("XDG_DATA_HOME", "not/absolute");
  EXPECT_EQ(user_data_root(), home.home() / ".local" / "share");

  EXPECT_EQ(temp_dir(), home.temp());
  // An empty TMPDIR must count as unset; taken literally it would give an empty path.
  home.set_env("TMPDIR", "");
  EXPECT_EQ(temp_dir(), fs::path("/tmp"));

  EXPECT_EQ(home_dir(), home.home());
  // USERPROFILE has to go first, as it takes precedence over HOME.
  home.set_env("USERPROFILE", std::nullopt);
  home.set_env("HOME", "/home/other");
  EXPECT_EQ(home_dir(), fs::path("/home/other"));
}

TEST(Paths, ExecutableFolderAndPathSearch) {
  auto exe = executable_path();
  ASSERT_TRUE(exe.has_value());
  // Tied to the name of the test program: renaming the build target breaks this line.
  EXPECT_EQ(exe->filename(), "platform_test");
  EXPECT_EQ(executable_dir(), exe->parent_path());

  TempHome home;
  auto first = home.temp() / "one";
  auto second = home.temp() / "two";
  fs::create_directories(first);
  fs::create_directories(second);
  // Comes first on PATH but lacks the execute bit, so the search must pass over it and find the
  // second one.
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

// Stand-ins for xdg-open and the D-Bus client record their arguments, so no
// real desktop program starts.
class Shell : public ::testing::Test {
 protected:
  // PATH is replaced, not extended, so a desktop's own xdg-open or gdbus cannot be found. The
  // scripts still work, as they name /bin/sh in full and use only printf, which the shell has
  // built in.
  void SetUp() override {
    bin_ = home_.temp() / "bin";
    fs::create_directories(bin_);
    // Writes one argument per line, so an argument split at a space would show up as an extra
    // line.
    make_script(bin_ / "xdg-open", "printf '%s\\n' \"$@\" > '" + (home_.temp() / "xdg-open.args").string() + "'\n");
    home_.set_env("PATH", bin_.string());
  }
  // Kept out of SetUp so that a case can choose a client that succeeds, one that fails, or none.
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
  // Removed so that the next wait cannot pick up the first call's record.
  fs::remove(home_.temp() / "xdg-open.args");
  EXPECT_TRUE(open_folder((home_.temp() / "a folder").string()));
  EXPECT_EQ(xdg_args(), (home_.temp() / "a folder").string() + "\n");
  // Text starting with a dash would reach xdg-open as an option, so it must be turned down.
  EXPECT_FALSE(open_address("--help"));
}

TEST_F(Shell, RevealAsksTheFileManagerWithAnEncodedAddress) {
  add_gdbus(0);
  // The space, the comma and the quotes must arrive as %20, %2C and %27. A bare quote would end
  // the quoted string in the list that gdbus parses.
  auto file = home_.temp() / "my file,'x'.txt";
  EXPECT_TRUE(reveal_file(file.string()));
  std::string args = wait_for_file(home_.temp() / "gdbus.args");
  EXPECT_NE(args.find("--method\norg.freedesktop.FileManager1.ShowItems\n['file://" + home_.temp().string() +
                      "/my%20file%2C%27x%27.txt']\n''\n"),
            std::string::npos)
      << args;
  // A fallback would run on its own and could leave its file late, so its absence is only checked
  // after a pause.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(home_.temp() / "xdg-open.args"));
}

TEST_F(Shell, RevealFallsBackToOpeningTheFolder) {
  // With a failing client, and later with none, the folder holding the file must be opened instead
  // of the file itself.
  add_gdbus(1);  // nobody owns the file manager name
  EXPECT_TRUE(reveal_file((home_.temp() / "f.txt").string()));
  EXPECT_EQ(xdg_args(), home_.temp().string() + "\n");

  fs::remove(bin_ / "gdbus");
  fs::remove(home_.temp() / "xdg-open.args");
  EXPECT_TRUE(reveal_file((home_.temp() / "g.txt").string()));  // no D-Bus client at all
  EXPECT_EQ(xdg_args(), home_.temp().string() + "\n");
}
