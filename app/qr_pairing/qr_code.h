// What the QR code carries and how it is drawn: the session's random instance
// name and password, the payload text, and the code as a PNG data URL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace orvane::qr_pairing {

// `count` characters of [A-Za-z0-9], each a 32-bit secure random value modulo 62.
Result<std::string> random_alphanumeric(std::size_t count);

struct PairingSecrets {
  std::string instance_name;  // "adbpair" + 10 random characters
  std::string password;       // 10 random characters
};
Result<PairingSecrets> draw_pairing_secrets();

// "WIFI:T:ADB;S:" + name + ";P:" + password + ";;"
std::string pairing_payload(const PairingSecrets& secrets);

// The QR code of `text` (automatic modes, smallest version, level M) as an
// 8-bit grey PNG: 8x8 pixels per module, dark 0, light 255, 4-module quiet zone.
Result<std::vector<uint8_t>> qr_png(const std::string& text);

// "data:image/png;base64," + standard Base64 with "=" fill.
std::string png_data_url(const std::vector<uint8_t>& png);

}  // namespace orvane::qr_pairing
