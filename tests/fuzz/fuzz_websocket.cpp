// The viewer's input WebSocket as the page (or anything else on the machine)
// can drive it: the input is everything the client sends after the upgrade,
// read by the engine's frame reader and handed to a control channel whose far
// end this target drains.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "engine/server/websocket.h"
#include "tests/fuzz/engine_context.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

namespace {

struct Pair {
  int page = -1;
  int server = -1;
};

Pair socket_pair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  return {fds[0], fds[1]};
}

void drain(int fd) {
  char buffer[65536];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

// A stand-in for the control agent's adb child: it waits until this process ends.
platform::Child waiting_child() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    close(fds[1]);
    char byte = 0;
    while (read(fds[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(fds[0]);  // the write end stays open for as long as this process runs
  platform::Child child;
  child.handle = pid;
  child.pid = pid;
  return child;
}

struct Session {
  engine::ContextPtr ctx = fuzz::make_engine_context();
  int phone = -1;  // the control agent's end

  Session() {
    Pair control = socket_pair();
    phone = control.page;
    engine::ActiveControl active;
    active.agent.child = waiting_child();
    active.agent.stream = platform::Socket(control.server);
    ctx->control.with([&](std::optional<engine::ActiveControl>& slot) { slot = std::move(active); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Session* session = new Session();  // lives as long as the process
  if (size > 65536) return 0;
  Pair connection = socket_pair();
  if (size > 0 && send(connection.page, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  shutdown(connection.page, SHUT_WR);
  (void)engine::control_websocket(session->ctx, platform::Socket(connection.server), "dGhlIHNhbXBsZSBub25jZQ==");
  close(connection.page);
  drain(session->phone);
  return 0;
}
