// Speaks the engine's side of the agent wire formats for the agent's tests: decodes
// bytes the real agent produced and encodes records for it, all through the engine's
// own protocol library, so both ends are checked against each other byte for byte.
//
//   wire_check decode-video HEX | decode-frame HEX | decode-status HEX
//   wire_check encode-control KIND ACTION A1 A2 A3 SEQUENCE
//   wire_check encode-text SEQUENCE TEXT
//   wire_check encode-clipboard SEQUENCE PASTE TEXT | decode-clipboard-status HEX
//   wire_check encode-frame VERSION CHANNEL KIND FLAGS SEQUENCE LENGTH
// Prints one line: the decoded fields, the bytes as hex, or "error: TEXT".
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/hex.h"
#include "core/protocol/protocol.h"

namespace {

using namespace orvane;
namespace p = orvane::protocol;

long long number(const char* text) { return std::stoll(text); }

int print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  return 0;
}

int run(const std::vector<std::string>& a) {
  const std::string& cmd = a[0];
  if ((cmd == "decode-video" || cmd == "decode-frame" || cmd == "decode-status") && a.size() == 2) {
    auto parsed = from_hex(a[1]);
    if (!parsed) return print("error: bad hex");
    const std::vector<uint8_t>& bytes = *parsed;
    if (cmd == "decode-video") {
      auto h = p::decode_video_packet_header(bytes);
      if (!h) return print("error: " + h.error());
      return print("flags=" + std::to_string(h->flags) + " size=" + std::to_string(h->payload_size) +
                   " sequence=" + std::to_string(h->sequence) + " pts=" + std::to_string(h->presentation_time_us));
    }
    if (cmd == "decode-frame") {
      auto h = p::decode_header(bytes);
      if (!h) return print("error: " + h.error());
      return print("version=" + std::to_string(h->version) + " channel=" + std::to_string(h->channel) +
                   " kind=" + std::to_string(h->kind) + " flags=" + std::to_string(h->flags) +
                   " sequence=" + std::to_string(h->sequence) + " length=" + std::to_string(h->payload_length));
    }
    auto s = p::decode_status_record(bytes);
    if (!s) return print("error: " + s.error());
    return print("kind=" + std::to_string(s->kind) + " value=" + std::to_string(s->value));
  }
  if (cmd == "encode-control" && a.size() == 7) {
    p::ControlRecord r;
    r.kind = static_cast<uint8_t>(number(a[1].c_str()));
    r.action = static_cast<uint8_t>(number(a[2].c_str()));
    r.arg1 = static_cast<int32_t>(number(a[3].c_str()));
    r.arg2 = static_cast<int32_t>(number(a[4].c_str()));
    r.arg3 = static_cast<int32_t>(number(a[5].c_str()));
    r.sequence = static_cast<uint32_t>(number(a[6].c_str()));
    auto bytes = p::encode_control_record(r);
    return print(to_hex(bytes.data(), bytes.size()));
  }
  if (cmd == "encode-text" && a.size() == 3) {
    auto bytes = p::encode_text_record(a[2], static_cast<uint32_t>(number(a[1].c_str())));
    return print(to_hex(bytes.data(), bytes.size()));
  }
  if (cmd == "encode-clipboard" && a.size() == 4) {
    auto bytes = p::encode_clipboard_record(a[3], a[2] == "1", static_cast<uint32_t>(number(a[1].c_str())));
    return print(to_hex(bytes.data(), bytes.size()));
  }
  if (cmd == "decode-clipboard-status" && a.size() == 2) {
    auto parsed = from_hex(a[1]);
    if (!parsed || parsed->size() < p::STATUS_RECORD_SIZE + p::STATUS_LENGTH_SIZE) return print("error: bad hex");
    std::span<const uint8_t> bytes(*parsed);
    auto s = p::decode_status_record(bytes.first(p::STATUS_RECORD_SIZE));
    if (!s) return print("error: " + s.error());
    auto length = p::decode_status_length(bytes.subspan(p::STATUS_RECORD_SIZE, p::STATUS_LENGTH_SIZE));
    if (!length) return print("error: " + length.error());
    auto text = bytes.subspan(p::STATUS_RECORD_SIZE + p::STATUS_LENGTH_SIZE);
    if (text.size() != *length) return print("error: length " + std::to_string(*length) + " but " +
                                             std::to_string(text.size()) + " bytes follow");
    return print("kind=" + std::to_string(s->kind) + " text=" + std::string(text.begin(), text.end()));
  }
  if (cmd == "encode-frame" && a.size() == 7) {
    auto h = p::encode_header(static_cast<uint8_t>(number(a[1].c_str())), static_cast<uint8_t>(number(a[2].c_str())),
                              static_cast<uint8_t>(number(a[3].c_str())), static_cast<uint8_t>(number(a[4].c_str())),
                              static_cast<uint32_t>(number(a[5].c_str())),
                              static_cast<uint64_t>(number(a[6].c_str())));
    if (!h) return print("error: " + h.error());
    return print(to_hex(h->data(), h->size()));
  }
  std::fprintf(stderr, "wire_check: unknown command\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "wire_check: no command\n");
    return 2;
  }
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wire_check: %s\n", e.what());
    return 2;
  }
}
