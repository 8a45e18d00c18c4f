/*
 * Answers a WebSocket upgrade on an open socket, then turns the page's binary messages into
 * control calls on the viewer's context. control_websocket sends the handshake reply and loops
 * over frames, checking and unmasking each one before a binary payload goes to handle_message.
 * There decode_page_message validates the bytes, and the type of its result picks the call to
 * make. A clip can span several messages, so the loop owns one ClipAssembly that lives as long as
 * the connection. A bad frame ends the connection with an error, while a message that fails its
 * checks only yields a default PageInput.
 */
#include "engine/server/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/base/try.h"
#include "core/protocol/protocol.h"
#include "engine/session/control.h"
#include "engine/server/relay.h"
#include "engine/server/server.h"

namespace orvane::engine {
namespace {

// The handshake appends this fixed text to the client's key before hashing. The client does the
// same sum, so any change here makes it refuse the connection.
constexpr std::string_view kWebsocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr uint8_t kOpcodeBinary = 2;
constexpr uint8_t kOpcodeClose = 8;
constexpr uint8_t kOpcodePing = 9;
// The final-frame bit 0x80 plus opcode 10, a pong.
constexpr uint8_t kPongFirstByte = 0x8A;
// The largest length that fits the 7-bit field directly, since 126 and 127 announce an extended
// length. It lets the pong header stay at two bytes.
constexpr std::size_t kMaxPongPayload = 125;

// Big-endian read of four bytes, which the caller must have checked are there. Each byte is
// widened before its shift, because a promoted signed int would overflow at 24 bits for bytes from
// 0x80 up.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reuses the bit pattern, so 3F 00 00 00 gives 0.5. The result can be NaN or infinite, so callers
// check it before converting.
float be_float(const uint8_t* p) { return std::bit_cast<float>(be32(p)); }

// A finite page coordinate within 0..1 inclusive.
bool valid_coordinate(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

// Rebuilds each code point and then checks its range. For E2 82 AC, extra is 2 and cp goes 2, 130,
// 8364, which is U+20AC. Lead bytes C0 and C1 are refused outright because they could only start
// overlong forms. Empty input counts as valid.
bool valid_utf8(std::span<const uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    std::size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07u;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a character cut off at the end is
    // refused before it is read.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// The platform reports socket errors by the system's text for them.
bool is_reset_or_abort(const std::string& error) {
  return error == std::strerror(ECONNRESET) || error == std::strerror(ECONNABORTED);
}

// PeerGone ends the connection as a normal close, while Failed becomes an error status and fills
// the error text.
enum class HeaderRead { Ok, PeerGone, Failed };

// Reads the 2-byte frame header straight from the socket, telling a peer that
// left apart from other read failures.
HeaderRead read_frame_header(platform::Socket& socket, std::array<uint8_t, 2>& header, std::string& error) {
  std::size_t done = 0;
  while (done < header.size()) {
    auto n = platform::read_some(socket, header.data() + done, header.size() - done);
    if (!n) {
      if (is_reset_or_abort(n.error())) return HeaderRead::PeerGone;
      error = n.error();
      return HeaderRead::Failed;
    }
    // End of stream counts as the peer leaving, even when one header byte has already arrived.
    if (*n == 0) return HeaderRead::PeerGone;
    done += *n;
  }
  return HeaderRead::Ok;
}

// Every return without a send still reports success, so a dropped or unfinished clip does not end
// the connection. A watch piece is a request of its own and never touches the clip being
// assembled.
Status handle_clip_piece(const ContextPtr& ctx, ClipAssembly& clip, const PageInput& piece) {
  if (!ctx->clipboard_sync) return {};
  if ((piece.action & kClipPieceWatch) != 0) return watch_phone_clipboard(*ctx);
  // Worked out before add_clip_piece, which resets the clip on the last piece and would take the
  // too_long flag with it.
  bool too_long = clip.too_long || clip.text.size() + piece.text.size() > protocol::MAX_CLIPBOARD_BYTES;
  auto whole = add_clip_piece(clip, piece);
  // Waits for the last piece so that an oversized clip is reported once, not for each piece past
  // the limit.
  if ((piece.action & kClipPieceLast) != 0 && too_long) {
    ctx->message("control", "clipboard_too_long", "the PC's clip is longer than the phone takes");
  }
  if (!whole) return {};
  return send_control_clipboard(*ctx, *whole, (piece.action & kClipPiecePaste) != 0);
}

Status handle_message(const ContextPtr& ctx, std::span<const uint8_t> payload, ClipAssembly& clip) {
  PageInput input = decode_page_message(payload);
  switch (input.type) {
    case PageInput::Type::Ignore:
      return {};
    case PageInput::Type::ClipboardPiece:
      return handle_clip_piece(ctx, clip, input);
    case PageInput::Type::Keyframe:
      (void)request_keyframe(*ctx);  // a closed control channel is reported by its own reader
      return {};
    case PageInput::Type::Text:
      return send_control_text(*ctx, input.text);
    case PageInput::Type::Record:
      break;
  }
  if (input.kind == protocol::KIND_KEY && input.arg1 == 224) wake_screen_if_stalled(ctx);
  if (input.kind == protocol::KIND_PANEL) {
    // decode_page_message lets only panel actions 0 to 2 through, which keeps the index in range.
    // A new action there needs a word here.
    static constexpr std::array<std::string_view, 3> words = {"on", "off", "toggle"};
    ctx->message("control", "panel_power", words[input.action]);
  }
  return send_control(*ctx, input.kind, input.action, input.arg1, input.arg2, input.arg3);
}

// Used for the two ordinary endings, a close frame and a departed peer. Error endings return a
// failed status without this event.
void log_closed(const ViewerContext& ctx) { ctx.event("control", "websocket_closed"); }

}  // namespace

std::string websocket_accept(std::string_view key) {
  std::string text(key);
  text += kWebsocketGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  // The 20-byte digest encodes to 28 characters, and the extra byte holds the terminator
  // EVP_EncodeBlock writes but leaves out of its count.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

// Scales 0..1 to 0..10000, so 0.25 becomes 2500. The value must already have passed
// valid_coordinate.
int32_t fixed_coordinate(float value) {
  return static_cast<int32_t>(std::lround(static_cast<double>(value) * 10000.0));
}

// Thousandths, so -1.5 becomes -1500. Large values are clamped before the cast, which would be
// undefined out of range: 3000000 scales to 3000000000 and returns 2147483647.
int32_t fixed_scroll(float delta) {
  if (std::isnan(delta)) return 0;
  double scaled = std::round(static_cast<double>(delta) * 1000.0);  // halves away from zero
  if (scaled >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (scaled <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(scaled);
}

// Returns text only on the last piece, and only if the whole clip is non-empty, within the limit
// and valid UTF-8.
std::optional<std::string> add_clip_piece(ClipAssembly& clip, const PageInput& piece) {
  if (!clip.too_long) {
    if (clip.text.size() + piece.text.size() > protocol::MAX_CLIPBOARD_BYTES) {
      // The flag stays set until the last piece, so later pieces that would fit are not mistaken
      // for a complete clip.
      clip.too_long = true;
      clip.text.clear();
      clip.text.shrink_to_fit();
    } else {
      clip.text += piece.text;
    }
  }
  if ((piece.action & kClipPieceLast) == 0) return std::nullopt;
  // Resets the caller's clip whatever the outcome, so a rejected clip leaves nothing behind for
  // the next one.
  ClipAssembly done = std::exchange(clip, ClipAssembly{});
  const auto* bytes = reinterpret_cast<const uint8_t*>(done.text.data());
  // UTF-8 is checked on the joined text because a character may be split between two pieces.
  if (done.too_long || done.text.empty() || !valid_utf8({bytes, done.text.size()})) return std::nullopt;
  return std::move(done.text);
}

// The first byte selects the layout, and fields are written only after that layout's checks pass.
// Fixed layouts demand an exact size: a touch is type, action and two floats, 10 bytes.
PageInput decode_page_message(std::span<const uint8_t> m) {
  PageInput in;
  if (m.empty()) return in;
  auto record = [&](uint8_t kind, uint8_t action, int32_t a1, int32_t a2 = 0, int32_t a3 = 0) {
    in.type = PageInput::Type::Record;
    in.kind = kind;
    in.action = action;
    in.arg1 = a1;
    in.arg2 = a2;
    in.arg3 = a3;
    return in;
  };
  switch (m[0]) {
    case 1: {  // touch: action, x, y
      if (m.size() != 10 || m[1] > 3) return in;
      float x = be_float(&m[2]), y = be_float(&m[6]);
      if (!valid_coordinate(x) || !valid_coordinate(y)) return in;
      return record(protocol::KIND_POINTER, m[1], fixed_coordinate(x), fixed_coordinate(y));
    }
    case 2: {  // key: reserved byte, code
      if (m.size() != 6) return in;
      uint32_t code = be32(&m[2]);
      if (!is_allowed_key_code(code)) return in;
      return record(protocol::KIND_KEY, 0, static_cast<int32_t>(code));
    }
    case 3:
      in.type = PageInput::Type::Keyframe;
      return in;
    case 4: {  // text
      if (m.size() < 2 || !valid_utf8(m.subspan(1))) return in;
      in.type = PageInput::Type::Text;
      in.text.assign(reinterpret_cast<const char*>(m.data() + 1), m.size() - 1);
      return in;
    }
    case 5:  // panel: on, off, flip
      if (m.size() != 2 || m[1] > 2) return in;
      return record(protocol::KIND_PANEL, m[1], 0);
    case 6: {  // pinch: action, x1, y1, x2, y2
      if (m.size() != 18 || m[1] > 3) return in;
      float x1 = be_float(&m[2]), y1 = be_float(&m[6]), x2 = be_float(&m[10]), y2 = be_float(&m[14]);
      for (float v : {x1, y1, x2, y2}) {
        if (!valid_coordinate(v)) return in;
      }
      // Two coordinates share one argument, which fits because each is at most 10000. For x2 0.5
      // and y2 0.25 this is 5000 * 65536 + 2500 = 327682500, and the largest result, 655370000, is
      // still within int32_t.
      int32_t packed = fixed_coordinate(x2) * 65536 + fixed_coordinate(y2);
      return record(protocol::KIND_PINCH, m[1], fixed_coordinate(x1), fixed_coordinate(y1), packed);
    }
    case 7: {  // scroll: x, y, delta
      if (m.size() != 13) return in;
      float x = be_float(&m[1]), y = be_float(&m[5]), delta = be_float(&m[9]);
      if (!valid_coordinate(x) || !valid_coordinate(y) || !std::isfinite(delta)) return in;
      return record(protocol::KIND_SCROLL, 0, fixed_coordinate(x), fixed_coordinate(y), fixed_scroll(delta));
    }
    case 8: {  // clipboard piece: flags, UTF-8 bytes
      // Two bytes are enough, so a piece may carry flags and no text, for instance to end a clip.
      if (m.size() < 2 || m[1] > (kClipPieceLast | kClipPiecePaste | kClipPieceWatch)) return in;
      in.type = PageInput::Type::ClipboardPiece;
      in.action = m[1];
      in.text.assign(reinterpret_cast<const char*>(m.data() + 2), m.size() - 2);
      return in;
    }
    default:
      return in;
  }
}

Status control_websocket(const ContextPtr& ctx, platform::Socket socket, std::string_view key) {
  ctx->event("control", "websocket_open");
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                     websocket_accept(key) + "\r\n\r\n";
  if (auto sent = platform::write_all(socket, head.data(), head.size()); !sent) {
    return fail("fallo al abrir WebSocket: " + sent.error());
  }
  (void)platform::set_read_timeout(socket, 0);

  std::array<uint8_t, kWebsocketMaxPayload> payload{};
  ClipAssembly clip;
  for (;;) {
    std::array<uint8_t, 2> header{};
    std::string error;
    switch (read_frame_header(socket, header, error)) {
      case HeaderRead::PeerGone:
        log_closed(*ctx);
        return {};
      case HeaderRead::Failed:
        return fail("fallo al leer WebSocket: " + error);
      case HeaderRead::Ok:
        break;
    }
    // Messages are handled one frame at a time with no reassembly, so a frame without the final
    // bit ends the connection.
    if ((header[0] & 0x80) == 0) return fail("WebSocket fragmentado no admitido");
    uint8_t opcode = header[0] & 0x0F;
    bool masked = (header[1] & 0x80) != 0;
    uint64_t length = header[1] & 0x7Fu;
    // 126 means a 2-byte length follows and 127 an 8-byte one, both big-endian: 01 00 gives 256.
    if (length == 126 || length == 127) {
      std::array<uint8_t, 8> extended{};
      std::size_t width = length == 126 ? 2 : 8;
      if (auto read = platform::read_exact(socket, extended.data(), width); !read) {
        return fail("fallo al leer WebSocket: " + read.error());
      }
      length = 0;
      for (std::size_t i = 0; i < width; ++i) length = (length << 8) | extended[i];
    }
    // Must come before the payload read, as it keeps the length within the fixed buffer. Comparing
    // the full 64-bit value first also makes the later narrowing lossless. Clients are required to
    // mask their frames.
    if (!masked || length > kWebsocketMaxPayload) return fail("trama WebSocket invalida");
    std::array<uint8_t, 4> mask{};
    if (auto read = platform::read_exact(socket, mask.data(), mask.size()); !read) {
      return fail("fallo al leer WebSocket: " + read.error());
    }
    std::size_t size = static_cast<std::size_t>(length);
    if (size > 0) {
      if (auto read = platform::read_exact(socket, payload.data(), size); !read) {
        return fail("fallo al leer WebSocket: " + read.error());
      }
    }
    // The 4-byte mask repeats, so payload byte 5 uses mask[1].
    for (std::size_t i = 0; i < size; ++i) payload[i] ^= mask[i % 4];
    std::span<const uint8_t> body(payload.data(), size);

    if (opcode == kOpcodeClose) {
      log_closed(*ctx);
      return {};
    }
    if (opcode == kOpcodePing) {
      // Bounds the copy into pong and keeps the size within the 7-bit length field.
      if (size > kMaxPongPayload) return fail("respuesta WebSocket demasiado grande");
      std::array<uint8_t, 2 + kMaxPongPayload> pong{};
      pong[0] = kPongFirstByte;
      pong[1] = static_cast<uint8_t>(size);
      std::memcpy(pong.data() + 2, body.data(), size);
      if (auto sent = platform::write_all(socket, pong.data(), 2 + size); !sent) {
        return fail("fallo al responder WebSocket: " + sent.error());
      }
      continue;
    }
    // Other opcodes are ignored, but their payload has already been read, so the next read starts
    // at a frame header.
    if (opcode == kOpcodeBinary) {
      TRY(handle_message(ctx, body, clip));
    }
  }
}

}  // namespace orvane::engine
