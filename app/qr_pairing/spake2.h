// SPAKE2 over Edwards25519 in the client role of the wireless-debugging
// pairing exchange. The phone runs BoringSSL's SPAKE2 in the server role; both
// sides must end with the same 64-byte key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/result.h"

namespace orvane::qr_pairing {

// A compressed Edwards25519 point (the standard 32-byte y encoding).
using Point = std::array<uint8_t, 32>;
// A 256-bit unsigned integer, little-endian.
using Scalar = std::array<uint8_t, 32>;
using Spake2Key = std::array<uint8_t, 64>;

// What the client keeps between sending its message and reading the phone's.
struct Spake2State {
  Scalar password_scalar{};              // s: a multiple of 8 below 8*l, never reduced further
  Point my_message{};                    // what we sent
  Scalar private_scalar{};               // x, modulo l
  std::array<uint8_t, 64> password_hash{};  // SHA-512 of the password
};

struct Spake2Start {
  Point message;
  Spake2State state;
};

// The masking points: M masks the client's message, N the phone's.
Result<Point> spake2_point_m();
Result<Point> spake2_point_n();

// Draws the ephemeral secret from the secure random generator.
Result<Spake2Start> spake2_generate_msg(std::span<const uint8_t> password, const Point& m);
// The same with the 64 random bytes given (reproducible runs).
Result<Spake2Start> spake2_generate_msg(std::span<const uint8_t> password, const Point& m,
                                        std::span<const uint8_t, 64> random);
// The shared key, or "peer's SPAKE2 point is not on the curve".
Result<Spake2Key> spake2_process_msg(std::span<const uint8_t, 32> peer_message,
                                     const Spake2State& state, const Point& n);

// The 64 bytes read as a little-endian number, reduced modulo l.
Scalar sc_reduce_64(std::span<const uint8_t, 64> bytes);
// k*P by plain double-and-add over point addition; k is not reduced modulo l.
Result<Point> scalarmult_raw(const Point& p, const Scalar& k);
// k*P for k divisible by 8, as (k/8)*(8P): 8P lies in the prime-order subgroup,
// where the library's checked multiplication works. Same point as scalarmult_raw.
Result<Point> scalarmult_by_multiple_of_8(const Point& p, const Scalar& k);
// 64 hex digits decoded as a compressed point.
Result<Point> decompress_point(std::string_view hex);

}  // namespace orvane::qr_pairing
