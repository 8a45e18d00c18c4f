// The video stream as it passes the engine: "ORV1" packet headers (24 bytes)
// followed by their payloads, headers possibly split across reads. The first
// input byte picks where the stream is split.
#include <algorithm>

#include "core/protocol/protocol.h"
#include "engine/viewer/relay.h"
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t split = std::min<std::size_t>(data[0], size - 1);
  ++data, --size;
  uint64_t whole = packets_seen(data, size, 0);
  uint64_t in_two = packets_seen(data, size, split);
  fuzz::check(whole == in_two, "a split read sees the same packets");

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
