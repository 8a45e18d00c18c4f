// The control WebSocket: handshake, frames over a real socket through the
// server's route, and page messages becoming control records.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <future>
#include <limits>

#include "engine/session/control.h"
#include "engine/session/control_fixture.h"
#include "engine/server/server.h"
#include "engine/server/websocket.h"

namespace orvane::engine {
namespace {

using testing::ControlFixture;
using testing::SessionFixture;
using testing::kToken;
using Bytes = std::vector<uint8_t>;

// Most significant byte first, whatever the host's byte order: key code 224 becomes 00 00 00 E0.
void put_be32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// Sends the float's own bits, not a rounded number: 0.5f is 0x3F000000 and goes out as 3F 00 00
// 00.
void put_float(Bytes& out, float f) { put_be32(out, std::bit_cast<uint32_t>(f)); }

// Ten bytes: kind 1, the action, then x and y. The values are not checked here, so tests can build
// out-of-range messages too.
Bytes touch(uint8_t action, float x, float y) {
  Bytes m{1, action};
  put_float(m, x);
  put_float(m, y);
  return m;
}
// Six bytes; the second is always 0 and the code starts at offset 2.
Bytes key(uint32_t code) {
  Bytes m{2, 0};
  put_be32(m, code);
  return m;
}
Bytes pinch(uint8_t action, float x1, float y1, float x2, float y2) {
  Bytes m{6, action};
  for (float v : {x1, y1, x2, y2}) put_float(m, v);
  return m;
}
// Unlike touch and pinch there is no action byte, so the floats start at offset 1 and the message
// is 13 bytes long.
Bytes scroll(float x, float y, float delta) {
  Bytes m{7};
  for (float v : {x, y, delta}) put_float(m, v);
  return m;
}

TEST(WebSocketHandshake, SampleKeyOfTheStandard) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(FixedPoint, HalvesAwayFromZeroAndSaturation) {
  EXPECT_EQ(fixed_coordinate(0.5f), 5000);
  EXPECT_EQ(fixed_coordinate(1.0f), 10000);
  EXPECT_EQ(fixed_scroll(-2.5f), -2500);
  // -0.0005 × 1000 is about -0.5, so this must give -1; truncation or rounding halves to even
  // would give 0.
  EXPECT_EQ(fixed_scroll(-0.0005f), -1);
  // 1e12 × 1000 is far beyond int32_t. Converting such a float directly is undefined behaviour in
  // C++, so the limits have to be applied before the cast.
  EXPECT_EQ(fixed_scroll(1e12f), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(fixed_scroll(-1e12f), std::numeric_limits<int32_t>::min());
  // Not-a-number compares false with both limits, so clamping alone would not catch it; it needs
  // its own case.
  EXPECT_EQ(fixed_scroll(std::nanf("")), 0);
}

TEST(PageMessages, BecomeRecordsOrAreIgnored) {
  using T = PageInput::Type;
  struct Case {
    const char* name;
    Bytes message;
    T type;
    // The fields from here on are compared only for Type::Record; rows that expect another type
    // leave them at 0.
    uint8_t kind = 0, action = 0;
    int32_t a1 = 0, a2 = 0, a3 = 0;
  };
  const float inf = std::numeric_limits<float>::infinity();
  Bytes short_touch = touch(0, 0.5f, 0.5f);
  // Nine bytes instead of ten: y lacks its last byte, so the message must be ignored rather than
  // read past its end.
  short_touch.pop_back();
  // A pinch packs its second finger into arg3 as x × 65536 + y: 0.5 and 0.125 give 5000 × 65536 +
  // 1250. The largest pair, 10000 and 10000, gives 655370000 and still fits int32_t. 1.00001 ×
  // 10000 would round to a valid 10000, so the range check has to look at the float before
  // rounding. Message kinds and record kinds differ in places: panel message 5 becomes record kind
  // 4.
  const std::vector<Case> cases = {
      {"touch", touch(2, 0.5f, 1.0f), T::Record, 1, 2, 5000, 10000},
      {"touch x past 1", touch(0, 1.00001f, 0.5f), T::Ignore},
      {"touch negative", touch(0, -0.1f, 0.5f), T::Ignore},
      {"touch nan", touch(0, std::nanf(""), 0.5f), T::Ignore},
      {"touch action 4", touch(4, 0.5f, 0.5f), T::Ignore},
      {"touch short", short_touch, T::Ignore},
      {"key back", key(4), T::Record, 2, 0, 4},
      {"key wake", key(224), T::Record, 2, 0, 224},
      {"key 5 not allowed", key(5), T::Ignore},
      {"keyframe", {3, 9, 9}, T::Keyframe},
      {"panel off", {5, 1}, T::Record, 4, 1},
      {"panel flip", {5, 2}, T::Record, 4, 2},
      {"panel 3", {5, 3}, T::Ignore},
      {"pinch", pinch(1, 0.25f, 0.75f, 0.5f, 0.125f), T::Record, 6, 1, 2500, 7500, 5000 * 65536 + 1250},
      {"pinch out of range", pinch(0, 0.25f, 0.75f, 0.5f, 2.0f), T::Ignore},
      {"scroll", scroll(0.5f, 0.25f, -2.5f), T::Record, 7, 0, 5000, 2500, -2500},
      {"scroll infinity", scroll(0.5f, 0.25f, inf), T::Ignore},
      {"text bad utf-8", {4, 0xC3, 0x28}, T::Ignore},
      {"text only kind", {4}, T::Ignore},
      {"empty", {}, T::Ignore},
      {"unknown kind", {9, 0}, T::Ignore},
  };
  for (const auto& c : cases) {
    PageInput in = decode_page_message(c.message);
    EXPECT_EQ(in.type, c.type) << c.name;
    if (c.type != T::Record) continue;
    EXPECT_EQ(in.kind, c.kind) << c.name;
    EXPECT_EQ(in.action, c.action) << c.name;
    EXPECT_EQ(in.arg1, c.a1) << c.name;
    EXPECT_EQ(in.arg2, c.a2) << c.name;
    EXPECT_EQ(in.arg3, c.a3) << c.name;
  }
  // The leading kind byte is not part of the text; C3 A9 is one two-byte UTF-8 character and must
  // arrive unchanged.
  auto text = decode_page_message(Bytes{4, 'h', 0xC3, 0xA9});
  EXPECT_EQ(text.type, T::Text);
  EXPECT_EQ(text.text, "h\xC3\xA9");
}

// A page connected to the control route through the real server code.
struct WebSocketPage {
  // Only a reference, so a test must declare its fixture before the page to have it outlive the
  // handler thread.
  ControlFixture& f;
  // Port 0 lets the system pick a free port. Listening starts before the thread does, so the
  // connect in the constructor can't come too early.
  platform::Socket listener = platform::listen_loopback(0).value();
  platform::Socket socket;
  // A future from std::async waits in its destructor for the task to end. Members are destroyed in
  // reverse order, so this happens while `socket` is still open: a test has to bring the handler
  // to its end itself, by a close, a refusal or an error.
  std::future<Status> served;

  explicit WebSocketPage(ControlFixture& fixture, const std::string& extra_headers =
                                                      "Upgrade: WebSocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
      : f(fixture) {
    uint16_t port = platform::local_port(listener).value();
    // The task captures `this`, so the page must stay at its address while the handler runs.
    served = std::async(std::launch::async, [this] {
      // Polls until a connection is there, serves that single one and returns its result; further
      // connections are not accepted.
      for (;;) {
        auto c = platform::accept_pending(listener);
        if (c.ok() && c->has_value()) return handle_request(f.ctx, std::move(**c));
      }
    });
    socket = platform::connect_loopback(port).value();
    (void)platform::set_read_timeout(socket, 5'000);
    std::string headers = extra_headers;  // "{port}" stands for the server's port
    // The port is known only once the listener exists, so callers can't write it into an Origin
    // header themselves. Only the first "{port}" is replaced; 6 is its length.
    if (auto at = headers.find("{port}"); at != std::string::npos) headers.replace(at, 6, std::to_string(port));
    // Each extra header brings its own line end, so the last "\r\n" forms the empty line that ends
    // the request, even when `headers` is empty.
    std::string request = "GET /" + std::string(kToken) + "/control HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    // EXPECT, because googletest's ASSERT macros return from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(platform::write_all(socket, request.data(), request.size()).ok());
  }

  // Reads byte by byte to stop exactly after the empty line, which leaves any frame that follows
  // in the socket. On a close or timeout it returns what came so far, and the caller's comparison
  // fails.
  std::string read_head() {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = platform::read_some(socket, &c, 1);
      if (!n.ok() || *n == 0) break;
      head += c;
    }
    return head;
  }

  // One frame as a browser sends it: FIN set unless `fin` is false, masked unless `masked` is false.
  void send(uint8_t opcode, const Bytes& payload, bool fin = true, bool masked = true) {
    // The first byte holds FIN in its top bit and the opcode in the low four: a whole binary frame
    // starts with 0x82.
    Bytes frame{static_cast<uint8_t>((fin ? 0x80 : 0) | opcode)};
    uint8_t mask_bit = masked ? 0x80 : 0;
    // Lengths up to 125 fit in the seven bits beside the mask bit. From 126 on, those bits hold
    // 126 and two big-endian bytes follow: a masked 256-byte payload has FE 01 00.
    if (payload.size() < 126) {
      frame.push_back(static_cast<uint8_t>(mask_bit | payload.size()));
    } else {
      frame.push_back(mask_bit | 126);
      frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
      frame.push_back(static_cast<uint8_t>(payload.size()));
    }
    const std::array<uint8_t, 4> mask = {0x12, 0x34, 0x56, 0x78};
    if (masked) frame.insert(frame.end(), mask.begin(), mask.end());
    // Byte i is XORed with mask byte i modulo 4, so the server gets the payload back by the same
    // step. Unmasked frames carry neither mask nor XOR.
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(masked ? payload[i] ^ mask[i % 4] : payload[i]);
    // A failed ASSERT leaves only this function; the test that called send goes on.
    ASSERT_TRUE(platform::write_all(socket, frame.data(), frame.size()).ok());
  }

  // The handler's result once it has ended.
  Status finished() {
    // Reports a handler that has not ended after five seconds. The get() below empties the future,
    // so call this once per page.
    EXPECT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return served.get();
  }

  // True when the server closed the connection without sending anything more
  // (a reset counts: closing with unread input resets the connection).
  bool closed_silently() {
    uint8_t byte;
    auto n = platform::read_some(socket, &byte, 1);
    // A timeout means that the connection is still open, which is the opposite of what is asked;
    // any other read error counts as closed.
    if (!n.ok()) return n.error() != "timed out";
    return *n == 0;
  }
};

TEST(WebSocketFrames, HandshakeThenRecordsInOrder) {
  ControlFixture f;
  WebSocketPage page(f);
  std::string head = page.read_head();
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  page.send(2, touch(0, 0.5f, 1.0f));
  page.send(2, key(5));           // ignored
  page.send(2, touch(0, 1.00001f, 0.5f));  // ignored
  page.send(1, Bytes{'h', 'i'});  // a text frame: ignored
  page.send(2, scroll(0.5f, 0.5f, -2.5f));
  page.send(2, Bytes{5, 1});  // panel off
  auto t = f.read_record();
  EXPECT_EQ(t, (protocol::ControlRecord{1, 0, 5000, 10000, 0, 0}));
  auto s = f.read_record();
  // The last field is the sequence number. It is 1 right after the touch's 0, which shows that the
  // three ignored messages in between sent no record and used up no number.
  EXPECT_EQ(s, (protocol::ControlRecord{7, 0, 5000, 5000, -2500, 1}));
  auto p = f.read_record();
  EXPECT_EQ(p, (protocol::ControlRecord{4, 1, 0, 0, 0, 2}));
  page.send(8, {});  // close: no close frame comes back
  EXPECT_TRUE(page.finished().ok());
  EXPECT_TRUE(page.closed_silently());
  EXPECT_EQ(f.events("control", "websocket_open").size(), 1u);
  EXPECT_EQ(f.events("control", "websocket_closed").size(), 1u);
  auto panel = f.events("control", "panel_power");
  ASSERT_EQ(panel.size(), 1u);
  EXPECT_EQ(panel[0]["message"], "off");
}

TEST(WebSocketFrames, PingsUpTo125BytesArePonged) {
  ControlFixture f;
  WebSocketPage page(f);
  page.read_head();
  Bytes payload(125);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  page.send(9, payload);
  // Two header bytes and the 125 payload bytes.
  std::array<uint8_t, 127> pong{};
  ASSERT_TRUE(platform::read_exact(page.socket, pong.data(), pong.size()).ok());
  // FIN (0x80) with opcode 10, a pong.
  EXPECT_EQ(pong[0], 0x8A);
  EXPECT_EQ(pong[1], 125);  // unmasked, same length
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), pong.begin() + 2));
  // 126 bytes are well within the frame limit of 256, so it is the pong that can't be sent:
  // WebSocket control frames carry at most 125 bytes.
  page.send(9, Bytes(126, 1));
  EXPECT_EQ(page.finished().error(), "respuesta WebSocket demasiado grande");
  EXPECT_TRUE(page.closed_silently());
}

TEST(WebSocketFrames, RefusalsCloseTheSocket) {
  struct Case {
    const char* name;
    uint8_t opcode;
    Bytes payload;
    bool fin, masked;
    std::string error;
  };
  Bytes text300{4};
  // Keeps the leading 4 and fills up with 299 letters, so the message would be valid text if its
  // length were allowed.
  text300.resize(300, 'a');
  const std::vector<Case> cases = {
      {"fragment", 2, touch(0, 0.5f, 0.5f), false, true, "WebSocket fragmentado no admitido"},
      {"unmasked", 2, touch(0, 0.5f, 0.5f), true, false, "trama WebSocket invalida"},
      {"257 bytes", 2, Bytes(257, 3), true, true, "trama WebSocket invalida"},
      {"text of 300 bytes", 2, text300, true, true, "trama WebSocket invalida"},
  };
  // A refusal ends the connection, so each case gets its own fixture and page.
  for (const auto& c : cases) {
    ControlFixture f;
    WebSocketPage page(f);
    page.read_head();
    page.send(c.opcode, c.payload, c.fin, c.masked);
    auto result = page.finished();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_TRUE(page.closed_silently()) << c.name;
    // The refused frame must not have reached the phone as a record either.
    EXPECT_TRUE(f.quiet_for(50)) << c.name;
  }
}

TEST(WebSocketFrames, LargestPayloadAndTextAreAccepted) {
  ControlFixture f;
  WebSocketPage page(f);
  page.read_head();
  page.send(2, Bytes(256, 3));  // a keyframe request of 256 bytes: no record, socket stays open
  Bytes text{4};
  // The kind byte and 255 letters make exactly the 256 bytes allowed; the record's arg1 counts the
  // 255 without the kind byte.
  text.resize(256, 'z');
  page.send(2, text);
  auto record = f.read_record();
  EXPECT_EQ(record.kind, protocol::KIND_TEXT);
  EXPECT_EQ(record.arg1, 255);
  std::string payload(255, '\0');
  ASSERT_TRUE(platform::read_exact(f.phone, payload.data(), payload.size()).ok());
  EXPECT_EQ(payload, std::string(255, 'z'));
  page.socket.close();  // the peer just goes: still a clean end
  EXPECT_TRUE(page.finished().ok());
  EXPECT_EQ(f.events("control", "websocket_closed").size(), 1u);
}

TEST(WebSocketRoute, OnlyOurOwnPageOrNoOriginMayOpenIt) {
  const std::string upgrade = "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // The second origin has the right host but another port, which makes it a different origin.
  // Browsers send "null" for pages without an origin of their own, such as sandboxed frames.
  for (const std::string origin : {"http://evil.example", "http://127.0.0.1:1", "null"}) {
    ControlFixture f;
    WebSocketPage page(f, upgrade + "Origin: " + origin + "\r\n");
    EXPECT_TRUE(page.read_head().starts_with("HTTP/1.1 403 Forbidden\r\n")) << origin;
    EXPECT_TRUE(f.events("control", "websocket_open").empty());
  }
  ControlFixture f;
  WebSocketPage page(f, upgrade + "Origin: http://127.0.0.1:{port}\r\n");
  EXPECT_TRUE(page.read_head().starts_with("HTTP/1.1 101 ")) << "our own page";
  page.socket.close();
  EXPECT_TRUE(page.finished().ok());
}

TEST(WebSocketRoute, NeedsUpgradeAndKey) {
  {
    ControlFixture f;
    WebSocketPage page(f, "");
    EXPECT_TRUE(page.read_head().starts_with("HTTP/1.1 404 Not Found\r\n"));
  }
  {
    ControlFixture f;
    // With Upgrade the request does reach the WebSocket handler, but without a key there is no
    // accept value to answer with, so it ends with an error and sends no HTTP reply.
    WebSocketPage page(f, "Upgrade: websocket\r\n");
    EXPECT_EQ(page.finished().error(), "WebSocket key ausente");
    EXPECT_TRUE(page.closed_silently());
  }
}

TEST(WebSocketRoute, SendFailureEndsTheSocket) {
  ControlFixture f;
  // Stopped before the page connects: the handshake still succeeds, and the error appears only
  // when the first record has to be sent.
  stop_session(*f.ctx);
  WebSocketPage page(f);
  page.read_head();
  page.send(2, key(4));
  EXPECT_EQ(page.finished().error(), "el canal de control no esta activo");
}

// The page's clip pieces: `flags` on the last one; pieces split anywhere, even inside a character.
std::vector<Bytes> clip_pieces(const std::string& text, uint8_t last_flags, std::size_t piece = 254) {
  std::vector<Bytes> out;
  // The default of 254 text bytes plus kind and flags fills a 256-byte frame. 600 bytes give
  // pieces of 254, 254 and 92, with the flags on the third alone; an empty text gives no pieces at
  // all.
  for (std::size_t start = 0; start < text.size(); start += piece) {
    std::size_t end = std::min(text.size(), start + piece);
    Bytes m{8, static_cast<uint8_t>(end == text.size() ? last_flags : 0)};
    m.insert(m.end(), text.begin() + static_cast<std::ptrdiff_t>(start), text.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(m);
  }
  return out;
}

TEST(WebSocketFrames, ClipPiecesBecomeOneClipboardRecord) {
  ControlFixture f;
  WebSocketPage page(f);
  page.read_head();
  page.send(2, Bytes{8, kClipPieceWatch});
  EXPECT_EQ(f.read_record(), (protocol::ControlRecord{protocol::KIND_CLIPBOARD, protocol::CLIPBOARD_WATCH, 0, 0, 0, 0}));
  std::string text;
  while (text.size() < 20'000) text += "Ünïcödé — 世界 🙂 שלום ";
  // The phrase is 37 bytes long, so the first cut, at 253, falls on its byte 31, inside a two-byte
  // Hebrew letter. UTF-8 can therefore be checked only on the joined clip, not piece by piece.
  for (const auto& m : clip_pieces(text, kClipPieceLast | kClipPiecePaste, 253)) page.send(2, m);
  auto record = f.read_record();
  EXPECT_EQ(record.kind, protocol::KIND_CLIPBOARD);
  EXPECT_EQ(record.action, protocol::CLIPBOARD_PASTE);
  ASSERT_EQ(static_cast<std::size_t>(record.arg1), text.size());
  std::string payload(text.size(), '\0');
  ASSERT_TRUE(platform::read_exact(f.phone, payload.data(), payload.size()).ok());
  EXPECT_EQ(payload, text);
  page.send(2, Bytes{8, kClipPieceLast, 'o', 'k'});  // set without paste
  EXPECT_EQ(f.read_record().action, 0);
  page.socket.close();
  EXPECT_TRUE(page.finished().ok());
}

TEST(ClipAssembly, WholeClipOnlyWhenItFitsAndIsText) {
  struct Case {
    const char* name;
    std::string text;
    bool whole;
  };
  // C3 opens a two-byte character, but 28 can't continue one. ED A0 80 would encode the surrogate
  // U+D800, which UTF-8 excludes although the byte pattern looks regular.
  const std::vector<Case> cases = {
      {"one byte", "a", true},
      {"longest", std::string(protocol::MAX_CLIPBOARD_BYTES, 'b'), true},
      {"one byte too long", std::string(protocol::MAX_CLIPBOARD_BYTES + 1, 'c'), false},
      {"not UTF-8", "ok \xC3\x28", false},
      {"a surrogate", "\xED\xA0\x80", false},
  };
  for (const auto& c : cases) {
    ClipAssembly clip;
    std::optional<std::string> whole;
    for (const auto& m : clip_pieces(c.text, kClipPieceLast)) {
      // Checked before each piece is added, so a clip given out too early is noticed when the next
      // piece comes.
      EXPECT_FALSE(whole.has_value()) << c.name << ": whole before the last piece";
      whole = add_clip_piece(clip, decode_page_message(m));
    }
    EXPECT_EQ(whole.has_value(), c.whole) << c.name;
    if (whole) {
      EXPECT_EQ(*whole, c.text) << c.name;
    }
    // The next clip starts afresh whatever came before.
    EXPECT_EQ(add_clip_piece(clip, decode_page_message(Bytes{8, kClipPieceLast, 'n'})), "n") << c.name;
  }
  ClipAssembly clip;
  EXPECT_FALSE(add_clip_piece(clip, decode_page_message(Bytes{8, kClipPieceLast})).has_value()) << "empty";
  EXPECT_EQ(decode_page_message(Bytes{8, 8, 'x'}).type, PageInput::Type::Ignore) << "unknown flag";
  EXPECT_EQ(decode_page_message(Bytes{8}).type, PageInput::Type::Ignore) << "no flags";
}

TEST(WebSocketFrames, ClipPiecesAreDroppedWhenSyncIsOff) {
  ControlFixture f([](SessionSetup& s) { s.config.clipboard_sync = false; });
  WebSocketPage page(f);
  page.read_head();
  page.send(2, Bytes{8, kClipPieceWatch});
  page.send(2, Bytes{8, kClipPieceLast | kClipPiecePaste, 'h', 'i'});
  EXPECT_TRUE(f.quiet_for(100));
  // Dropped pieces are no protocol error: the socket stayed open and now ends normally.
  page.socket.close();
  EXPECT_TRUE(page.finished().ok());
}

TEST(ControlSender, PhoneClipsAreDroppedWhenSyncIsOff) {
  ControlFixture f([](SessionSetup& s) { s.config.clipboard_sync = false; });
  auto bytes = protocol::encode_clipboard_status("private");
  ASSERT_TRUE(platform::write_all(f.phone, bytes.data(), bytes.size()).ok());
  // Sent after the clip on the same stream, as a marker. Once panel_off is set, the reader has
  // already dealt with the clip, so the sequence of 0 below means that it was dropped and not
  // merely late.
  auto on = protocol::encode_status_record(protocol::STATUS_KIND_PANEL, 1);
  ASSERT_TRUE(platform::write_all(f.phone, on.data(), on.size()).ok());
  ASSERT_TRUE(testing::eventually([&] { return f.ctx->panel_off.load(); }));
  EXPECT_EQ(f.ctx->phone_clip.with([](PhoneClip& c) { return c.sequence; }).value(), 0u);
  ASSERT_TRUE(watch_phone_clipboard(*f.ctx).ok());
  EXPECT_TRUE(f.quiet_for(50)) << "no watch request when sync is off";
}

TEST(ControlText, LengthLimits) {
  ControlFixture f;
  EXPECT_TRUE(send_control_text(*f.ctx, "").ok());
  // One byte over the limit: like the empty text it returns ok but sends nothing, not even a
  // shortened text.
  EXPECT_TRUE(send_control_text(*f.ctx, std::string(4097, 'x')).ok());
  EXPECT_TRUE(f.quiet_for(50));
  ASSERT_TRUE(send_control_text(*f.ctx, std::string(4096, 'y')).ok());
  // A 24-byte record followed by the 4096 bytes of text.
  std::string bytes(4120, '\0');
  ASSERT_TRUE(platform::read_exact(f.phone, bytes.data(), bytes.size()).ok());
  EXPECT_EQ(bytes.substr(0, 4), "ORC1");
  EXPECT_EQ(bytes.substr(24), std::string(4096, 'y'));
  EXPECT_TRUE(f.quiet_for(50));
}

TEST(ControlSender, BrokenSocketReconnectsOnceAndKeepsTheCounter) {
  ControlFixture f;
  ASSERT_TRUE(send_control(*f.ctx, protocol::KIND_PING, 0).ok());
  EXPECT_EQ(f.read_record().sequence, 0u);
  // The engine's side of the connection breaks; the agent keeps listening.
  f.ctx->control.with([](std::optional<ActiveControl>& c) { platform::shutdown_both(c->agent.stream); });
  // The new connection is made inside send_control, so the accept waits for it on a thread of its
  // own.
  std::thread accept([&] { f.phone = f.agent.accept(); });
  ASSERT_TRUE(send_control(*f.ctx, protocol::KIND_KEY, 0, 3).ok());
  // The thread replaces f.phone; joining first keeps the reads below from racing with that.
  accept.join();
  (void)platform::set_read_timeout(f.phone, 5'000);
  auto record = f.read_record();
  EXPECT_EQ(record.kind, protocol::KIND_KEY);
  // The count goes on from the first ping's 0: the new connection doesn't restart it, and the
  // failed attempt used no extra number.
  EXPECT_EQ(record.sequence, 1u);
  EXPECT_EQ(f.events("control", "socket_reconnected").size(), 1u);
  // No listener any more: the one reconnect fails and both errors are told.
  f.agent.listener.close();
  f.ctx->control.with([](std::optional<ActiveControl>& c) { platform::shutdown_both(c->agent.stream); });
  auto failed = send_control(*f.ctx, protocol::KIND_PING, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("fallo al enviar control Android (")) << failed.error();
  // The first send's error stands in the brackets, and the text after it comes from
  // connect_control_socket, which gives up once its deadline has passed.
  EXPECT_NE(failed.error().find(") y al reconectar el socket (no se pudo conectar el socket local de control: "),
            std::string::npos)
      << failed.error();
}

}  // namespace
}  // namespace orvane::engine
