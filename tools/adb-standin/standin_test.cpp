#include "tools/adb-standin/standin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace orvane::testing {
namespace {

using Args = std::vector<std::string>;

struct Ran {
  std::string out, err;
  int exit_code = -1;
};

// Runs one call to its end. An exit code of -1 means the child could not be started or waited for.
Ran run(const StandinAdb& adb, const Args& args) {
  platform::ProcessSpec spec;
  spec.program = adb.path().string();
  spec.args = args;
  auto child = platform::spawn(spec);
  EXPECT_TRUE(child.ok()) << child.error();
  if (!child) return {};
  std::string err;
  // Both pipes are drained at once: a child blocked on a full stderr pipe would never close
  // stdout, and reading them one after the other could then wait forever.
  std::thread reader([&] { err = platform::read_all(child->stderr_pipe).value_or(""); });
  Ran ran;
  ran.out = platform::read_all(child->stdout_pipe).value_or("");
  // The thread writes err, so it must finish before err is read.
  reader.join();
  ran.err = err;
  ran.exit_code = platform::wait(*child).value_or(-1);
  return ran;
}

TEST(StandinAdb, RepliesByRuleAndLogsCallsInOrder) {
  TempHome home;
  StandinAdb adb;
  // The first matching rule answers, so the catch-all has to come last; placed earlier it would
  // hide the rules after it.
  adb.on({"devices", "-l"}, {.out = "List of devices attached\nS1\tdevice\n"})
      .on_glob("-s * shell getprop *", {.out = "Pixel 7\n"})
      .on_regex("connect [0-9.]+:[0-9]+", {.err = "failed to connect\n", .exit_code = 1})
      .on_glob("*", {.out = "catch-all\n", .exit_code = 3});

  auto r = run(adb, {"devices", "-l"});
  EXPECT_EQ(r.out, "List of devices attached\nS1\tdevice\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  // The last argument contains a space. The glob sees only the joined line, while calls() below
  // still returns it as one argument.
  r = run(adb, {"-s", "S1", "shell", "getprop ro.product.model"});
  EXPECT_EQ(r.out, "Pixel 7\n");
  r = run(adb, {"connect", "198.51.100.2:5555"});
  EXPECT_EQ(r.err, "failed to connect\n");
  EXPECT_EQ(r.exit_code, 1);
  // The regex must match the whole line; "connect host:port extra" falls through.
  r = run(adb, {"connect", "198.51.100.2:5555", "extra"});
  EXPECT_EQ(r.out, "catch-all\n");
  EXPECT_EQ(r.exit_code, 3);
  // An exact rule does not match a longer argument list.
  r = run(adb, {"devices", "-l", "x"});
  EXPECT_EQ(r.out, "catch-all\n");

  EXPECT_EQ(adb.calls(), (std::vector<Args>{{"devices", "-l"},
                                            {"-s", "S1", "shell", "getprop ro.product.model"},
                                            {"connect", "198.51.100.2:5555"},
                                            {"connect", "198.51.100.2:5555", "extra"},
                                            {"devices", "-l", "x"}}));
  EXPECT_EQ(adb.call_lines()[1], "-s S1 shell getprop ro.product.model");
  adb.clear_calls();
  EXPECT_TRUE(adb.calls().empty());
}

TEST(StandinAdb, FirstCallFailsThenSucceeds) {
  TempHome home;
  StandinAdb adb;
  // Both rules match the same call. The first call finds no earlier use and takes rule 0; the
  // second finds one use, which reaches the limit of 1, and moves on to rule 1, which has no
  // limit.
  adb.on({"connect", "h:1"}, {.err = "failed to connect to h:1\n", .exit_code = 1, .times = 1})
      .on({"connect", "h:1"}, {.out = "connected to h:1\n"});
  EXPECT_EQ(run(adb, {"connect", "h:1"}).exit_code, 1);
  EXPECT_EQ(run(adb, {"connect", "h:1"}).out, "connected to h:1\n");
  EXPECT_EQ(run(adb, {"connect", "h:1"}).out, "connected to h:1\n");
}

TEST(StandinAdb, OnceHoldsUnderConcurrentCalls) {
  TempHome home;
  StandinAdb adb;
  // Eight processes compete for a single use. Choosing a rule and logging it happen under one
  // lock, so whichever process gets it first uses up rule 0 and the other seven see that in the
  // log.
  adb.on({"x"}, {.out = "first", .times = 1}).on({"x"}, {.out = "later"});
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // Each thread writes its own element of outs, which is never resized meanwhile, so the results
    // need no lock.
    threads.emplace_back([&, i] { outs[i] = run(adb, {"x"}).out; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(outs.begin(), outs.end(), "first"), 1);
  EXPECT_EQ(std::count(outs.begin(), outs.end(), "later"), 7);
  EXPECT_EQ(adb.calls().size(), 8u);
}

TEST(StandinAdb, UnscriptedCalls) {
  TempHome home;
  StandinAdb adb;
  auto r = run(adb, {"reboot"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "adb-standin: no rule for: reboot\n");
  // Takes effect without a restart, because the next process reads the rewritten script. The log
  // is kept, so both unmatched calls are counted below.
  adb.otherwise({.err = "error: no devices/emulators found\n", .exit_code = 1});
  EXPECT_EQ(run(adb, {"reboot"}).err, "error: no devices/emulators found\n");
  EXPECT_EQ(adb.calls().size(), 2u);
}

TEST(StandinAdb, BinaryOutputHangAndDelay) {
  TempHome home;
  StandinAdb adb;
  const auto bytes_file = home.root() / "stream.bin";
  // The explicit length is needed: the literal starts with a zero byte, so without it the string
  // would be empty.
  write_file(bytes_file, std::string("\x00\x01\xFF", 3));
  adb.on_glob("* exec-out *", {.out = "\x7f", .hang = true, .out_file = bytes_file.string()})
      .on({"slow"}, {.out = "done", .delay_ms = 300});

  platform::ProcessSpec spec;
  spec.program = adb.path().string();
  spec.args = {"-s", "S1", "exec-out", "sh", "-c", "agent"};
  auto child = platform::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.error();
  std::string got(4, '\0');
  std::size_t have = 0;
  // A hanging child keeps stdout open, so reading to the end would not return. The loop instead
  // collects the expected four bytes, one from out and three from the file, however the pipe
  // splits them.
  while (have < got.size()) {
    auto n = platform::read_some(child->stdout_pipe, got.data() + have, got.size() - have);
    ASSERT_TRUE(n.ok() && *n > 0);
    have += *n;
  }
  EXPECT_EQ(got, std::string("\x7f\x00\x01\xFF", 4));
  // It stays running until killed.
  EXPECT_EQ(platform::wait_for(*child, std::chrono::milliseconds(200)), platform::WaitOutcome::TimedOut);
  platform::kill(*child);
  EXPECT_EQ(platform::wait_for(*child, std::chrono::seconds(10)), platform::WaitOutcome::Exited);

  // The clock starts before the spawn, so start-up time can only lengthen the measured span; just
  // the lower bound is checked.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(adb, {"slow"}).out, "done");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace orvane::testing
