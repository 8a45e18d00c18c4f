// The session frame header ("HLVR", 16 bytes) read from the phone's agent.
#include <algorithm>

#include "core/protocol/protocol.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto header = protocol::decode_header(fuzz::as_bytes(data, size));
  if (!header) {
    (void)header.error();
    return 0;
  }
  // Encoding takes only the decoded fields, so a header value that decode_header accepted but did
  // not keep would show up as a difference below.
  auto again = protocol::encode_header(header->version, header->channel, header->kind, header->flags,
                                       header->sequence, header->payload_length);
  fuzz::check(again.ok(), "a decoded header encodes");
  // This form of equal compares lengths too, so input longer than one header must already have
  // been refused.
  fuzz::check(std::equal(again->begin(), again->end(), data, data + size), "encoding gives the same bytes");
  return 0;
}
