// SPAKE2 against known answers: each vector is one exchange with BoringSSL's
// server role, recorded once with the test phone: our password and random
// bytes give our message, and the server's message then gives the key it
// computed. Needs no test phone, so it runs wherever the app is built.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "app/qr_pairing/spake2.h"
#include "core/base/hex.h"

namespace orvane::qr_pairing {
namespace {

struct Vector {
  const char* password;
  const char* random;
  const char* our_message;
  const char* server_message;
  const char* key;
};

// A 74-byte password (the QR password and the exported bytes), a 10-byte one
// and a 1-byte one.
const Vector kVectors[] = {
    {"41484f565d646b72474e555c636a71464d545b626970454c535a61686f444b525960676e434a51585f666d424950575e656c41484f565d646b72474e555c636a71464d545b626970454c",
     "010e1b2835424f5c697683909daab7c4d1deebf805121f2c394653606d7a8794"
     "a1aebbc8d5e2effc091623303d4a5764717e8b98a5b2bfccd9e6f3000d1a2734",
     "f28a4e2c55c4299ed0299738f75668904bddf8594b39c447911cb88bddc841a6",
     "21a6b000fb36b147e07b8f4c6358ff67877e4b4eecddfb7750175e9a71fe4ea2",
     "b509a008eb5e4965e11d7fde7d7a013c0a84aaf7fb338cd9ac925e2008de8356"
     "fa3d0a97907f9c4646cda89cdd03193b556022ace031d0c0aab3c73b5ff82aae"},
    {"424950575e656c41484f",
     "0613202d3a4754616e7b8895a2afbcc9d6e3f0fd0a1724313e4b5865727f8c99"
     "a6b3c0cddae7f4010e1b2835424f5c697683909daab7c4d1deebf805121f2c39",
     "b02cc990075f8b0648c79e48ef88aab8c6e9caad2bfe88f16960e9a1481020cc",
     "08633f3d6b45ce5d66b0a547ef522da4a7840b7a6bbce06a7f8de1b230582b6d",
     "9a687d2b2d1218c86da7c3e09451ecdc8d534c97f1e6485e9d4e7b6f269bc7b9"
     "81e178aca37e456b6e7c27616fc3f3854feae1c00b03644ed294f0f22758bc2a"},
    {"43",
     "0b1825323f4c596673808d9aa7b4c1cedbe8f5020f1c293643505d6a7784919e"
     "abb8c5d2dfecf90613202d3a4754616e7b8895a2afbcc9d6e3f0fd0a1724313e",
     "eb54102c0ce209aeb05c1c00201d2d4f55ef28ce0481b0f61feb01858f70a170",
     "a35279145665527c5e62453d4c297453e7765c45368a77bbb84929d3c21b3feb",
     "3c41df22d7039fa5bdfea6b2933f4fff52d3be2424d6517408fb94e361712ddd"
     "3f9c327231cc5b2f44432497d5ab893c730d62dab8c6476a3f8e8e5935cd6e64"},
};

std::vector<uint8_t> bytes(const char* hex) { return from_hex(hex).value_or(std::vector<uint8_t>{}); }

TEST(Spake2Vectors, OurMessageAndKeyMatchBoringSslsRecordedExchange) {
  auto m = spake2_point_m();
  auto n = spake2_point_n();
  ASSERT_TRUE(m.ok() && n.ok());
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.password);
    std::array<uint8_t, 64> random{};
    const auto r = bytes(v.random);
    ASSERT_EQ(r.size(), random.size());
    std::copy(r.begin(), r.end(), random.begin());
    auto start = spake2_generate_msg(bytes(v.password), *m, random);
    ASSERT_TRUE(start.ok()) << start.error();
    EXPECT_EQ(to_hex(start->message.data(), start->message.size()), v.our_message);
    const auto peer_bytes = bytes(v.server_message);
    ASSERT_EQ(peer_bytes.size(), 32u);
    std::array<uint8_t, 32> peer{};
    std::copy(peer_bytes.begin(), peer_bytes.end(), peer.begin());
    auto key = spake2_process_msg(peer, start->state, *n);
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(to_hex(key->data(), key->size()), v.key);
    // A different password with the same random bytes reaches another key.
    auto other_password = bytes(v.password);
    other_password.back() ^= 1;
    auto other = spake2_generate_msg(other_password, *m, random);
    ASSERT_TRUE(other.ok());
    auto other_key = spake2_process_msg(peer, other->state, *n);
    ASSERT_TRUE(other_key.ok());
    EXPECT_NE(to_hex(other_key->data(), other_key->size()), v.key);
  }
}

}  // namespace
}  // namespace orvane::qr_pairing
