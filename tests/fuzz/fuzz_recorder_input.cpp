// What the recorder reads from outside: the phone's H.264 (Annex B units, the
// parameter sets, video packets put back together across reads) and the PNG
// a page sends. The first input byte picks where the stream is split.
#include <algorithm>

#include "engine/recorder/recorder.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;
namespace recorder = orvane::engine::recorder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t split = std::min<std::size_t>(data[0], size - 1);
  ++data, --size;
  auto bytes = fuzz::as_bytes(data, size);

  for (auto unit : recorder::annexb_units(bytes)) {
    fuzz::check(!unit.empty(), "a unit is never empty");
    fuzz::check(unit.data() >= data && unit.data() + unit.size() <= data + size, "a unit lies inside the input");
  }
  auto sets = recorder::parameter_sets(bytes);
  if (!sets.empty()) {
    fuzz::check(sets.size() > 10 && sets[4] % 32 == 7, "parameter sets start with the SPS behind a start code");
  }
  if (auto png = recorder::png_size(bytes)) {
    fuzz::check(png->first > 0 && png->second > 0 && png->first <= 16384 && png->second <= 16384, "a sane picture size");
  }

  // Nothing records: only configuration packets are kept, and any split of
  // the reads gives the same end state.
  static auto idle = recorder::make_recorder();
  recorder::VideoPacketAssembler whole, parts;
  const auto now = recorder::Clock::now();
  recorder::assemble_video(whole, *idle, bytes, now);
  recorder::assemble_video(parts, *idle, bytes.subspan(0, split), now);
  recorder::assemble_video(parts, *idle, bytes.subspan(split), now);
  fuzz::check(whole.broken == parts.broken, "a split read breaks where a whole one does");
  fuzz::check(whole.header.has_value() == parts.header.has_value(), "a split read ends in the same packet");
  return 0;
}
