// The viewer page's binary WebSocket messages (touch, key, keyframe, text,
// panel, pinch, scroll) turned into control records.
#include "core/protocol/protocol.h"
#include "engine/server/websocket.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

// Decodes one page message and checks the result by its type: a record must have a kind, position
// and panel action in range, and a text must be non-empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto input = engine::decode_page_message(fuzz::as_bytes(data, size));
  using Type = engine::PageInput::Type;
  if (input.type == Type::Record) {
    fuzz::check(input.kind >= protocol::KIND_POINTER && input.kind <= protocol::KIND_SCROLL, "a known kind");
    if (input.kind == protocol::KIND_POINTER || input.kind == protocol::KIND_PINCH) {
      fuzz::check(input.arg1 >= 0 && input.arg1 <= protocol::POINTER_SCALE, "x within the screen");
      fuzz::check(input.arg2 >= 0 && input.arg2 <= protocol::POINTER_SCALE, "y within the screen");
    }
    if (input.kind == protocol::KIND_PANEL) fuzz::check(input.action <= protocol::PANEL_TOGGLE, "a panel action");
  }
  // One byte of the message comes before the text, so a 6-byte message must give 5 bytes of text;
  // a lone first byte must not decode as text.
  if (input.type == Type::Text) fuzz::check(!input.text.empty() && input.text.size() + 1 == size, "text is the rest");
  return 0;
}
