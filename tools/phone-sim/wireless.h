// Wireless debugging as an Android 11+ phone offers it: the pairing service
// of "Pair device with pairing code" (open for a minute, six-digit code),
// the keys the phone remembers from pairings, and the mDNS services that
// announce pairing and connecting where an mDNS daemon is reachable.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace orvane::phone_sim {

struct WirelessOptions {
  std::filesystem::path dir;         // the phone's folder
  std::string serial;                // ro.serialno, part of the service names
  std::string address = "127.0.0.1"; // where the services listen
  bool mdns = false;                 // announce the services through avahi
  std::filesystem::path pairing_program;  // the pairing peer (phone side of the protocol)
  int pairing_seconds = 60;
};

// DIR/adb_keys: the adb public keys the phone trusts, one per line.
std::filesystem::path trusted_keys_file(const std::filesystem::path& dir);

// "adb-" + serial + "-" + six random letters and digits, as phones name their services.
std::string service_instance_name(const std::string& serial);

class Wireless {
 public:
  explicit Wireless(WirelessOptions options);
  ~Wireless();
  Wireless(const Wireless&) = delete;
  Wireless& operator=(const Wireless&) = delete;

  // Opens the pairing service: "HOST:PORT CODE". A pairing that succeeds adds
  // the host's key to the trusted keys; the service closes after one exchange
  // or when its time is up.
  Result<std::string> pair_code();
  // The same for a QR code the phone "scanned": its service name and password.
  Result<std::string> pair_qr(const std::string& name, const std::string& password);
  // The connect service is up on `port`, or (nothing) down: announces or withdraws it.
  void connect_service(std::optional<int> port);
  const std::string& connect_instance() const { return connect_instance_; }

 private:
  Result<std::string> open_pairing(const std::string& instance, const std::string& password);
  pid_t announce(const std::string& instance, const std::string& type, int port);

  WirelessOptions options_;
  std::string connect_instance_;
  std::mutex mutex_;
  pid_t connect_announcer_ = -1;
  std::vector<pid_t> children_;  // pairing peers and their announcers
};

}  // namespace orvane::phone_sim
