// The TCP connection to the phone's pairing service: connect with a time
// limit, the socket settings of the exchange, and plain send/receive that never
// raise a broken-pipe signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "core/base/result.h"

namespace orvane::qr_pairing {

class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  TcpSocket(TcpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Connects to an IPv4 address ("a.b.c.d") and port within `limit`.
Result<TcpSocket> connect_tcp(const std::string& ipv4, uint16_t port, std::chrono::milliseconds limit);
// Blocking mode, Nagle's algorithm off, reads give up after `read_timeout`.
Status configure_pairing_socket(const TcpSocket& socket, std::chrono::milliseconds read_timeout);

enum class IoOutcome { Done, Interrupted, Closed, Failed };
struct IoResult {
  IoOutcome outcome;
  std::size_t bytes;   // for Done
  std::string error;   // for Failed: the system's text
};
IoResult send_some(int fd, const void* data, std::size_t size);
IoResult recv_some(int fd, void* data, std::size_t size);

}  // namespace orvane::qr_pairing
