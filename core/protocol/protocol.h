// The bytes between the engine and the agents on the phone: the readiness byte,
// the socket names, the video packet header, the session frame header, and the
// control and status records. Integers are big-endian. Pure functions only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace orvane::protocol {

using Bytes = std::span<const uint8_t>;

inline constexpr uint8_t PROTOCOL_VERSION = 1;
// Largest payload of a session frame or a video packet.
inline constexpr uint64_t MAXIMUM_PAYLOAD = 16'777'216;

// ---- Readiness and sockets ----

// The one byte every stream agent writes to its standard output once it listens.
inline constexpr uint8_t READY_BYTE = 0x7F;

inline constexpr std::string_view VIDEO_SOCKET_PREFIX = "orvane_video_";
inline constexpr std::string_view AUDIO_SOCKET_PREFIX = "orvane_audio_";
inline constexpr std::string_view CONTROL_SOCKET_PREFIX = "orvane_control_";
inline constexpr std::string_view SESSION_SOCKET_PREFIX = "halvero_";

std::string video_socket_name(std::string_view token);
std::string audio_socket_name(std::string_view token);
std::string control_socket_name(std::string_view token);
std::string session_socket_name(std::string_view token);

// ---- Errors of the decoders and encoders ----

struct ProtocolError {
  enum class Kind { HeaderSize, Magic, Version, Channel, MessageKind, PayloadLength };
  Kind kind;
  uint64_t value = 0;     // the offending number (actual size, version, channel, kind, length)
  uint64_t expected = 0;  // HeaderSize only: the size the header must have
  std::string text() const;
};

// ---- Session frame ("HLVR", 16-byte header) ----

inline constexpr std::array<uint8_t, 4> FRAME_MAGIC = {'H', 'L', 'V', 'R'};
inline constexpr std::size_t FRAME_HEADER_SIZE = 16;
inline constexpr uint8_t CHANNEL_SESSION = 1;
inline constexpr uint8_t CHANNEL_MAX = 4;
inline constexpr uint8_t KIND_HELLO = 1;
inline constexpr uint8_t KIND_HEARTBEAT = 7;
inline constexpr uint8_t KIND_STOP = 8;
inline constexpr uint8_t KIND_FAULT = 255;
// Hello payload: the agent's role and its capability bit.
inline constexpr uint8_t ROLE_ANDROID_AGENT = 1;
inline constexpr uint8_t CAPABILITY_H264_ENCODER = 1;
inline constexpr std::size_t MAX_DEVICE_NAME_BYTES = 1024;

struct FrameHeader {
  uint8_t version = PROTOCOL_VERSION;
  uint8_t channel = 0;
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint32_t sequence = 0;
  uint32_t payload_length = 0;
  bool operator==(const FrameHeader&) const = default;
};

// Fails on a version other than 1 or a length above MAXIMUM_PAYLOAD; channel
// and kind are written as given.
Result<std::array<uint8_t, FRAME_HEADER_SIZE>> encode_header(uint8_t version, uint8_t channel,
                                                             uint8_t kind, uint8_t flags,
                                                             uint32_t sequence,
                                                             uint64_t payload_length);
// Checks size, magic, channel, kind, version, length, in that order.
Result<FrameHeader> decode_header(Bytes bytes);

// ---- Video packet ("ORV1", 24-byte header) ----

inline constexpr std::array<uint8_t, 4> VIDEO_MAGIC = {'O', 'R', 'V', '1'};
inline constexpr std::size_t VIDEO_HEADER_SIZE = 24;
inline constexpr uint8_t VIDEO_FLAG_CONFIG = 1;     // codec configuration (parameter sets)
inline constexpr uint8_t VIDEO_FLAG_KEY_FRAME = 2;
// Largest piece in which the agent writes a payload.
inline constexpr std::size_t VIDEO_WRITE_CHUNK = 65'536;
// Engine to agent on the video socket: ask for a key frame.
inline constexpr uint8_t VIDEO_COMMAND_KEY_FRAME = 'K';

struct VideoPacketHeader {
  uint8_t flags = 0;
  uint32_t payload_size = 0;
  uint32_t sequence = 0;
  int64_t presentation_time_us = 0;
  bool is_config() const { return (flags & VIDEO_FLAG_CONFIG) != 0; }
  bool is_key_frame() const { return (flags & VIDEO_FLAG_KEY_FRAME) != 0; }
  bool operator==(const VideoPacketHeader&) const = default;
};

Result<std::array<uint8_t, VIDEO_HEADER_SIZE>> encode_video_packet_header(
    uint8_t flags, uint64_t payload_size, uint32_t sequence, int64_t presentation_time_us);
// Checks size, magic, version, header-size field, payload size, in that order.
Result<VideoPacketHeader> decode_video_packet_header(Bytes bytes);

// ---- Audio stream: raw PCM, no header ----

inline constexpr uint32_t AUDIO_SAMPLE_RATE = 48'000;
inline constexpr uint32_t AUDIO_CHANNELS = 2;
inline constexpr uint32_t AUDIO_BYTES_PER_SAMPLE = 2;  // signed 16-bit little-endian
inline constexpr std::size_t AUDIO_MAX_BLOCK = 4096;

// ---- Control record ("ORC1", 24-byte header, engine to agent) ----

inline constexpr std::array<uint8_t, 4> CONTROL_MAGIC = {'O', 'R', 'C', '1'};
inline constexpr std::size_t CONTROL_HEADER_SIZE = 24;

inline constexpr uint8_t KIND_POINTER = 1;
inline constexpr uint8_t KIND_KEY = 2;
inline constexpr uint8_t KIND_TEXT = 3;
inline constexpr uint8_t KIND_PANEL = 4;
inline constexpr uint8_t KIND_PING = 5;
inline constexpr uint8_t KIND_PINCH = 6;
inline constexpr uint8_t KIND_SCROLL = 7;
// The PC's clipboard text for the phone's clipboard; arg1 is its length in bytes.
inline constexpr uint8_t KIND_CLIPBOARD = 8;

// Pointer actions are the platform's motion-event codes.
inline constexpr uint8_t POINTER_DOWN = 0;
inline constexpr uint8_t POINTER_UP = 1;
inline constexpr uint8_t POINTER_MOVE = 2;
inline constexpr uint8_t POINTER_CANCEL = 3;
inline constexpr uint8_t PANEL_ON = 0;
inline constexpr uint8_t PANEL_OFF = 1;
inline constexpr uint8_t PANEL_TOGGLE = 2;
inline constexpr uint8_t PINCH_BEGIN = 0;
inline constexpr uint8_t PINCH_MOVE = 1;
inline constexpr uint8_t PINCH_END = 2;
inline constexpr uint8_t PINCH_CANCEL = 3;
// Clipboard actions: keep the text on the phone's clipboard (0), keep and paste
// it into the focused app, or start sending the phone's clips (no payload).
inline constexpr uint8_t CLIPBOARD_PASTE = 1;
inline constexpr uint8_t CLIPBOARD_WATCH = 2;

// Coordinates are ten-thousandths of the screen; scroll amounts are x1000.
inline constexpr int32_t POINTER_SCALE = 10'000;
inline constexpr int32_t SCROLL_FIXED_POINT = 1'000;
inline constexpr std::size_t MAX_TEXT_BYTES = 4096;
// Largest clipboard text either way (UTF-8 bytes); longer clips are not carried.
inline constexpr std::size_t MAX_CLIPBOARD_BYTES = 262'144;

struct ControlRecord {
  uint8_t kind = 0;
  uint8_t action = 0;
  int32_t arg1 = 0;
  int32_t arg2 = 0;
  int32_t arg3 = 0;
  uint32_t sequence = 0;
  bool operator==(const ControlRecord&) const = default;
};

// Header followed by `payload` (text and clipboard records only; the caller sets arg1 to its length).
std::vector<uint8_t> encode_control_record(const ControlRecord& record, Bytes payload = {});
// A kind-3 record carrying `text` as its payload, arg1 = its length in bytes.
std::vector<uint8_t> encode_text_record(std::string_view text, uint32_t sequence);
// A kind-8 record: `text` for the phone's clipboard, pasted too when `paste`.
std::vector<uint8_t> encode_clipboard_record(std::string_view text, bool paste, uint32_t sequence);
// Reads a 24-byte header as the agent does: magic, version, kind 1 to 8, and a
// length of 1 to MAX_TEXT_BYTES for text records, 1 to MAX_CLIPBOARD_BYTES for
// clipboard records (none for a watch request). The payload (arg1 bytes for kinds 3 and 8) follows it on the stream.
Result<ControlRecord> decode_control_header(Bytes bytes);
// Number of payload bytes that follow a decoded header.
std::size_t control_payload_size(const ControlRecord& record);

// Pinch's second finger: x in the upper 16 bits, y in the lower 16 bits.
int32_t pack_pinch_point(uint16_t x, uint16_t y);
uint16_t pinch_point_x(int32_t packed);
uint16_t pinch_point_y(int32_t packed);

// ---- Status record ("ORS1", 8 bytes, agent to engine) ----

inline constexpr std::array<uint8_t, 4> STATUS_MAGIC = {'O', 'R', 'S', '1'};
inline constexpr std::size_t STATUS_RECORD_SIZE = 8;
inline constexpr uint8_t STATUS_VERSION = 1;
inline constexpr uint8_t STATUS_KIND_PANEL = 1;
// The phone's clipboard changed: the record is followed by a 4-byte length and
// that many bytes of UTF-8 text (at most MAX_CLIPBOARD_BYTES).
inline constexpr uint8_t STATUS_KIND_CLIPBOARD = 2;
inline constexpr std::size_t STATUS_LENGTH_SIZE = 4;
// Values of a panel record: the phone's panel is on, off, or the phone cannot switch
// it off while mirroring (its release leaves the agent no way; nothing changed).
inline constexpr uint8_t STATUS_PANEL_ON = 0;
inline constexpr uint8_t STATUS_PANEL_OFF = 1;
inline constexpr uint8_t STATUS_PANEL_REFUSED = 2;

struct StatusRecord {
  uint8_t kind = 0;
  uint8_t value = 0;
  bool operator==(const StatusRecord&) const = default;
};

std::array<uint8_t, STATUS_RECORD_SIZE> encode_status_record(uint8_t kind, uint8_t value);
// Checks size, magic and version; any kind is returned (readers ignore unknown ones).
Result<StatusRecord> decode_status_record(Bytes bytes);
// A clipboard status record with its length and text.
std::vector<uint8_t> encode_clipboard_status(std::string_view text);
// The length that follows a clipboard status record; above MAX_CLIPBOARD_BYTES fails.
Result<uint32_t> decode_status_length(Bytes bytes);

}  // namespace orvane::protocol
