// The pure parts of the client: output decoding, the device list, endpoints.
#include <algorithm>

#include "core/adb/adb.h"
#include "core/base/utf8.h"

namespace orvane::adb {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// An unsigned 16-bit decimal: optional "+", then digits only.
std::optional<uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

const char* const kIpv6Message = "IPv6 endpoints must use [address]:port";
const char* const kHostMessage = "host is empty or contains whitespace";

}  // namespace

std::string AdbResult::combined_output() const {
  std::string out;
  for (std::string_view part : {utf8::trim(stdout_text), utf8::trim(stderr_text)}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

std::optional<std::string> AdbDevice::model() const {
  auto it = properties.find("model");
  if (it == properties.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> AdbDevice::product() const {
  auto it = properties.find("product");
  if (it == properties.end()) return std::nullopt;
  return it->second;
}

std::vector<AdbDevice> parse_devices(std::string_view text) {
  std::vector<AdbDevice> devices;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    line = utf8::trim(line);
    if (line.empty() || starts_with(line, "List of devices attached") || starts_with(line, "*")) {
      continue;
    }
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && is_ascii_space(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !is_ascii_space(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) continue;
    AdbDevice device{std::string(fields[0]), std::string(fields[1]), {}};
    for (std::size_t f = 2; f < fields.size(); ++f) {
      const std::size_t colon = fields[f].find(':');
      if (colon == std::string_view::npos) continue;
      device.properties[std::string(fields[f].substr(0, colon))] =
          std::string(fields[f].substr(colon + 1));
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

Result<AdbEndpoint> AdbEndpoint::parse(std::string_view input) {
  const std::string_view text = utf8::trim(input);
  if (text.empty()) return fail("endpoint is required");
  std::string_view host;
  std::string_view port;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail(kIpv6Message);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.empty()) return fail(kHostMessage);
    // A host with a "[" of its own has no display form that reads back.
    if (host.find('[') != std::string_view::npos) return fail(kIpv6Message);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("endpoint must use host:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty()) return fail(kHostMessage);
    if (host.find(':') != std::string_view::npos) return fail(kIpv6Message);
  }
  if (utf8::has_space(host)) return fail(kHostMessage);
  const auto number = parse_u16(port);
  if (!number || *number == 0) return fail("port must be between 1 and 65535");
  return AdbEndpoint{std::string(host), *number};
}

std::string AdbEndpoint::text() const {
  const std::string port_text = std::to_string(port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port_text;
  return host + ":" + port_text;
}

}  // namespace orvane::adb
