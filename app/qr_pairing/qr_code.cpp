/*
 * Draws the random secrets for a pairing and turns text into a QR code image. The strings from
 * draw_pairing_secrets go into pairing_payload, qr_png renders such a text as a grey PNG, and
 * png_data_url wraps the image for a web page. No state is kept between calls.
 */
#include "app/qr_pairing/qr_code.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/base/try.h"

namespace orvane::qr_pairing {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kModulePixels = 8;
constexpr unsigned kQuietModules = 4;

}  // namespace

Result<std::string> random_alphanumeric(std::size_t count) {
  std::vector<uint8_t> bytes(count * 4);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail("secure random generator failed");
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t value = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 | uint32_t{bytes[4 * i + 2]} << 16 |
                     uint32_t{bytes[4 * i + 3]} << 24;
    // 2^32 leaves a remainder of 4 when divided by 62, so A to D each have 69273667 of the
    // possible values and the other characters 69273666, a negligible difference.
    out += kAlphabet[value % kAlphabet.size()];
  }
  return out;
}

Result<PairingSecrets> draw_pairing_secrets() {
  auto name = TRY(random_alphanumeric(10));
  auto password = TRY(random_alphanumeric(10));
  return PairingSecrets{"adbpair" + name, password};
}

// The strings go in unescaped, which suits the letters and digits of draw_pairing_secrets; a
// semicolon in one would end its field early.
std::string pairing_payload(const PairingSecrets& secrets) {
  return "WIFI:T:ADB;S:" + secrets.instance_name + ";P:" + secrets.password + ";;";
}

Result<std::vector<uint8_t>> qr_png(const std::string& text) {
  // Version 0 asks for the smallest that fits; the 8-bit hint with case
  // sensitivity lets the encoder pick numeric/alphanumeric/byte segments itself.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return fail(std::string("could not build the QR code: ") + std::strerror(errno));
  const auto modules = static_cast<unsigned>(code->width);
  // A code 29 modules wide gives (29 + 8) * 8 = 296 pixels a side.
  const unsigned side = (modules + 2 * kQuietModules) * kModulePixels;
  std::vector<uint8_t> pixels(static_cast<std::size_t>(side) * side, 255);
  for (unsigned my = 0; my < modules; ++my) {
    for (unsigned mx = 0; mx < modules; ++mx) {
      // The lowest bit is the module's colour, 1 for dark; the others describe its role.
      if ((code->data[my * modules + mx] & 1u) == 0) continue;
      for (unsigned py = 0; py < kModulePixels; ++py) {
        std::size_t row = (kQuietModules + my) * kModulePixels + py;
        std::size_t col = (kQuietModules + mx) * kModulePixels;
        std::memset(&pixels[row * side + col], 0, kModulePixels);
      }
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = side;
  image.height = side;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With a null buffer the call only measures, so the second call can write into a vector of the
  // right size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    return fail(std::string("could not encode the QR code image: ") + image.message);
  }
  std::vector<uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) {
    return fail(std::string("could not encode the QR code image: ") + image.message);
  }
  png.resize(size);
  return png;
}

std::string png_data_url(const std::vector<uint8_t>& png) {
  // Four characters for each started group of three bytes, plus the terminating zero
  // EVP_EncodeBlock writes: 10 bytes need 17, and the resize to n = 16 drops the zero.
  std::string encoded(4 * ((png.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), png.data(), static_cast<int>(png.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "data:image/png;base64," + encoded;
}

}  // namespace orvane::qr_pairing
