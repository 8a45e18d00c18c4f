// The page's input WebSocket: the opening handshake, the small subset of
// framing the page uses, and the translation of its messages into control records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "engine/session/context.h"
#include "platform/net.h"

namespace orvane::engine {

// Longest payload a frame may carry; longer frames close the socket.
inline constexpr uint64_t kWebsocketMaxPayload = 256;

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: Base64 of SHA-1 over key + GUID.
std::string websocket_accept(std::string_view key);

// A page coordinate (0..1) in ten-thousandths, halves away from zero.
int32_t fixed_coordinate(float value);
// Wheel notches × 1000, halves away from zero, saturating; not-a-number gives 0.
int32_t fixed_scroll(float delta);

// What one binary page message asks for.
struct PageInput {
  enum class Type { Ignore, Record, Text, Keyframe, ClipboardPiece };
  Type type = Type::Ignore;
  uint8_t kind = 0;
  uint8_t action = 0;
  int32_t arg1 = 0;
  int32_t arg2 = 0;
  int32_t arg3 = 0;
  std::string text;  // Type::Text, and the piece's bytes for Type::ClipboardPiece (action: its flags)
};

// Flags of a clipboard piece: the clip's last piece, paste it once set, and
// the page asking for the phone's clips (a piece without text).
inline constexpr uint8_t kClipPieceLast = 1;
inline constexpr uint8_t kClipPiecePaste = 2;
inline constexpr uint8_t kClipPieceWatch = 4;

// The PC's clip as its pieces arrive on one connection.
struct ClipAssembly {
  std::string text;
  bool too_long = false;
};
// Adds a piece; gives the whole clip with its last piece, or nothing while
// pieces are missing or when the clip is longer than the phone takes or not UTF-8.
std::optional<std::string> add_clip_piece(ClipAssembly& clip, const PageInput& piece);
// Malformed or out-of-range messages give Type::Ignore.
PageInput decode_page_message(std::span<const uint8_t> payload);

// Serves one upgraded connection: handshake, then frames until the page closes
// it or a protocol or send error ends it. Owns the connection.
Status control_websocket(const ContextPtr& ctx, platform::Socket connection, std::string_view key);

}  // namespace orvane::engine
