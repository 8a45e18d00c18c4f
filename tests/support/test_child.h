// The test child (orvane_test_child, built in platform/: a small program that
// prints, reads, sleeps, hangs and exits as its arguments say) and the helpers
// that start it, for the platform tests of every system.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"

namespace orvane::testing {

// The test child: in the folder ORVANE_TEST_TOOLS names, else the current one.
inline std::filesystem::path test_child() {
  auto tools = platform::get_env("ORVANE_TEST_TOOLS");
  return (tools ? platform::path_from_utf8(*tools) : std::filesystem::path(".")) /
         platform::executable_name("orvane_test_child");
}

// The test child with these arguments; its streams as ProcessSpec leaves them.
inline platform::ProcessSpec child_spec(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = platform::utf8_of(test_child());
  spec.args = std::move(args);
  return spec;
}

// Starts the program; a failure to start fails the test and gives an empty Child.
inline platform::Child start_child(const platform::ProcessSpec& spec) {
  auto child = platform::spawn(spec);
  if (!child) ADD_FAILURE() << "spawn failed: " << child.error();
  return child ? std::move(*child) : platform::Child{};
}

struct ChildOutput {
  std::string out;
  std::string err;
  int code = -1;  // -100 when the wait failed
};

// Starts the program, reads both pipes at once (for at most a minute: a child
// starts slowly under Wine), then waits for it.
inline ChildOutput run_child(const platform::ProcessSpec& spec) {
  platform::Child child = start_child(spec);
  ChildOutput o;
  platform::read_pipes({&child.stdout_pipe, &child.stderr_pipe}, std::chrono::seconds(60),
                       [&](const platform::PipeChunk& chunk) { (chunk.index == 0 ? o.out : o.err).append(chunk.data); });
  o.code = platform::wait(child).value_or(-100);
  return o;
}

}  // namespace orvane::testing
