// The phone's screen and its hardware video encoder.
//
// The screen is a home screen drawn straight into YUV 4:2:0 planes: a status
// bar with the clock, coloured app tiles, a moving card, a ring where each
// touch lands, the typed text as marks in a search field, and (knob
// screen.stamp=true) the wall-clock stamp along the bottom that timing tools
// read. Black while the panel or the display is off.
//
// The encoder is libx264 through libavcodec with a phone encoder's settings:
// zero latency, no B-frames, several slices per picture, a key frame on request
// without a restart. Each picture is handed on as soon as it is encoded.
//
// The agents' codec reaches it through the socket file DIR/screen.sock:
//   client: one line "WIDTH HEIGHT FPS BITRATE\n", then single bytes:
//           'K' key frame, 'P' pause (nothing mirrored), 'R' resume (with a key frame)
//   phone:  one record per access unit: u32 length, u8 flags (bit 1: key frame),
//           u64 presentation time (µs, monotonic clock), then the Annex B bytes
//           (parameter sets in front of every key frame)
// A client whose line is "tap\n" receives a copy of every record of the
// encoders running at that moment, starting at a key frame; its 'K' asks them
// for a key frame (timing tools compare roads with it).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.h"

namespace orvane::phone_sim {

class Phone;

// What the screen shows at one moment, apart from input.
struct ScreenScene {
  int width = 0;  // the encoder's picture
  int height = 0;
  int display_width = 1080;  // the logical display, for scaling touches
  int display_height = 2340;
  bool on = true;
  bool stamp = false;
  int64_t wall_ms = 0;
};

// One touch mark: display pixels, when it landed.
struct TouchMark {
  float x = 0;
  float y = 0;
  int64_t wall_ms = 0;
};

// What input did to the screen, read from the phone's events lines.
struct ScreenInput {
  std::vector<TouchMark> touches;  // newest last, at most 24
  bool touching = false;
  int power_mode = 2;
  std::string typed;  // at most 160 bytes
};

// Applies one events line ("<ms> motion ...", "<ms> key ...", "<ms> power ...",
// "<ms> text ...") to the input state.
void apply_event_line(ScreenInput& input, const std::string& line);

// A YUV 4:2:0 picture (even sizes).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;
};

Picture make_picture(int width, int height);
// Draws the scene and the input into the picture (every pixel).
void paint_screen(Picture& picture, const ScreenScene& scene, const ScreenInput& input);
// The stamp's value as the timing tools read it from the luma plane, if present.
std::optional<int64_t> read_stamp(const Picture& picture);

// The encoder of one stream.
struct EncoderSettings {
  int width = 0;
  int height = 0;
  int fps = 30;
  int bit_rate = 8000000;
};

struct EncodedUnit {
  std::vector<uint8_t> bytes;  // Annex B
  bool key = false;
};

class VideoEncoder {
 public:
  static Result<std::unique_ptr<VideoEncoder>> open(const EncoderSettings& settings);
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;
  // Encodes one picture; `key` asks for an IDR picture.
  Result<EncodedUnit> encode(const Picture& picture, bool key);

 private:
  VideoEncoder() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves DIR/screen.sock for the phone's codecs.
class ScreenService {
 public:
  explicit ScreenService(Phone& phone);
  ~ScreenService();
  Status start();
  void stop();

 struct Shared;  // the service's state its stream threads share

 private:
  void serve();
  Phone& phone_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvane::phone_sim
