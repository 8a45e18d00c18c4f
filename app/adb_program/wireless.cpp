// Pairing by code, connecting (with the stale-port rediscovery), and reading
// adb's texts about wireless transports and mDNS services.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "app/adb_program/adb_program.h"
#include "core/adb/adb.h"
#include "platform/mdns.h"
#include "core/adb/args.h"
#include "core/text/text.h"

namespace orvane::adb_program {

namespace {

// The outer group is what FindAndConsume copies out, so it must stay. Only the shape is matched:
// numbers above 255 pass. The static is compiled once, on first use.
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
    // This is the only way out of the loop, so a browse takes the whole limit even after phones
    // are found; that lets several phones answer.
    if (now >= deadline) return joined;
    // duration_cast rounds down, so with 0.4 ms left it would give a wait of 0; the added 1 ms
    // keeps each wait positive. The 400 ms cap brings the loop back to its deadline check
    // regularly.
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

// The parts of `s` between the `sep` characters, empty ones included.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  // "1..2" gives "1", "" and "2", and an empty string gives one empty part. The address checks
  // rely on this, since an empty part is what makes them reject a doubled or trailing dot.
  for (std::size_t start = 0;;) {
    const auto end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ipv4(std::string_view host) {
  int parts = 0;
  for (auto part : split(host, '.')) {
    // The order matters: stoi throws on text without digits and on numbers too large for an int,
    // so it runs only on one to three digits.
    if (!all_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
  }
  return parts == 4;
}

// A DNS host name: dot-separated labels of letters, digits and "-", none
// beginning or ending with "-".
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (auto label : split(host, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
  }
  return true;
}

// adb answers "protocol fault (couldn't read status message): Success" when
// whatever listens at the address is not the phone's service: said plainly,
// with adb's own words kept for whoever helps the user.
std::optional<std::string> plain_protocol_fault(std::string_view output, std::string_view address,
                                                std::string_view service, std::string_view where) {
  if (!text::contains(output, "protocol fault")) return std::nullopt;
  return "Error: nothing at " + std::string(address) + " answered as a phone's " + std::string(service) +
         ". Check the IP:Port " + std::string(where) +
         " (it changes every time that screen opens) and that the phone is on the same network as this PC. (adb said: " +
         std::string(text::trim(output)) + ")";
}

}  // namespace

// Returns the text to show the user, or nullopt when the address is acceptable. Accepted hosts
// contain no colon, so callers may split the address at its first one.
std::optional<std::string> address_problem(std::string_view host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    return "\"" + std::string(host_port) +
           "\" has no port. Enter the IP:Port exactly as the phone shows it: the address, a colon and the port.";
  }
  const auto host = host_port.substr(0, colon);
  const auto port = host_port.substr(colon + 1);
  // As in is_ipv4, the digit and length tests come before stoi, which then sees at most 99999 and
  // cannot throw.
  if (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
      std::stoi(std::string(port)) > 65535) {
    return "The port in \"" + std::string(host_port) + "\" must be a number from 1 to 65535.";
  }
  const bool dotted = std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  if (dotted ? !is_ipv4(host) : !is_host_name(host)) {
    return "\"" + std::string(host) + "\" is not an IP address or a host name.";
  }
  return std::nullopt;
}

std::optional<std::string> pairing_code_problem(std::string_view code) {
  if (all_digits(code) && code.size() == 6) return std::nullopt;
  return "The pairing code must be the 6 digits the phone shows under \"Pair device with pairing code\".";
}

nlohmann::ordered_json to_json(const ConnectResult& r) {
  nlohmann::ordered_json j;
  j["connect"] = r.connect;
  j["grant"] = r.grant;
  j["host_port"] = r.host_port;
  return j;
}

// Input is trimmed and checked before adb is started. The installed adb is tried first, and
// own_channel is used only when adb does not know the pair command; any other adb failure is
// returned in adb's words or as the plain protocol-fault text.
std::string pair(const std::string& host_port, const std::string& code, const PairChannel& own_channel) {
  const std::string address(text::trim(host_port));
  const std::string digits(text::trim(code));
  if (address.empty() || digits.empty()) return "Enter both the pairing IP:Port and the 6-digit code.";
  if (auto problem = address_problem(address)) return "Error: " + *problem;
  if (auto problem = pairing_code_problem(digits)) return "Error: " + *problem;
  std::string output = run_adb(adb_args::pair(address, digits));
  if (auto plain = plain_protocol_fault(output, address, "pairing service",
                                        "under \"Pair device with pairing code\" on the phone")) {
    return *plain;
  }
  if (!adb_lacks_command(output)) return output;
  // An adb older than wireless debugging: pair through our own channel (the
  // QR pairing's protocol, the code as its password) and say so.
  if (!own_channel) return adb_too_old_text("pairing by code");
  const Status paired = own_channel(address, digits);
  if (!paired) {
    return "Pairing through Orvane's own pairing channel failed: " + paired.error() + "\n\n" +
           adb_too_old_text("pairing by code");
  }
  // Success still carries the too-old text, because pairing through the own channel does not give
  // this adb the ability to connect over wireless debugging.
  return "Successfully paired to " + address +
         " through Orvane's own pairing channel, since the adb in use has no pair command.\n\n" +
         adb_too_old_text("connecting to the phone");
}

// Judged by the words, ignoring case. One refusal word outweighs a connected one, so a text
// holding both counts as a failure.
bool connect_succeeded(std::string_view output) {
  const auto low = text::lower_ascii(output);
  const bool connected = text::contains(low, "connected to") || text::contains(low, "already connected");
  const bool refused =
      text::contains(low, "failed") || text::contains(low, "cannot") || text::contains(low, "unable");
  return connected && !refused;
}

// Returns adb's connect text, the grant text and the address finally used. Bad input returns early
// with the last two empty, before adb is run.
ConnectResult connect_and_grant(const std::string& host_port, const std::optional<std::string>& serial) {
  const std::string target0(text::trim(host_port));
  if (target0.empty()) {
    return {"Enter the IP:Port shown on the phone's Wireless debugging screen.", "", ""};
  }
  if (auto problem = address_problem(target0)) return {"Error: " + *problem, "", ""};
  std::string target = target0;
  std::string connect = run_adb(adb_args::connect(target));
  if (!connect_succeeded(connect)) {
    // The saved port may be stale: ask mDNS where the phone's connect service is now.
    const std::string host = target.substr(0, target.find(':'));
    // Looks for up to 5 seconds, by serial when one is known and otherwise by the host typed.
    // Finding the same address again is no reason to retry, as adb has just failed there.
    auto found = discover_connect_for(serial, host, std::chrono::seconds(5));
    if (found && *found != target) {
      auto second = run_adb(adb_args::connect(*found));
      if (connect_succeeded(second)) {
        // The target moves only once the new address has connected. If the second try fails too,
        // the first error and the user's own address are kept, so the message matches what was
        // typed.
        target = *found;
        connect = std::move(second);
      }
    }
  }
  if (auto plain = plain_protocol_fault(connect, target, "wireless-debugging service",
                                        "on the phone's Wireless debugging screen")) {
    connect = *plain;
  }
  // Must come after the retry, so that the command goes to the address that connected and not to
  // the stale port.
  std::string grant = run_adb(adb_args::shell(target, kGrantCommand));
  if (grant.empty()) grant = "Granted (no output means success).";
  return {connect, grant, target};
}

std::string discover_port() {
  const std::string output = run_adb(adb_args::mdns_services());
  if (adb_lacks_command(output)) return adb_too_old_text("finding phones by mDNS");
  // A view into output that FindAndConsume moves past each match; the loop ends when no address is
  // left. output has to outlive it.
  re2::StringPiece input(output);
  std::string found, joined;
  while (RE2::FindAndConsume(&input, any_address_re(), &found)) {
    if (!joined.empty()) joined += '\n';
    joined += found;
  }
  // Reached only when adb listed no address, and adds the full kOwnBrowseLimit of 3 seconds to the
  // call.
  if (joined.empty()) joined = browse_connect_services(kOwnBrowseLimit);
  if (joined.empty()) {
    return "No devices found via mDNS yet. Make sure Wireless debugging is on and the phone and this PC are on "
           "the same network.";
  }
  return joined;
}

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

// FullMatch demands that the whole serial be an address, so USB serials and transports named after
// an mDNS service are not counted.
bool is_wifi_address(std::string_view serial) {
  static const RE2 re(R"(\d{1,3}(?:\.\d{1,3}){3}:\d+)");
  return RE2::FullMatch(re2::StringPiece(serial.data(), serial.size()), re);
}

std::vector<std::string> parse_wireless_devices(std::string_view output) {
  std::vector<std::string> out;
  for (auto& device : adb::parse_devices(output)) {
    if (is_wifi_address(device.serial)) out.push_back(std::move(device.serial));
  }
  return out;
}

std::vector<std::string> adb_connected_wireless() { return parse_wireless_devices(run_adb(adb_args::devices())); }

// Asks the phone for its model, since a listed transport may no longer respond. Both tests are
// needed: silence means no answer, and a failure arrives as text that is not empty.
bool device_reachable(const std::string& target) {
  const std::string output = run_adb(adb_args::shell(target, "getprop ro.product.model"), kProbeLimit);
  return !text::trim(output).empty() && !adb_says_gone(output);
}

// Takes the serial out of an mDNS name: "adb-R5CT10-aBcDeF._adb-tls-connect._tcp" gives "R5CT10".
// Names of another form give nullopt.
std::optional<std::string> parse_adb_serial(std::string_view full_name) {
  const auto marker = full_name.find("._adb-tls-connect");
  if (marker == std::string_view::npos) return std::nullopt;
  auto instance = full_name.substr(0, marker);
  constexpr std::string_view prefix = "adb-";
  if (instance.substr(0, prefix.size()) != prefix) return std::nullopt;
  instance.remove_prefix(prefix.size());
  // Cutting at the last dash keeps dashes inside the serial: "AB-12-xyz" gives "AB-12". A dash at
  // position 0 would leave an empty serial, so it is refused.
  const auto dash = instance.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  return std::string(instance.substr(0, dash));
}

// Returns at the first match, unlike browse_connect_services, and gives nullopt when the limit
// passes or the browser cannot start.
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
    // A known serial decides alone and ip is then ignored, so the phone is found even after its
    // address changed. A name that yields no serial never equals one.
    const bool match = serial ? parse_adb_serial(event->full_name) == *serial : address == ip;
    if (match) return address + ":" + std::to_string(event->port);
  }
}

std::string disconnect(const std::string& address) { return run_adb(adb_args::disconnect(address)); }

}  // namespace orvane::adb_program
