/*
 * Opens and tunes one IPv4 TCP connection and moves raw bytes over it. connect_tcp starts a
 * non-blocking connect and polls until it settles or the limit runs out, so the socket it returns
 * is still non-blocking. configure_pairing_socket has to run before recv_some, or a read with no
 * data waiting ends at once as "read timed out". TcpSocket owns the descriptor, so the early error
 * returns close it.
 */
#include "app/qr_pairing/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::qr_pairing {
namespace {

std::string system_text(int err) { return std::strerror(err); }

}  // namespace

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    close();
    // Leaving -1 in the source keeps its destructor from closing the descriptor that now belongs
    // here.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void TcpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<TcpSocket> connect_tcp(const std::string& ipv4, uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) return fail("invalid IPv4 address " + ipv4);
  TcpSocket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.is_open()) return fail(system_text(errno));
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return sock;
  if (errno != EINPROGRESS) return fail(system_text(errno));
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as no limit, so a spent budget has to end here; less than 1 ms
    // left truncates to 0 and counts as spent.
    if (left.count() <= 0) return fail("connection timed out");
    pollfd pfd{sock.fd(), POLLOUT, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(system_text(errno));
    if (ready == 0) return fail("connection timed out");
    // Writable only means that the attempt has ended: a refused connection wakes poll too, and
    // SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(system_text(errno));
    if (err != 0) return fail(system_text(err));
    return sock;
  }
}

Status configure_pairing_socket(const TcpSocket& socket, std::chrono::milliseconds read_timeout) {
  int flags = ::fcntl(socket.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(system_text(errno));
  int one = 1;
  if (::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) return fail(system_text(errno));
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us; a total of 0 would mean waiting without limit.
  tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return fail(system_text(errno));
  return {};
}

IoResult send_some(int fd, const void* data, std::size_t size) {
  ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
  // The count may be below size, so the caller has to send the rest.
  if (n >= 0) return {IoOutcome::Done, static_cast<std::size_t>(n), {}};
  if (errno == EINTR) return {IoOutcome::Interrupted, 0, {}};
  return {IoOutcome::Failed, 0, system_text(errno)};
}

IoResult recv_some(int fd, void* data, std::size_t size) {
  ssize_t n = ::recv(fd, data, size, 0);
  if (n > 0) return {IoOutcome::Done, static_cast<std::size_t>(n), {}};
  // The peer has shut down its sending side; asking for 0 bytes would look the same.
  if (n == 0) return {IoOutcome::Closed, 0, {}};
  if (errno == EINTR) return {IoOutcome::Interrupted, 0, {}};
  // The receive timeout shows up as "try again"; say what it means.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoOutcome::Failed, 0, "read timed out"};
  return {IoOutcome::Failed, 0, system_text(errno)};
}

}  // namespace orvane::qr_pairing
