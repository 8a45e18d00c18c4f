// The pure parts of the client: output decoding, the device list, endpoints.
#include <algorithm>

#include "core/adb/adb.h"

namespace orvane::adb {

namespace {

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is not one.
// Also reports how many bytes of a broken sequence form its longest valid prefix.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t* valid_prefix) {
  const auto b = static_cast<unsigned char>(text[i]);
  *valid_prefix = 1;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (in_range(b, 0xC2, 0xDF)) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if (in_range(b, 0xE1, 0xEC) || in_range(b, 0xEE, 0xEF)) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (in_range(b, 0xF1, 0xF3)) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= text.size() || !in_range(static_cast<unsigned char>(text[j]), lo, hi)) {
      *valid_prefix = j - i;
      return 0;
    }
    lo = 0x80, hi = 0xBF;
  }
  return need + 1;
}

// The code point at text[i] and its length; invalid bytes read as one byte that
// is no white space.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t* length) {
  std::size_t prefix = 0;
  const std::size_t n = utf8_sequence(text, i, &prefix);
  if (n == 0) {
    *length = 1;
    return 0xFFFD;
  }
  *length = n;
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (n == 1) return b0;
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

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

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t n = utf8_sequence(bytes, i, &prefix);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += prefix;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = 0;
    if (!is_unicode_space(code_point_at(text, start, &n))) break;
    start += n;
  }
  text.remove_prefix(start);
  // Scan forward, remembering where the last non-space ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 0;
    const bool space = is_unicode_space(code_point_at(text, i, &n));
    i += n;
    if (!space) end = i;
  }
  return text.substr(0, end);
}

bool has_unicode_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 0;
    if (is_unicode_space(code_point_at(text, i, &n))) return true;
    i += n;
  }
  return false;
}

std::string AdbResult::combined_output() const {
  std::string out;
  for (std::string_view part : {trim(stdout_text), trim(stderr_text)}) {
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

    line = trim(line);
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
  const std::string_view text = trim(input);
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
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("endpoint must use host:port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty()) return fail(kHostMessage);
    if (host.find(':') != std::string_view::npos) return fail(kIpv6Message);
  }
  if (has_unicode_space(host)) return fail(kHostMessage);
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
