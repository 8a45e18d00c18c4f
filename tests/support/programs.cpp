/*
 * Starts programs for tests, either to completion with captured output or left running after their
 * first line. Both ways take argv[0] as the program, so argv must not be empty.
 */
#include "tests/support/programs.h"

#include "core/base/try.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/run_captured.h"

namespace orvane::testing {

RunOutcome run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
               std::chrono::seconds limit) {
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.extra_env = env;
  auto ran = platform::run_captured(spec, limit);
  if (!ran) return {-1, ran.error()};
  // A timeout also reports -1, but unlike a failed start it keeps the output captured so far.
  return {ran->timed_out ? -1 : ran->exit_code, ran->out.bytes + ran->err.bytes};
}

Result<StartedProgram> start_and_read_line(const std::vector<std::string>& argv) {
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.stdin_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Null;
  auto child = TRY(platform::spawn(spec));
  std::string line;
  char c = 0;
  while (line.size() < 200) {
    // Reading single bytes leaves everything after the newline in the pipe for the caller. End of
    // output or a read error also ends the line, so it may be partial or empty.
    auto n = platform::read_some(child.stdout_pipe, &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  return StartedProgram{std::move(child), std::move(line)};
}

uint16_t free_port() {
  // Port 0 lets the system choose.
  auto listener = platform::listen_loopback(0).value();
  return platform::local_port(listener).value();
}

}  // namespace orvane::testing
