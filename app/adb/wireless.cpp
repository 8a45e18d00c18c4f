// Pairing by code, connecting (with the stale-port rediscovery), and reading
// adb's texts about wireless transports and mDNS services.
#include <re2/re2.h>

#include "app/adb/adb.h"
#include "core/adb/adb.h"
#include "platform/mdns.h"
#include "core/adb/args.h"
#include "core/text/text.h"

namespace orvane::adb {

namespace {

const RE2& any_address_re() {
  static const RE2 re(R"((\d{1,3}(?:\.\d{1,3}){3}:\d+))");
  return re;
}

// Gives the companion phone app (com.vobra.app) its one permission.
constexpr const char* kGrantCommand = "pm grant com.vobra.app android.permission.WRITE_SECURE_SETTINGS";

// How long "Auto-discover" browses by itself when adb lists nothing.
constexpr std::chrono::milliseconds kOwnBrowseLimit{3000};

// Every connect service resolved within `limit` by our own mDNS browser, as
// "ip:port" lines. An adb built without mDNS discovery (Debian's adb 34 is)
// lists nothing, while the phones are there to be seen.
std::string browse_connect_services(std::chrono::milliseconds limit) {
  auto browser = mdns::Browser::start(kConnectServiceType);
  if (!browser) return "";
  std::string joined;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return joined;
    // Waits in slices of at most 400 ms so the deadline is looked at again between events.
    // duration_cast cuts fractions off, so the added millisecond keeps a remainder of 0.6 ms from
    // becoming a wait of zero.
    const auto slice = std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1),
        std::chrono::milliseconds(400));
    auto event = (*browser)->next(slice);
    if (!event || event->kind != mdns::EventKind::Resolved || event->ipv4.empty()) continue;
    const std::string address = event->ipv4.front() + ":" + std::to_string(event->port);
    if (("\n" + joined + "\n").find("\n" + address + "\n") != std::string::npos) continue;
    if (!joined.empty()) joined += '\n';
    joined += address;
  }
}

}  // namespace

nlohmann::ordered_json to_json(const ConnectResult& r) {
  nlohmann::ordered_json j;
  j["connect"] = r.connect;
  j["grant"] = r.grant;
  j["host_port"] = r.host_port;
  return j;
}

// Every outcome comes back as text for the user. own_channel is tried only when adb says it has no
// such command; another failure, such as a wrong code, is returned in adb's own words.
std::string pair(const std::string& host_port, const std::string& code, const PairChannel& own_channel) {
  const std::string address(text::trim(host_port));
  const std::string digits(text::trim(code));
  if (address.empty() || digits.empty()) return "Enter both the pairing IP:Port and the 6-digit code.";
  std::string output = run_adb(adb_args::pair(address, digits));
  if (!adb_lacks_command(output)) return output;
  // An adb older than wireless debugging: pair through our own channel (the
  // QR pairing's protocol, the code as its password) and say so.
  if (!own_channel) return adb_too_old_text("pairing by code");
  const Status paired = own_channel(address, digits);
  if (!paired) {
    return "Pairing through Orvane's own pairing channel failed: " + paired.error() + "\n\n" +
           adb_too_old_text("pairing by code");
  }
  return "Successfully paired to " + address +
         " through Orvane's own pairing channel, since the adb in use has no pair command.\n\n" +
         adb_too_old_text("connecting to the phone");
}

// Needs a success phrase and no refusal word, because one answer can hold both: "connected to x
// but unable to authenticate" counts as failed. Lower-casing first makes the test ignore case.
bool connect_succeeded(std::string_view output) {
  const auto low = text::lower_ascii(output);
  const bool connected = text::contains(low, "connected to") || text::contains(low, "already connected");
  const bool refused =
      text::contains(low, "failed") || text::contains(low, "cannot") || text::contains(low, "unable");
  return connected && !refused;
}

// Tries the given address, then at most one rediscovered address. The grant step runs even when
// both attempts failed, so the result still carries adb's words for each step. Only a blank
// address returns before adb is run.
ConnectResult connect_and_grant(const std::string& host_port, const std::optional<std::string>& serial) {
  const std::string target0(text::trim(host_port));
  if (target0.empty()) {
    return {"Enter the IP:Port shown on the phone's Wireless debugging screen.", "", ""};
  }
  std::string target = target0;
  std::string connect = run_adb(adb_args::connect(target));
  if (!connect_succeeded(connect)) {
    // The saved port may be stale: ask mDNS where the phone's connect service is now.
    const std::string host = target.substr(0, target.find(':'));
    auto found = discover_connect_for(serial, host, std::chrono::seconds(5));
    if (found && *found != target) {
      auto second = run_adb(adb_args::connect(*found));
      // The retry replaces target and connect together, and only when it succeeded. After a failed
      // retry the caller still sees the first address with the text that belongs to it.
      if (connect_succeeded(second)) {
        target = *found;
        connect = std::move(second);
      }
    }
  }
  std::string grant = run_adb(adb_args::shell(target, kGrantCommand));
  if (grant.empty()) grant = "Granted (no output means success).";
  return {connect, grant, target};
}

// Returns either one address per line or a sentence to show, both as plain text. Addresses from
// adb's list keep their duplicates and include pairing services, since only the address pattern is
// looked for; the own browse runs only when that list gave none.
std::string discover_port() {
  const std::string output = run_adb(adb_args::mdns_services());
  if (adb_lacks_command(output)) return adb_too_old_text("finding phones by mDNS");
  re2::StringPiece input(output);
  std::string found, joined;
  while (RE2::FindAndConsume(&input, any_address_re(), &found)) {
    if (!joined.empty()) joined += '\n';
    joined += found;
  }
  if (joined.empty()) joined = browse_connect_services(kOwnBrowseLimit);
  if (joined.empty()) {
    return "No devices found via mDNS yet. Make sure Wireless debugging is on and the phone and this PC are on "
           "the same network.";
  }
  return joined;
}

// Expects the columns name, type and address. adb's heading line drops out by itself, because its
// second word is "of" and not a connect service type.
std::vector<MdnsPair> parse_mdns_transports(std::string_view output) {
  std::vector<MdnsPair> out;
  for (auto line : text::lines(output)) {
    if (line.empty()) continue;
    auto cols = text::words(line);
    if (cols.size() < 3) continue;
    if (!text::contains(cols[1], "_adb-tls-connect") || !text::contains(cols[2], ":")) continue;
    out.emplace_back(std::string(cols[0]) + "." + std::string(cols[1]), std::string(cols[2]));
  }
  return out;
}

std::vector<MdnsPair> mdns_transports() { return parse_mdns_transports(run_adb(adb_args::mdns_services())); }

bool is_wifi_address(std::string_view serial) {
  static const RE2 re(R"(\d{1,3}(?:\.\d{1,3}){3}:\d+)");
  return RE2::FullMatch(re2::StringPiece(serial.data(), serial.size()), re);
}

std::vector<std::string> parse_wireless_devices(std::string_view output) {
  std::vector<std::string> out;
  for (auto& device : parse_devices(output)) {
    if (is_wifi_address(device.serial)) out.push_back(std::move(device.serial));
  }
  return out;
}

std::vector<std::string> adb_connected_wireless() { return parse_wireless_devices(run_adb(adb_args::devices())); }

// Model name and adb's error text arrive in the same string, so a non-empty answer is not enough:
// it must also be free of the words that mean the phone is gone.
bool device_reachable(const std::string& target) {
  const std::string output = run_adb(adb_args::shell(target, "getprop ro.product.model"), kProbeLimit);
  return !text::trim(output).empty() && !adb_says_gone(output);
}

// Cuts at the last dash because a serial may hold dashes itself: "adb-R58M-12-3-Xyz1" gives
// "R58M-12-3". A dash at position 0 would mean an empty serial, so that gives nothing.
std::optional<std::string> parse_adb_serial(std::string_view full_name) {
  const auto marker = full_name.find("._adb-tls-connect");
  if (marker == std::string_view::npos) return std::nullopt;
  auto instance = full_name.substr(0, marker);
  constexpr std::string_view prefix = "adb-";
  if (instance.substr(0, prefix.size()) != prefix) return std::nullopt;
  instance.remove_prefix(prefix.size());
  const auto dash = instance.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return std::string(instance.substr(0, dash));
}

std::optional<std::string> discover_connect_for(const std::optional<std::string>& serial, const std::string& ip,
                                                std::chrono::milliseconds limit) {
  auto browser = mdns::Browser::start(kConnectServiceType);
  if (!browser) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    const auto slice = std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1),
        std::chrono::milliseconds(400));
    auto event = (*browser)->next(slice);
    if (!event || event->kind != mdns::EventKind::Resolved || event->ipv4.empty()) continue;
    const std::string& address = event->ipv4.front();
    // With a serial, ip is ignored, so a phone whose address changed is still found. A service
    // name that yields no serial compares unequal to any given one and is passed over.
    const bool match = serial ? parse_adb_serial(event->full_name) == *serial : address == ip;
    if (match) return address + ":" + std::to_string(event->port);
  }
}

std::string disconnect(const std::string& address) { return run_adb(adb_args::disconnect(address)); }

}  // namespace orvane::adb
