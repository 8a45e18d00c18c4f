// The page's input WebSocket: the opening handshake, the small subset of
// framing the page uses, and the translation of its messages into control records.
#pragma once

#include <cstdint>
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
  enum class Type { Ignore, Record, Text, Keyframe };
  Type type = Type::Ignore;
  uint8_t kind = 0;
  uint8_t action = 0;
  int32_t arg1 = 0;
  int32_t arg2 = 0;
  int32_t arg3 = 0;
  std::string text;  // Type::Text only
};
// Malformed or out-of-range messages give Type::Ignore.
PageInput decode_page_message(std::span<const uint8_t> payload);

// Serves one upgraded connection: handshake, then frames until the page closes
// it or a protocol or send error ends it. Owns the connection.
Status control_websocket(const ContextPtr& ctx, platform::Socket connection, std::string_view key);

}  // namespace orvane::engine
