/*
 * Computes the client half of a password-based key agreement, with libsodium for curve points and
 * OpenSSL for big integers and SHA-512. spake2_generate_msg turns the password into s and random
 * bytes into x, and sends x*B + s*M, B being the curve's base point. spake2_process_msg needs the
 * state from that same call: it takes s*N off the peer's message, multiplies the rest by x and
 * hashes the whole exchange into the key. A different password on the other side is not reported
 * as an error; the two keys simply differ.
 */
#include "app/qr_pairing/spake2.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/try.h"

namespace orvane::qr_pairing {
namespace {

constexpr std::string_view kOrderHex = "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed";
constexpr std::string_view kPointMHex = "5ada7e4bf6ddd9adb6626d32131c6b5c51a1e347a3478f53cfcf441b88eed12e";
constexpr std::string_view kPointNHex = "10e3df0ae37d8e7a99b5fe74b44672103dbddcbd06af680d71329a11693bc778";
constexpr std::string_view kConstantsBroken = "hardcoded M/N point constants must be valid curve points";
constexpr std::string_view kPeerNotOnCurve = "peer's SPAKE2 point is not on the curve";
// Both names carry their terminating zero byte: 16 bytes each.
constexpr char kMyName[] = "adb pair client";
constexpr char kTheirName[] = "adb pair server";

// The neutral point (x = 0, y = 1): y is stored little-endian, so only the first byte is set.
const Point kIdentity = {1};

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A result of 1 means the library was already initialised, so only negative values count as
    // failure.
    if (sodium_init() < 0) std::abort();  // the library cannot work at all
  });
}

Bn bn_from_le(std::span<const uint8_t> bytes) {
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Fits every value used here: all are below 8*l < 2^256.
Scalar bn_to_scalar(const BIGNUM* bn) {
  Scalar out{};
  BN_bn2lebinpad(bn, out.data(), static_cast<int>(out.size()));
  return out;
}

const BIGNUM* order_l() {
  static const Bn l = [] {
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, std::string(kOrderHex).c_str());
    return Bn(bn);
  }();
  return l.get();
}

// Adding the identity makes the library decode p and check the curve equation without demanding
// the prime-order subgroup. The library's stricter crypto_core_ed25519_is_valid_point would turn
// down M and N, which lie outside it.
bool decodes(const Point& p) {
  Point out;
  return crypto_core_ed25519_add(out.data(), p.data(), kIdentity.data()) == 0;
}

Result<Point> add(const Point& a, const Point& b) {
  Point out;
  if (crypto_core_ed25519_add(out.data(), a.data(), b.data()) != 0) return fail("point addition failed");
  return out;
}

// k*P where P lies in the prime-order subgroup or is the identity. The library
// refuses the identity as input and as result; both mean the identity here.
Point mul_subgroup(const Scalar& k, const Point& p) {
  Point out;
  // Every refusal becomes the identity, so a p outside the subgroup would give a wrong point and
  // no error; pass in only points already multiplied by 8.
  if (crypto_scalarmult_ed25519_noclamp(out.data(), k.data(), p.data()) != 0) return kIdentity;
  return out;
}

// Doubles three times: P, 2P, 4P, 8P. The curve's cofactor is 8, so the result is in the
// prime-order subgroup for any valid P.
Result<Point> times_8(const Point& p) {
  Point acc = p;
  for (int i = 0; i < 3; ++i) {
    acc = TRY(add(acc, acc));
  }
  return acc;
}

// 8*M and 8*N are the same on every exchange; computing them costs three
// point additions, so keep the few that were asked for.
Result<Point> times_8_remembered(const Point& p) {
  static std::mutex mutex;
  static std::vector<std::pair<Point, Point>> known;
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [point, eight] : known) {
    if (point == p) return eight;
  }
  auto eight = times_8(p);
  // Failures are not stored, and once four points are held any further one is computed anew on
  // each call. The lock is held throughout, so two threads cannot add the same point twice.
  if (eight && known.size() < 4) known.emplace_back(p, *eight);
  return eight;
}

Scalar shift_right_3(const Scalar& k) {
  Scalar out{};
  for (size_t i = 0; i < k.size(); ++i) {
    unsigned next = i + 1 < k.size() ? k[i + 1] : 0u;
    // The low three bits of the next higher byte move into the top of this one. For 264, bytes 08
    // 01, the first byte becomes 1 | 32 = 33 and the second 0.
    out[i] = static_cast<uint8_t>((k[i] >> 3) | (next << 5));
  }
  return out;
}

std::array<uint8_t, 64> sha512(std::span<const uint8_t> data) {
  std::array<uint8_t, 64> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha512(), nullptr);
  return out;
}

void hash_with_length(EVP_MD_CTX* ctx, const void* data, size_t size) {
  std::array<uint8_t, 8> len{};
  // The length goes in as 8 little-endian bytes, so 16 gives 10 followed by seven zero bytes. It
  // fixes where each field ends in the hash; widening to 64 bits first keeps shifts up to 56 valid
  // where size_t is narrower.
  for (size_t i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  EVP_DigestUpdate(ctx, len.data(), len.size());
  EVP_DigestUpdate(ctx, data, size);
}

}  // namespace

Result<Point> decompress_point(std::string_view hex) {
  ensure_sodium();
  Point p{};
  size_t used = 0;
  if (hex.size() != 64 ||
      sodium_hex2bin(p.data(), p.size(), hex.data(), hex.size(), nullptr, &used, nullptr) != 0 ||
      used != p.size()) {
    return fail("invalid point encoding");
  }
  if (!decodes(p)) return fail("invalid point encoding");
  return p;
}

Result<Point> spake2_point_m() {
  auto p = decompress_point(kPointMHex);
  if (!p) return fail(std::string(kConstantsBroken));
  return p;
}

Result<Point> spake2_point_n() {
  auto p = decompress_point(kPointNHex);
  if (!p) return fail(std::string(kConstantsBroken));
  return p;
}

Scalar sc_reduce_64(std::span<const uint8_t, 64> bytes) {
  BnCtx ctx(BN_CTX_new());
  Bn value = bn_from_le(bytes);
  Bn rem(BN_new());
  // The remainder is in 0..l-1, so it fits in 32 bytes.
  BN_nnmod(rem.get(), value.get(), order_l(), ctx.get());
  return bn_to_scalar(rem.get());
}

Result<Point> scalarmult_raw(const Point& p, const Scalar& k) {
  ensure_sodium();
  if (!decodes(p)) return fail("invalid point encoding");
  Point acc = kIdentity;
  // Works from the top bit down, doubling before each optional addition: k = 5 (binary 101) gives
  // P, 2P, then 4P + P. Reducing k modulo l first would change the result for a P outside the
  // prime-order subgroup, where l*P is not the identity.
  for (int bit = 255; bit >= 0; --bit) {
    acc = TRY(add(acc, acc));
    if ((k[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1u) {
      acc = TRY(add(acc, p));
    }
  }
  return acc;
}

Result<Point> scalarmult_by_multiple_of_8(const Point& p, const Scalar& k) {
  ensure_sodium();
  // The lowest byte is enough for this test, since 256 is itself a multiple of 8. Without it the
  // shift below would silently drop the remainder.
  if (k[0] & 7u) return fail("scalar is not a multiple of 8");
  auto p8 = times_8_remembered(p);
  if (!p8) return p8.err();
  return mul_subgroup(shift_right_3(k), *p8);
}

Result<Spake2Start> spake2_generate_msg(std::span<const uint8_t> password, const Point& m) {
  std::array<uint8_t, 64> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return fail("secure random generator failed");
  }
  return spake2_generate_msg(password, m, random);
}

Result<Spake2Start> spake2_generate_msg(std::span<const uint8_t> password, const Point& m,
                                        std::span<const uint8_t, 64> random) {
  ensure_sodium();
  Spake2State state;
  BnCtx ctx(BN_CTX_new());
  const BIGNUM* l = order_l();

  // x = 8*r mod l: the factor 8 clears any small-order part of the phone's point later.
  Bn r = bn_from_le(sc_reduce_64(random));
  Bn x(BN_new());
  BN_mul_word(r.get(), 8);
  // After this reduction x is usually no longer divisible by 8 as an integer, which is why
  // spake2_process_msg has to recover r for some points.
  BN_nnmod(x.get(), r.get(), l, ctx.get());
  state.private_scalar = bn_to_scalar(x.get());
  Point big_x = kIdentity;
  // The library refuses a zero scalar, so for x = 0 big_x stays the identity.
  if (!BN_is_zero(x.get())) crypto_scalarmult_ed25519_base_noclamp(big_x.data(), state.private_scalar.data());

  // s: the password hash reduced modulo l, then pushed up by multiples of l
  // until divisible by 8, as the phone's implementation does.
  state.password_hash = sha512(password);
  Bn s = bn_from_le(sc_reduce_64(state.password_hash));
  for (int bit = 0; bit < 3; ++bit) {
    // l is odd, so adding l << bit clears this bit and leaves the lower ones alone. With l = 5 and
    // s = 1 modulo 8, adding l gives 6, adding 2*l gives 0, and the third bit needs nothing. At
    // most 7*l is added, which keeps s below 8*l.
    if (BN_is_bit_set(s.get(), bit)) {
      Bn step(BN_dup(l));
      BN_lshift(step.get(), step.get(), bit);
      BN_add(s.get(), s.get(), step.get());
    }
  }
  state.password_scalar = bn_to_scalar(s.get());

  auto mask = TRY(scalarmult_by_multiple_of_8(m, state.password_scalar));
  auto t = TRY(add(big_x, mask));
  state.my_message = t;
  return Spake2Start{t, state};
}

Result<Spake2Key> spake2_process_msg(std::span<const uint8_t, 32> peer_message,
                                     const Spake2State& state, const Point& n) {
  ensure_sodium();
  Point peer;
  std::copy(peer_message.begin(), peer_message.end(), peer.begin());
  auto mask = TRY(scalarmult_by_multiple_of_8(n, state.password_scalar));
  Point y;
  // Y = peer - s*N. The mask is a point computed here, so a failure points to the peer's bytes.
  if (crypto_core_ed25519_sub(y.data(), peer.data(), mask.data()) != 0) {
    return fail(std::string(kPeerNotOnCurve));
  }

  // K = x*Y. An honest phone's Y lies in the prime-order subgroup; for any
  // other point compute what the phone's side computes, 8r*Y = r*(8Y).
  Point k;
  // Refusal covers a Y outside the prime-order subgroup, the identity, and x = 0.
  if (crypto_scalarmult_ed25519_noclamp(k.data(), state.private_scalar.data(), y.data()) != 0) {
    BnCtx ctx(BN_CTX_new());
    Bn eight(BN_new());
    BN_set_word(eight.get(), 8);
    // Since x = 8r mod l, multiplying by the inverse of 8 gives r back; the inverse exists because
    // l is an odd prime.
    Bn inv(BN_mod_inverse(nullptr, eight.get(), order_l(), ctx.get()));
    Bn x = bn_from_le(state.private_scalar);
    Bn r(BN_new());
    BN_mod_mul(r.get(), x.get(), inv.get(), order_l(), ctx.get());
    // The peer's point changes with each exchange, so it bypasses the remembered table, whose four
    // places it would use up.
    auto y8 = times_8(y);
    if (!y8) return y8.err();
    k = mul_subgroup(bn_to_scalar(r.get()), *y8);
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha512(), nullptr);
  // Both sides have to hash the same fields in the same order: client name, server name, client
  // message, server message, K, password hash. The peer's message goes in as received, still
  // masked; swapping any two fields would change the key.
  hash_with_length(md.get(), kMyName, sizeof(kMyName));
  hash_with_length(md.get(), kTheirName, sizeof(kTheirName));
  hash_with_length(md.get(), state.my_message.data(), state.my_message.size());
  hash_with_length(md.get(), peer.data(), peer.size());
  hash_with_length(md.get(), k.data(), k.size());
  hash_with_length(md.get(), state.password_hash.data(), state.password_hash.size());
  Spake2Key key{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), key.data(), &len);
  return key;
}

}  // namespace orvane::qr_pairing
