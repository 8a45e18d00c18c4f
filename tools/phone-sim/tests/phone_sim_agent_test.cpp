// The real agent started on the virtual phone through adb: video packets that
// decode as H.264, control records that become input on the phone, the
// agents' log lines, a rotation that rebuilds the encoder, and every agent on
// each Android release the phone can be.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/temp_home.h"
#include "tools/phone-sim/tests/adb_harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::phone_sim::testing::Follower;
using orvane::phone_sim::testing::PhoneHarness;
using orvane::phone_sim::testing::connect_local;
using orvane::phone_sim::testing::run;
using orvane::testing::read_file;

namespace {

// Starts the agents on a virtual phone through adb and checks their streams, their log lines and
// their effect on the phone. A test follows one path: SetUp pushes the archive, start launches an
// agent and waits for its readiness byte, forward opens its socket by name, and the test then
// reads packets or sends records. The token must be the same in the agent's arguments, the socket
// name, the log search and the pkill pattern. Input is verified through the phone's event list,
// which is polled because it fills after the send has returned.
const std::string kToken = "89abcdef0123456789abcdef0123456789abcdef";
// SetUp pushes to this path and the app_process command lines name it in CLASSPATH, so the two
// have to agree.
const std::string kArchive = "/data/local/tmp/orvane-connect-" + kToken + ".jar";

// The header fields that the tests look at, plus the payload. Bit 0 of flags marks a packet that
// carries the parameter sets.
struct VideoPacket {
  uint8_t flags = 0;
  uint32_t sequence = 0;
  std::string payload;
};

// Reads four bytes, most significant first; the caller makes sure that at + 4 bytes exist. The
// cast through uint8_t matters where char is signed: 0xff would otherwise widen to 0xffffffff and
// spoil the higher bytes.
uint32_t be32(const std::string& s, std::size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) | static_cast<uint8_t>(s[at + 3]);
}

// Appends the value with its highest byte first: 5000 is 0x1388 and becomes 00 00 13 88.
void put_be32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Builds a 24-byte record: four magic bytes, four single bytes with kind and action in the middle,
// then four big-endian words, of which the third stays 0. The meaning of a1 and a2 depends on the
// kind: a position for touch, a key code for a key, a byte count for text that follows the record.
std::string control_record(uint8_t kind, uint8_t action, int32_t a1, int32_t a2, uint32_t sequence) {
  std::string r = "ORC1";
  r.push_back(1);
  r.push_back(static_cast<char>(kind));
  r.push_back(static_cast<char>(action));
  r.push_back(0);
  // The conversion to unsigned keeps the bit pattern, so a negative argument travels in two's
  // complement.
  put_be32(r, static_cast<uint32_t>(a1));
  put_be32(r, static_cast<uint32_t>(a2));
  put_be32(r, 0);
  put_be32(r, sequence);
  return r;
}

class AgentOnPhoneTest : public ::testing::Test {
 protected:
  // The default argument lets plain tests use the class directly, while a derived fixture can pass
  // more options for the phone's start.
  explicit AgentOnPhoneTest(std::vector<std::string> extra = {}) : phone(std::move(extra)) {}

  void SetUp() override {
    ASSERT_FALSE(phone.serial.empty()) << phone.start_error;
    // The shipped archive when it was built; any file otherwise (the classes
    // come from the build's host jar either way).
    fs::path archive = std::getenv("PHONE_SIM_TEST_ARCHIVE") != nullptr ? std::getenv("PHONE_SIM_TEST_ARCHIVE") : "";
    // A path from the environment may be stale, so it is used only if the file exists; otherwise a
    // small placeholder is written.
    if (archive.empty() || !fs::exists(archive)) {
      archive = phone.home.temp() / "agent.jar";
      std::ofstream(archive) << "PK\x03\x04";
    }
    ASSERT_EQ(phone.adb({"-s", phone.serial, "push", archive.string(), kArchive}).code, 0);
  }

  // Launches an agent class with app_process and returns the adb child that carries its output.
  // The socket may be forwarded after this returns, since the readiness byte has been seen by
  // then.
  std::unique_ptr<Follower> start(const std::string& entry, const std::string& args) {
    auto child = std::make_unique<Follower>(phone.adb_argv(
        {"-s", phone.serial, "exec-out", "sh", "-c",
         "CLASSPATH=" + kArchive + " app_process / dev.halvero.agent." + entry + " " + args + " 2>/dev/null"}));
    // The entry name is added to the failure text because one test starts several agents through
    // this method.
    EXPECT_TRUE(child->read_until([](const std::string& o) { return !o.empty(); }, 20s)) << entry;
    EXPECT_EQ(child->output(), std::string(1, '\x7f')) << entry;
    return child;
  }

  // adb picks a free port for tcp:0 and prints it; with no output atoi gives 0.
  int forward(const std::string& socket_name) {
    const auto r = phone.adb({"-s", phone.serial, "forward", "tcp:0", "localabstract:" + socket_name});
    EXPECT_EQ(r.code, 0) << r.err;
    return std::atoi(r.out.c_str());
  }

  // The video agent's socket through a forward; the first packet can take a
  // few seconds (the encoder starts when the connection arrives).
  int connect_video() {
    const int fd = connect_local(forward("orvane_video_" + kToken));
    // The receive timeout keeps a silent agent from blocking a test for ever: after 30 s without
    // data recv fails and read_packets returns what it has.
    timeval limit{30, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }

  // Reads whole video packets from the socket until `enough` says so.
  std::vector<VideoPacket> read_packets(int fd, const std::function<bool(const std::vector<VideoPacket>&)>& enough,
                                        std::chrono::seconds limit) {
    std::vector<VideoPacket> packets;
    // The rest of an unfinished packet stays in the member between calls, so a second call on the
    // same connection starts at the right byte. It must not be carried over to a different
    // connection.
    std::string& buffer = pending_;
    const auto end = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    // The deadline is checked between receives, so one blocking recv can run past it by up to the
    // socket's own timeout.
    while (!enough(packets) && std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // One chunk can hold several packets or part of one, so this loop takes out what is
      // complete. The result can therefore hold more packets than the caller asked for.
      while (buffer.size() >= 24) {
        EXPECT_EQ(buffer.substr(0, 4), "ORV1");
        // The payload size is at offset 8 and does not include the 24 header bytes. With size 300
        // the packet is 324 bytes long, and nothing is removed until that many have arrived.
        const uint32_t size = be32(buffer, 8);
        if (buffer.size() < 24 + size) break;
        // Flags are at offset 5, the sequence number at 12 and the payload from 24.
        packets.push_back({static_cast<uint8_t>(buffer[5]), be32(buffer, 12), buffer.substr(24, size)});
        buffer.erase(0, 24 + size);
      }
    }
    return packets;
  }

  PhoneHarness phone;
  std::string pending_;  // bytes of a packet not yet complete
};

TEST_F(AgentOnPhoneTest, VideoAgentStreamsDecodableH264) {
  auto agent = start("VideoStreamMain", "1080 2340 8000000 " + kToken);
  const int fd = connect_video();
  ASSERT_GE(fd, 0);
  const auto packets = read_packets(fd, [](const auto& p) { return p.size() >= 20; }, 60s);
  ::close(fd);
  // read_packets also returns on a timeout or a closed socket, so the count is checked before
  // packets[0] is used.
  ASSERT_GE(packets.size(), 20u);
  EXPECT_EQ(packets[0].sequence, 0u);
  EXPECT_EQ(packets[0].flags & 1, 1);  // the parameter sets come first
  const fs::path stream = phone.home.temp() / "video.h264";
  {
    // The inner block closes the file before ffprobe opens it; without it the last packets could
    // still sit in the stream's buffer.
    std::ofstream out(stream, std::ios::binary);
    // The payloads joined without their headers form a plain H.264 stream that ffprobe can read
    // from a file.
    for (const auto& p : packets) out << p.payload;
  }
  // An independent decoder judges the stream, so the test does not rely on the project's own idea
  // of H.264. The size it reports must match the one given to the agent.
  const auto probe = run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1",
                          stream.string()});
  EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out << probe.err;
  EXPECT_NE(probe.out.find("width=1080"), std::string::npos) << probe.out;
  EXPECT_NE(probe.out.find("height=2340"), std::string::npos) << probe.out;
}

TEST_F(AgentOnPhoneTest, RotationRestartsTheSequence) {
  auto agent = start("VideoStreamMain", "1080 2340 8000000 " + kToken);
  const int fd = connect_video();
  ASSERT_GE(fd, 0);
  // Some packets are read first, so that the rotation hits a running encoder and not one that is
  // still starting.
  auto before = read_packets(fd, [](const auto& p) { return p.size() >= 5; }, 60s);
  ASSERT_GE(before.size(), 5u);
  ASSERT_EQ(phone.ctl({"rotate", "90"}).code, 0);
  // After the rebuild a packet with sequence 0 (a new configuration) arrives.
  auto restarted = [](const std::vector<VideoPacket>& p) {
    // The search covers the whole list because packets of the old encoder, with higher numbers,
    // may still come before the restart.
    return std::find_if(p.begin(), p.end(), [](const VideoPacket& v) { return v.sequence == 0; }) != p.end();
  };
  // The result is a new list, so the sequence 0 from the start of the stream is not in it and a
  // match must come from the rebuilt encoder.
  const auto after = read_packets(fd, restarted, 60s);
  ::close(fd);
  const auto first = std::find_if(after.begin(), after.end(), [](const VideoPacket& v) { return v.sequence == 0; });
  // Fatal, because the next line reads through the iterator, which must not be the end.
  ASSERT_NE(first, after.end());
  EXPECT_EQ(first->flags & 1, 1);  // the new encoder's parameter sets
  const auto log = phone.adb({"-s", phone.serial, "logcat", "-d", "-v", "epoch", "OrvaneVideo:I", "*:S"});
  EXPECT_NE(log.out.find(kToken + " rotation rebuild 1080x2340 -> 2340x1080"), std::string::npos) << log.out;
}

TEST_F(AgentOnPhoneTest, ControlRecordsBecomeInputOnThePhone) {
  auto agent = start("ControlStreamMain", kToken);
  const int fd = connect_local(forward("orvane_control_" + kToken));
  ASSERT_GE(fd, 0);
  // Touch positions are sent on a scale that does not depend on the screen: 5000 lands in the
  // middle of 1080x2340, at 540 and 1170. The single key record with code 4 must produce both a
  // down and an up event.
  const std::string records = control_record(1, 0, 5000, 5000, 0) + control_record(1, 1, 5000, 5000, 1) +
                              control_record(2, 0, 4, 0, 2);
  // The three records leave in one send of 72 bytes, so the agent has to find the borders between
  // them itself.
  ASSERT_EQ(::send(fd, records.data(), records.size(), 0), static_cast<ssize_t>(records.size()));
  const std::vector<std::string> want = {"touch down 540 1170", "touch up 540 1170", "key down 4", "key up 4"};
  std::string shown;
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(100ms)) {
    shown = run({phone.phone_sim(), "events", "--dir", phone.dir.string()}).out;
    // The last expected event ends the wait. The loop sleeps for at most 100 * 100 ms = 10 s, and
    // then the comparison below fails with the list as it stands.
    if (shown.find("key up 4") != std::string::npos) break;
  }
  std::string expected;
  for (const auto& w : want) expected += w + "\n";
  // The whole list is compared, so a missing, repeated, extra or reordered event fails the test.
  EXPECT_EQ(shown, expected);
  ::close(fd);

  // The agents' log lines carry the session token.
  const auto log = phone.adb({"-s", phone.serial, "logcat", "-d", "-v", "epoch", "OrvaneControl:I", "*:S"});
  EXPECT_NE(log.out.find(" I OrvaneControl: " + kToken + " ready socket=orvane_control_" + kToken), std::string::npos)
      << log.out;
  // pkill with the session's pattern ends it.
  EXPECT_EQ(phone.adb({"-s", phone.serial, "shell", "pkill", "-f", "ControlStreamMain.*" + kToken}).code, 0);
  EXPECT_TRUE(agent->wait_end(10s));
}

// A phone of one release (`phone-sim start --sdk N`): its own system image.
class AgentOnEachReleaseTest : public AgentOnPhoneTest, public ::testing::WithParamInterface<int> {
 protected:
  // GetParam may be used here because GoogleTest sets the parameter before it constructs the
  // fixture.
  AgentOnEachReleaseTest() : AgentOnPhoneTest({"--sdk", std::to_string(GetParam())}) {}

  // Reads from `fd` until `enough` bytes arrived or the limit passed.
  static std::string read_some(int fd, std::size_t enough, std::chrono::seconds limit) {
    // The timeout holds for each recv, so it limits how long the stream may stay silent; a steady
    // trickle of data can make the whole read longer.
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char chunk[8192];
    while (got.size() < enough) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
};

// Video, audio, touch, text the key map cannot type, and the panel, as a session uses them.
TEST_P(AgentOnEachReleaseTest, EveryAgentWorks) {
  auto video = start("VideoStreamMain", "1080 2340 8000000 " + kToken);
  const int video_fd = connect_video();
  ASSERT_GE(video_fd, 0);
  const auto packets = read_packets(video_fd, [](const auto& p) { return p.size() >= 2; }, 30s);
  ASSERT_GE(packets.size(), 2u) << "configuration and a key frame";
  ::close(video_fd);

  auto audio = start("AudioStreamMain", kToken);
  const int audio_fd = connect_local(forward("orvane_audio_" + kToken));
  ASSERT_GE(audio_fd, 0);
  // 19200 bytes for a tenth of a second means 192000 bytes of sound per second. More may be
  // returned, since the last chunk is kept whole.
  EXPECT_GE(read_some(audio_fd, 19200, 10s).size(), 19200u) << "a tenth of a second of PCM";
  ::close(audio_fd);

  auto control = start("ControlStreamMain", kToken);
  const int fd = connect_local(forward("orvane_control_" + kToken));
  ASSERT_GE(fd, 0);
  // The text mixes characters of one to four bytes in UTF-8, so a conversion that handles just the
  // basic plane would show up as a difference.
  const std::string text = "h\xc3\xa9llo \xf0\x9f\x91\x8b \xe4\xbd\xa0\xe5\xa5\xbd";  // héllo 👋 你好
  // The text record gives its length in bytes, 18 here for 10 characters, and the text follows
  // straight after the record. The next record starts right behind it, so a wrong length would
  // break the panel request too.
  const std::string records = control_record(1, 0, 5000, 5000, 0) + control_record(1, 1, 5000, 5000, 1) +
                              control_record(3, 0, static_cast<int32_t>(text.size()), 0, 2) + text +
                              control_record(4, 1, 0, 0, 3);
  ASSERT_EQ(::send(fd, records.data(), records.size(), 0), static_cast<ssize_t>(records.size()));
  // The answer comes back on the same connection. The explicit length is needed because the
  // expected bytes end in a zero, which a plain literal would lose.
  EXPECT_EQ(read_some(fd, 8, 10s), std::string("ORS1\x01\x01\x01\x00", 8)) << "the panel went off";
  std::string shown;
  for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(100ms)) {
    shown = run({phone.phone_sim(), "events", "--dir", phone.dir.string()}).out;
    // The text is the last of the awaited events, so the touch before it should be in the list as
    // well.
    if (shown.find("text ") != std::string::npos) break;
  }
  EXPECT_NE(shown.find("touch up 540 1170\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("text " + text + "\n"), std::string::npos) << shown;
  ::close(fd);

  const auto log = phone.adb({"-s", phone.serial, "logcat", "-d", "-v", "epoch", "OrvaneAudio:I", "OrvaneVideo:I",
                              "OrvaneControl:I", "*:S"});
  // The route lines name the system interface that an agent chose. This one is expected to be the
  // same on each tested release.
  EXPECT_NE(log.out.find(kToken + " route audio=AudioManager.registerAudioPolicy"), std::string::npos) << log.out;
  // Release 33 is expected to take another way to mirror the screen than 34 to 36, so this line
  // proves that the phone really ran with the wanted system image.
  EXPECT_NE(log.out.find(kToken + " route mirror=" +
                         std::string(GetParam() == 33 ? "SurfaceControl after" : "VirtualDisplayConfig")),
            std::string::npos)
      << log.out;
  // The panel switch has its own split at the same release; from 34 on the log also names the
  // loader that supplied the class.
  EXPECT_NE(log.out.find(kToken + " route panel=" +
                         std::string(GetParam() == 33 ? "SurfaceControl" : "DisplayControl loader=ClassLoaderFactory")),
            std::string::npos)
      << log.out;
}

INSTANTIATE_TEST_SUITE_P(Releases, AgentOnEachReleaseTest, ::testing::Values(33, 34, 35, 36),
                         [](const ::testing::TestParamInfo<int>& release) {
                           // Turns the parameter into the suffix of the test name: 33 gives
                           // Android13 and 36 gives Android16. GoogleTest needs unique names made
                           // of letters, digits and underscores.
                           return "Android" + std::to_string(release.param - 20);
                         });

TEST_F(AgentOnPhoneTest, AHeldStartRunsTheAgentButKeepsItsReadinessUntilReleased) {
  // The hold has to be set before the agent is launched, since it acts on a start and not on a
  // running agent.
  ASSERT_EQ(phone.ctl({"hold-agent-start"}).code, 0);
  // The child is created directly because start() expects the readiness byte within 20 s and would
  // report a failure here.
  Follower agent(phone.adb_argv({"-s", phone.serial, "exec-out", "sh", "-c",
                                 "CLASSPATH=" + kArchive + " app_process / dev.halvero.agent.ControlStreamMain " +
                                     kToken + " 2>/dev/null"}));
  std::string shown;
  for (int i = 0; i < 200 && shown.find("agent start held") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    shown = run({phone.phone_sim(), "events", "--dir", phone.dir.string()}).out;
  }
  // The list holds this one line and nothing else, so the hold is recorded once with the class
  // that is waiting.
  EXPECT_EQ(shown, "agent start held dev.halvero.agent.ControlStreamMain\n");
  // The agent's process exists during the hold; what is kept back is its readiness byte.
  EXPECT_NE(phone.adb({"-s", phone.serial, "shell", "ps", "-A"}).out.find("dev.halvero.agent.ControlStreamMain"),
            std::string::npos);
  // Nothing comes while it is held, however long the agent has been listening.
  EXPECT_FALSE(agent.read_until([](const std::string& o) { return !o.empty(); }, 2s));
  ASSERT_EQ(phone.ctl({"release-agent-start"}).code, 0);
  // read_until also returns false when the output has ended, so this success shows that the
  // silence before was a hold and not a dead child.
  EXPECT_TRUE(agent.read_until([](const std::string& o) { return !o.empty(); }, 20s));
  EXPECT_EQ(agent.output(), std::string(1, '\x7f'));
  EXPECT_EQ(phone.adb({"-s", phone.serial, "shell", "pkill", "-f", "ControlStreamMain.*" + kToken}).code, 0);
  EXPECT_TRUE(agent.wait_end(10s));
}

}  // namespace
