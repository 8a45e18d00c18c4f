// The wireless-debugging pairing exchange on a connected socket: TLS with a
// fresh self-signed certificate, SPAKE2 keyed with the QR password and the
// TLS connection's exported keying material, then an encrypted swap of
// "peer info" records that hands the phone our ADB public key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/qr_pairing/spake2.h"
#include "core/base/result.h"
#include "platform/net.h"

using SSL = struct ssl_st;

namespace orvane::qr_pairing {

inline constexpr uint8_t kPacketVersion = 1;
inline constexpr uint8_t kPacketSpake2 = 0;
inline constexpr uint8_t kPacketPeerInfo = 1;
inline constexpr uint32_t kMaxPayload = 16384;
inline constexpr std::size_t kPacketHeaderSize = 6;  // version, type, big-endian payload size
inline constexpr std::size_t kPeerInfoSize = 8192;

using AesKey = std::array<uint8_t, 16>;

// AES-128-GCM with one message counter per direction; the nonce of a message is
// its counter (8 bytes, little-endian) followed by four zero bytes.
struct AeadCipher {
  AesKey key{};
  uint64_t encrypt_counter = 0;
  uint64_t decrypt_counter = 0;
};

// HKDF-SHA256 of the SPAKE2 key, no salt, info "adb pairing_auth aes-128-gcm key".
Result<AesKey> derive_aes_key(const Spake2Key& spake2_key);
// Ciphertext followed by the 16-byte tag.
Result<std::vector<uint8_t>> aead_encrypt(AeadCipher& cipher, std::span<const uint8_t> plaintext);
// Fails on a wrong tag; the counter moves on only on success.
Result<std::vector<uint8_t>> aead_decrypt(AeadCipher& cipher, std::span<const uint8_t> sealed);

// The PC's record: type 0 (ADB public key), the key text, zero bytes up to 8192.
Result<std::vector<uint8_t>> build_peer_info(std::string_view public_key);

// The key text of `home`/.android/adbkey.pub, white space trimmed.
Result<std::string> read_own_adb_pubkey(const std::optional<std::filesystem::path>& home);
// The same for the user's home folder (USERPROFILE, else HOME).
Result<std::string> read_own_adb_pubkey();

Status write_packet(SSL* ssl, uint8_t type, std::span<const uint8_t> payload);
Result<std::vector<uint8_t>> read_packet(SSL* ssl, uint8_t expected_type);
// The payload size a packet header announces (1 to kMaxPayload), or why the
// header is refused (version, type or size).
Result<uint32_t> parse_packet_header(std::span<const uint8_t, kPacketHeaderSize> header, uint8_t expected_type);

// The socket settings of the exchange: blocking, Nagle's algorithm off, reads
// give up after `read_timeout_millis`.
Status configure_pairing_socket(platform::Socket& socket, uint32_t read_timeout_millis);

struct PairingExchange {
  platform::Socket* socket = nullptr;  // connected and configured; not owned
  std::string password;                // the QR code's password
  std::function<Result<std::string>()> read_public_key;  // the PC's ADB public key text
  std::function<void(const std::string&)> log;           // progress lines
};

// Runs the whole exchange; success only after the phone's record decrypted.
Status run_pairing_exchange(const PairingExchange& exchange);

}  // namespace orvane::qr_pairing
