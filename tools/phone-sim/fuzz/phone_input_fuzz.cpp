// libFuzzer target for what the phone reads from outside: ADB message
// headers, shell protocol packets and shell command lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/phone-sim/adb_message.h"
#include "tools/phone-sim/shell_line.h"

namespace ps = orvane::phone_sim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Passes exactly one header's worth of bytes; shorter inputs skip this step.
  if (size >= ps::kHeaderSize) (void)ps::decode_header(input.substr(0, ps::kHeaderSize), ps::kMaxPayload);

  ps::ShellPacketReader reader;
  // Filling the buffer directly replaces reading from a stream.
  reader.buffer.assign(input);
  ps::ShellPacket id{};
  std::string body;
  // Stops at an error or when no whole packet is left, with 64 rounds as the upper limit.
  for (int i = 0; i < 64; ++i) {
    auto got = reader.next(id, body, 4096);
    if (!got.ok() || !*got) break;
  }

  auto parsed = ps::parse_shell_line(input);
  if (parsed.ok()) {
    for (const auto& pipeline : *parsed) {
      for (const auto& command : pipeline.commands) {
        // The lookup returns the name it is given, so the outcome depends on the input alone and
        // not on any environment.
        for (const auto& word : command.words) (void)ps::expand_word(word, [](const std::string& n) { return n; });
      }
    }
  }
  return 0;
}
