// What the phone sends during QR pairing: a packet header (6 bytes), its
// SPAKE2 message (32 bytes) and its sealed peer-info record (the rest).
#include <array>

#include "app/qr_pairing/pairing_channel.h"
#include "app/qr_pairing/spake2.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;
namespace qr = orvane::qr_pairing;

namespace {

// Runs each input through the pairing steps in order: packet header, key exchange message, sealed
// record. The keys here are built once from fixed values and shared by all runs, so an input gives
// the same result each time.
struct Keys {
  qr::Point n{};
  qr::Spake2State state{};
  qr::AesKey aes{};
  Keys() {
    const std::array<uint8_t, 8> password = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    std::array<uint8_t, 64> random{};
    random.fill(7);
    auto m = qr::spake2_point_m();
    auto n_point = qr::spake2_point_n();
    if (!m || !n_point) std::abort();
    auto start = qr::spake2_generate_msg(password, *m, random);
    if (!start) std::abort();
    n = *n_point;
    state = start->state;
    aes.fill(3);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const Keys keys;
  auto bytes = fuzz::as_bytes(data, size);
  if (size < qr::kPacketHeaderSize) return 0;
  // The header is tried as both packet types, and a refusal does not end the run, so the bytes
  // after it are still tested.
  for (uint8_t type : {qr::kPacketSpake2, qr::kPacketPeerInfo}) {
    auto payload = qr::parse_packet_header(bytes.first<qr::kPacketHeaderSize>(), type);
    if (payload) fuzz::check(*payload >= 1 && *payload <= qr::kMaxPayload, "a payload size within the limit");
  }
  bytes = bytes.subspan(qr::kPacketHeaderSize);
  if (bytes.size() < 32) return 0;
  auto key = qr::spake2_process_msg(bytes.first<32>(), keys.state, keys.n);
  if (key) (void)qr::derive_aes_key(*key);
  // The cipher uses the fixed key, not the derived one, so decryption runs even when the exchange
  // fails. It is new for each input: the check below expects its counter to go from 0 to 1.
  qr::AeadCipher cipher{keys.aes, 0, 0};
  auto opened = qr::aead_decrypt(cipher, bytes.subspan(32));
  if (opened) fuzz::check(cipher.decrypt_counter == 1, "the counter moves on after a record");
  return 0;
}
