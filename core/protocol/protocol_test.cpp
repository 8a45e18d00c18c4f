/*
 * Checks the wire formats of session frames, video packets, control records and status records
 * down to single bytes. The builders frame and video assemble headers by hand, so the decoders
 * also meet values the encoders refuse, such as a length over the limit. Refusal tests list inputs
 * as Case rows and pass them to check_cases, which compares whole error texts; a row with two
 * faults thus shows which check runs first. The remaining tests mostly encode, compare with
 * literal bytes and decode again.
 */
#include "core/protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::protocol {
namespace {

// Builds a 16-byte session header when magic has four characters. Nothing is validated, so a bad
// version, kind or length reaches the decoder unchanged.
std::vector<uint8_t> frame(std::string magic, uint8_t version, uint8_t channel, uint8_t kind,
                           uint32_t sequence, uint32_t length) {
  std::vector<uint8_t> b(magic.begin(), magic.end());
  b.insert(b.end(), {version, channel, kind, 0});
  for (uint32_t v : {sequence, length}) {
    // Shifts of 24, 16, 8 and 0 put the highest byte first: 16777217 is 0x01000001 and becomes 1,
    // 0, 0, 1.
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return b;
}

// Builds a 24-byte video header. header_size is only the value written into bytes 6 and 7; it does
// not change how many bytes come out, so a row with 20 there passes the check on the real size and
// reaches the check on the field.
std::vector<uint8_t> video(std::string magic, uint8_t version, uint8_t flags, uint16_t header_size,
                           uint32_t payload, uint32_t sequence, int64_t pts) {
  std::vector<uint8_t> b(magic.begin(), magic.end());
  // Both bytes of header_size matter: 280 is 0x0118 and becomes 1, 24, which a decoder looking at
  // the low byte alone would take for a correct 24.
  b.insert(b.end(), {version, flags, static_cast<uint8_t>(header_size >> 8),
                     static_cast<uint8_t>(header_size)});
  for (uint32_t v : {payload, sequence}) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The cast to unsigned makes the shifts work on the plain bit pattern of a signed time. 1000
  // ends in the bytes 3, 0xE8.
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(pts) >> (8 * i)));
  return b;
}

// Gives success a text of its own, so error() is read only on a failure and an unexpected success
// shows up as "<ok>" in the comparison.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

struct Case {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string error;  // empty: accepted
};

// Runs every row even after one fails, since EXPECT does not stop the test; the row's name in the
// message tells which one it was.
template <typename Decode>
void check_cases(const std::vector<Case>& cases, Decode decode) {
  for (const auto& c : cases) {
    auto r = decode(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.name;
    }
  }
}

TEST(SocketNames, PrefixThenToken) {
  const std::string token(40, 'a');
  EXPECT_EQ(video_socket_name(token), "orvane_video_" + token);
  EXPECT_EQ(audio_socket_name(token), "orvane_audio_" + token);
  EXPECT_EQ(control_socket_name(token), "orvane_control_" + token);
  // The session socket has a different prefix from the other three.
  EXPECT_EQ(session_socket_name(token), "halvero_" + token);
  EXPECT_EQ(READY_BYTE, 0x7F);
}

TEST(SessionFrame, EncodesBigEndianAndRoundTrips) {
  // The sequence bytes all differ, so any swap in byte order would show. The length keeps a zero
  // top byte because the limit is 0x01000000.
  auto bytes = encode_header(1, 1, KIND_HELLO, 0, 0x01020304, 0x00A0B0C0);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  const std::vector<uint8_t> expected = {'H', 'L', 'V', 'R', 1, 1, 1, 0,
                                         1,   2,   3,   4,   0, 0xA0, 0xB0, 0xC0};
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), expected);
  auto back = decode_header(*bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, (FrameHeader{1, 1, 1, 0, 0x01020304, 0x00A0B0C0}));
}

TEST(SessionFrame, EncoderChecks) {
  EXPECT_EQ(error_of(encode_header(2, 1, 1, 0, 0, 0)), "unsupported protocol version 2");
  // The limit is inclusive: 16777216 is encoded, one more is refused.
  EXPECT_EQ(error_of(encode_header(1, 1, 1, 0, 0, MAXIMUM_PAYLOAD + 1)),
            "payload length 16777217 exceeds limit");
  EXPECT_TRUE(encode_header(1, 1, 1, 0, 0, MAXIMUM_PAYLOAD).ok());
  // Channel and kind are not the encoder's business.
  auto odd = encode_header(1, 9, 42, 7, 0, 0);
  ASSERT_TRUE(odd.ok());
  // The magic fills bytes 0 to 3 and the version byte 4, so these three values follow in argument
  // order.
  EXPECT_EQ((*odd)[5], 9);
  EXPECT_EQ((*odd)[6], 42);
  EXPECT_EQ((*odd)[7], 7);
}

TEST(SessionFrame, DecoderChecksInOrder) {
  auto good = frame("HLVR", 1, 1, 1, 0, 0);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  // The double faults fix the order: magic comes before everything else in the header, channel and
  // kind before version, version before length. Kind 255 is accepted although 9 and 254 are not,
  // so the valid kinds are not one unbroken range. The last row shows that the length is read as
  // unsigned.
  const std::vector<Case> cases = {
      {"empty", {}, "header must be 16 bytes, got 0"},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 15), "header must be 16 bytes, got 15"},
      {"long", longer, "header must be 16 bytes, got 17"},
      {"bad magic", frame("HLVX", 1, 1, 1, 0, 0), "invalid Halvero frame magic"},
      {"bad magic beats bad channel", frame("XLVR", 2, 5, 9, 0, 0xFFFFFFFF), "invalid Halvero frame magic"},
      {"channel 0", frame("HLVR", 1, 0, 1, 0, 0), "unknown channel 0"},
      {"channel 5 beats version 2", frame("HLVR", 2, 5, 1, 0, 0), "unknown channel 5"},
      {"channel 4", frame("HLVR", 1, 4, 1, 0, 0), ""},
      {"kind 0", frame("HLVR", 1, 1, 0, 0, 0), "unknown message kind 0"},
      {"kind 9", frame("HLVR", 1, 1, 9, 0, 0), "unknown message kind 9"},
      {"kind 254", frame("HLVR", 1, 1, 254, 0, 0), "unknown message kind 254"},
      {"kind 8", frame("HLVR", 1, 1, 8, 0, 0), ""},
      {"kind 255", frame("HLVR", 1, 1, 255, 0, 0), ""},
      {"kind beats version", frame("HLVR", 3, 1, 9, 0, 0), "unknown message kind 9"},
      {"version 0", frame("HLVR", 0, 1, 1, 0, 0), "unsupported protocol version 0"},
      {"version beats length", frame("HLVR", 2, 1, 1, 0, 0xFFFFFFFF), "unsupported protocol version 2"},
      {"length at limit", frame("HLVR", 1, 1, 1, 0, 16777216), ""},
      {"length over limit", frame("HLVR", 1, 1, 1, 0, 16777217), "payload length 16777217 exceeds limit"},
      {"largest length", frame("HLVR", 1, 2, 7, 0xFFFFFFFF, 0xFFFFFFFF), "payload length 4294967295 exceeds limit"},
  };
  check_cases(cases, decode_header);
}

TEST(VideoPacket, EncodesEveryField) {
  // Both flags together give 3. The sequence near the top of its range and the negative time would
  // expose a wrong sign or a lost high byte.
  auto bytes = encode_video_packet_header(VIDEO_FLAG_CONFIG | VIDEO_FLAG_KEY_FRAME, 0x010203,
                                          0xFFFFFFFE, -2);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  // After the magic come version 1, flags 3 and the header's own size as 0, 24; then payload size
  // and sequence in four bytes each, and the time in eight.
  const std::vector<uint8_t> expected = {'O', 'R', 'V', '1', 1, 3, 0, 24,
                                         0, 1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFE,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), expected);
  auto back = decode_video_packet_header(*bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->flags, 3);
  EXPECT_TRUE(back->is_config());
  EXPECT_TRUE(back->is_key_frame());
  EXPECT_EQ(back->payload_size, 0x010203u);
  EXPECT_EQ(back->sequence, 0xFFFFFFFEu);
  // The bytes FF to FE must come back as a signed value, not as a huge positive one.
  EXPECT_EQ(back->presentation_time_us, -2);
}

TEST(VideoPacket, EncoderLimit) {
  EXPECT_TRUE(encode_video_packet_header(0, MAXIMUM_PAYLOAD, 0, 0).ok());
  EXPECT_EQ(error_of(encode_video_packet_header(0, MAXIMUM_PAYLOAD + 1, 0, 0)),
            "payload length 16777217 exceeds limit");
}

TEST(VideoPacket, DecoderChecksInOrder) {
  auto good = video("ORV1", 1, 2, 24, 100, 5, 1000);
  // The order here is magic, version, header size field, payload length. One message serves two
  // checks: "got 16" in the first row counts the bytes handed in, while in the header size rows
  // the number comes from bytes 6 and 7 of a full header. Flags 0xFC set none of the two named
  // bits and still pass.
  const std::vector<Case> cases = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 16), "header must be 24 bytes, got 16"},
      {"session frame magic", video("HLVR", 1, 0, 24, 0, 0, 0), "invalid Halvero frame magic"},
      {"magic beats version", video("ORV2", 9, 0, 20, 0xFFFFFFFF, 0, 0), "invalid Halvero frame magic"},
      {"version 2", video("ORV1", 2, 0, 24, 0, 0, 0), "unsupported protocol version 2"},
      {"version beats header size", video("ORV1", 0, 0, 20, 0, 0, 0), "unsupported protocol version 0"},
      {"header size field 20", video("ORV1", 1, 0, 20, 0, 0, 0), "header must be 24 bytes, got 20"},
      {"header size field 280", video("ORV1", 1, 0, 280, 0, 0, 0), "header must be 24 bytes, got 280"},
      {"header size beats length", video("ORV1", 1, 0, 16, 0xFFFFFFFF, 0, 0), "header must be 24 bytes, got 16"},
      {"payload at limit", video("ORV1", 1, 1, 24, 16777216, 0, 0), ""},
      {"payload over limit", video("ORV1", 1, 1, 24, 16777217, 0, 0), "payload length 16777217 exceeds limit"},
      {"empty payload", video("ORV1", 1, 0, 24, 0, 0, 0), ""},
      {"unknown flag bits pass", video("ORV1", 1, 0xFC, 24, 1, 0, 0), ""},
  };
  check_cases(cases, decode_video_packet_header);
}

TEST(ControlRecord, PointerRecordLayout) {
  ControlRecord r{KIND_POINTER, POINTER_MOVE, 5000, -1, 0, 0x0A0B0C0D};
  auto bytes = encode_control_record(r);
  // Byte 5 is the kind, byte 6 the action and byte 7 zero. 5000 is 0x1388, and -1 fills its four
  // bytes with 0xFF.
  const std::vector<uint8_t> expected = {'O', 'R', 'C', '1', 1, 1, 2, 0,
                                         0, 0, 0x13, 0x88, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(bytes, expected);
  auto back = decode_control_header(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, r);
  // arg1 is 5000 here but is a coordinate, not a length: the payload size depends on the kind.
  EXPECT_EQ(control_payload_size(*back), 0u);
}

TEST(ControlRecord, TextRecordOfMaximumSize) {
  const std::string text(MAX_TEXT_BYTES, 'x');
  auto bytes = encode_text_record(text, 7);
  // 4120 is the 24-byte header plus 4096 bytes of text. This must hold before the next line, as
  // taking 24 bytes from a shorter span is undefined.
  ASSERT_EQ(bytes.size(), 4120u);
  auto head = decode_control_header(std::span(bytes).first(CONTROL_HEADER_SIZE));
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head->kind, KIND_TEXT);
  EXPECT_EQ(head->arg1, 4096);
  EXPECT_EQ(head->sequence, 7u);
  EXPECT_EQ(control_payload_size(*head), 4096u);
  EXPECT_EQ(std::string(bytes.begin() + 24, bytes.end()), text);
}

TEST(ControlRecord, DecoderRefusals) {
  // The encoder returns plain bytes, not a Result, so it can produce the bad kinds and lengths
  // needed here. A ControlRecord has no version, so byte 4 is overwritten afterwards.
  auto make = [](uint8_t version, uint8_t kind, int32_t arg1, uint8_t action = 0) {
    auto b = encode_control_record(ControlRecord{kind, action, arg1, 0, 0, 0});
    b[4] = version;
    return b;
  };
  auto bad_magic = make(1, KIND_PING, 0);
  bad_magic[3] = '2';
  // Text may have 1 to 4096 bytes and a clipboard record 1 to 262144, so zero is refused for both.
  // The watch action turns this round: it needs a length of zero. arg1 is signed, hence the row
  // with -5.
  const std::vector<Case> cases = {
      {"short", std::vector<uint8_t>(23, 0), "header must be 24 bytes, got 23"},
      {"magic", bad_magic, "invalid Halvero frame magic"},
      {"version", make(2, KIND_PING, 0), "unsupported protocol version 2"},
      {"kind 0", make(1, 0, 0), "unknown message kind 0"},
      {"kind 9", make(1, 9, 0), "unknown message kind 9"},
      {"empty text", make(1, KIND_TEXT, 0), "text length 0 is out of range"},
      {"negative text", make(1, KIND_TEXT, -5), "text length -5 is out of range"},
      {"text too long", make(1, KIND_TEXT, 4097), "text length 4097 is out of range"},
      {"one text byte", make(1, KIND_TEXT, 1), ""},
      {"scroll", make(1, KIND_SCROLL, 0), ""},
      {"empty clip", make(1, KIND_CLIPBOARD, 0), "clipboard length 0 is out of range"},
      {"clip too long", make(1, KIND_CLIPBOARD, 262'145), "clipboard length 262145 is out of range"},
      {"longest clip", make(1, KIND_CLIPBOARD, 262'144), ""},
      {"watch", make(1, KIND_CLIPBOARD, 0, CLIPBOARD_WATCH), ""},
      {"watch with text", make(1, KIND_CLIPBOARD, 5, CLIPBOARD_WATCH), "clipboard watch carries no text"},
  };
  check_cases(cases, decode_control_header);
}

TEST(ControlRecord, ClipboardRecordCarriesLongTextWhole) {
  // Longer than a text record may be, in several scripts and with four-byte characters.
  std::string text;
  while (text.size() < 10'000) text += "Grüße, 世界 🙂 مرحبا\n";
  // The true argument asks for a paste and ends up in the action byte; with false that byte is 0,
  // as the last check shows.
  auto bytes = encode_clipboard_record(text, true, 3);
  auto head = decode_control_header(std::span(bytes).first(CONTROL_HEADER_SIZE));
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head->kind, KIND_CLIPBOARD);
  EXPECT_EQ(head->action, CLIPBOARD_PASTE);
  // The length counts UTF-8 bytes, not characters, so it must equal text.size().
  EXPECT_EQ(control_payload_size(*head), text.size());
  EXPECT_EQ(std::string(bytes.begin() + CONTROL_HEADER_SIZE, bytes.end()), text);
  EXPECT_EQ(encode_clipboard_record("x", false, 0)[6], 0);
}

TEST(ControlRecord, PinchSecondFingerPacking) {
  // x takes the upper 16 bits and y the lower 16.
  const int32_t packed = pack_pinch_point(10000, 2500);
  EXPECT_EQ(packed, (10000 << 16) | 2500);
  EXPECT_EQ(pinch_point_x(packed), 10000);
  EXPECT_EQ(pinch_point_y(packed), 2500);
  // With all 32 bits set the packed int32_t is -1, so x must be extracted without its sign
  // spreading, or it would come back as -1 instead of 65535.
  EXPECT_EQ(pinch_point_x(pack_pinch_point(0xFFFF, 0xFFFF)), 0xFFFF);
  EXPECT_EQ(pinch_point_y(pack_pinch_point(0xFFFF, 0xFFFF)), 0xFFFF);
}

TEST(StatusRecord, RoundTripAndRefusals) {
  auto on = encode_status_record(STATUS_KIND_PANEL, 1);
  EXPECT_EQ(std::vector<uint8_t>(on.begin(), on.end()),
            (std::vector<uint8_t>{'O', 'R', 'S', '1', 1, 1, 1, 0}));
  auto back = decode_status_record(on);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (StatusRecord{1, 1}));

  auto other_kind = encode_status_record(2, 1);
  EXPECT_EQ(decode_status_record(other_kind)->kind, 2);  // readers ignore it themselves

  auto bad_magic = on;
  // Each copy spoils one byte of a good record, so the error can come from one check only.
  bad_magic[0] = 'X';
  EXPECT_EQ(error_of(decode_status_record(bad_magic)), "invalid Halvero frame magic");
  auto bad_version = on;
  bad_version[4] = 0;
  EXPECT_EQ(error_of(decode_status_record(bad_version)), "unsupported protocol version 0");
  EXPECT_EQ(error_of(decode_status_record(std::span(on).first(7))), "header must be 8 bytes, got 7");
}

TEST(StatusRecord, ClipboardRecordAndItsLength) {
  const std::string text = "copiado en el teléfono";
  auto bytes = encode_clipboard_status(text);
  // The layout is an 8-byte record, a 4-byte length and the text. The accented letter takes two
  // bytes, so the text counts 23 bytes for 22 characters.
  ASSERT_EQ(bytes.size(), STATUS_RECORD_SIZE + STATUS_LENGTH_SIZE + text.size());
  // Decoding goes in steps: the fixed record gives the kind, and for a clipboard record the next
  // four bytes give the length of the text.
  auto head = decode_status_record(std::span(bytes).first(STATUS_RECORD_SIZE));
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->kind, STATUS_KIND_CLIPBOARD);
  auto length = decode_status_length(std::span(bytes).subspan(STATUS_RECORD_SIZE, STATUS_LENGTH_SIZE));
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(*length, text.size());
  EXPECT_EQ(std::string(bytes.end() - static_cast<std::ptrdiff_t>(text.size()), bytes.end()), text);

  // The bytes 0, 4, 0, 0 are 0x00040000, or 262144, the largest length allowed. Zero is valid
  // here, unlike in a clipboard control record that carries text.
  const std::vector<uint8_t> empty = {0, 0, 0, 0}, longest = {0, 4, 0, 0}, too_long = {0, 4, 0, 1},
                             huge = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(*decode_status_length(empty), 0u);  // a cleared clipboard
  EXPECT_EQ(*decode_status_length(longest), MAX_CLIPBOARD_BYTES);
  EXPECT_FALSE(decode_status_length(too_long).ok());
  EXPECT_FALSE(decode_status_length(huge).ok());
}

}  // namespace
}  // namespace orvane::protocol
