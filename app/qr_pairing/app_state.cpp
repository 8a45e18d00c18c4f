/*
 * Connects the pairing code to the real system: the mDNS browsers, the adb key and the network.
 * Each call of the starter makes one instance whose browse and shutdown functions share a list of
 * browsers. pair_with_code goes its own way without mDNS, straight to a given address, and runs
 * the same key check first.
 */
#include "app/qr_pairing/app_state.h"

#include <mutex>
#include <vector>

#include "app/adb_program/adb_program.h"
#include "core/base/try.h"
#include "platform/mdns.h"
#include "app/qr_pairing/pairing_channel.h"
#include "core/text/text.h"
#include "platform/net.h"

namespace orvane::qr_pairing {
namespace {

// The browsers of one instance. Browses hold only weak references, so a
// shutdown ends every browser at once even while a browse is still held.
struct Browsers {
  // Guards `running`, which browse and shutdown may touch from different threads.
  std::mutex mutex;
  std::vector<std::shared_ptr<mdns::Browser>> running;
};

MdnsEvent to_event(const mdns::ServiceEvent& e) {
  return {e.kind == mdns::EventKind::Resolved, {e.full_name, e.ipv4, e.port}};
}

}  // namespace

MdnsStarter system_mdns_starter() {
  return []() -> Result<MdnsInstance> {
    auto browsers = std::make_shared<Browsers>();
    MdnsInstance instance;
    instance.browse = [browsers](const std::string& type) -> Result<MdnsBrowse> {
      auto started = TRY(mdns::Browser::start(type));
      std::shared_ptr<mdns::Browser> browser(std::move(started));
      {
        std::lock_guard<std::mutex> lock(browsers->mutex);
        // This list keeps the browser alive; the function handed out below holds only a weak
        // reference.
        browsers->running.push_back(browser);
      }
      std::weak_ptr<mdns::Browser> weak = browser;
      return MdnsBrowse{[weak](std::chrono::milliseconds wait) -> std::optional<MdnsEvent> {
        // The lock keeps the browser alive through the wait, so a shutdown in the middle destroys
        // it only once next() has returned. An ended browser and a wait without an event both
        // answer nullopt.
        auto b = weak.lock();
        if (!b) return std::nullopt;
        auto event = b->next(wait);
        if (!event) return std::nullopt;
        return to_event(*event);
      }};
    };
    instance.shutdown = [browsers] {
      // Declared outside the locked block, so the browsers are destroyed after the mutex is
      // released and a slow ending does not hold up browse.
      std::vector<std::shared_ptr<mdns::Browser>> ending;
      {
        std::lock_guard<std::mutex> lock(browsers->mutex);
        ending.swap(browsers->running);
      }
    };
    return instance;
  };
}

Status pair_with_code(const std::string& host_port, const std::string& code) {
  const auto colon = host_port.rfind(':');
  const auto port = colon == std::string::npos ? std::nullopt : text::parse_unsigned(host_port.substr(colon + 1), 65535);
  if (!port || *port == 0 || colon == 0) return fail(host_port + " is not an IP:Port address");
  // Has to come before the exchange, which reads the public key through read_own_adb_pubkey.
  TRY(adb_program::ensure_adb_key());
  const QrPairingTimings timings;
  const auto millis = [](auto d) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  auto sock = platform::connect_ipv4(host_port.substr(0, colon), static_cast<uint16_t>(*port), millis(timings.connect_limit));
  if (!sock) return fail("could not connect to " + host_port + ": " + sock.error());
  TRY(configure_pairing_socket(*sock, millis(timings.read_timeout)));
  PairingExchange exchange;
  // Points at the local socket, which therefore has to outlive the exchange.
  exchange.socket = &*sock;
  exchange.password = code;
  exchange.read_public_key = [] { return read_own_adb_pubkey(); };
  exchange.log = [](const std::string&) {};
  Status paired = run_pairing_exchange(exchange);
  // The result is kept first so that the socket is closed after a failed exchange as well.
  sock->close();
  return paired;
}

std::shared_ptr<QrPairingState> make_qr_pairing_state(QrPairingTimings timings, std::filesystem::path log_path) {
  QrPairingDeps deps;
  deps.ensure_adb_key = [] { return adb_program::ensure_adb_key(); };
  deps.read_public_key = [] { return read_own_adb_pubkey(); };
  deps.parse_adb_serial = [](const std::string& name) { return adb_program::parse_adb_serial(name); };
  deps.start_mdns = system_mdns_starter();
  deps.log_path = std::move(log_path);
  deps.timings = timings;
  return std::make_shared<QrPairingState>(std::move(deps));
}

}  // namespace orvane::qr_pairing
