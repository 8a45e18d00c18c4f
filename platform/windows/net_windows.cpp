// Winsock behind platform/net.h. Winsock starts on first use and stays up
// for the life of the process.
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/base/try.h"
#include "platform/windows/win_util.h"

namespace orvane::platform {
namespace {

SOCKET sock(const Socket& s) { return static_cast<SOCKET>(s.handle()); }

bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string wsa_text(int code) {
  switch (code) {
    // The words the rest of the system uses for the common cases.
    case WSAECONNREFUSED:
      return "Connection refused";
    case WSAECONNRESET:
      return "Connection reset by peer";
    case WSAETIMEDOUT:
      return "timed out";
    default:
      return win::error_text(static_cast<DWORD>(code));
  }
}

Err last_error() { return fail(wsa_text(WSAGetLastError())); }

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A TCP socket no child process inherits.
Result<Socket> new_socket() {
  if (!winsock_ready()) return fail("Windows sockets could not be started");
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return last_error();
  return Socket(static_cast<intptr_t>(s));
}

Status set_timeout(Socket& socket, int option, uint32_t millis) {
  DWORD value = millis;
  if (setsockopt(sock(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return last_error();
  }
  return {};
}

int chunk_of(std::size_t size) { return static_cast<int>(size > (1u << 30) ? (1u << 30) : size); }

}  // namespace

void Socket::close() {
  if (handle_ != -1) {
    ::closesocket(static_cast<SOCKET>(handle_));
    handle_ = -1;
  }
}

Result<Socket> listen_loopback(uint16_t port) {
  auto socket = TRY(new_socket());
  // Exclusive: no other program can take over the port while we hold it.
  BOOL yes = TRUE;
  setsockopt(sock(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in addr = loopback_address(port);
  if (::bind(sock(socket), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return last_error();
  if (::listen(sock(socket), 128) != 0) return last_error();
  return socket;
}

Result<uint16_t> local_port(const Socket& socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(sock(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return last_error();
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

Status set_nonblocking(Socket& socket, bool on) {
  u_long mode = on ? 1 : 0;
  if (ioctlsocket(sock(socket), static_cast<long>(FIONBIO), &mode) != 0) return last_error();
  return {};
}

// Windows does not wake an accept blocked on a listener that another thread
// shuts down, so the wait for a connection is a bounded one: with nothing
// pending after a moment the answer is "nothing pending", and a loop around it
// sees its stop flag (a connection that comes in ends the wait at once).
constexpr long kAcceptWaitMicros = 200'000;

Result<std::optional<Socket>> accept_pending(Socket& listener) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock(listener), &readable);
  timeval limit{0, kAcceptWaitMicros};
  const int ready = ::select(0, &readable, nullptr, nullptr, &limit);
  if (ready == 0) return std::optional<Socket>();
  if (ready == SOCKET_ERROR) return last_error();
  SOCKET s = ::accept(sock(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    Socket accepted(static_cast<intptr_t>(s));
    // A socket accepted from a non-blocking listener is non-blocking too; the
    // callers expect a blocking one, as on Linux.
    (void)set_nonblocking(accepted, false);
    return std::optional<Socket>(std::move(accepted));
  }
  switch (WSAGetLastError()) {
    case WSAEWOULDBLOCK:
    case WSAEINTR:
    case WSAETIMEDOUT:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return std::optional<Socket>();
    default:
      return last_error();
  }
}

Result<Socket> connect_loopback(uint16_t port) {
  auto socket = TRY(new_socket());
  sockaddr_in addr = loopback_address(port);
  if (::connect(sock(socket), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return last_error();
  return socket;
}

Result<Socket> connect_ipv4(const std::string& address, uint16_t port, uint32_t limit_millis) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return fail("invalid IPv4 address " + address);
  auto socket = TRY(new_socket());
  TRY(set_nonblocking(socket, true));
  if (::connect(sock(socket), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return last_error();
    auto deadline = Deadline::after(std::chrono::milliseconds(limit_millis));
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline.remaining()).count();
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(sock(socket), &writable);
    FD_SET(sock(socket), &failed);
    timeval wait{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
    int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready < 0) return last_error();
    if (ready == 0) return fail("connection timed out");
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
      return last_error();
    }
    if (err != 0) return fail(wsa_text(err));
    if (!FD_ISSET(sock(socket), &writable)) return fail("connection failed");
  }
  TRY(set_nonblocking(socket, false));
  return socket;
}

Status set_nodelay(Socket& socket) {
  BOOL yes = TRUE;
  if (setsockopt(sock(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
    return last_error();
  }
  return {};
}

Status set_read_timeout(Socket& socket, uint32_t millis) { return set_timeout(socket, SO_RCVTIMEO, millis); }
Status set_write_timeout(Socket& socket, uint32_t millis) { return set_timeout(socket, SO_SNDTIMEO, millis); }

Result<std::size_t> read_some(Socket& socket, void* buffer, std::size_t size) {
  for (;;) {
    int n = ::recv(sock(socket), static_cast<char*>(buffer), chunk_of(size), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK || err == WSAETIMEDOUT) return fail("timed out");
    // The peer ended the connection with a reset after its last bytes.
    if (err == WSAECONNABORTED || err == WSAESHUTDOWN) return std::size_t{0};
    return fail(wsa_text(err));
  }
}

Status write_all(Socket& socket, const void* data, std::size_t size) {
  const auto* in = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    int n = ::send(sock(socket), in + done, chunk_of(size - done), 0);
    if (n < 0) {
      int err = WSAGetLastError();
      if (err == WSAEINTR) continue;
      if (err == WSAEWOULDBLOCK || err == WSAETIMEDOUT) return fail("timed out");
      return fail(wsa_text(err));
    }
    if (n == 0) return fail("write returned zero");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void shutdown_both(Socket& socket) {
  if (!socket.is_open()) return;
  ::shutdown(sock(socket), SD_BOTH);
  // Unlike Linux, Windows lets a receive already waiting on the socket go on
  // waiting after a shutdown: cancel it, so its reader sees the end too.
  CancelIoEx(reinterpret_cast<HANDLE>(sock(socket)), nullptr);
}

Result<Socket> duplicate(const Socket& socket) {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(sock(socket), GetCurrentProcessId(), &info) != 0) return last_error();
  SOCKET s = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return last_error();
  return Socket(static_cast<intptr_t>(s));
}

}  // namespace orvane::platform
