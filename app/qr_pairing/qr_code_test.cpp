/*
 * Checks the QR code from the outside, the way a phone would meet it. The secrets are measured
 * against the alphabet, the payload against a literal, and the image in two ways: zbarimg must
 * read the payload back from the decoded data URL, and each pixel must match the module matrix
 * that libqrencode gives for the same text. The zbarimg program must be on the PATH for the round
 * trip.
 */
#include "app/qr_pairing/qr_code.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>
#include <qrencode.h>

#include <cstdio>
#include <set>

#include "tests/support/temp_home.h"

namespace orvane::qr_pairing {
namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// EVP_DecodeBlock turns every four characters into three bytes and counts the "=" fill as zero
// bytes, so the fill has to be cut off afterwards. For "QQ==" it returns 3, pad is 2, and the
// single byte "A" is left.
std::vector<uint8_t> base64_decode(const std::string& text) {
  std::vector<uint8_t> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Returns what zbarimg reads from the image. Its output ends with a newline that is not part of
// the code, so trailing newlines are removed before the text can be compared with a payload.
std::string zbar_decode(const std::filesystem::path& file) {
  std::string cmd = "zbarimg --quiet --raw '" + file.string() + "' 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QrCode, SecretsComeFromTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto secrets = draw_pairing_secrets();
    ASSERT_TRUE(secrets.ok());
    // 7 characters of "adbpair" and 10 random ones; substr(7) below skips the fixed part.
    ASSERT_EQ(secrets->instance_name.size(), 17u);
    EXPECT_EQ(secrets->instance_name.rfind("adbpair", 0), 0u);
    ASSERT_EQ(secrets->password.size(), 10u);
    for (char c : secrets->instance_name.substr(7) + secrets->password) {
      EXPECT_NE(kAlphabet.find(c), std::string::npos);
      seen.insert(c);
    }
  }
  EXPECT_GT(seen.size(), 55u);  // 4000 draws reach (nearly) every character
  EXPECT_NE(draw_pairing_secrets()->password, draw_pairing_secrets()->password);
}

TEST(QrCode, PayloadText) {
  EXPECT_EQ(pairing_payload({"adbpairAbCdE12345", "pw0123456Z"}), "WIFI:T:ADB;S:adbpairAbCdE12345;P:pw0123456Z;;");
}

TEST(QrCode, DataUrlDecodesToThePayload) {
  orvane::testing::TempHome home;
  auto secrets = draw_pairing_secrets();
  ASSERT_TRUE(secrets.ok());
  const std::string payload = pairing_payload(*secrets);
  auto png = qr_png(payload);
  ASSERT_TRUE(png.ok()) << png.error();
  std::string url = png_data_url(*png);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  auto bytes = base64_decode(url.substr(prefix.size()));
  EXPECT_EQ(bytes, *png);

  auto file = home.temp() / "qr.png";
  std::filesystem::create_directories(home.temp());
  FILE* f = std::fopen(file.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  EXPECT_EQ(zbar_decode(file), payload);
}

TEST(QrCode, ImageGeometry) {
  const std::string payload = "WIFI:T:ADB;S:adbpairAbCdE12345;P:pw0123456Z;;";
  auto png = qr_png(payload);
  ASSERT_TRUE(png.ok());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
  EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_GRAY));  // 8-bit grey, no colour, no alpha
  image.format = PNG_FORMAT_GRAY;
  // PNG_IMAGE_SIZE is computed from the format, so the format is set first. Grey takes one byte
  // per pixel, which is what the index y * side + x relies on.
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));

  // Smallest version at level M: the encoder's own answer for this text.
  QRcode* code = QRcode_encodeString(payload.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  ASSERT_NE(code, nullptr);
  const unsigned modules = static_cast<unsigned>(code->width);
  // libqrencode raises a requested version that is too small for the text, so getting the same
  // version back shows that one step lower does not fit.
  QRcode* lower = QRcode_encodeString(payload.c_str(), code->version - 1, QR_ECLEVEL_M, QR_MODE_8, 1);
  EXPECT_EQ(lower->version, code->version);  // a smaller version would not hold it
  QRcode_free(lower);
  // Four quiet modules on both sides, 8 pixels each: a 33-module code would be (33 + 8) * 8 = 328
  // pixels wide.
  const unsigned side = (modules + 8) * 8;
  ASSERT_EQ(image.width, side);
  ASSERT_EQ(image.height, side);
  for (unsigned y = 0; y < side; ++y) {
    for (unsigned x = 0; x < side; ++x) {
      uint8_t p = pixels[y * side + x];
      bool quiet = x < 32 || y < 32 || x >= side - 32 || y >= side - 32;
      if (quiet) {
        ASSERT_EQ(p, 255) << x << "," << y;
        continue;
      }
      // Subtracting 32 removes the quiet zone and dividing by 8 gives the module, so pixel (40,
      // 32) is column 1 of row 0. Only bit 0 of a libqrencode module byte tells dark from light;
      // the other bits describe the module's role.
      bool dark = code->data[((y - 32) / 8) * modules + (x - 32) / 8] & 1;
      ASSERT_EQ(p, dark ? 0 : 255) << x << "," << y;
    }
  }
  QRcode_free(code);
}

}  // namespace
}  // namespace orvane::qr_pairing
