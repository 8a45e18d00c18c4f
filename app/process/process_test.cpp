#include "app/process/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/base/guarded.h"
#include "platform/process.h"
#include "platform/system.h"

using namespace orvane::app;
using namespace std::chrono_literals;
namespace platform = orvane::platform;

namespace {

std::string test_child() {
  auto tools = platform::get_env("ORVANE_TEST_TOOLS");
  return ((tools ? std::filesystem::path(*tools) : std::filesystem::path(".")) / "orvane_test_child").string();
}

std::string run(const std::vector<std::string>& args, std::chrono::nanoseconds limit = 20s) {
  return run_process_timeout(test_child(), args, limit);
}

const std::string kExplanation =
    ". This usually means the phone is unreachable on the network (wrong IP:Port, phone asleep, or a "
    "firewall blocking the connection).\nPartial output:\n";

}  // namespace

TEST(RunProcess, OutputIsStdoutThenStderrTrimmed) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"out", " \n\t \r\n"}, ""},
      {{"out", "a", "err", "b"}, "ab"},
      {{"err", "b", "out", "a"}, "ab"},  // order of the streams, not of the writes
      {{"out", "\n  line one\nline two  \n", "err", "\n"}, "line one\nline two"},
      {{"out", "x ", "err", " y"}, "x  y"},  // no separator, inner space kept
      {{"outhex", "c2a0e3808068690a"}, "hi"},  // NBSP and ideographic space trimmed
      {{"out", "late failure", "exit", "3"}, "late failure"},  // exit status never shows
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args), c.expected) << c.args[1];
}

TEST(RunProcess, InvalidUtf8EmptiesOnlyThatStream) {
  EXPECT_EQ(run({"outhex", "41ff42", "err", "stderr kept"}), "stderr kept");
  EXPECT_EQ(run({"out", "stdout kept", "errhex", "c0af"}), "stdout kept");  // overlong '/'
  EXPECT_EQ(run({"outhex", "eda080", "errhex", "f4908080"}), "");          // surrogate, > U+10FFFF
  EXPECT_EQ(run({"outhex", "c3b1616e64c3ba"}), "\xc3\xb1" "and\xc3\xba");
}

TEST(RunProcess, AFullPipeDoesNotBlockTheOtherOrTheProgram) {
  // Two megabytes on stderr before anything on stdout: with one reader after
  // the other, the program would block on the full stderr pipe until the limit.
  auto output = run({"fill-err", "2097152", "out", "done"}, 20s);
  ASSERT_EQ(output.size(), 2097152u + 4u);
  EXPECT_EQ(output.substr(0, 4), "done");
  EXPECT_EQ(output.find_first_not_of('x', 4), std::string::npos);
}

TEST(RunProcess, OutputPastTheCapIsDrainedAndCutAtACharacter) {
  const std::size_t cap = 64u << 20;
  // "ñ" straddles the cap: the half that fits is dropped, the text stays valid.
  auto output = run({"fill-out", std::to_string(cap - 1), "outhex", "c3b1", "fill-out", "1000", "err", "E"}, 60s);
  ASSERT_EQ(output.size(), cap);
  EXPECT_EQ(output.find_first_not_of('x'), cap - 1);
  EXPECT_EQ(output.back(), 'E');
}

TEST(RunProcess, MissingProgramGivesTheStartError) {
  // The system's own words for a missing file.
  const std::string missing = platform::kThisSystem == platform::System::Windows
                                  ? platform::spawn({.program = "orvane-no-such-program"}).error()
                                  : "No such file or directory";
  ASSERT_FALSE(missing.empty());
  EXPECT_EQ(run_process("orvane-no-such-program", {"x"}), "Error running orvane-no-such-program: " + missing);
  EXPECT_EQ(run_process("/nonexistent/adb", {}), "Error running /nonexistent/adb: " + missing);
}

TEST(RunProcess, HangingProgramIsKilledAtItsLimit) {
  auto started = std::chrono::steady_clock::now();
  auto output = run({"out", "partial", "err", "more", "hang"}, 1s);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(output, "Timed out after 1s waiting for " + test_child() + " out partial err more hang" + kExplanation +
                        "partialmore");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
}

TEST(RunProcess, LeftoverProcessHoldingTheOutputCannotHoldTheRun) {
  // The program exits at once but leaves a process with its output open for
  // 30 s; the run still ends shortly after its limit.
  auto started = std::chrono::steady_clock::now();
  auto output = run({"out", "ok", "linger-ms", "30000"}, 1s);
  EXPECT_EQ(output, "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(RunProcess, TimeOutTextNamesWholeSecondsInDecimal) {
  EXPECT_EQ(timed_out_text("adb", {"bugreport", "/tmp/x.zip"}, 420s, ""),
            "Timed out after 420s waiting for adb bugreport /tmp/x.zip" + kExplanation);
  EXPECT_EQ(timed_out_text("adb", {"connect", "192.0.2.20:5555"}, 40s, "connecting"),
            "Timed out after 40s waiting for adb connect 192.0.2.20:5555" + kExplanation + "connecting");
  EXPECT_EQ(timed_out_text("adb", {"x"}, 8s + 999ms, "").substr(0, 18), "Timed out after 8s");
  EXPECT_EQ(timed_out_text("adb", {}, 8s, ""), "Timed out after 8s waiting for adb " + kExplanation);
}

TEST(SpawnDetached, TheWaiterReportsItsChildsEndOnce) {
  auto start = [](std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = test_child();
    spec.args = std::move(args);
    spec.stdout_mode = spec.stderr_mode = platform::StreamMode::Null;
    auto child = platform::spawn(spec);
    EXPECT_TRUE(child.ok());
    return std::move(*child);
  };
  orvane::Guarded<std::vector<uint32_t>> ended;
  auto record = [&ended](uint32_t pid) { ended.with([pid](std::vector<uint32_t>& v) { v.push_back(pid); }); };
  auto seen = [&ended] { return ended.with([](std::vector<uint32_t>& v) { return v; }).value_or(std::vector<uint32_t>{}); };
  auto wait_for_count = [&](size_t n) {
    for (int i = 0; i < 500 && seen().size() < n; ++i) std::this_thread::sleep_for(10ms);
  };

  // A short child ends first; a hanging one is reported only once it is killed.
  auto quick = start({"sleep-ms", "100"});
  auto quick_pid = static_cast<uint32_t>(quick.pid);
  auto hanging = start({"hang"});
  auto hanging_pid = static_cast<uint32_t>(hanging.pid);
  platform::Child hanging_handle;
  hanging_handle.pid = hanging.pid;  // to end it later; the waiter owns the real handle
  spawn_detached(std::move(quick), record);
  spawn_detached(std::move(hanging), record);
  wait_for_count(1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen(), (std::vector<uint32_t>{quick_pid}));
  platform::kill(hanging_handle);
  wait_for_count(2);
  EXPECT_EQ(seen(), (std::vector<uint32_t>{quick_pid, hanging_pid}));

  // No one to tell: the child is still waited for.
  spawn_detached(start({"sleep-ms", "10"}), nullptr);
}

TEST(Clock, NowSecsIsUnixTime) {
  auto now = static_cast<int64_t>(now_secs());
  auto expected = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(expected), 2.0);
}
