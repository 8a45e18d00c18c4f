// Recording the mirror to MP4 and saving the picture as PNG.
//
// The relays hand every video packet and audio block to a recorder through a
// bounded queue; its own thread writes the file, so a slow disk never holds up
// the live picture. When the queue is full the recording loses the piece (and
// says so), never the picture. The H.264 is stored as the phone sent it, the
// PCM is encoded to AAC.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/protocol/protocol.h"

namespace orvane::engine::recorder {

using Clock = std::chrono::steady_clock;

// The queue between the relays and the writer holds at most this much
// (whichever limit is reached first): a few seconds of a busy picture.
struct QueueLimits {
  std::size_t items = 1024;
  std::size_t bytes = 64 * 1024 * 1024;
};
// A captured picture larger than this is refused.
inline constexpr std::size_t kMaxCaptureBytes = 48 * 1024 * 1024;

// A device alias made safe as the start of a file name on every system: no
// path separators, reserved characters or names, at most 60 bytes, never empty.
std::string safe_name_part(std::string_view alias);
// "<alias> <local date and time>", the stem every file of a recording or capture starts with.
std::string file_stem(std::string_view alias, uint64_t unix_seconds);
// Where recordings and captures go: Videos/Orvane (made when missing).
Result<std::filesystem::path> media_folder();
// `folder/stem + suffix`, with " (2)", " (3)", ... added before the suffix
// when that name is taken.
std::filesystem::path unused_path(const std::filesystem::path& folder, std::string_view stem,
                                  std::string_view suffix);

// Checks that `bytes` are a PNG (signature and a sane header chunk) and writes
// them whole (temporary name, then renamed) as a new file in `folder`.
// Answers the file's path.
Result<std::filesystem::path> save_capture(const std::filesystem::path& folder, std::string_view stem,
                                           std::span<const uint8_t> bytes);
// The width and height a PNG's header chunk states.
std::optional<std::pair<uint32_t, uint32_t>> png_size(std::span<const uint8_t> bytes);

// The Annex B units in `bytes` (start codes removed); bytes before the first
// start code are not a unit.
std::vector<std::span<const uint8_t>> annexb_units(std::span<const uint8_t> bytes);
// The SPS and PPS units of `bytes`, each behind a 4-byte start code; empty
// when either is missing.
std::vector<uint8_t> parameter_sets(std::span<const uint8_t> bytes);

struct RecordingStatus {
  bool recording = false;
  uint64_t elapsed_ms = 0;                  // since the start was asked for
  std::vector<std::filesystem::path> files;  // the parts written so far, in order
  uint64_t lost = 0;                        // pieces the full queue turned away
  std::optional<std::string> error;         // why the last recording ended by itself
};

struct Recorder;

std::shared_ptr<Recorder> make_recorder(QueueLimits limits = {});

// Starts a recording into `folder`, its files named after `stem`. Fails when
// one is running or the folder is unusable.
Status start_recording(Recorder& recorder, const std::filesystem::path& folder, std::string stem);
// Ends the running recording: everything queued is written, the file closed.
// Answers the status at the end (files, losses, an error). Harmless when none runs.
RecordingStatus stop_recording(Recorder& recorder);
RecordingStatus recording_status(Recorder& recorder);

// The relays' side. A stream segment is one relay's run: a new one starts
// after a link drop, and its timestamps join the recording after the real gap.
void begin_segment(Recorder& recorder, bool video);
// One whole video packet (taken over, not copied); configuration packets are
// kept even while nothing records.
void offer_video(Recorder& recorder, const protocol::VideoPacketHeader& header, std::vector<uint8_t> payload,
                 Clock::time_point arrival);
// PCM bytes as they came (signed 16-bit little-endian, 48 kHz, stereo).
void offer_audio(Recorder& recorder, std::span<const uint8_t> pcm, Clock::time_point arrival);
// Whether a recording runs (the video relay copies payloads only then).
bool wants_media(Recorder& recorder);

// Puts the video relay's bytes back together into whole packets for the recorder.
struct VideoPacketAssembler {
  std::array<uint8_t, protocol::VIDEO_HEADER_SIZE> head{};
  std::size_t head_fill = 0;
  std::optional<protocol::VideoPacketHeader> header;  // while a payload is read
  std::vector<uint8_t> payload;
  std::size_t payload_fill = 0;
  bool keep = false;    // the payload is copied (a recording runs, or it is configuration)
  bool broken = false;  // the stream stopped making sense; nothing more is read
};
void assemble_video(VideoPacketAssembler& assembler, Recorder& recorder, std::span<const uint8_t> bytes,
                    Clock::time_point arrival);

}  // namespace orvane::engine::recorder
