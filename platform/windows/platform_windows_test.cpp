// The platform layer on Windows (run under Wine by the windows suite):
// processes, paths, files and loopback sockets. The cases that hold alike on
// every system are in ../process_cases_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/net.h"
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

TEST(Process, ArgumentsSurviveTheWindowsQuotingRules) {
  // Each argument comes back whole: blanks, quotes, backslashes before quotes
  // and at the end, empty ones, shell characters and letters beyond ASCII.
  const std::vector<std::string> args = {
      "plain", "", "a b", "tab\there", "\"quoted\"", "back\\slash", "end\\", "end\\\\", "\\\"mixed\\\\\"",
      "a b\\", "%PATH% & | < > ^", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80"};
  std::vector<std::string> spec_args = {"args"};
  spec_args.insert(spec_args.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(run_child(child_spec(spec_args)).out, expected);
}

TEST(Process, InvalidUtf8ArgumentsArriveAsReplacementCharacters) {
  // Windows arguments are UTF-16: a byte that is not UTF-8 cannot cross as itself.
  EXPECT_EQ(run_child(child_spec({"args", "a\xFF" "b", "\xC3"})).out, "a\xEF\xBF\xBD" "b\n\xEF\xBF\xBD\n");
  EXPECT_FALSE(spawn(child_spec({"args", std::string("a\0b", 3)})).ok());
}

TEST(Process, ProgramInAFolderWithSpacesAndLettersBeyondAscii) {
  TempHome home;
  const fs::path folder = path_from_utf8(utf8_of(home.temp()) + "/Dossier \xC3\xA9t\xC3\xA9 \xD0\x9F\xD1\x80\xD0\xBE");
  fs::create_directories(folder);
  fs::copy_file(test_child(), folder / "child copy.exe");
  ProcessSpec spec;
  spec.program = utf8_of(folder / "child copy.exe");
  spec.args = {"cwd", "out", "|", "out", "done"};
  spec.working_dir = utf8_of(folder);
  auto o = run_child(spec);
  EXPECT_EQ(path_from_utf8(o.out.substr(0, o.out.find('|'))), folder) << o.out;
  EXPECT_EQ(o.out.substr(o.out.find('|') + 1), "done");
  EXPECT_EQ(o.code, 0);

  // Without its extension the program is found too, as Windows users write it.
  spec.program = utf8_of(folder / "child copy");
  spec.args = {"out", "found"};
  EXPECT_EQ(run_child(spec).out, "found");
}

TEST(Process, ExtraEnvironmentAddsAndReplacesIgnoringCase) {
  TempHome home;
  home.set_env("ORVANE_T_KEPT", "kept");
  home.set_env("ORVANE_T_REPLACED", "old");
  auto spec = child_spec({"env", "ORVANE_T_KEPT", "out", "|", "env", "ORVANE_T_REPLACED", "out", "|", "env",
                          "ORVANE_T_NEW", "out", "|", "env", "ORVANE_T_ABSENT"});
  spec.extra_env = {{"ORVANE_T_REPLACED", "first"}, {"orvane_t_new", "n\xC3\xBC"}, {"Orvane_T_Replaced", "last"}};
  EXPECT_EQ(run_child(spec).out, "kept|last|n\xC3\xBC|<unset>");
}

TEST(Process, StartErrorsAreValues) {
  ProcessSpec missing;
  missing.program = "orvane-no-such-program";
  EXPECT_FALSE(spawn(missing).ok());

  auto unwritable = child_spec({"out", "x"});
  unwritable.stdout_mode = StreamMode::File;
  unwritable.stdout_file = "Z:\\no\\such\\folder\\x.log";
  EXPECT_FALSE(spawn(unwritable).ok());

  // A batch file would run through cmd.exe's own parsing of the line.
  TempHome home;
  write_file(home.temp() / "run.bat", "@echo off\r\n");
  ProcessSpec batch;
  batch.program = utf8_of(home.temp() / "run.bat");
  auto refused = spawn(batch);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("batch files are not started"), std::string::npos);
}

TEST(Process, BareNamesAreFoundOnPath) {
  TempHome home;
  fs::create_directories(home.temp() / "bin");
  fs::copy_file(test_child(), home.temp() / "bin" / "orvane-path-child.exe");
  home.set_env("PATH", utf8_of(home.temp() / "bin") + ";" + get_env("PATH").value_or(""));
  ProcessSpec spec;
  spec.program = "orvane-path-child";
  spec.args = {"out", "found"};
  EXPECT_EQ(run_child(spec).out, "found");
  EXPECT_EQ(find_on_path("orvane-path-child"), home.temp() / "bin" / "orvane-path-child.exe");
  EXPECT_EQ(find_on_path("orvane-absent"), std::nullopt);
}

TEST(Paths, KnownFoldersAndOverrides) {
  TempHome home;
  EXPECT_EQ(user_data_root(), home.data());  // LOCALAPPDATA
  home.set_env("LOCALAPPDATA", "not\\absolute");
  auto local = user_data_root();
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->is_absolute());
  EXPECT_NE(*local, fs::path("not\\absolute"));

  auto docs = documents_dir();
  ASSERT_TRUE(docs.has_value());
  EXPECT_TRUE(docs->is_absolute());

  EXPECT_EQ(home_dir(), home.home());  // USERPROFILE
  EXPECT_EQ(temp_dir(), home.temp());  // TMP, without the final backslash

  auto exe = executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "platform_windows_test.exe");
  EXPECT_EQ(executable_dir(), exe->parent_path());
  EXPECT_EQ(executable_name("adb"), "adb.exe");
}

TEST(Paths, Utf8TextAndPathsConvertBothWays) {
  // The UTF-16 names the system keeps, not the local code page's reading of the bytes.
  EXPECT_EQ(path_from_utf8("C:\\Users\\Jos\xc3\xa9\\\xd0\x9e\xd0\xbb\xd1\x8c\xd0\xb3\xd0\xb0").native(),
            L"C:\\Users\\Jos\u00e9\\\u041e\u043b\u044c\u0433\u0430");
  EXPECT_EQ(utf8_of(fs::path(L"C:\\Users\\Jos\u00e9\\\U0001F600")), "C:\\Users\\Jos\xc3\xa9\\\xf0\x9f\x98\x80");
  // Bad input never throws: invalid UTF-8 and lone surrogates become U+FFFD.
  EXPECT_EQ(path_from_utf8("a\xff" "b").native(), L"a\uFFFDb");
  EXPECT_EQ(utf8_of(fs::path(std::wstring{L'a', wchar_t(0xD800), L'b'})), "a\xef\xbf\xbd" "b");
  // A folder made from the text is found again under the same name.
  TempHome home;
  const std::string text = utf8_of(home.root()) + "\\Jos\xc3\xa9 \xd0\x9e\xd0\xbb\xd1\x8c\xd0\xb3\xd0\xb0";
  fs::create_directories(path_from_utf8(text));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home.root())) names.push_back(utf8_of(entry.path().filename()));
  EXPECT_NE(std::find(names.begin(), names.end(), "Jos\xc3\xa9 \xd0\x9e\xd0\xbb\xd1\x8c\xd0\xb3\xd0\xb0"), names.end());
}

TEST(Files, AtomicWriteLockAndPrivateFilesWithUnicodeNames) {
  TempHome home;
  const fs::path folder = home.root() / path_from_utf8("\xC3\xA9t\xC3\xA9");
  ASSERT_TRUE(make_private_folder(folder).ok());
  ASSERT_TRUE(make_private_folder(folder).ok());  // an existing folder is fine
  const fs::path file = folder / "devices.json";
  ASSERT_TRUE(write_file_atomically(file, "one").ok());
  ASSERT_TRUE(write_file_atomically(file, "two").ok());
  EXPECT_EQ(read_file_if_present(file, 100).value(), std::optional<std::string>("two"));
  EXPECT_EQ(read_file_if_present(folder / "absent", 100).value(), std::nullopt);
  EXPECT_FALSE(read_file_if_present(file, 2).ok());  // larger than allowed

  // Left-overs of a killed writer go; other files stay.
  write_file(folder / "devices.json.tmp-1-0", "half");
  remove_unfinished_writes(file);
  EXPECT_FALSE(fs::exists(folder / "devices.json.tmp-1-0"));
  EXPECT_TRUE(fs::exists(file));

  {
    auto lock = lock_file(folder / "lock");
    ASSERT_TRUE(lock.ok()) << lock.error();
  }
  auto again = lock_file(folder / "lock");  // released with the object
  EXPECT_TRUE(again.ok());

  auto created = create_private_file(folder / "new.log");
  ASSERT_NE(created, nullptr);
  std::fputs("x", created.get());
  created.reset();
  EXPECT_EQ(create_private_file(folder / "new.log"), nullptr);  // never an existing one
  auto log = open_private_append(folder / "new.log");
  ASSERT_NE(log, nullptr);
  std::fputs("y\n", log.get());
  log.reset();
  EXPECT_EQ(read_file(folder / "new.log"), "xy\n");  // binary: no carriage return added

  rotate_if_larger(folder / "new.log", 1);
  EXPECT_EQ(read_file(folder / "new.log.1"), "xy\n");
  EXPECT_FALSE(fs::exists(folder / "new.log"));

  write_file(home.root() / "plain", "x");
  EXPECT_FALSE(make_private_folder(home.root() / "plain").ok());
  EXPECT_FALSE(user_tag().empty());
  EXPECT_EQ(user_tag().find_first_of("\\/:*?\"<>|"), std::string::npos);
}

TEST(Net, LoopbackListenConnectAndTimeouts) {
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  auto port = local_port(*listener);
  ASSERT_TRUE(port.ok());
  ASSERT_TRUE(set_nonblocking(*listener, true).ok());
  EXPECT_FALSE(accept_pending(*listener).value().has_value());  // nothing pending

  auto client = connect_loopback(*port);
  ASSERT_TRUE(client.ok()) << client.error();
  std::optional<Socket> server;
  for (int i = 0; i < 500 && !server; ++i) {
    auto pending = accept_pending(*listener);
    ASSERT_TRUE(pending.ok()) << pending.error();
    if (*pending) server = std::move(**pending);
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(set_nodelay(*client).ok());
  ASSERT_TRUE(write_all(*client, "ping", 4).ok());
  char buffer[4];
  ASSERT_TRUE(read_exact(*server, buffer, 4).ok());  // blocking, though the listener is not
  EXPECT_EQ(std::string(buffer, 4), "ping");

  ASSERT_TRUE(set_read_timeout(*server, 200).ok());
  auto silent = read_some(*server, buffer, 4);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "timed out");

  auto copy = duplicate(*client);
  ASSERT_TRUE(copy.ok()) << copy.error();
  shutdown_both(*copy);
  ASSERT_TRUE(set_read_timeout(*server, 10000).ok());
  EXPECT_EQ(read_some(*server, buffer, 4).value_or(9), 0u);  // the peer's end

  auto via_ipv4 = connect_ipv4("127.0.0.1", *port, 5000);
  EXPECT_TRUE(via_ipv4.ok()) << via_ipv4.error();
  EXPECT_FALSE(connect_ipv4("not an address", *port, 100).ok());
  listener->close();
  EXPECT_FALSE(connect_loopback(*port).ok());
}

// The servers stop by shutting a socket down from another thread: an accept
// loop on a blocking listener and a reader blocked on a connection must both
// come back. A wait that never ends is undone by closing the socket, so the
// tests fail instead of hanging.
TEST(Net, ShutdownFromAnotherThreadEndsAnAcceptLoop) {
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  auto port = local_port(*listener);
  ASSERT_TRUE(port.ok());
  std::atomic<bool> stop{false};
  auto loop = std::async(std::launch::async, [&] {
    while (!stop) (void)accept_pending(*listener);
  });
  std::this_thread::sleep_for(300ms);
  stop = true;
  shutdown_both(*listener);
  const bool loop_ended = loop.wait_for(5s) == std::future_status::ready;
  if (!loop_ended) listener->close();
  EXPECT_TRUE(loop_ended) << "the accept loop did not see its stop";
}

TEST(Net, ShutdownOfASecondHandleEndsABlockedRead) {
  auto second = listen_loopback(0);
  ASSERT_TRUE(second.ok());
  auto client = connect_loopback(local_port(*second).value());
  ASSERT_TRUE(client.ok()) << client.error();
  std::optional<Socket> server;
  for (int i = 0; i < 50 && !server; ++i) {
    auto pending = accept_pending(*second);
    if (pending.ok() && *pending) server = std::move(**pending);
  }
  ASSERT_TRUE(server.has_value());
  auto handle = duplicate(*server);
  ASSERT_TRUE(handle.ok()) << handle.error();
  auto read = std::async(std::launch::async, [&] {
    char byte = 0;
    return read_some(*server, &byte, 1);
  });
  std::this_thread::sleep_for(300ms);
  shutdown_both(*handle);
  const bool read_ended = read.wait_for(5s) == std::future_status::ready;
  if (!read_ended) client->close();
  EXPECT_TRUE(read_ended) << "the blocked read did not end";
  auto got = read.get();
  EXPECT_TRUE(!got.ok() || *got == 0u);
}

TEST(Shell, RefusesWhatCouldStartAProgram) {
  EXPECT_FALSE(open_address("C:\\Windows\\System32\\calc.exe"));
  EXPECT_FALSE(open_address("file:///C:/x.exe"));
  EXPECT_FALSE(open_folder(""));
  EXPECT_FALSE(open_folder(utf8_of(test_child())));  // a program is not a folder
}

