#include "tests/support/programs.h"

#include <thread>

#include "platform/net.h"
#include "platform/process.h"

namespace orvane::testing {

RunOutcome run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
               std::chrono::seconds limit) {
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.extra_env = env;
  spec.stdout_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Pipe;
  auto child = platform::spawn(spec);
  if (!child) return {-1, child.error()};
  std::string err;
  std::thread errors([&] { err = platform::read_all(child->stderr_pipe).value_or(""); });
  std::string out = platform::read_all(child->stdout_pipe).value_or("");
  errors.join();
  if (platform::wait_for(*child, limit) != platform::WaitOutcome::Exited) {
    platform::kill(*child);
    (void)platform::wait(*child);
  }
  return {child->exit_code.value_or(-1), out + err};
}

Result<StartedProgram> start_and_read_line(const std::vector<std::string>& argv) {
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.stdin_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Null;
  auto child = platform::spawn(spec);
  if (!child) return child.err();
  std::string line;
  char c = 0;
  while (line.size() < 200) {
    auto n = platform::read_some(child->stdout_pipe, &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  return StartedProgram{std::move(child).value(), std::move(line)};
}

uint16_t free_port() {
  auto listener = platform::listen_loopback(0).value();
  return platform::local_port(listener).value();
}

}  // namespace orvane::testing
