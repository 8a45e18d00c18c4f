// The video stream as it passes the engine: "ORV1" packet headers (24 bytes)
// followed by their payloads, headers possibly split across reads. The first
// input byte picks where the stream is split.
#include <algorithm>

#include "core/protocol/protocol.h"
#include "engine/server/relay.h"
#include "tests/fuzz/engine_context.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

namespace {

uint64_t packets_seen(const uint8_t* data, std::size_t size, std::size_t split) {
  auto ctx = fuzz::make_engine_context();
  engine::HeaderMonitor monitor;
  engine::monitor_video_bytes(monitor, *ctx, data, split);
  engine::monitor_video_bytes(monitor, *ctx, data + split, size - split);
  return ctx->host_metrics.with([](engine::HostMetrics& m) { return m.video_packets; }).value_or(0);
}

}  // namespace

// The packets a reader that sees the whole stream at once finds: headers up to
// the first bad one (after which the rest of a read is not examined).
struct Walk {
  uint64_t packets = 0;
  bool bad_header = false;
};

Walk walk(const uint8_t* data, std::size_t size) {
  Walk w;
  for (std::size_t pos = 0; pos + protocol::VIDEO_HEADER_SIZE <= size;) {
    auto header = protocol::decode_video_packet_header(fuzz::as_bytes(data + pos, protocol::VIDEO_HEADER_SIZE));
    if (!header) {
      w.bad_header = true;
      break;
    }
    ++w.packets;
    pos += protocol::VIDEO_HEADER_SIZE + header->payload_size;
  }
  return w;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t split = std::min<std::size_t>(data[0], size - 1);
  ++data, --size;
  Walk expected = walk(data, size);
  fuzz::check(packets_seen(data, size, 0) == expected.packets, "one read sees every packet up to a bad header");
  // A bad header ends only its own read, so where reads split matters after one.
  if (!expected.bad_header) {
    fuzz::check(packets_seen(data, size, split) == expected.packets, "a split read sees the same packets");
  }

  if (size >= protocol::VIDEO_HEADER_SIZE) {
    auto header = protocol::decode_video_packet_header(fuzz::as_bytes(data, protocol::VIDEO_HEADER_SIZE));
    if (header) {
      auto again = protocol::encode_video_packet_header(header->flags, header->payload_size, header->sequence,
                                                        header->presentation_time_us);
      fuzz::check(again.ok() && std::equal(again->begin(), again->end(), data), "encoding gives the same bytes");
    }
  }
  return 0;
}
