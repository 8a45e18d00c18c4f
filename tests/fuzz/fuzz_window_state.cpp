// The mirror window's saved placement file ("left top width height").
#include "engine/native_window/window_rules.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;
namespace nw = orvane::engine::native_window;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto state = nw::parse_window_state(fuzz::as_text(data, size));
  if (!state) return 0;
  fuzz::check(state->width > 0 && state->height > 0, "a placement has a size");
  auto again = nw::parse_window_state(nw::format_window_state(*state));
  // Parsed values are compared, not text, so the input need not be spelled the way
  // format_window_state writes it. Testing again first keeps a failed second parse from being
  // dereferenced.
  fuzz::check(again && *again == *state, "a placement reads back from its text");
  (void)nw::saved_size_fits(*state, 1080, 2340);
  return 0;
}
