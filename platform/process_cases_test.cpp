// Processes, pipes and the clock: the cases that hold alike on every system,
// compiled into each system's platform test. What differs by system (argument
// quoting, descriptors, search paths, error texts of starting) stays in that
// system's test. Time limits are generous: under Wine a child starts slowly.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_child.h"

using namespace orvane::platform;
using namespace std::chrono_literals;
using orvane::testing::child_spec;
using orvane::testing::read_file;
using orvane::testing::run_child;
using orvane::testing::start_child;
using orvane::testing::TempHome;
using orvane::testing::write_file;

namespace {

// The words given to child_spec act as steps in order: write "hello" to stdout, "oops" to stderr,
// then end with code 7. Distinct texts show a swap of the two streams.
TEST(Process, PipesCarryEachStreamAndTheExitCode) {
  auto o = run_child(child_spec({"out", "hello", "err", "oops", "exit", "7"}));
  EXPECT_EQ(o.out, "hello");
  EXPECT_EQ(o.err, "oops");
  EXPECT_EQ(o.code, 7);
}

TEST(Process, InputFromPipeNullOrFile) {
  auto spec = child_spec({"cat"});
  spec.stdin_mode = StreamMode::Pipe;
  Child child = start_child(spec);
  std::string text(200000, 'y');  // more than a pipe holds: the child must be reading
  // Writing needs its own thread: the child sends back what it reads, so with nobody reading its
  // output both pipes would fill and both processes would block.
  std::thread writer([&] {
    EXPECT_TRUE(write_all(child.stdin_pipe, text.data(), text.size()).ok());
    // Closing is what gives the child end of input; without it the child keeps reading and
    // read_all below never returns.
    child.stdin_pipe.close();
  });
  auto out = read_all(child.stdout_pipe);
  // Join before going on, since the thread uses child and text by reference.
  writer.join();
  EXPECT_EQ(out.value_or(""), text);
  EXPECT_EQ(wait(child).value_or(-1), 0);

  // The null device gives end of input at once, so the same child ends with nothing to send back.
  spec.stdin_mode = StreamMode::Null;
  EXPECT_EQ(run_child(spec).out, "");

  TempHome home;
  write_file(home.temp() / "in.txt", "from file");
  spec.stdin_mode = StreamMode::File;
  spec.stdin_file = utf8_of(home.temp() / "in.txt");
  EXPECT_EQ(run_child(spec).out, "from file");
}

TEST(Process, BothStreamsToOneFileInterleaveAndAppend) {
  TempHome home;
  // The name holds a non-ASCII letter as two UTF-8 bytes, so the path must survive the conversion
  // both ways.
  auto log = home.temp() / path_from_utf8("child \xC3\xA9.log");
  write_file(log, "before\n");
  auto spec = child_spec({"out", "1", "err", "2", "out", "3"});
  spec.stdout_mode = StreamMode::File;
  spec.stderr_mode = StreamMode::File;
  spec.stdout_file = spec.stderr_file = utf8_of(log);
  spec.append_files = true;
  Child child = start_child(spec);
  ASSERT_TRUE(wait(child).ok());
  EXPECT_EQ(read_file(log), "before\n123");

  // Without append the old content goes, but the streams must still not overwrite each other. With
  // separate positions, 1 lands at offset 0, 2 replaces it and 3 lands at offset 1, leaving "23".
  spec.append_files = false;
  Child again = start_child(spec);
  ASSERT_TRUE(wait(again).ok());
  EXPECT_EQ(read_file(log), "123");
}

TEST(Process, WaitForTimesOutThenKillEndsTheChild) {
  Child child = start_child(child_spec({"hang"}));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for(child, 300ms), WaitOutcome::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // Running out of time neither ends nor reaps the child; it can still be waited for or killed.
  EXPECT_FALSE(has_exited(child));
  kill(child);
  EXPECT_EQ(wait_for(child, 30s), WaitOutcome::Exited);
  // SIGKILL is signal 9, so the code reads 137.
  EXPECT_EQ(child.exit_code, 128 + 9);
  kill(child);  // harmless once reaped
  EXPECT_EQ(wait_for(child, 0ns), WaitOutcome::Exited);
}

TEST(Process, WaitForWithZeroLimitAnswersAtOnce) {
  Child child = start_child(child_spec({"hang"}));
  EXPECT_EQ(wait_for(child, 0ns), WaitOutcome::TimedOut);
  // The child never ends by itself, and the wait below has no limit.
  kill(child);
  EXPECT_TRUE(wait(child).ok());
}

TEST(Process, HasExitedDoesNotWaitAndKeepsTheCode) {
  Child child = start_child(child_spec({"sleep-ms", "300", "exit", "4"}));
  EXPECT_FALSE(has_exited(child));
  EXPECT_EQ(wait_for(child, 30s), WaitOutcome::Exited);
  EXPECT_TRUE(has_exited(child));
  EXPECT_EQ(child.exit_code, 4);
  // The system hands out an exit status once, so calls after the reaping must answer from the
  // stored exit_code.
  EXPECT_EQ(wait(child).value_or(-1), 4);
}

TEST(Pipes, WriteToAClosedReaderIsAnErrorNotASignal) {
  auto spec = child_spec({"exit", "0"});
  spec.stdin_mode = StreamMode::Pipe;
  Child child = start_child(spec);
  // Wait first, so the reading end is surely gone; with the child alive, bytes could still go into
  // the pipe's buffer and count as written.
  ASSERT_TRUE(wait(child).ok());
  std::string data(100000, 'z');
  auto written = write_all(child.stdin_pipe, data.data(), data.size());
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Broken pipe");
}

TEST(Pipes, WaitReadableTimesOutOnSilenceAndWakesOnData) {
  Child child = start_child(child_spec({"sleep-ms", "500", "out", "x"}));
  // 50 ms falls well inside the child's 500 ms of silence.
  EXPECT_FALSE(wait_readable(child.stdout_pipe, 50ms));
  EXPECT_TRUE(wait_readable(child.stdout_pipe, 30s));
  char c = 0;
  EXPECT_EQ(read_some(child.stdout_pipe, &c, 1).value_or(0), 1u);
  EXPECT_EQ(c, 'x');
  EXPECT_TRUE(wait_readable(child.stdout_pipe, 30s));  // end of stream is readable too
  // The fallback 9 keeps a failed read from passing as the 0 that means end of stream.
  EXPECT_EQ(read_some(child.stdout_pipe, &c, 1).value_or(9), 0u);
  EXPECT_TRUE(wait(child).ok());
}

TEST(Pipes, ReadPipesTakesBothAtOnceClosesEndedOnesAndStopsAtItsLimit) {
  // A megabyte on stderr first: read one pipe after the other and the child
  // would block on it before ever writing stdout.
  Child child = start_child(child_spec({"fill-err", "1048576", "out", "end", "err", "!"}));
  std::string texts[2];
  int ends = 0;
  EXPECT_TRUE(read_pipes({&child.stdout_pipe, &child.stderr_pipe}, 60s, [&](const PipeChunk& chunk) {
    // The index is the position in the list passed in: 0 is stdout, 1 is stderr.
    texts[chunk.index].append(chunk.data);
    if (chunk.ended) ++ends;
    EXPECT_FALSE(chunk.error.has_value());
  }));
  EXPECT_EQ(ends, 2);
  EXPECT_EQ(texts[0], "end");
  EXPECT_EQ(texts[1], std::string(1048576, 'x') + "!");
  EXPECT_FALSE(child.stdout_pipe.is_open());
  EXPECT_FALSE(child.stderr_pipe.is_open());
  EXPECT_TRUE(wait(child).ok());

  Child hung = start_child(child_spec({"out", "early", "hang"}));
  std::string early;
  auto started = std::chrono::steady_clock::now();
  // The hanging child holds both pipes open, so only the limit can end this call; what arrived
  // before it must still reach the sink.
  EXPECT_FALSE(read_pipes({&hung.stdout_pipe, &hung.stderr_pipe}, 1s,
                          [&](const PipeChunk& chunk) { early.append(chunk.data); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(early, "early");
  kill(hung);
  EXPECT_TRUE(wait(hung).ok());
  // Pipes that had not ended at the limit stay usable. The kill closed the child's ends, so both
  // now finish well before 30 s.
  EXPECT_TRUE(read_pipes({&hung.stdout_pipe, &hung.stderr_pipe}, 30s, [](const PipeChunk&) {}));
}

TEST(Clock, WallAndMonotonic) {
  auto secs = unix_seconds();
  EXPECT_GT(secs, 1700000000u);
  // The two clock reads may fall on either side of a second boundary, hence the tolerance.
  EXPECT_NEAR(static_cast<double>(unix_millis() / 1000), static_cast<double>(secs), 2.0);
  auto a = monotonic_millis();
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(monotonic_millis() - a, 20u);
  EXPECT_GT(current_process_id(), 0);
}

}  // namespace
