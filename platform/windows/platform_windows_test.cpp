// The platform layer on Windows (run under Wine by the windows suite):
// processes, paths, files and loopback sockets. The cases that hold alike on
// every system are in ../process_cases_test.cpp.
#include <windows.h>

#include <shellapi.h>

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
  // The app's data roams (APPDATA); a web view's storage stays on this machine (LOCALAPPDATA).
  EXPECT_EQ(user_data_root(), home.data());
  EXPECT_EQ(local_data_root(), home.local_data());
  home.set_env("APPDATA", "not\\absolute");
  home.set_env("LOCALAPPDATA", "not\\absolute");
  for (const auto& root : {user_data_root(), local_data_root()}) {
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->is_absolute());
    EXPECT_NE(*root, fs::path("not\\absolute"));
  }
  EXPECT_NE(user_data_root(), local_data_root());  // Roaming and Local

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

TEST(Files, AReplacementWaitsForAReaderThatHoldsTheFileBriefly) {
  TempHome home;
  const fs::path folder = home.root() / "data";
  fs::create_directories(folder);
  const fs::path file = folder / "devices.json";
  ASSERT_TRUE(write_file_atomically(file, "old").ok());
  // A reader that shares neither writing nor deletion (as a scanner may).
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([held] {
    std::this_thread::sleep_for(300ms);
    CloseHandle(held);
  });
  const orvane::Status written = write_file_atomically(file, "new");
  release.join();
  EXPECT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(file), "new");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(utf8_of(entry.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"devices.json"});  // no temporary file left
}

TEST(Files, AHeldFileCanBeReadButNotChangedRenamedOrDeleted) {
  TempHome home;
  const fs::path file = home.root() / "vobra_elev_1.ps1";
  write_file(file, "Write-Output 'x'");
  {
    auto held = hold_unchanged(file);
    ASSERT_TRUE(held.ok()) << held.error();
    HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    EXPECT_FALSE(MoveFileExW(file.c_str(), (home.root() / "other.ps1").c_str(), 0));
    EXPECT_EQ(read_file_if_present(file, 100).value(), std::optional<std::string>("Write-Output 'x'"));
  }
  EXPECT_TRUE(DeleteFileW(file.c_str()));  // released with the object
  EXPECT_FALSE(hold_unchanged(file).ok());
}

TEST(Resources, IconVersionAndManifestInEveryProgram) {
  // This test program carries the same resources as Orvane.exe and the engine.
  const std::wstring self = executable_path()->wstring();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(self.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource";
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(self.c_str(), 0, size, info.data()));
  auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || value == nullptr) {
      return std::wstring();
    }
    return std::wstring(value);
  };
  EXPECT_EQ(text(L"CompanyName"), L"Orvane");
  EXPECT_EQ(text(L"ProductName"), L"Orvane");
  EXPECT_EQ(text(L"FileDescription"), L"Orvane");
  EXPECT_EQ(text(L"ProductVersion"), L"1.0.0");
  EXPECT_EQ(text(L"FileVersion"), L"1.0.0");
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);

  // The icon, in the sizes the shell asks for.
  HICON large = nullptr, small = nullptr;
  EXPECT_EQ(ExtractIconExW(self.c_str(), -1, nullptr, nullptr, 0), 1u);
  ASSERT_EQ(ExtractIconExW(self.c_str(), 0, &large, &small, 1), 2u);
  DestroyIcon(large);
  DestroyIcon(small);

  // The manifest: no elevation at start, current controls, long paths.
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const auto* bytes = static_cast<const char*>(LockResource(LoadResource(nullptr, found)));
  const std::string manifest(bytes, SizeofResource(nullptr, found));
  for (const char* part : {"level=\"asInvoker\"", "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           ">true</longPathAware>", ">PerMonitorV2</dpiAwareness>", ">true/pm</dpiAware>",
                           ">UTF-8</activeCodePage>"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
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
    char one = 0;
    return read_some(*server, &one, 1);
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

