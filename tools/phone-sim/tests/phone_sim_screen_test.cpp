// The phone's screen and encoder: what input leaves on the picture, the clock
// stamp, real H.264 that a standard decoder reads, key frames on request from
// the same encoder, and the screen socket the agents' codec uses.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tests/support/temp_home.h"
#include "tools/phone-sim/phone.h"
#include "tools/phone-sim/screen.h"
#include "tools/phone-sim/services.h"

namespace ps = orvane::phone_sim;
using orvane::testing::TempHome;

namespace {

// Checks the phone's picture, its H.264 encoder and the socket that serves the encoded stream, one
// layer on top of the other. Event lines change a ScreenInput, paint_screen draws it with a
// ScreenScene into a Picture, and VideoEncoder turns pictures into units. The helpers look at the
// results from outside: nal_types lists the unit types found after each 00 00 01 start code,
// decoded_pictures runs units through libavcodec, and read_record takes one framed unit from the
// socket. The clock is a field of the scene, so the picture tests set the time themselves.
std::vector<int> nal_types(const std::vector<uint8_t>& au) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) types.push_back(au[i + 3] & 0x1f);
  }
  return types;
}

int count_of(const std::vector<int>& v, int x) { return static_cast<int>(std::count(v.begin(), v.end(), x)); }

// Rows lie directly behind one another, so the index is y * width + x. The caller keeps x and y
// inside the picture.
uint8_t luma(const ps::Picture& p, int x, int y) {
  return p.y[static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)];
}

// The picture may be smaller than the display, which stays 1080x2340. Touches are given in display
// coordinates, so paint_screen has to scale them.
ps::ScreenScene scene(int w, int h) {
  ps::ScreenScene s;
  s.width = w;
  s.height = h;
  s.display_width = 1080;
  s.display_height = 2340;
  // A fixed time above 2^40 ms, so the stamp test also sees that the upper bits are cut off.
  s.wall_ms = 1'765'800'000'123;
  return s;
}

TEST(ScreenInput, EventLinesChangeWhatTheScreenShows) {
  ps::ScreenInput in;
  // The number in front is the time in milliseconds and becomes the touch's wall_ms; the rest are
  // key=value pairs with one numbered set per pointer.
  ps::apply_event_line(in, "1000 motion action=0 source=4098 count=1 id0=0 tool0=1 x0=540.0 y0=1170.5 pressure0=1.0 meta=0");
  ASSERT_EQ(in.touches.size(), 1u);
  EXPECT_FLOAT_EQ(in.touches[0].x, 540.0f);
  EXPECT_FLOAT_EQ(in.touches[0].y, 1170.5f);
  EXPECT_EQ(in.touches[0].wall_ms, 1000);
  EXPECT_TRUE(in.touching);
  ps::apply_event_line(in, "1010 motion action=1 source=4098 count=1 id0=0 tool0=1 x0=541.0 y0=1171.0 pressure0=0");
  EXPECT_FALSE(in.touching);
  ps::apply_event_line(in, "1020 motion action=5 count=2 x0=1 y0=2 x1=3 y1=4 meta=0");
  // One position from the down, one from the up and two from the two-pointer line make four, so
  // the up leaves a mark as well.
  EXPECT_EQ(in.touches.size(), 4u);
  EXPECT_TRUE(in.touching);

  ps::apply_event_line(in, "1100 key action=0 code=51 meta=0 unicode=119 down=1 time=1");
  ps::apply_event_line(in, "1101 key action=1 code=51 meta=0 unicode=119 down=1 time=1");  // the release types nothing
  ps::apply_event_line(in, "1102 key action=0 code=0 meta=0 unicode=233 down=1 time=1");
  // Typed text is kept as UTF-8: code point 119 is w, and 233 becomes the two bytes C3 A9.
  EXPECT_EQ(in.typed, "w\xC3\xA9");
  ps::apply_event_line(in, "1103 key action=0 code=67 meta=0 unicode=0");  // DEL takes the whole é
  EXPECT_EQ(in.typed, "w");
  ps::apply_event_line(in, "1104 text hello world");
  EXPECT_EQ(in.typed, "whello world");
  ps::apply_event_line(in, "1105 power mode=0");
  EXPECT_EQ(in.power_mode, 0);

  // Broken lines: empty, no known form, no number as time, a count that overflows, and a
  // coordinate that is not a number. They must be ignored without an exception.
  for (const char* bad : {"", "garbage", "x motion action=0 count=1 x0=1 y0=1", "1 motion count=99999999999999999999",
                          "1 motion action=0 count=1 x0=abc y0=1"}) {
    ps::apply_event_line(in, bad);
  }
  EXPECT_EQ(in.touches.size(), 4u);
  for (int i = 0; i < 40; ++i) ps::apply_event_line(in, "2000 motion action=2 count=1 x0=1 y0=1");
  // Forty more touches on top of the four would make 44, so the oldest are dropped.
  EXPECT_EQ(in.touches.size(), 24u) << "only the last touches are kept";
  ps::apply_event_line(in, "3000 text " + std::string(400, 'a'));
  // The 12 bytes typed so far and 400 new ones would make 412; the text is cut to 160.
  EXPECT_EQ(in.typed.size(), 160u);
}

TEST(ScreenPicture, StampTouchMarksAndPowerOff) {
  ps::Picture p = ps::make_picture(540, 1170);
  ps::ScreenScene s = scene(540, 1170);
  ps::ScreenInput in;
  ps::paint_screen(p, s, in);
  EXPECT_FALSE(ps::read_stamp(p).has_value()) << "no stamp unless asked for";
  s.stamp = true;
  ps::paint_screen(p, s, in);
  const auto stamp = ps::read_stamp(p);
  ASSERT_TRUE(stamp.has_value());
  // The stamp carries the low 40 bits of the time. For 1765800000123 that leaves 666288372347, so
  // a reader has to restore the upper part itself.
  EXPECT_EQ(*stamp, s.wall_ms & ((int64_t{1} << 40) - 1));

  // A touch at the display's centre leaves a bright ring around the picture's centre.
  const ps::Picture before = p;
  // The point is the centre of the 1080x2340 display and lands at 270, 585 in this half-size
  // picture. At 100 ms old the touch is still shown.
  in.touches.push_back({540.0f, 1170.0f, s.wall_ms - 100});
  ps::paint_screen(p, s, in);
  const int radius = 56 / 2;  // the ring's outer radius at half the display's size
  // Two pixels inside the outer edge, at x = 270 + 28 - 2 = 296, the sample falls on the ring
  // itself and not on its blurred border or its empty middle.
  EXPECT_GT(luma(p, 270 + radius - 2, 585), 200);
  EXPECT_NE(luma(before, 270 + radius - 2, 585), luma(p, 270 + radius - 2, 585));
  // Older than two seconds: gone again.
  in.touches.back().wall_ms = s.wall_ms - 2500;
  ps::paint_screen(p, s, in);
  EXPECT_EQ(luma(before, 270 + radius - 2, 585), luma(p, 270 + radius - 2, 585));

  // Colour: the tiles are not grey.
  int coloured = 0;
  // Grey has both chroma values at 128, so a sample more than 18 away from it counts as coloured.
  for (uint8_t u : p.u) coloured += (u < 110 || u > 146) ? 1 : 0;
  EXPECT_GT(coloured, static_cast<int>(p.u.size() / 50));

  in.power_mode = 0;
  ps::paint_screen(p, s, in);
  // 16 is black in video with limited range; a luma of 0 would lie below it.
  EXPECT_TRUE(std::all_of(p.y.begin(), p.y.end(), [](uint8_t v) { return v == 16; }));
  // The panel is switched on again first, so that the dark picture below can come from the scene's
  // own flag and nothing else.
  in.power_mode = 2;
  s.on = false;
  ps::paint_screen(p, s, in);
  EXPECT_FALSE(ps::read_stamp(p).has_value()) << "a dark display shows no stamp either";
}

// Decodes units with libavcodec's own H.264 decoder; the pictures it gives.
int decoded_pictures(const std::vector<std::vector<uint8_t>>& units, int width, int height) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int pictures = 0;
  auto drain = [&] {
    // Ends at the first result other than 0, which means that the decoder wants more input or,
    // after the flush, has nothing left.
    while (avcodec_receive_frame(ctx, frame) == 0) {
      EXPECT_EQ(frame->width, width);
      EXPECT_EQ(frame->height, height);
      ++pictures;
    }
  };
  for (const auto& unit : units) {
    // av_new_packet allocates the padding behind the data that libavcodec's readers need, which a
    // plain vector does not have.
    av_new_packet(packet, static_cast<int>(unit.size()));
    std::memcpy(packet->data, unit.data(), unit.size());
    EXPECT_EQ(avcodec_send_packet(ctx, packet), 0);
    av_packet_unref(packet);
    drain();
  }
  // A null packet tells the decoder that the input has ended, and the pictures it still holds back
  // come out in the second drain. Without this the count could be too low.
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return pictures;
}

TEST(ScreenEncoder, KeyFramesOnRequestFromOneEncoderAndADecodableStream) {
  auto encoder = ps::VideoEncoder::open({320, 640, 30, 1'000'000});
  ASSERT_TRUE(encoder.ok()) << encoder.error();
  ps::Picture p = ps::make_picture(320, 640);
  ps::ScreenScene s = scene(320, 640);
  ps::ScreenInput in;
  std::vector<std::vector<uint8_t>> units;
  for (int i = 0; i < 8; ++i) {
    s.wall_ms += 33;
    ps::paint_screen(p, s, in);
    // Key frames are requested for frames 0 and 5, so the second request meets an encoder that is
    // already running.
    auto unit = (*encoder)->encode(p, i == 0 || i == 5);
    ASSERT_TRUE(unit.ok()) << unit.error();
    ASSERT_FALSE(unit->bytes.empty()) << "each picture comes out as soon as it is encoded, frame " << i;
    const auto types = nal_types(unit->bytes);
    if (i == 0 || i == 5) {
      EXPECT_TRUE(unit->key) << i;
      // Type 7 is the sequence parameter set and type 8 the picture parameter set. A decoder can
      // start at a key frame when both come with it.
      EXPECT_EQ(count_of(types, 7), 1) << "parameter sets in front of every key frame";
      EXPECT_EQ(count_of(types, 8), 1);
      EXPECT_GE(count_of(types, 5), 2) << "a picture in several slices";
    } else {
      EXPECT_FALSE(unit->key) << i;
      // Type 5 is a slice of a key picture and type 1 a slice of a picture that refers to others;
      // a frame without a request must have none of the first.
      EXPECT_EQ(count_of(types, 5), 0);
      EXPECT_GE(count_of(types, 1), 2);
    }
    EXPECT_EQ(count_of(types, 9), 0) << "no delimiters";
    units.push_back(unit->bytes);
  }
  EXPECT_EQ(decoded_pictures(units, 320, 640), 8);
  // A decoder that joins at the requested key frame reads on from there.
  EXPECT_EQ(decoded_pictures({units.begin() + 5, units.end()}, 320, 640), 3);

  EXPECT_FALSE(ps::VideoEncoder::open({0, 640, 30, 1'000'000}).ok());
  EXPECT_FALSE(ps::VideoEncoder::open({320, 640, 30, 0}).ok());
  // The encoder is bound to the size it was opened with, and a picture of another size must give
  // an error.
  ps::Picture other = ps::make_picture(160, 320);
  EXPECT_FALSE((*encoder)->encode(other, false).ok());
}

struct Record {
  bool key = false;
  int64_t pts_us = 0;
  std::vector<uint8_t> bytes;
};

// Fills the whole buffer, since recv may return less than asked for. It gives false on the end of
// the stream, on an error and after 20 s without data; a size of 0 succeeds at once.
bool read_exact(int fd, uint8_t* out, std::size_t size) {
  while (size > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) <= 0) return false;
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads a 13-byte header and then the unit: four bytes of length, one of flags with bit 1 for a
// key frame, and eight of time in microseconds, both numbers big-endian. A header or unit that is
// cut short gives nullopt.
std::optional<Record> read_record(int fd) {
  uint8_t head[13];
  if (!read_exact(fd, head, sizeof head)) return std::nullopt;
  Record r;
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | head[i];
  r.key = (head[4] & 2) != 0;
  uint64_t pts = 0;
  for (int i = 5; i < 13; ++i) pts = (pts << 8) | head[i];
  r.pts_us = static_cast<int64_t>(pts);
  r.bytes.resize(length);
  if (!read_exact(fd, r.bytes.data(), length)) return std::nullopt;
  return r;
}

TEST(ScreenService, StreamsKeyFramesOnRequestAndCopiesToTaps) {
  TempHome home;
  ps::Phone phone(ps::PhoneOptions{home.root() / "p", "Test Phone", "SER123", "", "java"});
  // The service is built on this phone and opens its socket after prepare has succeeded.
  ASSERT_TRUE(phone.prepare().ok());
  ps::ScreenService service(phone);
  ASSERT_TRUE(service.start().ok());
  const auto socket = home.root() / "p" / "screen.sock";

  const int bad = ps::connect_socket_file(socket);
  ASSERT_GE(bad, 0);
  ::send(bad, "0 0 30 1\n", 9, MSG_NOSIGNAL);
  uint8_t byte = 0;
  EXPECT_FALSE(read_exact(bad, &byte, 1)) << "a bad request ends the connection";
  ::close(bad);

  const int fd = ps::connect_socket_file(socket);
  ASSERT_GE(fd, 0);
  const std::string request = "160 320 30 500000\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto first = read_record(fd);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->key);
  EXPECT_EQ(count_of(nal_types(first->bytes), 7), 1);
  auto second = read_record(fd);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->key);
  // Times must grow strictly from one record to the next.
  EXPECT_GT(second->pts_us, first->pts_us);

  ::send(fd, "K", 1, MSG_NOSIGNAL);
  bool keyed = false;
  // Pictures encoded before the request may still be queued in the socket, so the key frame is
  // awaited over up to 60 records.
  for (int i = 0; i < 60 && !keyed; ++i) {
    auto r = read_record(fd);
    ASSERT_TRUE(r.has_value());
    keyed = r->key;
  }
  EXPECT_TRUE(keyed) << "K brings a key frame without a new connection";

  const int tap = ps::connect_socket_file(socket);
  ASSERT_GE(tap, 0);
  ::send(tap, "tap\n", 4, MSG_NOSIGNAL);
  bool tapped_key = false;
  // The encoding connection stays open meanwhile, so there is a running stream for the tap to
  // copy.
  for (int i = 0; i < 30 && !tapped_key; ++i) {
    auto r = read_record(tap);
    ASSERT_TRUE(r.has_value());
    tapped_key = r->key;
  }
  EXPECT_TRUE(tapped_key) << "a new tap starts at a key frame";

  ::close(tap);
  ::close(fd);
  service.stop();
  // Stopping the service must also remove its socket file.
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
