// The running phone: its Wi-Fi listener (the transport `adb connect` reaches),
// the cable (a second transport registered with the adb server as an
// emulator, so its serial has no ":"), reboots, and the control socket that
// `phone-sim ctl` talks to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.h"
#include "tools/phone-sim/phone.h"
#include "tools/phone-sim/screen.h"
#include "tools/phone-sim/tls.h"
#include "tools/phone-sim/transport.h"
#include "tools/phone-sim/wireless.h"

namespace orvane::phone_sim {

struct DaemonOptions {
  PhoneOptions phone;
  int port = 0;             // Wi-Fi port; 0 picks a free one
  int adb_server_port = 0;  // 0: from ADB_SERVER_SOCKET / ANDROID_ADB_SERVER_PORT / 5037
  int reboot_seconds = 3;
  // Wireless debugging as on Android 11+: the connect service speaks TLS only
  // (keys paired before), services are announced by mDNS, on this address.
  bool tls = false;
  bool mdns = false;
  std::string address = "127.0.0.1";
  std::filesystem::path pairing_program;
};

// The adb server's port as the environment names it (ADB_SERVER_SOCKET of
// the form tcp:PORT or tcp:localhost:PORT, ANDROID_ADB_SERVER_PORT), else 5037.
Result<int> adb_server_port_from_env();
// Sends one host request to the adb server on loopback; its answer text.
Result<std::string> adb_host_request(int server_port, const std::string& request, bool expect_reply = true);

class Daemon {
 public:
  explicit Daemon(DaemonOptions options);
  ~Daemon();

  // Prepares the folder, opens the Wi-Fi listener and the control socket.
  Status start();
  // Serves until `stop` is asked for.
  void wait();
  int wifi_port() const;
  std::string wifi_serial() const;

  // One control request ("rotate 1", "drop-link"); the reply lines, or an error.
  Result<std::string> control(const std::vector<std::string>& words);
  Phone& phone() { return phone_; }

 private:
  struct Listener {
    int fd = -1;
    int port = 0;
    std::thread thread;
    std::vector<std::shared_ptr<Transport>> transports;
  };
  Status open_listener(Listener& l, int port, const std::string& kind);
  void close_listener(Listener& l);
  Result<std::string> plug_cable();
  void unplug_cable();
  void reboot(const std::string& reason);
  void serve_control();
  std::string status_text();
  // The wireless debugging actions (pair-code, pair-qr); nothing for others.
  std::optional<Result<std::string>> wireless_control(const std::vector<std::string>& words);

  DaemonOptions options_;
  Phone phone_;
  mutable std::mutex mutex_;  // listeners and link flags
  std::condition_variable cv_;
  Listener wifi_;
  Listener cable_;
  bool wifi_up_ = false;
  bool cable_plugged_ = false;
  int cable_connections_ = 0;
  bool rebooting_ = false;
  int control_fd_ = -1;
  std::thread control_thread_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<TlsService> tls_;
  std::unique_ptr<Wireless> wireless_;
  std::unique_ptr<ScreenService> screen_;
};

}  // namespace orvane::phone_sim
