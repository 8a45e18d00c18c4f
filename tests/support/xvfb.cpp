#include "tests/support/xvfb.h"

#include <signal.h>

#include <chrono>

namespace orvane::testing {

Xvfb::Xvfb(const std::string& screen) {
  platform::ProcessSpec spec;
  spec.program = "Xvfb";
  // -noreset: a server resets when its last client leaves, and a client that
  // connects during the reset is turned away; a desktop never empties like that.
  spec.args = {"-displayfd", "1", "-noreset", "-screen", "0", screen, "-nolisten", "tcp"};
  spec.stdout_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Null;
  auto child = platform::spawn(spec);
  if (!child) return;
  server_ = std::move(child).value();
  std::string number;
  char c = 0;
  while (platform::wait_readable(server_.stdout_pipe, std::chrono::seconds(20))) {
    auto n = platform::read_some(server_.stdout_pipe, &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    number += c;
  }
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (server_.pid <= 0) return;
  // Asked to end, the server removes its lock and socket; killed, it leaves them.
  ::kill(server_.pid, SIGTERM);
  if (platform::wait_for(server_, std::chrono::seconds(10)) != platform::WaitOutcome::Exited) {
    platform::kill(server_);
    (void)platform::wait(server_);
  }
}

}  // namespace orvane::testing
