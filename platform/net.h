// TCP sockets on the loopback interface: the engine's viewer listener, its
// connections, and the links to agents through adb port forwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/base/result.h"

namespace orvane::platform {

// One socket owned by this process. Closed when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(intptr_t handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool is_open() const { return handle_ != -1; }
  intptr_t handle() const { return handle_; }
  void close();

 private:
  intptr_t handle_ = -1;
};

// A listener on 127.0.0.1 (port 0: the system picks one).
Result<Socket> listen_loopback(uint16_t port);
// The local port a socket is bound to.
Result<uint16_t> local_port(const Socket& socket);
Status set_nonblocking(Socket& socket, bool on);

// Takes one pending connection. nullopt when nothing is pending or the attempt
// failed in a passing way (interrupted, timed out, reset or aborted by the
// peer); an error for anything else.
Result<std::optional<Socket>> accept_pending(Socket& listener);

// Connects to 127.0.0.1:port.
Result<Socket> connect_loopback(uint16_t port);
// Connects to an IPv4 address ("a.b.c.d") and port, giving up after
// `limit_millis`; the socket comes back in blocking mode.
Result<Socket> connect_ipv4(const std::string& address, uint16_t port, uint32_t limit_millis);

// Switches Nagle's algorithm off.
Status set_nodelay(Socket& socket);
// Time limits for blocking reads and writes; 0 means none.
Status set_read_timeout(Socket& socket, uint32_t millis);
Status set_write_timeout(Socket& socket, uint32_t millis);

// Reads up to `size` bytes (retrying interruptions); 0 means the peer closed.
Result<std::size_t> read_some(Socket& socket, void* buffer, std::size_t size);
// Reads exactly `size` bytes; the end of input before that is an error.
Status read_exact(Socket& socket, void* buffer, std::size_t size);
// Writes every byte (retrying interruptions); never raises a broken-pipe signal.
Status write_all(Socket& socket, const void* data, std::size_t size);
// Ends both directions; the other holders of the same socket see the end.
void shutdown_both(Socket& socket);
// A second handle on the same connection.
Result<Socket> duplicate(const Socket& socket);

}  // namespace orvane::platform
