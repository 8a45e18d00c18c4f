#include "app/qr_pairing/spake2.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <sstream>

#include "app/qr_pairing/test_phone_runner.h"
#include "core/base/hex.h"

namespace orvane::qr_pairing {
namespace {


std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

struct Client {
  std::vector<uint8_t> password;
  Spake2Start start;
};

// Our client against BoringSSL's server role, many passwords in one child run.
// `peer_passwords` may differ from ours to check that the keys then differ.
std::vector<std::pair<Result<Spake2Key>, std::string>> exchange_with_boringssl(
    const std::vector<std::vector<uint8_t>>& ours, const std::vector<std::vector<uint8_t>>& theirs) {
  auto m = spake2_point_m();
  auto n = spake2_point_n();
  std::vector<Client> clients;
  std::vector<std::string> lines;
  for (size_t i = 0; i < ours.size(); ++i) {
    auto start = spake2_generate_msg(ours[i], *m);
    EXPECT_TRUE(start.ok()) << start.error();
    clients.push_back({ours[i], *start});
    lines.push_back(to_hex(theirs[i].data(), theirs[i].size()) + " " + to_hex(start->message.data(), 32));
  }
  auto answers = testing::run_spake2_service(lines);
  EXPECT_EQ(answers.size(), ours.size());
  std::vector<std::pair<Result<Spake2Key>, std::string>> out;
  for (size_t i = 0; i < answers.size() && i < clients.size(); ++i) {
    std::istringstream in(answers[i]);
    std::string server_msg, server_key;
    in >> server_msg >> server_key;
    auto peer = from_hex(server_msg).value_or(std::vector<uint8_t>{});
    EXPECT_EQ(peer.size(), 32u) << answers[i];
    std::array<uint8_t, 32> peer_msg{};
    std::copy_n(peer.begin(), std::min<size_t>(32, peer.size()), peer_msg.begin());
    out.emplace_back(spake2_process_msg(peer_msg, clients[i].start.state, *n), server_key);
  }
  return out;
}

TEST(Spake2, KeysMatchBoringSslForManyPasswords) {
  std::vector<std::vector<uint8_t>> passwords;
  for (size_t i = 0; i < 200; ++i) {
    // The real shape is 10 password characters and 64 exported bytes; vary the length too.
    passwords.push_back(random_bytes(i % 3 == 0 ? 74 : 1 + i % 97));
  }
  passwords.push_back({});  // empty password
  auto results = exchange_with_boringssl(passwords, passwords);
  ASSERT_EQ(results.size(), passwords.size());
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].first.ok()) << results[i].first.error();
    EXPECT_EQ(to_hex(results[i].first->data(), 64), results[i].second) << "password #" << i;
  }
}

TEST(Spake2, OneChangedPasswordByteGivesDifferentKeys) {
  std::vector<std::vector<uint8_t>> ours, theirs;
  for (size_t i = 0; i < 40; ++i) {
    auto pw = random_bytes(74);
    auto changed = pw;
    changed[i % 74] ^= static_cast<uint8_t>(1u << (i % 8));  // inside the QR password or the exported part
    ours.push_back(pw);
    theirs.push_back(changed);
  }
  auto results = exchange_with_boringssl(ours, theirs);
  ASSERT_EQ(results.size(), ours.size());
  for (const auto& [key, theirs_hex] : results) {
    ASSERT_TRUE(key.ok());
    EXPECT_NE(to_hex(key->data(), 64), theirs_hex);
  }
}

TEST(Spake2, BothMultiplicationRoutesGiveTheSamePoint) {
  // The fast route (k/8)*(8P) must equal plain double-and-add for every
  // multiple of 8 below 8*l, on M and N which are outside the prime-order subgroup.
  auto m = spake2_point_m();
  auto n = spake2_point_n();
  ASSERT_TRUE(m.ok() && n.ok());
  std::vector<Scalar> scalars;
  Scalar zero{};
  scalars.push_back(zero);
  Scalar eight{8};
  scalars.push_back(eight);
  for (int i = 0; i < 12; ++i) {
    auto pw = random_bytes(20);
    auto start = spake2_generate_msg(pw, *m);
    ASSERT_TRUE(start.ok());
    scalars.push_back(start->state.password_scalar);
  }
  for (const auto& k : scalars) {
    for (const Point* p : {&*m, &*n}) {
      auto slow = scalarmult_raw(*p, k);
      auto fast = scalarmult_by_multiple_of_8(*p, k);
      ASSERT_TRUE(slow.ok() && fast.ok());
      EXPECT_EQ(*slow, *fast) << to_hex(k.data(), 32);
    }
  }
  EXPECT_FALSE(scalarmult_by_multiple_of_8(*m, Scalar{4}).ok());
}

TEST(Spake2, PasswordScalarIsMultipleOf8BelowEightL) {
  auto m = spake2_point_m();
  // 8*l = 0x80...00a6f7cef517bce6b2c09318d2e7ae9f68, little-endian top byte 0x80.
  for (int i = 0; i < 300; ++i) {
    auto start = spake2_generate_msg(random_bytes(static_cast<size_t>(i % 80)), *m);
    ASSERT_TRUE(start.ok());
    const Scalar& s = start->state.password_scalar;
    EXPECT_EQ(s[0] & 7, 0);
    EXPECT_LE(s[31], 0x80);
  }
}

TEST(Spake2, FixedRandomIsReproducible) {
  auto m = spake2_point_m();
  auto n = spake2_point_n();
  std::array<uint8_t, 64> random{};
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> pw = {'p', 'a', 's', 's'};
  auto a = spake2_generate_msg(pw, *m, random);
  auto b = spake2_generate_msg(pw, *m, random);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->message, b->message);
  EXPECT_EQ(a->state.private_scalar, b->state.private_scalar);
  // Any valid point works as a peer message for this check: use M's multiple.
  Point peer = *spake2_point_m();
  auto ka = spake2_process_msg(peer, a->state, *n);
  auto kb = spake2_process_msg(peer, b->state, *n);
  ASSERT_TRUE(ka.ok() && kb.ok());
  EXPECT_EQ(*ka, *kb);
}

TEST(Spake2, InvalidPeerPointIsRejected) {
  auto m = spake2_point_m();
  auto n = spake2_point_n();
  auto start = spake2_generate_msg(std::vector<uint8_t>{1, 2, 3}, *m);
  ASSERT_TRUE(start.ok());
  Point bad{};
  bad[0] = 2;  // y = 2 has no x on the curve
  auto key = spake2_process_msg(bad, start->state, *n);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "peer's SPAKE2 point is not on the curve");
}

TEST(Spake2, SmallOrderPeerPointStillGivesAKey) {
  // A point of small order unmasks to a point outside the prime-order
  // subgroup; the key must still come out (and then simply not match).
  auto m = spake2_point_m();
  auto n = spake2_point_n();
  auto start = spake2_generate_msg(std::vector<uint8_t>{9}, *m);
  ASSERT_TRUE(start.ok());
  Point identity{1};
  EXPECT_TRUE(spake2_process_msg(identity, start->state, *n).ok());
}

TEST(Spake2, ReductionMatchesLibsodium) {
  for (int i = 0; i < 50; ++i) {
    auto bytes = random_bytes(64);
    if (i == 0) std::fill(bytes.begin(), bytes.end(), 0xff);
    if (i == 1) std::fill(bytes.begin(), bytes.end(), 0);
    std::array<uint8_t, 64> in{};
    std::copy(bytes.begin(), bytes.end(), in.begin());
    Scalar expected{};
    crypto_core_ed25519_scalar_reduce(expected.data(), in.data());
    EXPECT_EQ(sc_reduce_64(in), expected);
  }
}

TEST(Spake2, DecompressPointChecksItsInput) {
  EXPECT_TRUE(spake2_point_m().ok());
  EXPECT_TRUE(spake2_point_n().ok());
  EXPECT_FALSE(decompress_point("5ada").ok());
  EXPECT_FALSE(decompress_point(std::string(64, 'z')).ok());
  EXPECT_FALSE(decompress_point("02" + std::string(62, '0')).ok());
}

}  // namespace
}  // namespace orvane::qr_pairing
