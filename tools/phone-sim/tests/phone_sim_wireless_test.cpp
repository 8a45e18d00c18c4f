// Wireless debugging of the virtual phone through the real adb (a private
// adb server per test): pairing by code, the TLS-only connect service that
// refuses keys it never paired, and the tools the build runs beside adb.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/eventually.h"
#include "tests/support/adb_program.h"
#include "tests/support/temp_home.h"
#include "tools/phone-sim/tests/adb_harness.h"
#include "tools/phone-sim/tls.h"
#include "tools/phone-sim/wireless.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::phone_sim::testing::PhoneHarness;
using orvane::phone_sim::testing::Ran;
using orvane::phone_sim::testing::run;
using orvane::testing::read_file;

namespace {

// What one opened pairing offers: where adb must connect, and the code it must give there.
struct Pairing {
  std::string address;
  std::string code;
};

// Asks the running phone for a pairing and splits the reply at white space, address first. A
// failed command is recorded but does not stop the caller, who may then get empty fields.
Pairing open_pairing(const PhoneHarness& phone) {
  const Ran r = phone.ctl({"pair-code"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::istringstream in(r.out);
  Pairing p;
  in >> p.address >> p.code;
  return p;
}

// Starts a phone that takes TLS connections only. A failed start leaves the serial empty, and
// SetUp() then stops the test before its body; a constructor could not do that with ASSERT.
class TlsPhoneTest : public ::testing::Test {
 protected:
  TlsPhoneTest() : phone({"--tls"}) {}
  void SetUp() override { ASSERT_FALSE(phone.serial.empty()) << phone.start_error; }
  // The public half of adb's own key in the test's private home; adb must have created it before
  // this is read.
  std::string own_key() const { return read_file(phone.home.home() / ".android" / "adbkey.pub"); }
  PhoneHarness phone;
};

TEST_F(TlsPhoneTest, AKeyNeverPairedIsRefused) {
  (void)phone.adb({"keygen", (phone.home.home() / ".android" / "adbkey").string()});
  const Ran connect = phone.adb({"connect", phone.serial});
  // adb's reply to connect is printed but not judged. What counts is that the phone does not get
  // listed as ready within three seconds.
  EXPECT_FALSE(phone.wait_listed(phone.serial, true, 3s)) << connect.out << connect.err;
  // Even when addressed directly, the shell must not run: its "in" may not come back.
  EXPECT_EQ(phone.adb({"-s", phone.serial, "shell", "echo", "in"}).out.find("in\n"), std::string::npos);
}

TEST_F(TlsPhoneTest, PairByCodeThenConnectOverTls) {
  const Pairing pairing = open_pairing(phone);
  ASSERT_EQ(pairing.code.size(), 6u);
  EXPECT_EQ(pairing.address.rfind("127.0.0.1:", 0), 0u);
  const Ran paired = phone.adb({"pair", pairing.address, pairing.code});
  EXPECT_NE(paired.out.find("Successfully paired to " + pairing.address), std::string::npos) << paired.out << paired.err;
  // The phone remembers the PC's key.
  const fs::path keys = orvane::phone_sim::trusted_keys_file(phone.dir);
  // adb reporting success does not prove that the phone's file is already written, so poll for it.
  ASSERT_TRUE(orvane::testing::eventually([&] { return !read_file(keys).empty(); }));
  const std::string key = own_key();
  // Compares only up to the first space, which is the base64 key; the name after it may differ.
  EXPECT_EQ(read_file(keys).substr(0, key.find(' ')), key.substr(0, key.find(' ')));

  const Ran connect = phone.adb({"connect", phone.serial});
  EXPECT_NE(connect.out.find("connected to " + phone.serial), std::string::npos)
      << connect.out << connect.err << read_file(phone.dir / "daemon.log");
  ASSERT_TRUE(phone.wait_listed(phone.serial, true, 10s));
  EXPECT_EQ(phone.adb({"-s", phone.serial, "shell", "getprop", "ro.serialno"}).out, "E2E0042\n");
  // A file crosses TLS both ways in many records.
  std::string bytes;
  // Multiples of 7919 keep the text changing, so lost or swapped pieces show. A TLS record carries
  // at most 16384 bytes, so 300000 need at least 19.
  for (int i = 0; bytes.size() < 300000; ++i) bytes += std::to_string(i * 7919) + (i % 13 == 0 ? "\n" : " ");
  const fs::path local = phone.home.temp() / "big.txt";
  std::ofstream(local, std::ios::binary) << bytes;
  EXPECT_EQ(phone.adb({"-s", phone.serial, "push", local.string(), "/data/local/tmp/big.txt"}).code, 0);
  // EXPECT_TRUE keeps a mismatch from printing both 300 KB strings.
  EXPECT_TRUE(phone.adb({"-s", phone.serial, "exec-out", "cat", "/data/local/tmp/big.txt"}).out == bytes);

  // The link drops and comes back on a new port: the paired key still counts.
  EXPECT_EQ(phone.ctl({"drop-link"}).code, 0);
  const std::string moved = phone.ctl({"restore-link", "new"}).out;
  // The first line of the reply is the new address; phone.serial still names the old port, so it
  // is not used from here on.
  const std::string address = moved.substr(0, moved.find('\n'));
  EXPECT_NE(phone.adb({"connect", address}).out.find("connected to " + address), std::string::npos);
  EXPECT_TRUE(phone.wait_listed(address, true, 10s));
}

TEST_F(TlsPhoneTest, AWrongCodeDoesNotPair) {
  const Pairing pairing = open_pairing(phone);
  // Picks a code sure to differ: 000000, or 111111 when the real one happens to be 000000.
  const std::string wrong = pairing.code == "000000" ? "111111" : "000000";
  const Ran paired = phone.adb({"pair", pairing.address, wrong});
  EXPECT_EQ(paired.out.find("Successfully paired"), std::string::npos) << paired.out;
  // A failed pairing must leave no key behind, or a later connect would be let in.
  EXPECT_TRUE(read_file(orvane::phone_sim::trusted_keys_file(phone.dir)).empty());
  EXPECT_FALSE(phone.wait_listed(phone.serial, true, 1s));
}

// Builds a key record by hand, encodes it, and checks that matching depends on both numbers and
// not on how the text around them looks.
TEST(TrustedKeys, MatchesTheModulusAndExponentOfAnAdbKeyRecord) {
  // A record of Android's RSA key layout: 64 words, n0inv, modulus words
  // (least significant first), R^2 words, exponent 65537.
  std::string record(524, '\0');
  record[0] = 64;
  // The modulus fills bytes 8 to 263 after two four-byte words. Values run from 1 to 255, and the
  // last, 256, wraps to 0, so the big-endian form below begins with a zero byte.
  for (int i = 0; i < 256; ++i) record[8 + i] = static_cast<char>(i + 1);
  // 65537 is 0x00010001, stored little-endian as 01 00 01 00 from byte 520.
  record[520] = 0x01;
  record[522] = 0x01;
  static const char* kTable = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Base64 turns three bytes into four characters. 524 is 174 groups of three plus two bytes, so
  // the text ends in one '='.
  for (std::size_t i = 0; i < record.size(); i += 3) {
    const uint32_t chunk = static_cast<uint8_t>(record[i]) << 16 |
                           (i + 1 < record.size() ? static_cast<uint8_t>(record[i + 1]) << 8 : 0) |
                           (i + 2 < record.size() ? static_cast<uint8_t>(record[i + 2]) : 0);
    b64 += kTable[(chunk >> 18) & 63];
    b64 += kTable[(chunk >> 12) & 63];
    b64 += i + 1 < record.size() ? kTable[(chunk >> 6) & 63] : '=';
    b64 += i + 2 < record.size() ? kTable[chunk & 63] : '=';
  }
  std::string modulus;  // big-endian
  for (int i = 255; i >= 0; --i) modulus.push_back(static_cast<char>(i + 1));
  // A line that is no key must be skipped without ending the search, and the name after the key
  // ignored.
  EXPECT_TRUE(orvane::phone_sim::key_trusted("junk\n" + b64 + " user@host\n", modulus, 65537));
  // An extra leading zero byte does not change the number, so the key must still match.
  EXPECT_TRUE(orvane::phone_sim::key_trusted(b64, std::string(1, '\0') + modulus, 65537));
  EXPECT_FALSE(orvane::phone_sim::key_trusted(b64, modulus, 3));
  // One changed bit in the modulus makes it another key, though the exponent is right.
  modulus[10] ^= 1;
  EXPECT_FALSE(orvane::phone_sim::key_trusted(b64, modulus, 65537));
  EXPECT_FALSE(orvane::phone_sim::key_trusted("", modulus, 65537));
}

// adb 34 runs from its private folder while bookworm's dexdump, which needs the
// Android libraries of bookworm, still runs.
TEST(Toolchain, Adb34AndDexdumpBothRun) {
  const Ran version = run({orvane::testing::test_adb(), "version"});
  EXPECT_NE(version.out.find("Version 34."), std::string::npos) << orvane::testing::test_adb() << ": " << version.out << version.err;
  const char* archive = std::getenv("PHONE_SIM_TEST_ARCHIVE");
  // Without a usable archive only dexdump's start is tested: a library mismatch would show as an
  // undefined symbol, while its own "No file specified" proves that it ran.
  if (archive == nullptr || *archive == '\0' || !fs::exists(archive)) {
    const Ran usage = run({"dexdump"});
    EXPECT_EQ(usage.err.find("undefined symbol"), std::string::npos) << usage.err;
    EXPECT_NE(usage.err.find("No file specified"), std::string::npos) << usage.err;
    // Leaves the test here and reports it as skipped, so the missing archive stays visible in the
    // results.
    GTEST_SKIP() << "no agent archive built; dexdump ran without one";
  }
  const Ran dump = run({"dexdump", "-f", archive});
  EXPECT_EQ(dump.code, 0) << dump.err;
  EXPECT_NE(dump.out.find("Opened '"), std::string::npos) << dump.out.substr(0, 400) << dump.err;
}

}  // namespace
