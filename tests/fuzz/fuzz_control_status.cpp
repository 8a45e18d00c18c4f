// Control records (24-byte "ORC1" header and text or clipboard payload) and status records
// ("ORS1", 8 bytes) as the agent and the engine read them.
#include <algorithm>

#include "core/protocol/protocol.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

// Reads the same bytes twice, once as a status record and once as a control header. When the
// header decodes and the input holds its whole payload, the record is encoded again and must match
// the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto bytes = fuzz::as_bytes(data, size);
  auto status = protocol::decode_status_record(bytes.first(std::min(size, protocol::STATUS_RECORD_SIZE)));
  if (!status) (void)status.error();

  std::size_t header_size = std::min(size, protocol::CONTROL_HEADER_SIZE);
  auto record = protocol::decode_control_header(bytes.first(header_size));
  if (!record) {
    (void)record.error();
    return 0;
  }
  std::size_t payload = protocol::control_payload_size(*record);
  const std::size_t limit =
      record->kind == protocol::KIND_CLIPBOARD ? protocol::MAX_CLIPBOARD_BYTES : protocol::MAX_TEXT_BYTES;
  fuzz::check(payload <= limit, "a payload within its kind's limit");
  auto rest = bytes.subspan(header_size);
  // The payload size comes from the header, so it can exceed what is left; first() needs this
  // bound.
  if (payload <= rest.size()) {
    auto again = protocol::encode_control_record(*record, rest.first(payload));
    fuzz::check(again.size() == header_size + payload, "encoding gives the same length");
    // The length check above keeps this read inside the input: 24 header bytes and a 5-byte
    // payload compare bytes 8 to 28.
    fuzz::check(std::equal(again.begin() + 8, again.end(), data + 8), "encoding gives the same fields");
  }
  return 0;
}
