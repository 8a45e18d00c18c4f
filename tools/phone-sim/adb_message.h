// The ADB transport's message format, device side: 24-byte headers of six
// little-endian words (command, two arguments, payload length, payload
// checksum, command ^ 0xffffffff) followed by the payload.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace orvane::phone_sim {

inline constexpr uint32_t kCnxn = 0x4e584e43;  // "CNXN"
inline constexpr uint32_t kOpen = 0x4e45504f;  // "OPEN"
inline constexpr uint32_t kOkay = 0x59414b4f;  // "OKAY"
inline constexpr uint32_t kClse = 0x45534c43;  // "CLSE"
inline constexpr uint32_t kWrte = 0x45545257;  // "WRTE"
inline constexpr uint32_t kAuth = 0x48545541;  // "AUTH"
inline constexpr uint32_t kStls = 0x534c5453;  // "STLS"
inline constexpr uint32_t kStlsVersion = 0x01000000;

// The version that lets both sides skip payload checksums.
inline constexpr uint32_t kProtocolVersion = 0x01000001;
inline constexpr uint32_t kMinProtocolVersion = 0x01000000;
inline constexpr uint32_t kMaxPayload = 1024 * 1024;
inline constexpr std::size_t kHeaderSize = 24;

struct MessageHeader {
  uint32_t command = 0;
  uint32_t arg0 = 0;
  uint32_t arg1 = 0;
  uint32_t length = 0;
  uint32_t checksum = 0;
  uint32_t magic = 0;
};

// Sum of the payload's bytes, as older peers check it.
uint32_t payload_checksum(std::string_view data);

// Header plus payload, ready to write.
std::string encode_message(uint32_t command, uint32_t arg0, uint32_t arg1, std::string_view data);

// Reads a 24-byte header. Fails on a wrong size, a magic that does not match
// the command, or a payload longer than `max_payload`.
Result<MessageHeader> decode_header(std::string_view bytes, uint32_t max_payload);

// Four letters for logs ("OPEN"), or the number in hex.
std::string command_name(uint32_t command);

// The CNXN banner: "device::ro.product.name=..;ro.product.model=..;
// ro.product.device=..;features=..". Characters that would break the banner's
// own syntax (";", "=", control characters) become "_".
std::string connect_banner(const std::map<std::string, std::string>& props, std::string_view features);

// What this phone offers the host.
inline constexpr std::string_view kDeviceFeatures = "shell_v2,cmd,fixed_push_mkdir";

// Shell protocol v2 packets inside a stream: one id byte, a 32-bit
// little-endian length, the data.
enum class ShellPacket : uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, Exit = 3, CloseStdin = 4, WindowSize = 5 };
std::string shell_packet(ShellPacket id, std::string_view data);

// Splits packets off the front of `buffer` as they complete.
struct ShellPacketReader {
  std::string buffer;
  // The next whole packet, or nothing yet. Fails on a length above the limit.
  Result<bool> next(ShellPacket& id, std::string& data, std::size_t limit = kMaxPayload);
};

}  // namespace orvane::phone_sim
