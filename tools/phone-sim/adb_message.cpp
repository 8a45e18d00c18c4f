/*
 * Builds and parses ADB messages and shell packets as plain byte strings; reading and writing the
 * connection is left to the caller. put_u32 and get_u32 fix the byte order for both formats,
 * whatever the machine's own. decode_header works on the header alone, and its length tells the
 * caller how much payload follows. ShellPacketReader keeps unfinished input between calls: append
 * received bytes to buffer, then call next() until it returns false.
 */
#include "tools/phone-sim/adb_message.h"

#include <cstdio>

namespace orvane::phone_sim {
namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
}

// The caller must ensure that four bytes exist at `at`. The uint8_t cast stops a negative char
// from filling the upper bits. Bytes 2c 01 00 00 give 44 + 256 = 300.
uint32_t get_u32(std::string_view bytes, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return v;
}

// Replaces byte for byte, so "a;b=c" becomes "a_b_c". Bytes from 0x80 up pass through, which keeps
// UTF-8 names whole.
std::string banner_safe(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(c == ';' || c == '=' || u < 0x20 || u == 0x7f ? '_' : c);
  }
  return out;
}

}  // namespace

// Bytes count as 0 to 255, so 01 ff gives 256; the sum wraps at 32 bits.
uint32_t payload_checksum(std::string_view data) {
  uint32_t sum = 0;
  for (char c : data) sum += static_cast<uint8_t>(c);
  return sum;
}

std::string encode_message(uint32_t command, uint32_t arg0, uint32_t arg1, std::string_view data) {
  std::string out;
  out.reserve(kHeaderSize + data.size());
  put_u32(out, command);
  put_u32(out, arg0);
  put_u32(out, arg1);
  put_u32(out, static_cast<uint32_t>(data.size()));
  put_u32(out, payload_checksum(data));
  put_u32(out, command ^ 0xffffffffu);
  out.append(data);
  return out;
}

Result<MessageHeader> decode_header(std::string_view bytes, uint32_t max_payload) {
  // Must come first, since get_u32 does not check bounds.
  if (bytes.size() != kHeaderSize) return fail("message header must be 24 bytes, got " + std::to_string(bytes.size()));
  MessageHeader h{get_u32(bytes, 0), get_u32(bytes, 4), get_u32(bytes, 8),
                  get_u32(bytes, 12), get_u32(bytes, 16), get_u32(bytes, 20)};
  if (h.magic != (h.command ^ 0xffffffffu)) return fail("message magic does not match command " + command_name(h.command));
  if (h.length > max_payload) {
    return fail("payload of " + std::to_string(h.length) + " bytes exceeds " + std::to_string(max_payload));
  }
  return h;
}

std::string command_name(uint32_t command) {
  std::string name;
  // The lowest byte is the first letter: 0x4e45504f reads 4f 50 45 4e, "OPEN". One byte outside A
  // to Z turns the whole name into hex.
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<char>((command >> (8 * i)) & 0xffu);
    if (c < 'A' || c > 'Z') {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", command);
      return hex;
    }
    name.push_back(c);
  }
  return name;
}

std::string connect_banner(const std::map<std::string, std::string>& props, std::string_view features) {
  std::string banner = "device::";
  for (const char* key : {"ro.product.name", "ro.product.model", "ro.product.device"}) {
    const auto it = props.find(key);
    banner += key;
    banner += '=';
    // A missing property keeps its key with an empty value.
    banner += banner_safe(it == props.end() ? "" : it->second);
    banner += ';';
  }
  banner += "features=";
  banner += features;
  return banner;
}

std::string shell_packet(ShellPacket id, std::string_view data) {
  std::string out;
  out.reserve(5 + data.size());
  out.push_back(static_cast<char>(id));
  put_u32(out, static_cast<uint32_t>(data.size()));
  out.append(data);
  return out;
}

Result<bool> ShellPacketReader::next(ShellPacket& id, std::string& data, std::size_t limit) {
  if (buffer.size() < 5) return false;
  const uint32_t length = get_u32(buffer, 1);
  // Checked before waiting for the data, so an oversized packet fails once its five header bytes
  // are in. A two-byte packet needs 7 bytes; with 6, next() returns false and leaves buffer as it
  // was.
  if (length > limit) return fail("shell packet of " + std::to_string(length) + " bytes exceeds the limit");
  if (buffer.size() < 5 + static_cast<std::size_t>(length)) return false;
  id = static_cast<ShellPacket>(static_cast<uint8_t>(buffer[0]));
  data.assign(buffer, 5, length);
  buffer.erase(0, 5 + static_cast<std::size_t>(length));
  return true;
}

}  // namespace orvane::phone_sim
