/*
 * Packs session, video, control and status records into fixed big-endian layouts and reads them
 * back. Each decoder first checks the exact size, which the reads at fixed offsets rely on, since
 * the put and get helpers check no bounds. Most failures are built as a ProtocolError and reduced
 * at once to its text, so callers receive a line of text and not the kind. For records with a body
 * the decoders read the header alone; control_payload_size or decode_status_length then tells the
 * caller how much to read next. No state is kept, so sequence numbers come from the caller.
 */
#include "core/protocol/protocol.h"

#include <algorithm>

namespace orvane::protocol {

namespace {

// Shifting gives high byte first on any host: 24 becomes 00 18. The caller provides room for two
// bytes.
void put_u16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

void put_u32(uint8_t* out, uint32_t v) {
  // The shifts run 24, 16, 8, 0, so the highest byte lands in out[0].
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void put_u64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint16_t get_u16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

uint32_t get_u32(const uint8_t* in) {
  uint32_t v = 0;
  // Collecting in an unsigned value keeps a first byte of 80 or more from being shifted into the
  // sign bit of an int.
  for (int i = 0; i < 4; ++i) v = (v << 8) | in[i];
  return v;
}

uint64_t get_u64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

// Compares four bytes without looking at the span's size, so callers must have checked the size
// before.
bool has_magic(Bytes bytes, const std::array<uint8_t, 4>& magic) {
  return std::equal(magic.begin(), magic.end(), bytes.begin());
}

Err error(ProtocolError::Kind kind, uint64_t value, uint64_t expected = 0) {
  return fail(ProtocolError{kind, value, expected}.text());
}

// The arguments swap places here: the actual size becomes the error's value, the required one its
// expected.
Err wrong_size(std::size_t expected, std::size_t actual) {
  return error(ProtocolError::Kind::HeaderSize, actual, expected);
}

}  // namespace

// The four name functions append the token unchanged, so both ends must hold the same token: "abc"
// gives "orvane_video_abc".
std::string video_socket_name(std::string_view token) {
  return std::string(VIDEO_SOCKET_PREFIX) + std::string(token);
}
std::string audio_socket_name(std::string_view token) {
  return std::string(AUDIO_SOCKET_PREFIX) + std::string(token);
}
std::string control_socket_name(std::string_view token) {
  return std::string(CONTROL_SOCKET_PREFIX) + std::string(token);
}
std::string session_socket_name(std::string_view token) {
  return std::string(SESSION_SOCKET_PREFIX) + std::string(token);
}

std::string ProtocolError::text() const {
  const std::string n = std::to_string(value);
  switch (kind) {
    case Kind::HeaderSize:
      return "header must be " + std::to_string(expected) + " bytes, got " + n;
    case Kind::Magic:
      return "invalid Halvero frame magic";
    case Kind::Version:
      return "unsupported protocol version " + n;
    case Kind::Channel:
      return "unknown channel " + n;
    case Kind::MessageKind:
      return "unknown message kind " + n;
    case Kind::PayloadLength:
      return "payload length " + n + " exceeds limit";
  }
  // Each enumerator returns inside the switch; this line answers a kind outside the enum.
  return "protocol error";
}

// ---- Session frame ----

Result<std::array<uint8_t, FRAME_HEADER_SIZE>> encode_header(uint8_t version, uint8_t channel,
                                                             uint8_t kind, uint8_t flags,
                                                             uint32_t sequence,
                                                             uint64_t payload_length) {
  if (version != PROTOCOL_VERSION) return error(ProtocolError::Kind::Version, version);
  // The length arrives as 64 bits so that it is checked before it is narrowed. Cast first,
  // 4294967297 would pass as 1.
  if (payload_length > MAXIMUM_PAYLOAD) {
    return error(ProtocolError::Kind::PayloadLength, payload_length);
  }
  std::array<uint8_t, FRAME_HEADER_SIZE> out{};
  std::copy(FRAME_MAGIC.begin(), FRAME_MAGIC.end(), out.begin());
  out[4] = version;
  out[5] = channel;
  out[6] = kind;
  out[7] = flags;
  put_u32(&out[8], sequence);
  put_u32(&out[12], static_cast<uint32_t>(payload_length));
  return out;
}

Result<FrameHeader> decode_header(Bytes bytes) {
  if (bytes.size() != FRAME_HEADER_SIZE) return wrong_size(FRAME_HEADER_SIZE, bytes.size());
  if (!has_magic(bytes, FRAME_MAGIC)) return error(ProtocolError::Kind::Magic, 0);
  FrameHeader h;
  h.version = bytes[4];
  h.channel = bytes[5];
  h.kind = bytes[6];
  h.flags = bytes[7];
  h.sequence = get_u32(&bytes[8]);
  h.payload_length = get_u32(&bytes[12]);
  // Channel and kind are judged before the version, so a frame that is wrong in several of them
  // reports the channel first.
  if (h.channel < 1 || h.channel > CHANNEL_MAX) {
    return error(ProtocolError::Kind::Channel, h.channel);
  }
  // Accepts 1 to 8 and 255; the gap from 9 to 254 is refused.
  if ((h.kind < 1 || h.kind > KIND_STOP) && h.kind != KIND_FAULT) {
    return error(ProtocolError::Kind::MessageKind, h.kind);
  }
  if (h.version != PROTOCOL_VERSION) return error(ProtocolError::Kind::Version, h.version);
  if (h.payload_length > MAXIMUM_PAYLOAD) {
    return error(ProtocolError::Kind::PayloadLength, h.payload_length);
  }
  return h;
}

// ---- Video packet ----

Result<std::array<uint8_t, VIDEO_HEADER_SIZE>> encode_video_packet_header(
    uint8_t flags, uint64_t payload_size, uint32_t sequence, int64_t presentation_time_us) {
  if (payload_size > MAXIMUM_PAYLOAD) {
    return error(ProtocolError::Kind::PayloadLength, payload_size);
  }
  std::array<uint8_t, VIDEO_HEADER_SIZE> out{};
  std::copy(VIDEO_MAGIC.begin(), VIDEO_MAGIC.end(), out.begin());
  out[4] = PROTOCOL_VERSION;
  out[5] = flags;
  // The header states its own size, and the decoder refuses a value other than 24.
  put_u16(&out[6], static_cast<uint16_t>(VIDEO_HEADER_SIZE));
  put_u32(&out[8], static_cast<uint32_t>(payload_size));
  put_u32(&out[12], sequence);
  // The cast keeps the bit pattern, so a negative time survives the trip: -1 is sent as eight FF
  // bytes and read back as -1.
  put_u64(&out[16], static_cast<uint64_t>(presentation_time_us));
  return out;
}

Result<VideoPacketHeader> decode_video_packet_header(Bytes bytes) {
  if (bytes.size() != VIDEO_HEADER_SIZE) return wrong_size(VIDEO_HEADER_SIZE, bytes.size());
  if (!has_magic(bytes, VIDEO_MAGIC)) return error(ProtocolError::Kind::Magic, 0);
  if (bytes[4] != PROTOCOL_VERSION) return error(ProtocolError::Kind::Version, bytes[4]);
  const uint16_t header_size = get_u16(&bytes[6]);
  // A wrong size field gives the same text as a wrong buffer: 32 here reads "header must be 24
  // bytes, got 32".
  if (header_size != VIDEO_HEADER_SIZE) return wrong_size(VIDEO_HEADER_SIZE, header_size);
  VideoPacketHeader h;
  h.flags = bytes[5];
  h.payload_size = get_u32(&bytes[8]);
  h.sequence = get_u32(&bytes[12]);
  h.presentation_time_us = static_cast<int64_t>(get_u64(&bytes[16]));
  if (h.payload_size > MAXIMUM_PAYLOAD) {
    return error(ProtocolError::Kind::PayloadLength, h.payload_size);
  }
  return h;
}

// ---- Control record ----

std::vector<uint8_t> encode_control_record(const ControlRecord& record, Bytes payload) {
  // arg1 is not compared with the payload. The receiver takes arg1 as the byte count, so a
  // mismatch would make it read the next record from the wrong place.
  std::vector<uint8_t> out(CONTROL_HEADER_SIZE + payload.size());
  std::copy(CONTROL_MAGIC.begin(), CONTROL_MAGIC.end(), out.begin());
  out[4] = PROTOCOL_VERSION;
  out[5] = record.kind;
  out[6] = record.action;
  out[7] = 0;
  put_u32(&out[8], static_cast<uint32_t>(record.arg1));
  put_u32(&out[12], static_cast<uint32_t>(record.arg2));
  put_u32(&out[16], static_cast<uint32_t>(record.arg3));
  put_u32(&out[20], record.sequence);
  std::copy(payload.begin(), payload.end(), out.begin() + CONTROL_HEADER_SIZE);
  return out;
}

std::vector<uint8_t> encode_text_record(std::string_view text, uint32_t sequence) {
  ControlRecord record;
  record.kind = KIND_TEXT;
  // The cap keeps the cast from going negative. MAX_TEXT_BYTES is applied on decoding, not here,
  // so a record that is to be accepted needs 1 to 4096 bytes of text.
  record.arg1 = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  record.sequence = sequence;
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  return encode_control_record(record, Bytes(data, text.size()));
}

std::vector<uint8_t> encode_clipboard_record(std::string_view text, bool paste, uint32_t sequence) {
  ControlRecord record;
  record.kind = KIND_CLIPBOARD;
  // Action 0 only keeps the text. CLIPBOARD_WATCH cannot come from this function, as a watch
  // request has no payload.
  record.action = paste ? CLIPBOARD_PASTE : 0;
  record.arg1 = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  record.sequence = sequence;
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  return encode_control_record(record, Bytes(data, text.size()));
}

Result<ControlRecord> decode_control_header(Bytes bytes) {
  if (bytes.size() != CONTROL_HEADER_SIZE) return wrong_size(CONTROL_HEADER_SIZE, bytes.size());
  if (!has_magic(bytes, CONTROL_MAGIC)) return error(ProtocolError::Kind::Magic, 0);
  if (bytes[4] != PROTOCOL_VERSION) return error(ProtocolError::Kind::Version, bytes[4]);
  ControlRecord r;
  r.kind = bytes[5];
  r.action = bytes[6];
  r.arg1 = static_cast<int32_t>(get_u32(&bytes[8]));
  r.arg2 = static_cast<int32_t>(get_u32(&bytes[12]));
  r.arg3 = static_cast<int32_t>(get_u32(&bytes[16]));
  r.sequence = get_u32(&bytes[20]);
  // Control kinds are numbered apart from session frame kinds: 8 is a clipboard record here and
  // KIND_STOP in a frame.
  if (r.kind < KIND_POINTER || r.kind > KIND_CLIPBOARD) {
    return error(ProtocolError::Kind::MessageKind, r.kind);
  }
  // Testing below 1 first catches zero and negative lengths before the cast to an unsigned type.
  // Bytes FF FF FF FF read as -1 and are refused.
  if (r.kind == KIND_TEXT &&
      (r.arg1 < 1 || static_cast<std::size_t>(r.arg1) > MAX_TEXT_BYTES)) {
    // Shown as the signed value the record carries.
    return fail("text length " + std::to_string(r.arg1) + " is out of range");
  }
  if (r.kind == KIND_CLIPBOARD && r.action == CLIPBOARD_WATCH && r.arg1 != 0) {
    return fail("clipboard watch carries no text");
  }
  // An action other than watch, even one with no constant, counts as carrying text, and
  // control_payload_size uses the same rule. The two must change together, or the reader loses its
  // place in the stream.
  if (r.kind == KIND_CLIPBOARD && r.action != CLIPBOARD_WATCH &&
      (r.arg1 < 1 || static_cast<std::size_t>(r.arg1) > MAX_CLIPBOARD_BYTES)) {
    return fail("clipboard length " + std::to_string(r.arg1) + " is out of range");
  }
  return r;
}

// In other kinds arg1 is an ordinary argument, so a pointer record with arg1 5000 still has no
// payload. A negative length gives 0, where a plain cast would give a huge size.
std::size_t control_payload_size(const ControlRecord& record) {
  const bool carries_text =
      record.kind == KIND_TEXT || (record.kind == KIND_CLIPBOARD && record.action != CLIPBOARD_WATCH);
  if (!carries_text || record.arg1 < 0) return 0;
  return static_cast<std::size_t>(record.arg1);
}

// x is widened to unsigned before the shift, since 32768 or more would reach the sign bit. For
// example, x 5000 and y 2500 pack to 327682500.
int32_t pack_pinch_point(uint16_t x, uint16_t y) {
  return static_cast<int32_t>((static_cast<uint32_t>(x) << 16) | y);
}
uint16_t pinch_point_x(int32_t packed) {
  // Going through unsigned makes the shift fill with zeros, so x comes back intact even when the
  // packed value is negative.
  return static_cast<uint16_t>(static_cast<uint32_t>(packed) >> 16);
}
uint16_t pinch_point_y(int32_t packed) {
  return static_cast<uint16_t>(static_cast<uint32_t>(packed) & 0xFFFF);
}

// ---- Status record ----

std::array<uint8_t, STATUS_RECORD_SIZE> encode_status_record(uint8_t kind, uint8_t value) {
  std::array<uint8_t, STATUS_RECORD_SIZE> out{};
  std::copy(STATUS_MAGIC.begin(), STATUS_MAGIC.end(), out.begin());
  out[4] = STATUS_VERSION;
  out[5] = kind;
  out[6] = value;
  out[7] = 0;
  return out;
}

Result<StatusRecord> decode_status_record(Bytes bytes) {
  if (bytes.size() != STATUS_RECORD_SIZE) return wrong_size(STATUS_RECORD_SIZE, bytes.size());
  if (!has_magic(bytes, STATUS_MAGIC)) return error(ProtocolError::Kind::Magic, 0);
  // Status records have their own version constant, separate from PROTOCOL_VERSION.
  if (bytes[4] != STATUS_VERSION) return error(ProtocolError::Kind::Version, bytes[4]);
  return StatusRecord{bytes[5], bytes[6]};
}

// The layout is the 8-byte record, a 4-byte length, then the text: "hi" gives 14 bytes, with 00 00
// 00 02 before the letters.
std::vector<uint8_t> encode_clipboard_status(std::string_view text) {
  auto head = encode_status_record(STATUS_KIND_CLIPBOARD, 0);
  std::vector<uint8_t> out(head.begin(), head.end());
  // The room for the length must exist before put_u32 writes into it; the text is appended after
  // that.
  out.resize(STATUS_RECORD_SIZE + STATUS_LENGTH_SIZE);
  put_u32(&out[STATUS_RECORD_SIZE], static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

Result<uint32_t> decode_status_length(Bytes bytes) {
  if (bytes.size() != STATUS_LENGTH_SIZE) return wrong_size(STATUS_LENGTH_SIZE, bytes.size());
  uint32_t length = get_u32(bytes.data());
  // The limit is checked before the caller reads or reserves that much. A length of 0 passes,
  // unlike in a control record that carries clipboard text.
  if (length > MAX_CLIPBOARD_BYTES) return error(ProtocolError::Kind::PayloadLength, length);
  return length;
}

}  // namespace orvane::protocol
