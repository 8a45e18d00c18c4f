/*
 * Feeds H.264 pictures and a generated tone to the recorder, then reads the finished MP4 files
 * back with a small box parser. phone_packets() cuts a test stream into packets, the fixture's
 * offer() and offer_tone() pass them on with invented arrival times, and read_mp4() turns a file
 * into the track facts that the tests compare. The recording tests start, offer, stop and only
 * then read, because the file paths come from the status that stop_recording() returns. The last
 * tests need no recorder and check file names, Annex B splitting, picture captures and the media
 * folder directly.
 */
#include "engine/recorder/recorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/paths.h"
#include "tests/support/temp_home.h"

namespace orvane::engine::recorder {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A file that cannot be opened gives an empty vector, not an exception, so a missing test file
// shows up as failed expectations further on.
std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Without ORVANE_SOURCE_DIR the path is relative to the working directory, so the tests must then
// run from the top of the source tree.
fs::path testdata(const std::string& name) {
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  return platform::path_from_utf8(root != nullptr ? root : ".") / "engine/recorder/testdata" / name;
}

// A short H.264 stream as the phone's agent sends it: the parameter sets in a
// configuration packet, then one packet per picture. The files were made by
// libx264 with access unit delimiters, which mark where each picture starts.
struct Packet {
  protocol::VideoPacketHeader header;
  std::vector<uint8_t> bytes;
};
// Element 0 is the configuration packet, so picture k sits at index k + 1; the tests below rely on
// this offset. Only the flag and the bytes of the configuration packet are filled in, not its time
// or payload size.
std::vector<Packet> phone_packets(const std::string& name, int64_t first_pts_us, int64_t step_us = 33'333) {
  auto stream = read_bytes(testdata(name));
  std::vector<Packet> packets;
  Packet config;
  config.header.flags = protocol::VIDEO_FLAG_CONFIG;
  config.bytes = parameter_sets(stream);
  packets.push_back(config);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 4 < stream.size(); ++i) {
    // The low five bits of the byte after a start code are the unit type, and 9 is the access unit
    // delimiter. Only the four-byte start code is looked for here.
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 && (stream[i + 4] & 0x1F) == 9) {
      starts.push_back(i);
    }
  }
  // The end of the stream acts as one more start, so the last picture is cut by the same rule as
  // the others.
  starts.push_back(stream.size());
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    Packet p;
    p.bytes.assign(stream.begin() + starts[k], stream.begin() + starts[k + 1]);
    bool key = false;
    // Type 5 is a slice of an IDR picture: 0x65 & 0x1F = 5. One such unit makes the whole packet a
    // key frame.
    for (auto unit : annexb_units(p.bytes)) key = key || (unit[0] & 0x1F) == 5;
    p.header.flags = key ? protocol::VIDEO_FLAG_KEY_FRAME : 0;
    // With the default step, 30 pictures last about one second; picture 15 of a stream starting at
    // 5,000,000 gets 5,499,995.
    p.header.presentation_time_us = first_pts_us + static_cast<int64_t>(k) * step_us;
    p.header.payload_size = static_cast<uint32_t>(p.bytes.size());
    packets.push_back(p);
  }
  return packets;
}

// The pieces of an MP4 file the tests look at, read box by box.
struct Track {
  std::string handler;  // "vide" or "soun"
  uint32_t timescale = 0;
  uint64_t duration = 0;  // in timescale units
  uint32_t samples = 0;
  std::vector<uint32_t> sync_samples;  // empty: every sample is one
  std::vector<uint32_t> deltas;        // one per sample
  // Whole pixels, taken from the track header and not from the H.264 parameter sets.
  uint32_t width = 0, height = 0;
};
struct Mp4 {
  std::vector<std::string> top;  // the top-level boxes in order
  std::vector<Track> tracks;
  // Gives the first track of that kind, or null if there is none. The pointer refers into
  // `tracks`, so the Mp4 must outlive it.
  const Track* find(const std::string& handler) const {
    for (const auto& t : tracks) {
      if (t.handler == handler) return &t;
    }
    return nullptr;
  }
};

uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

// Walks sibling boxes and calls itself for the containers that lead to the wanted tables; other
// boxes are skipped by their length. `track` is null until a "trak" box is entered, which keeps
// track boxes found elsewhere from being read.
void read_boxes(const uint8_t* p, std::size_t size, Mp4& mp4, Track* track, int depth) {
  std::size_t at = 0;
  while (at + 8 <= size) {
    uint32_t length = be32(p + at);
    std::string type(reinterpret_cast<const char*>(p + at + 4), 4);
    // The length counts its own eight-byte header, so a smaller one could not move the walk
    // forward. A box that reaches past its parent ends the walk too.
    if (length < 8 || at + length > size) break;
    const uint8_t* body = p + at + 8;
    const std::size_t body_size = length - 8;
    if (depth == 0) mp4.top.push_back(type);
    if (type == "moov" || type == "mdia" || type == "minf" || type == "stbl") {
      read_boxes(body, body_size, mp4, track, depth + 1);
    } else if (type == "trak") {
      mp4.tracks.emplace_back();
      // The next emplace_back may move the tracks in memory, so this pointer is used for this one
      // call and not kept.
      read_boxes(body, body_size, mp4, &mp4.tracks.back(), depth + 1);
    } else if (track != nullptr && type == "tkhd") {
      // Width and height are the last eight bytes in both versions of the box, hence the count
      // from the end. They are 16.16 fixed point: 96 pixels are stored as 0x00600000, and the
      // shift gives 96.
      track->width = be32(body + body_size - 8) >> 16;
      track->height = be32(body + body_size - 4) >> 16;
    } else if (track != nullptr && type == "hdlr") {
      track->handler.assign(reinterpret_cast<const char*>(body + 8), 4);
    } else if (track != nullptr && type == "mdhd") {
      // Version 1 stores creation and modification times in 8 bytes each instead of 4, which moves
      // the timescale from offset 12 to 20 and makes the duration 64 bits wide.
      bool v1 = body[0] == 1;
      track->timescale = be32(body + (v1 ? 20 : 12));
      track->duration = v1 ? (uint64_t{be32(body + 24)} << 32 | be32(body + 28)) : be32(body + 16);
    } else if (track != nullptr && type == "stsz") {
      track->samples = be32(body + 8);
    } else if (track != nullptr && type == "stss") {
      // Sample numbers in this table count from 1. The box may be absent, and the list then stays
      // empty.
      for (uint32_t i = 0, n = be32(body + 4); i < n; ++i) track->sync_samples.push_back(be32(body + 8 + 4 * i));
    } else if (track != nullptr && type == "stts") {
      for (uint32_t i = 0, n = be32(body + 4); i < n; ++i) {
        // The table is run-length coded; a run of count 3 and delta 512 becomes three entries of
        // 512, so the tests can look at each sample.
        uint32_t count = be32(body + 8 + 8 * i), delta = be32(body + 12 + 8 * i);
        track->deltas.insert(track->deltas.end(), count, delta);
      }
    }
    at += length;
  }
}

Mp4 read_mp4(const fs::path& path) {
  auto bytes = read_bytes(path);
  Mp4 mp4;
  read_boxes(bytes.data(), bytes.size(), mp4, nullptr, 0);
  return mp4;
}

// A track whose "mdhd" was not found has timescale 0 and counts as zero seconds long instead of
// dividing by zero.
double seconds(const Track& t) { return t.timescale ? static_cast<double>(t.duration) / t.timescale : 0; }

// One second of a 440 Hz tone as the audio agent sends it, in 4096-byte blocks.
std::vector<std::vector<uint8_t>> tone_blocks(int frames) {
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t> block;
  for (int i = 0; i < frames; ++i) {
    // A square wave: the sign flips every 55 frames, so a period is 110 frames, or about 436 Hz at
    // 48,000 frames a second.
    auto v = static_cast<int16_t>(8000 * ((i / 55) % 2 ? 1 : -1));
    // Both channels get the same sample, low byte first, which makes four bytes a frame.
    for (int c = 0; c < 2; ++c) {
      block.push_back(static_cast<uint8_t>(v & 0xFF));
      block.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    // Frames add four bytes and 4096 is a multiple of four, so the size meets the limit exactly,
    // after 1024 frames. std::exchange hands the block over and leaves an empty one to fill.
    if (block.size() == 4096) blocks.push_back(std::exchange(block, {}));
  }
  // The rest goes out as a short block: 48,000 frames make 46 full blocks and one of 3584 bytes.
  if (!block.empty()) blocks.push_back(block);
  return blocks;
}

class RecorderTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  // Members are initialised in the order of declaration, so `home` has to stay above this line.
  fs::path folder = home.root() / "Videos";
  std::shared_ptr<Recorder> recorder = make_recorder();
  Clock::time_point t0 = Clock::now();

  void SetUp() override { fs::create_directories(folder); }

  // Offers the packets as if each arrived at its own time after `from`.
  void offer(const std::vector<Packet>& packets, Clock::time_point from, Recorder* r = nullptr) {
    // The second packet sets the base because the first is normally the configuration, whose time
    // means nothing. When a list starts with a picture instead, that picture arrives one step
    // before `from`.
    int64_t first = packets.size() > 1 ? packets[1].header.presentation_time_us : 0;
    for (const auto& p : packets) {
      auto at = from + std::chrono::microseconds(p.header.presentation_time_us - first);
      offer_video(r ? *r : *recorder, p.header, p.bytes, at);
    }
  }
  void offer_tone(int frames, Clock::time_point from) {
    auto at = from;
    for (const auto& block : tone_blocks(frames)) {
      // The time moves on before the offer, so a block arrives when its last frame has been heard:
      // 1024 frames put the first one 21,333 microseconds after `from`.
      at += std::chrono::microseconds(static_cast<int64_t>(block.size() / 4) * 1'000'000 / 48'000);
      offer_audio(*recorder, block, at);
    }
  }
  std::vector<fs::path> files_in_folder() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted before a test compares them.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RecorderTest, PicturesAsSentAndSoundAsAacInOneFileWithItsIndexFirst) {
  ASSERT_TRUE(start_recording(*recorder, folder, "Pixel 2026-01-02 03-04-05"));
  // The phone's clock starts at 5 s here, yet the track must still last about one second, so the
  // offset may not reach the file.
  auto packets = phone_packets("landscape.h264", 5'000'000);
  offer(packets, t0);
  offer_tone(48'000, t0);
  auto status = stop_recording(*recorder);
  ASSERT_FALSE(status.error) << *status.error;
  ASSERT_EQ(status.files.size(), 1u);
  EXPECT_EQ(status.files[0], folder / "Pixel 2026-01-02 03-04-05.mp4");
  EXPECT_EQ(files_in_folder(), std::vector<fs::path>{"Pixel 2026-01-02 03-04-05.mp4"});  // no ".part" left

  Mp4 mp4 = read_mp4(status.files[0]);
  auto moov = std::find(mp4.top.begin(), mp4.top.end(), "moov");
  auto mdat = std::find(mp4.top.begin(), mp4.top.end(), "mdat");
  ASSERT_NE(moov, mp4.top.end());
  // With the index ahead of the media data a player can begin before it has the whole file.
  EXPECT_LT(moov, mdat);
  const Track* video = mp4.find("vide");
  const Track* audio = mp4.find("soun");
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->samples, 30u);
  // Samples count from 1, so these are pictures 0 and 15, the two key frames of the landscape
  // stream.
  EXPECT_EQ(video->sync_samples, (std::vector<uint32_t>{1, 16}));
  EXPECT_EQ(video->width, 96u);
  EXPECT_EQ(video->height, 64u);
  EXPECT_NEAR(seconds(*video), 1.0, 0.05);
  EXPECT_EQ(audio->timescale, 48'000u);
  EXPECT_NEAR(seconds(*audio), 1.0, 0.05);
  // An AAC frame holds 1024 samples and the integer division gives 46; the margin of 2 leaves room
  // for a part-filled frame and the encoder's own start-up frames.
  EXPECT_NEAR(audio->samples, 48'000 / 1024, 2);
}

TEST_F(RecorderTest, TheFileStartsAtAKeyFrameWithTheParameterSetsSeenBeforeTheStart) {
  auto packets = phone_packets("landscape.h264", 0);
  // The configuration came when the stream started, long before the recording.
  offer_video(*recorder, packets[0].header, packets[0].bytes, t0);
  ASSERT_TRUE(start_recording(*recorder, folder, "Mid"));
  std::vector<Packet> from_the_middle(packets.begin() + 5, packets.end());  // pictures 4..29
  offer(from_the_middle, t0);
  auto status = stop_recording(*recorder);
  ASSERT_EQ(status.files.size(), 1u);
  Mp4 mp4 = read_mp4(status.files[0]);
  const Track* video = mp4.find("vide");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->samples, 15u);  // from the key frame at picture 15
  // Pictures 4 to 14 are left out because the key frame they build on was not offered during the
  // recording, so picture 15 becomes sample 1.
  EXPECT_EQ(video->sync_samples, std::vector<uint32_t>{1});
}

TEST_F(RecorderTest, ALinkDropKeepsItsGapAndTimesOnlyRise) {
  ASSERT_TRUE(start_recording(*recorder, folder, "Drop"));
  // The first run starts at 900 s and the second at 1 ms, so copying the phone's times unchanged
  // would send the track backwards.
  auto first = phone_packets("landscape.h264", 900'000'000);
  offer(first, t0);
  offer_tone(48'000, t0);
  // The agents start again 3 s later; the new encoder's clock starts near zero.
  begin_segment(*recorder, true);
  begin_segment(*recorder, false);
  auto second = phone_packets("landscape.h264", 1'000);
  // One second of media and three of silence: the gap can be known only from arrival times, as the
  // new encoder's clock does not show it.
  auto later = t0 + milliseconds(4'000);
  offer(second, later);
  offer_tone(48'000, later);
  auto status = stop_recording(*recorder);
  ASSERT_FALSE(status.error) << *status.error;
  ASSERT_EQ(status.files.size(), 1u);
  Mp4 mp4 = read_mp4(status.files[0]);
  const Track* video = mp4.find("vide");
  const Track* audio = mp4.find("soun");
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->samples, 60u);
  for (uint32_t d : video->deltas) EXPECT_GT(d, 0u);
  // 1 s, the 3 s gap, 1 s: the pictures and the sound stay together.
  EXPECT_NEAR(seconds(*video), 5.0, 0.1);
  EXPECT_NEAR(seconds(*audio), 5.0, 0.1);
  // The second run follows the 30 samples of the first, which puts its key frames at 30 + 1 and 30
  // + 16.
  EXPECT_EQ(video->sync_samples, (std::vector<uint32_t>{1, 16, 31, 46}));
}

TEST_F(RecorderTest, ARotationStartsTheNextPartAtTheNewSize) {
  ASSERT_TRUE(start_recording(*recorder, folder, "Turn"));
  offer(phone_packets("landscape.h264", 0), t0);
  // The portrait stream brings its own configuration packet, with a new picture size, so the
  // recorder has to close one file and open the next.
  offer(phone_packets("portrait.h264", 1'000'000), t0 + milliseconds(1'000));
  auto status = stop_recording(*recorder);
  ASSERT_FALSE(status.error) << *status.error;
  ASSERT_EQ(status.files, (std::vector<fs::path>{folder / "Turn.mp4", folder / "Turn part 2.mp4"}));
  Mp4 first_file = read_mp4(status.files[0]);
  Mp4 second_file = read_mp4(status.files[1]);
  const Track* first = first_file.find("vide");
  const Track* second = second_file.find("vide");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->samples, 30u);
  EXPECT_EQ(std::pair(first->width, first->height), std::pair(96u, 64u));
  EXPECT_EQ(second->samples, 15u);
  EXPECT_EQ(std::pair(second->width, second->height), std::pair(64u, 96u));
}

TEST_F(RecorderTest, APieceTheQueueCannotTakeIsLostByTheRecordingWhichResumesAtTheNextKeyFrame) {
  // A queue too small for one large picture, though large enough for all the
  // others at once: that picture is refused at once (the relay never waits),
  // counted, and the pictures depending on it are left out.
  recorder = make_recorder(QueueLimits{64, 20'000});
  ASSERT_TRUE(start_recording(*recorder, folder, "Lossy"));
  auto packets = phone_packets("landscape.h264", 0);
  // Index 5 is picture 4, since the configuration takes index 0. The reference stays valid because
  // the vector is not resized afterwards.
  Packet& big = packets[5];  // a picture between the two key frames
  ASSERT_FALSE(big.header.is_key_frame());
  big.bytes.resize(25'000, 0);
  std::size_t others = 0;
  for (const auto& p : packets) others += &p == &big ? 0 : p.bytes.size();
  // The other packets fit into the queue even if none has been written yet, so the result does not
  // depend on how fast the queue empties.
  ASSERT_LT(others, 20'000u);
  for (const auto& p : packets) offer_video(*recorder, p.header, p.bytes, t0);
  auto status = stop_recording(*recorder);
  ASSERT_FALSE(status.error) << *status.error;
  // Only the refused picture counts as lost; the ten after it, 5 to 14, are left out without being
  // counted.
  EXPECT_EQ(status.lost, 1u);
  ASSERT_EQ(status.files.size(), 1u);
  Mp4 mp4 = read_mp4(status.files[0]);
  const Track* video = mp4.find("vide");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->samples, 4u + 15u);  // pictures 0-3, then from the key frame at 15
  EXPECT_EQ(video->sync_samples, (std::vector<uint32_t>{1, 5}));
}

TEST_F(RecorderTest, StartStopAndStatus) {
  // Nothing records: stopping is harmless, offers are ignored.
  EXPECT_FALSE(stop_recording(*recorder).recording);
  offer_tone(4'800, t0);
  EXPECT_FALSE(recording_status(*recorder).recording);

  // The target folder must exist already; starting does not create it.
  EXPECT_FALSE(start_recording(*recorder, folder / "missing", "X"));
  ASSERT_TRUE(start_recording(*recorder, folder, "Twice"));
  // A second start is refused while one recording runs, and the next line shows that the first
  // goes on.
  EXPECT_FALSE(start_recording(*recorder, folder, "Twice"));
  EXPECT_TRUE(recording_status(*recorder).recording);
  // Sound without a picture makes no file: a recording starts with a picture.
  offer_tone(4'800, t0);
  auto status = stop_recording(*recorder);
  EXPECT_FALSE(status.recording);
  EXPECT_TRUE(status.files.empty());
  EXPECT_TRUE(files_in_folder().empty());

  // A name already taken gets a number.
  ASSERT_TRUE(start_recording(*recorder, folder, "Twice"));
  offer(phone_packets("portrait.h264", 0), t0);
  // An ASSERT, because the numbered name below is only reached if this file exists.
  ASSERT_EQ(stop_recording(*recorder).files, std::vector<fs::path>{folder / "Twice.mp4"});
  ASSERT_TRUE(start_recording(*recorder, folder, "Twice"));
  offer(phone_packets("portrait.h264", 0), t0);
  EXPECT_EQ(stop_recording(*recorder).files, std::vector<fs::path>{folder / "Twice (2).mp4"});
}

TEST_F(RecorderTest, VideoBytesInAnySplitBecomeWholePackets) {
  ASSERT_TRUE(start_recording(*recorder, folder, "Split"));
  std::vector<uint8_t> wire;
  for (const auto& p : phone_packets("landscape.h264", 0)) {
    auto head = protocol::encode_video_packet_header(p.header.flags, p.bytes.size(), 0, p.header.presentation_time_us);
    ASSERT_TRUE(head);
    wire.insert(wire.end(), head->begin(), head->end());
    wire.insert(wire.end(), p.bytes.begin(), p.bytes.end());
  }
  VideoPacketAssembler assembler;
  // Reads of 1, 2, 3, ... bytes: headers and payloads split everywhere.
  std::size_t at = 0, step = 1;
  while (at < wire.size()) {
    // The header is 24 bytes, so the first one is cut after 1, 3, 6, 10, 15 and 21 bytes. The last
    // read is shortened to what is left.
    std::size_t n = std::min(step++, wire.size() - at);
    assemble_video(assembler, *recorder, std::span<const uint8_t>(wire).subspan(at, n), t0);
    at += n;
  }
  auto status = stop_recording(*recorder);
  ASSERT_EQ(status.files.size(), 1u);
  Mp4 mp4 = read_mp4(status.files[0]);
  const Track* video = mp4.find("vide");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->samples, 30u);

  // A stream that stops making sense is left alone.
  VideoPacketAssembler broken;
  // 64 bytes are more than one header, so the assembler has enough to see that the stream is not
  // valid.
  std::vector<uint8_t> junk(64, 0xAB);
  assemble_video(broken, *recorder, junk, t0);
  EXPECT_TRUE(broken.broken);
}

TEST(RecorderNames, AliasesBecomeSafeFileNames) {
  // Separators and control characters turn into underscores before leading dots go: "../../etc"
  // becomes ".._.._etc" and then "_.._etc". Windows device names get an underscore in front, in
  // either case and with an extension too, while COM0 is left as it is. Names with nothing usable
  // left become "Phone".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Pixel 8", "Pixel 8"},
      {"Anna's phone", "Anna's phone"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"../../etc", "_.._etc"},
      {"tab\there\n", "tab_here_"},
      {"  . dots .  ", "dots"},
      {"", "Phone"},
      {"...", "Phone"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com7", "_com7"},
      {"COM0", "COM0"},
      {"Téléphone 電話", "Téléphone 電話"},
      {std::string(70, 'x'), std::string(60, 'x')},
      // Cut at 60 bytes without splitting the two-byte letter across it.
      {std::string(59, 'x') + "é", std::string(59, 'x')},
      {"bad \xff utf8", "Phone"},
  };
  for (const auto& [alias, expected] : cases) EXPECT_EQ(safe_name_part(alias), expected) << alias;
  // Only the cleaned alias and the space after it are compared; the rest of the stem is left open.
  EXPECT_EQ(file_stem("a/b", 0).substr(0, 4), "a_b ");
}

TEST(RecorderUnits, AnnexBUnits) {
  using Bytes = std::vector<uint8_t>;
  auto units = [](const Bytes& b) {
    std::vector<Bytes> out;
    for (auto u : annexb_units(b)) out.emplace_back(u.begin(), u.end());
    return out;
  };
  EXPECT_TRUE(units({}).empty());
  EXPECT_TRUE(units({0, 0, 1}).empty());
  EXPECT_TRUE(units({9, 9, 9}).empty());  // no start code
  // Start codes of three and four bytes may be mixed, and neither belongs to a unit.
  EXPECT_EQ(units({0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}), (std::vector<Bytes>{{0x67, 1}, {0x68, 2}}));
  // The 7 before the first start code is dropped. Of the four zeros after 0x65, three belong to
  // the next start code and one stays in the unit.
  EXPECT_EQ(units({7, 0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0x41}), (std::vector<Bytes>{{0x65, 0}, {0x41}}));
  // Types 7 and 8 (0x67, 0x68) are kept and the slice 0x65 is dropped; the output uses four-byte
  // start codes even where the input had three.
  EXPECT_EQ(parameter_sets(Bytes{0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3}),
            (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}));
  EXPECT_TRUE(parameter_sets(Bytes{0, 0, 1, 0x67, 1}).empty());  // no PPS
}

TEST(RecorderCapture, SavesOnlyPngsWholeUnderANewName) {
  testing::TempHome home;
  fs::path folder = home.root();
  // The signature and header chunk of a 1080 x 2340 picture, then a little more.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                              0,    0,   0x04, 0x38, 0, 0, 0x09, 0x24, 8, 6, 0, 0, 0, 1, 2, 3, 4};
  // Both sizes are big-endian: 0x0438 is 1080 and 0x0924 is 2340.
  EXPECT_EQ(png_size(png), (std::pair<uint32_t, uint32_t>{1080, 2340}));
  auto first = save_capture(folder, "Cap", png);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, folder / "Cap.png");
  EXPECT_EQ(read_bytes(*first), png);
  auto second = save_capture(folder, "Cap", png);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, folder / "Cap (2).png");

  // Twenty bytes end right after the width, so the signature is good but the height is missing.
  std::vector<std::vector<uint8_t>> refused = {{}, {'G', 'I', 'F', '8', '9', 'a'}, std::vector<uint8_t>(png.begin(), png.begin() + 20)};
  auto zero_width = png;
  zero_width[16] = zero_width[17] = zero_width[18] = zero_width[19] = 0;
  refused.push_back(zero_width);
  for (const auto& bytes : refused) EXPECT_FALSE(save_capture(folder, "Bad", bytes));
  std::vector<uint8_t> huge = png;
  // The start is still a valid PNG, so one byte over the limit is the sole reason for refusal.
  huge.resize(kMaxCaptureBytes + 1);
  EXPECT_FALSE(save_capture(folder, "Huge", huge));
  EXPECT_FALSE(fs::exists(folder / "Bad.png"));
  EXPECT_FALSE(fs::exists(folder / "Huge.png"));
}

TEST(RecorderFolder, VideosOrvaneIsMadeWhenMissing) {
  testing::TempHome home;
  auto folder = media_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->filename(), "Orvane");
  // Asking for the folder also creates it; callers get a path they can write to.
  EXPECT_TRUE(fs::is_directory(*folder));
}

}  // namespace
}  // namespace orvane::engine::recorder
