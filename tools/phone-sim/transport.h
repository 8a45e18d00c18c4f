// One ADB transport, device side: a connected socket to the adb server, the
// CNXN handshake, and the streams the host opens on it (OPEN/OKAY/WRTE/CLSE
// with one write in flight per direction).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/result.h"

namespace orvane::phone_sim {

class Transport;

class Stream {
 public:
  Stream(std::weak_ptr<Transport> transport, uint32_t local_id, uint32_t remote_id, std::string service);

  const std::string& service() const { return service_; }
  // Sends to the host in pieces of the negotiated size, waiting for the host's
  // OKAY before each next piece. False once the stream is closed.
  bool send(std::string_view data);
  // The host's next write (acknowledged when taken); nothing when the stream
  // closed, or when `limit` passed (then `timed_out` is set).
  std::optional<std::string> recv(std::chrono::milliseconds limit, bool* timed_out = nullptr);
  bool closed() const;
  // Ends the stream from this side (sends CLSE once).
  void close();

  // Called by the transport's reader.
  void on_okay();
  void on_write(std::string data);
  void on_remote_close();
  uint32_t local_id() const { return local_id_; }

 private:
  std::weak_ptr<Transport> transport_;
  const uint32_t local_id_;
  const uint32_t remote_id_;
  const std::string service_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool can_send_ = true;
  bool closed_ = false;
  std::deque<std::string> inbox_;
};

// Prepares a service for a freshly opened stream: the work to run on the
// stream's own thread, or nothing when the service is unknown or cannot be
// reached (the stream is then refused).
using ServiceStarter = std::function<std::function<void()>(const std::shared_ptr<Stream>&)>;

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(int fd, std::string banner, ServiceStarter starter, std::string name);
  ~Transport();

  void start();
  // Closes the connection; the reader ends and every stream closes.
  void shutdown();
  bool alive() const;
  const std::string& name() const { return name_; }
  // Set before start(): called once when the connection has ended.
  std::function<void()> on_end;
  // Set before start() to make the connection TLS-only: after the host's CNXN
  // the phone asks for TLS (STLS) and hands the connection to this, which
  // runs the handshake and gives the socket to go on with (or an error).
  std::function<Result<int>(int fd)> tls_upgrade;

  bool write_message(uint32_t command, uint32_t arg0, uint32_t arg1, std::string_view data);
  uint32_t max_payload() const;
  void forget(uint32_t local_id);

 private:
  void run();
  void handle_open(uint32_t remote_id, std::string service);
  // STLS both ways, then the handshake; false when the host cannot go on.
  bool start_tls();

  std::atomic<int> fd_;
  bool tls_ = false;
  const std::string banner_;
  ServiceStarter starter_;
  const std::string name_;
  std::thread reader_;
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  bool alive_ = true;
  bool connected_ = false;
  uint32_t max_payload_ = 4096;
  uint32_t next_id_ = 1;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
};

}  // namespace orvane::phone_sim
