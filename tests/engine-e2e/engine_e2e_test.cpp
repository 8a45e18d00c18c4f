// The engine end to end: `orvane-engine mirror <serial>` headless against the
// virtual phone, through Debian's real adb on a private server port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/protocol/protocol.h"
#include "platform/net.h"
#include "platform/process.h"
#include "tests/support/adb_program.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/virtual_phone.h"

namespace fs = std::filesystem;
namespace platform = orvane::platform;
namespace protocol = orvane::protocol;
using namespace std::chrono_literals;

namespace {

// Runs the engine program as a child process against a virtual phone and judges it from outside:
// by its output, exit code, HTTP answers, session log and what it leaves on the phone. The main
// test takes the viewer address and log path from standard output, reads video and audio over
// loopback while the auto-stop time runs, then checks the teardown. get and read_for work on one
// Http in turn: get reads to the end of the head, and read_for goes on with the body on the same
// socket. The other tests cover an immediate stop, an unknown device, the probe command and wrong
// usage.
const std::string kAdb = orvane::testing::test_adb();

using Outcome = orvane::testing::RunOutcome;
using orvane::testing::run;

// Reads one line from a child's output, waiting at most `limit`.
std::optional<std::string> read_line(platform::PipeEnd& pipe, std::string& pending, std::chrono::seconds limit) {
  // The deadline is fixed once, so output that trickles in without a line break cannot stretch the
  // wait.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // One read may bring several lines. What follows the first break stays in pending, so the
    // caller must pass the same string each time.
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s || !platform::wait_readable(pipe, left)) return std::nullopt;
    char buffer[4096];
    auto n = platform::read_some(pipe, buffer, sizeof buffer);
    // End of output and a failed read look like a time-out to the caller; an unfinished last line
    // stays in pending.
    if (!n || *n == 0) return std::nullopt;
    pending.append(buffer, *n);
  }
}

// A connection and what has been read from it. The socket stays open as long as the object lives,
// which is how the main test keeps its video stream active while it asks for a second one.
struct Http {
  platform::Socket socket;
  std::string head;
  std::string body;  // what came after the head so far
};

// Sends a GET and reads the answer's head (and whatever body came with it).
Http get(uint16_t port, const std::string& path) {
  Http h;
  h.socket = platform::connect_loopback(port).value();
  (void)platform::set_read_timeout(h.socket, 20'000);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  EXPECT_TRUE(platform::write_all(h.socket, request.data(), request.size()).ok());
  std::string data;
  char buffer[65536];
  // A read can run past the blank line into the body, so the data is gathered first and split
  // afterwards.
  while (data.find("\r\n\r\n") == std::string::npos) {
    auto n = platform::read_some(h.socket, buffer, sizeof buffer);
    if (!n || *n == 0) break;
    data.append(buffer, *n);
  }
  auto end = data.find("\r\n\r\n");
  // Without a complete head both strings stay empty, and the caller's checks on the head fail.
  if (end == std::string::npos) return h;
  h.head = data.substr(0, end + 4);
  h.body = data.substr(end + 4);
  return h;
}

// Reads the body for `duration` (or until `enough` bytes).
void read_for(Http& h, std::chrono::milliseconds duration, std::size_t enough) {
  auto until = std::chrono::steady_clock::now() + duration;
  (void)platform::set_read_timeout(h.socket, 500);
  // The short read time-out lets the loop look at its deadline while the server is silent, so it
  // can overrun by about half a second. The body may also end up larger than enough, since a whole
  // read is appended.
  char buffer[65536];
  while (std::chrono::steady_clock::now() < until && h.body.size() < enough) {
    auto n = platform::read_some(h.socket, buffer, sizeof buffer);
    if (!n) continue;  // a read time-out: try again until the deadline
    if (*n == 0) break;
    h.body.append(buffer, *n);
  }
}

// Reads the log from its start on each call, so it can be polled while the engine is still
// writing. A half-written last line does not parse and is skipped, and a missing file gives an
// empty list.
std::vector<nlohmann::json> log_events(const fs::path& path, const std::string& component, const std::string& event) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j["component"] == component && j["event"] == event) out.push_back(j);
  }
  return out;
}

class EngineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = phone_.start({"--agent-classpath", AGENT_HOST_JAR, "--model", "Pixel Sim"});
    ASSERT_TRUE(started.ok()) << started.error();
    serial_ = phone_.serial;
  }

  Outcome adb(const std::vector<std::string>& args) { return phone_.adb(args); }

  std::vector<std::pair<std::string, std::string>> engine_env(const std::string& autostop) {
    // The phone's own adb server and a transport file under the test's home keep the run apart
    // from a real adb server and a real setting. The main test reads the transport file back.
    return {{"ADB_SERVER_SOCKET", phone_.adb_server_socket()},
            {"HALVERO_ADB", kAdb},
            {"HALVERO_NO_OPEN", ""},
            {"HALVERO_NO_DIALOG", ""},
            {"HALVERO_AUTOSTOP_SECONDS", autostop},
            {"ORVANE_TRANSPORT_FILE", (home_.root() / "transport").string()}};
  }

  // Nothing of the session is left on the phone or in adb.
  void expect_clean_phone() {
    auto forwards = adb({"forward", "--list"});
    EXPECT_EQ(forwards.code, 0);
    EXPECT_EQ(forwards.out.find_first_not_of(" \r\n"), std::string::npos) << forwards.out;
    auto files = adb({"-s", serial_, "shell", "ls", "/data/local/tmp"});
    EXPECT_EQ(files.out.find("orvane-connect-"), std::string::npos) << files.out;
    // The agents got their signal at teardown; give them a moment to exit.
    Outcome processes;
    // Up to 50 looks, 100 ms apart, give the agents about five seconds; the check after the loop
    // decides on the last listing.
    for (int i = 0; i < 50; ++i) {
      processes = adb({"-s", serial_, "shell", "ps", "-A"});
      if (processes.out.find("dev.halvero.agent") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(processes.out.find("dev.halvero.agent"), std::string::npos) << processes.out;
  }

  // home_ must be declared before phone_, whose directory is inside it; phone_ is then also
  // destroyed first.
  orvane::testing::TempHome home_;
  orvane::testing::VirtualPhone phone_{home_.root() / "phone"};
  std::string serial_;
};

TEST_F(EngineEndToEnd, HeadlessSessionStreamsAndCleansUp) {
  platform::ProcessSpec spec;
  spec.program = ENGINE;
  spec.args = {"mirror", serial_};
  // The reads below may take 12, 2 and 10 seconds, together 24 of these 25. Whoever lengthens one
  // has to raise this value too, or the session may end in the middle of the checks.
  spec.extra_env = engine_env("25");
  spec.stdout_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Pipe;
  auto engine = platform::spawn(spec);
  ASSERT_TRUE(engine.ok()) << engine.error();
  std::string err;
  // Standard error is drained on its own thread, since a full pipe would block the engine while
  // the test waits on standard output. err may be read only after the join.
  std::thread errors([&] { err = platform::read_all(engine->stderr_pipe).value_or(""); });
  // An assertion that ends the test early still ends the engine and joins its reader.
  struct EndEngine {
    // The guard holds references, so it is declared after the engine and the thread and runs
    // before they are destroyed. A std::thread destroyed while joinable would end the whole test
    // program.
    std::remove_reference_t<decltype(*engine)>& process;
    std::thread& reader;
    ~EndEngine() {
      // Once a path has joined the reader itself, there is nothing left to do here.
      if (!reader.joinable()) return;
      // The kill comes before the join: the reader returns when the engine's end of the pipe
      // closes.
      platform::kill(process);
      (void)platform::wait(process);
      reader.join();
    }
  } end_engine{*engine, errors};

  std::string pending;
  std::string url, log_path, all_out;
  // The loop ends at the log line, so the viewer address has to be printed before it. 13 and 25
  // are the lengths of the two labels.
  for (int i = 0; i < 8; ++i) {
    auto line = read_line(engine->stdout_pipe, pending, 60s);
    if (!line) break;
    all_out += *line + "\n";
    if (line->starts_with("Visor local: ")) url = line->substr(13);
    if (line->starts_with("Registro en tiempo real: ")) log_path = line->substr(25);
    if (!log_path.empty()) break;
  }
  // The engine is ended and the reader joined first, so that the message can include err.
  if (url.empty()) {
    platform::kill(*engine);
    (void)platform::wait(*engine);
    errors.join();
    FAIL() << "no viewer address; output:\n" << all_out << err;
  }
  EXPECT_NE(all_out.find("diagnostico abierto para Pixel Sim ("), std::string::npos) << all_out;
  EXPECT_NE(all_out.find("Sesion independiente: " + serial_), std::string::npos);
  // http://127.0.0.1:PORT/TOKEN/
  auto port = static_cast<uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
  std::string token = url.substr(url.find('/', 17) + 1, 40);
  std::string prefix = "/" + token + "/";

  // "ready" is logged right after those lines are printed.
  for (int i = 0; i < 100 && log_events(log_path, "session", "ready").empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log_events(log_path, "session", "ready").size(), 1u);
  EXPECT_EQ(log_events(log_path, "control", "agent_ready").size(), 1u);
  EXPECT_EQ(orvane::testing::read_file(home_.root() / "transport"), "wifi");

  // Video: the relay's head, then packets whose payloads decode as H.264.
  Http video = get(port, prefix + "stream");
  // The exact length pins the whole head: a header added, dropped or reworded with another length
  // fails here.
  EXPECT_EQ(video.head.size(), 176u);
  EXPECT_NE(video.head.find("X-Orvane-Video: ORV1"), std::string::npos);
  read_for(video, 12s, 400'000);

  // The first video connection is still open, so this request has to be refused.
  Http second = get(port, prefix + "stream");
  EXPECT_TRUE(second.head.starts_with("HTTP/1.1 409 Conflict\r\n")) << second.head;
  // The limit of 100 bytes is above the length of the message, so extra text after it would be
  // read too and fail the comparison.
  read_for(second, 2s, 100);
  EXPECT_EQ(second.body, "A video stream is already active");

  std::string h264;
  std::size_t pos = 0, packets = 0;
  bool saw_config = false;
  // Packets follow one another without a gap, each a 24-byte header and its payload: a payload of
  // 100 bytes at position 0 puts the next header at 124. A wrong size would make the next header
  // fail to decode.
  while (pos + 24 <= video.body.size()) {
    auto header = protocol::decode_video_packet_header(
        std::span(reinterpret_cast<const uint8_t*>(video.body.data()) + pos, 24));
    ASSERT_TRUE(header.ok()) << header.error() << " at " << pos;
    // Reading stopped at an arbitrary byte, so the last packet may be cut off; it is left out.
    if (pos + 24 + header->payload_size > video.body.size()) break;
    saw_config |= header->is_config();
    h264.append(video.body, pos + 24, header->payload_size);
    pos += 24 + header->payload_size;
    ++packets;
  }
  EXPECT_TRUE(saw_config);
  ASSERT_GT(packets, 3u);
  fs::path file = home_.root() / "video.h264";
  std::ofstream(file, std::ios::binary) << h264;
  // With -count_frames ffprobe decodes the stream, so nb_read_frames shows that the payloads give
  // real pictures and not just a readable header.
  auto probe = run({"/usr/bin/ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                    "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1",
                    file.string()});
  EXPECT_EQ(probe.code, 0) << probe.out;
  EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out;
  auto frames = probe.out.find("nb_read_frames=");
  ASSERT_NE(frames, std::string::npos) << probe.out;
  // 15 is the length of "nb_read_frames="; stoi stops at the line break after the number.
  EXPECT_GT(std::stoi(probe.out.substr(frames + 15)), 0) << probe.out;

  // Audio: raw 16-bit stereo PCM.
  Http audio = get(port, prefix + "audio");
  EXPECT_EQ(audio.head.size(), 195u);
  EXPECT_NE(audio.head.find("X-Audio-Format: s16le;rate=48000;channels=2"), std::string::npos);
  // 48,000 samples a second at 4 bytes per stereo pair are 192,000 bytes, so this asks for half a
  // second of sound. The check below is content with 4096 bytes, about 21 ms.
  read_for(audio, 10s, 48'000 * 4 / 2);
  EXPECT_GE(audio.body.size(), 4096u);

  // The auto-stop ends the session: exit 0, nothing on standard error.
  ASSERT_EQ(platform::wait_for(*engine, 60s), platform::WaitOutcome::Exited);
  // The engine has exited, so its end of the pipe is closed and the reader finishes. This join
  // also leaves the guard nothing to do.
  errors.join();
  EXPECT_EQ(engine->exit_code, 0);
  EXPECT_EQ(err, "");
  // The browser's streams were ended by the teardown.
  read_for(video, 2s, SIZE_MAX);
  // With no size limit, each read goes on until the connection closes or two seconds have passed.
  read_for(audio, 2s, SIZE_MAX);

  auto stopped = log_events(log_path, "session", "stopped");
  ASSERT_EQ(stopped.size(), 1u);
  for (auto member : {"stop_session_ms", "server_join_ms", "diagnostics_join_ms", "agent_cleanup_ms", "teardown_total_ms"}) {
    EXPECT_TRUE(stopped[0].contains(member)) << member;
  }
  EXPECT_EQ(log_events(log_path, "host_video", "stream_stopped").size(), 1u);
  EXPECT_EQ(log_events(log_path, "host_audio", "stream_stopped").size(), 1u);
  expect_clean_phone();
}

TEST_F(EngineEndToEnd, AutostopZeroTearsDownRightAfterReady) {
  auto result = run({ENGINE, "mirror", serial_}, engine_env("0"), 90s);
  EXPECT_EQ(result.code, 0) << result.out;
  auto at = result.out.find("Registro en tiempo real: ");
  ASSERT_NE(at, std::string::npos) << result.out;
  // The path runs from behind the 25-character label to the end of that line.
  std::string log_path = result.out.substr(at + 25, result.out.find('\n', at) - at - 25);
  auto stopped = log_events(log_path, "session", "stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].size(), 6u + 5u);  // the six common members and the five timings
  expect_clean_phone();
}

TEST_F(EngineEndToEnd, UnknownDeviceFailsWithErrorLine) {
  auto result = run({ENGINE, "mirror", "no-such-phone"}, engine_env("0"));
  EXPECT_EQ(result.code, 1);
  EXPECT_TRUE(result.out.starts_with("Error: no se pudo leer el tamano de pantalla: ")) << result.out;
}

// `orvane-engine probe SERIAL` on a phone of each release: the report of its routes,
// and nothing of the agent left on the phone.
class EngineProbeEndToEnd : public ::testing::TestWithParam<int> {
 protected:
  orvane::testing::TempHome home_;
  orvane::testing::VirtualPhone phone_{home_.root() / "phone"};
};

TEST_P(EngineProbeEndToEnd, PrintsTheRoutesAndLeavesNothing) {
  const int sdk = GetParam();
  auto started = phone_.start({"--agent-classpath", AGENT_HOST_JAR, "--sdk", std::to_string(sdk)});
  ASSERT_TRUE(started.ok()) << started.error();
  // The probe gets no auto-stop time: it has to end by itself within the 120 seconds.
  auto result = run({ENGINE, "probe", phone_.serial},
                    {{"ADB_SERVER_SOCKET", phone_.adb_server_socket()}, {"HALVERO_ADB", kAdb}, {"HALVERO_NO_DIALOG", ""}},
                    120s);
  EXPECT_EQ(result.code, 0) << result.out;
  // Release 33 reaches the panel and video by other routes than 34 to 36, so the expected lines
  // depend on sdk.
  const std::string panel = sdk == 33 ? "SurfaceControl" : "DisplayControl loader=ClassLoaderFactory";
  const std::string video = sdk == 33 ? "SurfaceControl after java.lang.SecurityException" : "VirtualDisplayConfig";
  // The entries without a line break are beginnings of lines whose rest may vary. The literals are
  // wrapped in std::string because a braced list in a range-for needs one element type. The
  // release number is sdk - 20, so 33 is Android 13.
  for (const std::string& line :
       {"Orvane probe of " + phone_.serial + "\n",
        "release sdk=" + std::to_string(sdk) + " release=" + std::to_string(sdk - 20) + " device=",
        std::string("route control=InputManager.injectInputEvent\n"), "route video=" + video,
        std::string("route audio=AudioManager.registerAudioPolicy\n"),
        std::string("route text=keys+paste restore=yes\n"), "route panel=" + panel + "\n",
        std::string("done unresolved=")}) {
    EXPECT_NE(result.out.find(line), std::string::npos) << line << " in\n" << result.out;
  }
  auto files = phone_.adb({"-s", phone_.serial, "shell", "ls", "/data/local/tmp"});
  EXPECT_EQ(files.out.find("orvane-connect-"), std::string::npos) << files.out;
}

// Runs the probe test once per SDK level. The suffix, Android13 to Android16, uses letters and
// digits, as GoogleTest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Releases, EngineProbeEndToEnd, ::testing::Values(33, 34, 35, 36),
                         [](const ::testing::TestParamInfo<int>& release) {
                           return "Android" + std::to_string(release.param - 20);
                         });

TEST(EngineEntry, UsageErrors) {
  orvane::testing::TempHome home;
  const std::string usage =
      "Error: Orvane Connect is the mirroring engine that Orvane uses.\n\n"
      "It is not meant to be opened on its own. Open Orvane and click your device there.\n";
  // No command, no serial, one argument too many and a command in the wrong case: each must give
  // the same text and exit code 1.
  const std::vector<std::vector<std::string>> cases = {
      {ENGINE}, {ENGINE, "mirror"}, {ENGINE, "mirror", "a", "b"}, {ENGINE, "Mirror", "a"}};
  for (const auto& argv : cases) {
    auto r = run(argv, {{"HALVERO_NO_DIALOG", ""}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, usage);
  }
  // The arguments are valid here, so the run gets past the usage check. The adb path names an
  // existing directory, which must be refused because it is not a file.
  auto no_adb = run({ENGINE, "mirror", "x"}, {{"HALVERO_NO_DIALOG", ""}, {"HALVERO_ADB", home.root().string()}});
  EXPECT_EQ(no_adb.code, 1);
  EXPECT_EQ(no_adb.out, "Error: HALVERO_ADB does not point to a file: " + home.root().string() + "\n");
}

}  // namespace
