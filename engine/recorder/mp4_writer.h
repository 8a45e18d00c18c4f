// One MP4 file through FFmpeg's libraries: the H.264 stream copied as it came,
// the PCM encoded to AAC. Used by the recorder's writer thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/base/result.h"

namespace orvane::engine::recorder {

inline constexpr int kAudioRate = 48'000;
inline constexpr int kAudioChannels = 2;

struct Mp4Writer;
struct Mp4WriterClose {
  void operator()(Mp4Writer* writer) const;  // abandons an unfinished file
};
using Mp4Ptr = std::unique_ptr<Mp4Writer, Mp4WriterClose>;

// Creates the file. `parameter_sets` are the SPS and PPS (Annex B); the
// picture size is read from them and `first_key_frame`.
Result<Mp4Ptr> open_mp4(const std::filesystem::path& path, std::span<const uint8_t> parameter_sets,
                        std::span<const uint8_t> first_key_frame);
// One access unit (Annex B) at `pts_us` from the file's start; times must rise.
Status write_video(Mp4Writer& writer, std::span<const uint8_t> unit, int64_t pts_us, bool key);
// Interleaved stereo samples that follow the ones written before.
Status write_audio(Mp4Writer& writer, std::span<const int16_t> interleaved);
Status write_silence(Mp4Writer& writer, uint64_t frames);
// Sample frames written so far (the audio track's position).
uint64_t audio_position(const Mp4Writer& writer);
// Encodes what is left, writes the index at the front and closes the file.
Status finish_mp4(Mp4Writer& writer);

}  // namespace orvane::engine::recorder
