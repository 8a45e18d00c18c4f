// The pure parts of the client: output decoding, the device list, endpoints.
#include <algorithm>

#include "core/adb/adb.h"
#include "core/base/utf8.h"
#include "core/text/text.h"

namespace orvane::adb {

namespace {

const char* const kIpv6Message = "IPv6 endpoints must use [address]:port";
const char* const kHostMessage = "host is empty or contains whitespace";

}  // namespace

std::string AdbResult::combined_output() const {
  std::string out;
  // Both parts are views into this object's own strings, so nothing is copied until the append.
  // The newline is added only when something already precedes it, so one empty stream leaves no
  // blank line.
  for (std::string_view part : {utf8::trim(stdout_text), utf8::trim(stderr_text)}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

std::optional<std::string> AdbDevice::model() const {
  auto it = properties.find("model");
  // Nullopt means the key was absent. A listed "model:" with no value gives an empty string
  // instead.
  if (it == properties.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> AdbDevice::product() const {
  auto it = properties.find("product");
  if (it == properties.end()) return std::nullopt;
  return it->second;
}

std::vector<AdbDevice> parse_devices(std::string_view output) {
  std::vector<AdbDevice> devices;
  for (std::string_view line : text::lines(output)) {
    line = text::trim(line);
    // The trim also removes the "\r" of CRLF output, so a line holding only that counts as blank.
    if (line.empty() || line.starts_with("List of devices attached") || line.starts_with("*")) continue;
    // A tab ends the serial in the short form: an mDNS transport's name may
    // hold spaces ("... (2)"). The long form pads with spaces only.
    std::string_view serial;
    std::vector<std::string_view> fields;
    const std::size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
      serial = text::trim(line.substr(0, tab));
      fields = text::words(line.substr(tab + 1));
    } else {
      fields = text::words(line);
      if (!fields.empty()) {
        serial = fields.front();
        fields.erase(fields.begin());
      }
    }
    // A serial without a state is no usable transport, so a line such as "lonely-serial" is
    // dropped.
    if (serial.empty() || fields.empty()) continue;
    AdbDevice device{std::string(serial), std::string(fields[0]), {}};
    // Field 0 is the state, so properties start at 1. The split is at the first colon: "c:x:y"
    // gives key "c" and value "x:y". Assigning through the key lets a later duplicate win.
    for (std::size_t f = 1; f < fields.size(); ++f) {
      const std::size_t colon = fields[f].find(':');
      if (colon == std::string_view::npos) continue;
      device.properties[std::string(fields[f].substr(0, colon))] = std::string(fields[f].substr(colon + 1));
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

std::vector<std::string> ready_serials(std::string_view output) {
  std::vector<std::string> serials;
  for (auto& device : parse_devices(output)) {
    // The match is exact, so offline and unauthorized phones are left out. Moving the serial is
    // fine because the parsed list is a temporary of this loop.
    if (device.state == "device") serials.push_back(std::move(device.serial));
  }
  return serials;
}

// A leading "[" selects the bracketed form, and all else is split at its last colon. Both branches
// leave host and port as views into the input for the shared checks below.
Result<AdbEndpoint> AdbEndpoint::parse(std::string_view input) {
  const std::string_view text = utf8::trim(input);
  if (text.empty()) return fail("endpoint is required");
  std::string_view host;
  std::string_view port;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    // The order matters: the length test keeps text[close + 1] in range. "[fe80::1]" ends at its
    // bracket and is refused there.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail(kIpv6Message);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.empty()) return fail(kHostMessage);
    // A host with a "[" of its own has no display form that reads back.
    if (host.find('[') != std::string_view::npos) return fail(kIpv6Message);
  } else {
    // Taking the last colon turns "fe80::1:5555" into host "fe80::1", whose remaining colons then
    // reveal an IPv6 address without brackets.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("endpoint must use host:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty()) return fail(kHostMessage);
    if (host.find(':') != std::string_view::npos) return fail(kIpv6Message);
  }
  if (utf8::has_space(host)) return fail(kHostMessage);
  const auto number = orvane::text::parse_plain<uint16_t>(port);
  // Zero fits the type, so it needs its own test; 65536 does not fit and already yields no number.
  if (!number || *number == 0) return fail("port must be between 1 and 65535");
  return AdbEndpoint{std::string(host), *number};
}

std::string AdbEndpoint::text() const {
  const std::string port_text = std::to_string(port);
  // The brackets keep the host's colons apart from the port's, so parse can read the result back.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port_text;
  return host + ":" + port_text;
}

}  // namespace orvane::adb
