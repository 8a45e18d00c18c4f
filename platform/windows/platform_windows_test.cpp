// The platform layer on Windows (run under Wine by the windows suite):
// processes, paths, files and loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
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

fs::path test_child() {
  auto tools = get_env("ORVANE_TEST_TOOLS");
  return (tools ? path_from_utf8(*tools) : fs::path(".")) / "orvane_test_child.exe";
}

ProcessSpec child_spec(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = utf8_of(test_child());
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

Output run(const ProcessSpec& spec) {
  Child child = start(spec);
  Output o;
  read_pipes({&child.stdout_pipe, &child.stderr_pipe}, 60s, [&](const PipeChunk& chunk) {
    (chunk.index == 0 ? o.out : o.err).append(chunk.data);
  });
  o.code = wait(child).value_or(-100);
  return o;
}

}  // namespace

TEST(Process, PipesCarryEachStreamAndTheExitCode) {
  auto o = run(child_spec({"out", "hello", "err", "oops", "exit", "7"}));
  EXPECT_EQ(o.out, "hello");
  EXPECT_EQ(o.err, "oops");
  EXPECT_EQ(o.code, 7);
}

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
  EXPECT_EQ(run(child_spec(spec_args)).out, expected);
}

TEST(Process, InvalidUtf8ArgumentsArriveAsReplacementCharacters) {
  // Windows arguments are UTF-16: a byte that is not UTF-8 cannot cross as itself.
  EXPECT_EQ(run(child_spec({"args", "a\xFF" "b", "\xC3"})).out, "a\xEF\xBF\xBD" "b\n\xEF\xBF\xBD\n");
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
  auto o = run(spec);
  EXPECT_EQ(path_from_utf8(o.out.substr(0, o.out.find('|'))), folder) << o.out;
  EXPECT_EQ(o.out.substr(o.out.find('|') + 1), "done");
  EXPECT_EQ(o.code, 0);

  // Without its extension the program is found too, as Windows users write it.
  spec.program = utf8_of(folder / "child copy");
  spec.args = {"out", "found"};
  EXPECT_EQ(run(spec).out, "found");
}

TEST(Process, ExtraEnvironmentAddsAndReplacesIgnoringCase) {
  TempHome home;
  home.set_env("ORVANE_T_KEPT", "kept");
  home.set_env("ORVANE_T_REPLACED", "old");
  auto spec = child_spec({"env", "ORVANE_T_KEPT", "out", "|", "env", "ORVANE_T_REPLACED", "out", "|", "env",
                          "ORVANE_T_NEW", "out", "|", "env", "ORVANE_T_ABSENT"});
  spec.extra_env = {{"ORVANE_T_REPLACED", "first"}, {"orvane_t_new", "n\xC3\xBC"}, {"Orvane_T_Replaced", "last"}};
  EXPECT_EQ(run(spec).out, "kept|last|n\xC3\xBC|<unset>");
}

TEST(Process, InputFromPipeNullOrFile) {
  auto spec = child_spec({"cat"});
  spec.stdin_mode = StreamMode::Pipe;
  Child child = start(spec);
  std::string data(200000, 'y');  // more than a pipe holds: the child must be reading
  std::thread writer([&] {
    EXPECT_TRUE(write_all(child.stdin_pipe, data.data(), data.size()).ok());
    child.stdin_pipe.close();
  });
  auto out = read_all(child.stdout_pipe);
  writer.join();
  EXPECT_EQ(out.value_or(""), data);
  EXPECT_EQ(wait(child).value_or(-1), 0);

  spec.stdin_mode = StreamMode::Null;
  EXPECT_EQ(run(spec).out, "");

  TempHome home;
  write_file(home.temp() / "in.txt", "from file");
  spec.stdin_mode = StreamMode::File;
  spec.stdin_file = utf8_of(home.temp() / "in.txt");
  EXPECT_EQ(run(spec).out, "from file");
}

TEST(Process, BothStreamsToOneFileInterleaveAndAppend) {
  TempHome home;
  auto log = home.temp() / "child \xC3\xA9.log";
  write_file(log, "before\n");
  auto spec = child_spec({"out", "1", "err", "2", "out", "3"});
  spec.stdout_mode = StreamMode::File;
  spec.stderr_mode = StreamMode::File;
  spec.stdout_file = spec.stderr_file = utf8_of(log);
  spec.append_files = true;
  Child child = start(spec);
  ASSERT_TRUE(wait(child).ok());
  EXPECT_EQ(read_file(log), "before\n123");

  spec.append_files = false;
  Child again = start(spec);
  ASSERT_TRUE(wait(again).ok());
  EXPECT_EQ(read_file(log), "123");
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
  EXPECT_EQ(run(spec).out, "found");
  EXPECT_EQ(find_on_path("orvane-path-child"), home.temp() / "bin" / "orvane-path-child.exe");
  EXPECT_EQ(find_on_path("orvane-absent"), std::nullopt);
}

TEST(Process, WaitForTimesOutThenKillEndsOnlyTheChild) {
  Child child = start(child_spec({"hang"}));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for(child, 300ms), WaitOutcome::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(has_exited(child));
  kill(child);
  EXPECT_EQ(wait_for(child, 30s), WaitOutcome::Exited);
  EXPECT_EQ(child.exit_code, 128 + 9);
  kill(child);  // harmless once reaped
  EXPECT_EQ(wait_for(child, 0ns), WaitOutcome::Exited);
}

TEST(Process, HasExitedDoesNotWaitAndKeepsTheCode) {
  Child child = start(child_spec({"sleep-ms", "300", "exit", "4"}));
  EXPECT_FALSE(has_exited(child));
  EXPECT_EQ(wait_for(child, 30s), WaitOutcome::Exited);
  EXPECT_TRUE(has_exited(child));
  EXPECT_EQ(child.exit_code, 4);
  EXPECT_EQ(wait(child).value_or(-1), 4);
}

TEST(Pipes, WriteToAClosedReaderIsAnError) {
  auto spec = child_spec({"exit", "0"});
  spec.stdin_mode = StreamMode::Pipe;
  Child child = start(spec);
  ASSERT_TRUE(wait(child).ok());
  std::string data(100000, 'z');
  auto written = write_all(child.stdin_pipe, data.data(), data.size());
  EXPECT_FALSE(written.ok());
}

TEST(Pipes, WaitReadableTimesOutOnSilenceAndWakesOnData) {
  Child child = start(child_spec({"sleep-ms", "500", "out", "x"}));
  EXPECT_FALSE(wait_readable(child.stdout_pipe, 50ms));
  EXPECT_TRUE(wait_readable(child.stdout_pipe, 30s));
  char c = 0;
  EXPECT_EQ(read_some(child.stdout_pipe, &c, 1).value_or(0), 1u);
  EXPECT_EQ(c, 'x');
  EXPECT_TRUE(wait_readable(child.stdout_pipe, 30s));  // end of stream is readable too
  EXPECT_EQ(read_some(child.stdout_pipe, &c, 1).value_or(9), 0u);
  EXPECT_TRUE(wait(child).ok());
}

TEST(Pipes, ReadPipesTakesBothAtOnceAndStopsAtItsLimit) {
  // A megabyte on stderr first: read one pipe after the other and the child
  // would block on it before ever writing stdout.
  Child child = start(child_spec({"fill-err", "1048576", "out", "end", "err", "!"}));
  std::string texts[2];
  int ends = 0;
  EXPECT_TRUE(read_pipes({&child.stdout_pipe, &child.stderr_pipe}, 60s, [&](const PipeChunk& chunk) {
    texts[chunk.index].append(chunk.data);
    if (chunk.ended) ++ends;
    EXPECT_FALSE(chunk.error.has_value());
  }));
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(texts[0], "end");
  EXPECT_EQ(texts[1], std::string(1048576, 'x') + "!");
  EXPECT_FALSE(child.stdout_pipe.is_open());
  EXPECT_TRUE(wait(child).ok());

  Child hung = start(child_spec({"out", "early", "hang"}));
  std::string early;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_pipes({&hung.stdout_pipe, &hung.stderr_pipe}, 1s,
                          [&](const PipeChunk& chunk) { early.append(chunk.data); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(early, "early");
  kill(hung);
  EXPECT_TRUE(wait(hung).ok());
  EXPECT_TRUE(read_pipes({&hung.stdout_pipe, &hung.stderr_pipe}, 30s, [](const PipeChunk&) {}));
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

TEST(Clock, WallAndMonotonic) {
  auto secs = unix_seconds();
  EXPECT_GT(secs, 1700000000u);
  auto a = monotonic_millis();
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(monotonic_millis() - a, 20u);
  EXPECT_EQ(current_process_id() > 0, true);
}
