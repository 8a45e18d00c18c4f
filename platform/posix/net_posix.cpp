// POSIX sockets behind platform/net.h.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/base/try.h"
#include "platform/posix/posix_util.h"

namespace orvane::platform {
namespace {

int fd(const Socket& s) { return static_cast<int>(s.handle()); }

std::string errno_text(int code) { return std::strerror(code); }

// Must come straight after the failed call, before anything else can change errno.
Err last_error() { return fail(errno_text(errno)); }

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

Status set_timeout(Socket& socket, int option, uint32_t millis) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(millis / 1000);
  // The rest below a second goes in as microseconds: 1500 ms becomes 1 s and 500000 us. Zero
  // milliseconds means no time limit to the kernel.
  tv.tv_usec = static_cast<suseconds_t>((millis % 1000) * 1000);
  if (setsockopt(fd(socket), SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_error();
  return {};
}

}  // namespace

void Socket::close() {
  // Resetting the handle makes a second close harmless; without it, the number could by then
  // belong to another descriptor.
  if (handle_ != -1) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

// Port 0 lets the system choose a free port, which local_port then reports.
Result<Socket> listen_loopback(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return last_error();
  Socket socket(s);
  int yes = 1;
  // Allows a quick restart on the same port while old connections are still in TIME_WAIT. The
  // result is not checked, as bind reports an address that is really taken.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr = loopback_address(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return last_error();
  if (::listen(s, 128) != 0) return last_error();
  return socket;
}

Result<uint16_t> local_port(const Socket& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return last_error();
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

Status set_nonblocking(Socket& socket, bool on) {
  int flags = fcntl(fd(socket), F_GETFL, 0);
  if (flags < 0) return last_error();
  // Only the one bit changes; the other status flags are written back as they were read.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(fd(socket), F_SETFL, flags) != 0) return last_error();
  return {};
}

// An empty optional means there is no connection to hand out this time and the listener is still
// usable; an error means accepting itself failed. On a blocking listener this waits for a
// connection.
Result<std::optional<Socket>> accept_pending(Socket& listener) {
  // On Linux the accepted socket does not inherit the listener's non-blocking mode, so it starts
  // out blocking.
  int s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (s >= 0) return std::optional<Socket>(Socket(s));
  switch (errno) {
    case EAGAIN:
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    case EPROTO:  // Linux reports a connection aborted before accept this way too
      return std::optional<Socket>();
    default:
      return last_error();
  }
}

Result<Socket> connect_loopback(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return last_error();
  Socket socket(s);
  sockaddr_in addr = loopback_address(port);
  int rc;
  do {
    rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_error();
  return socket;
}

// Takes a dotted address only, with no name lookup. The time limit covers the wait for the
// connection as a whole, not each poll.
Result<Socket> connect_ipv4(const std::string& address, uint16_t port, uint32_t limit_millis) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return fail("invalid IPv4 address " + address);
  // Non-blocking from the start, so that connect returns at once and the wait can be limited with
  // poll.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return last_error();
  Socket socket(s);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return last_error();
    auto deadline = Deadline::after(std::chrono::milliseconds(limit_millis));
    for (;;) {
      // Recomputed each round, so interrupted polls do not extend the limit. Less than a whole
      // millisecond rounds down to 0 and counts as timed out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()).count();
      if (left <= 0) return fail("connection timed out");
      pollfd pfd{s, POLLOUT, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return last_error();
      if (ready == 0) return fail("connection timed out");
      // Writable only means that the attempt is over. SO_ERROR tells whether it succeeded: 0 for
      // connected, otherwise the errno of the failure.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last_error();
      if (err != 0) return fail(errno_text(err));
      break;
    }
  }
  // Callers expect a blocking socket: the read and write timeouts have no effect on one that never
  // waits.
  TRY(set_nonblocking(socket, false));
  return socket;
}

Status set_nodelay(Socket& socket) {
  int yes = 1;
  if (setsockopt(fd(socket), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) != 0) return last_error();
  return {};
}

Status set_read_timeout(Socket& socket, uint32_t millis) { return set_timeout(socket, SO_RCVTIMEO, millis); }
Status set_write_timeout(Socket& socket, uint32_t millis) { return set_timeout(socket, SO_SNDTIMEO, millis); }

// A result of 0 means the peer has finished sending. One call may return less than `size`, so
// callers loop until they have what they need.
Result<std::size_t> read_some(Socket& socket, void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd(socket), buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // On a blocking socket this is how an expired SO_RCVTIMEO shows itself.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("timed out");
    return last_error();
  }
}

Status write_all(Socket& socket, const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; a plain send would raise SIGPIPE,
    // which ends the process by default. The write timeout applies to each send, so the whole
    // transfer may take longer.
    ssize_t n = ::send(fd(socket), in + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("timed out");
      return last_error();
    }
    if (n == 0) return fail("write returned zero");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Ends the connection but keeps the descriptor open, so a thread blocked in a read on it wakes up
// while the number cannot yet be reused.
void shutdown_both(Socket& socket) {
  if (socket.is_open()) ::shutdown(fd(socket), SHUT_RDWR);
}

// Both sockets refer to one connection: the non-blocking mode and a shutdown affect the two
// together, and the connection stays open until both are closed.
Result<Socket> duplicate(const Socket& socket) {
  int s = ::fcntl(fd(socket), F_DUPFD_CLOEXEC, 0);
  if (s < 0) return last_error();
  return Socket(s);
}

}  // namespace orvane::platform
