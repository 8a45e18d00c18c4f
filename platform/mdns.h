// Browsing and resolving DNS-SD services on the local network (mDNS), through
// the system's mDNS daemon (Avahi on Linux).
//
//   auto browser = mdns::Browser::start("_adb-tls-connect._tcp.local.");
//   if (!browser) { /* browser.error(): e.g. the daemon is not running */ }
//   while (auto event = (*browser)->next(std::chrono::milliseconds(400))) { ... }
//
// The browser runs on its own thread; events queue up until `next` takes them.
// Destroying the browser shuts it down.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace orvane::mdns {

enum class EventKind {
  Resolved,  // a service was found and resolved: addresses and port are set
  Removed,   // a service went away: only the names are set
};

struct ServiceEvent {
  EventKind kind = EventKind::Resolved;
  // Instance name, service type and domain joined by "." with a final ".",
  // e.g. "adb-R58M123-Xyz1._adb-tls-connect._tcp.local.".
  std::string full_name;
  std::string instance;           // e.g. "adb-R58M123-Xyz1"
  std::string host;               // the target host name, e.g. "android.local"
  std::vector<std::string> ipv4;  // dotted decimal; empty when it has none
  uint16_t port = 0;
};

class Browser {
 public:
  // Starts browsing one service type, written with or without the domain
  // ("_adb-tls-connect._tcp" or "_adb-tls-connect._tcp.local."). Fails with a
  // readable text when the mDNS daemon cannot be reached.
  static Result<std::unique_ptr<Browser>> start(const std::string& service_type);

  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Waits at most `slice` for the next event.
  std::optional<ServiceEvent> next(std::chrono::milliseconds slice);

  struct State;

 private:
  explicit Browser(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvane::mdns
