// Timing program (not a test): a shell command's round trip through adb, and
// the frame rate of the real video agent at 1080 x 2340 on the virtual phone.
//   phone_sim_bench [SECONDS_OF_VIDEO]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/phone-sim/tests/adb_harness.h"

using namespace std::chrono_literals;
using orvane::phone_sim::testing::Follower;
using orvane::phone_sim::testing::PhoneHarness;
using orvane::phone_sim::testing::connect_local;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy because it sorts. Needs at least one sample. The percentiles are picked by index:
// with 30 samples the median is element 15 and p90 element 27, counted from zero.
void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s n=%zu median=%.2f ms p90=%.2f ms min=%.2f ms\n", what, ms.size(), ms[ms.size() / 2],
              ms[ms.size() * 9 / 10], ms.front());
}

// Sends one request to the adb server: the length as four hex digits, then the text, so
// "shell,v2,raw:true" (17 bytes) goes out as "0011shell,v2,raw:true". Four digits limit the text
// to 65535 bytes.
bool request(int fd, const std::string& text) {
  char len[5];
  std::snprintf(len, sizeof len, "%04zx", text.size());
  const std::string msg = std::string(len) + text;
  if (::send(fd, msg.data(), msg.size(), 0) != static_cast<ssize_t>(msg.size())) return false;
  char status[4];
  // MSG_WAITALL keeps a status that arrives in pieces from being taken for a failure.
  return ::recv(fd, status, 4, MSG_WAITALL) == 4 && std::string(status, 4) == "OKAY";
}

// One `true` through the adb server's own protocol: no client program start.
double shell_round_trip(int server_port, const std::string& serial) {
  const auto start = Clock::now();
  const int fd = connect_local(server_port);
  // The order matters: the first request ties this connection to the phone, and the second then
  // opens a shell there.
  if (fd < 0 || !request(fd, "host:transport:" + serial) || !request(fd, "shell,v2,raw:true")) return -1;
  char buf[256];
  // The output is thrown away; the stream's end marks the end of the command and so of the timing.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to 3. The time applies to each of the three
  // video runs.
  const int seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 10;
  PhoneHarness phone;
  if (phone.serial.empty()) {
    std::fprintf(stderr, "phone did not start: %s\n", phone.start_error.c_str());
    return 1;
  }
  std::vector<double> direct;
  std::vector<double> client;
  for (int i = 0; i < 100; ++i) direct.push_back(shell_round_trip(phone.adb_port, phone.serial));
  for (int i = 0; i < 30; ++i) {
    const auto start = Clock::now();
    phone.adb({"-s", phone.serial, "shell", "true"});
    client.push_back(ms_since(start));
  }
  // This starts the same client program but runs no command on the phone, so it shows how much of
  // the `adb shell true` time is the client's own.
  std::vector<double> bare;
  for (int i = 0; i < 30; ++i) {
    const auto start = Clock::now();
    phone.adb({"devices"});
    bare.push_back(ms_since(start));
  }
  report("shell round trip, adb server protocol", direct);
  report("`adb devices` (the client program alone)", bare);
  report("shell round trip, `adb shell true` program", client);

  // The token links the pieces of a run: it is part of the archive path, the agent's argument, the
  // socket name and the pkill pattern.
  const std::string token = "fedcba9876543210fedcba9876543210fedcba98";
  const std::string archive = "/data/local/tmp/orvane-connect-" + token + ".jar";
  const auto jar = phone.home.temp() / "agent.jar";
  std::ofstream(jar) << "PK\x03\x04";
  phone.adb({"-s", phone.serial, "push", jar.string(), archive});
  // Real H.264 through ffmpeg at 30 and 60 frames a second, then the host
  // layer's synthetic encoder (no picture work), which shows what the phone's
  // transport itself carries.
  const std::pair<const char*, const char*> runs[] = {{"ffmpeg", "30"}, {"ffmpeg", "60"}, {"synthetic", "60"}};
  for (const auto& [encoder, fps] : runs) {
    phone.ctl({"set", "video.encoder", encoder});
    phone.ctl({"set", "video.fps", fps});
    Follower agent(phone.adb_argv({"-s", phone.serial, "exec-out", "sh", "-c",
                                   "CLASSPATH=" + archive + " app_process / dev.halvero.agent.VideoStreamMain 1080 2340 8000000 " +
                                       token + " 2>/dev/null"}));
    // The agent's first output is taken as the sign that it is up; only then is its socket
    // forwarded.
    if (!agent.read_until([](const std::string& o) { return !o.empty(); }, 20s)) return 1;
    // With tcp:0 adb picks a free port and prints it, and that output is parsed for the
    // connection.
    const auto fwd = phone.adb({"-s", phone.serial, "forward", "tcp:0", "localabstract:orvane_video_" + token});
    const int fd = connect_local(std::atoi(fwd.out.c_str()));
    std::string buffer;
    std::size_t packets = 0;
    std::size_t bytes = 0;
    // The zero time point means that no packet has arrived yet, so start-up is not part of the
    // measured time.
    Clock::time_point first{};
    char chunk[65536];
    while (first == Clock::time_point{} || ms_since(first) < seconds * 1000.0) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // One recv may bring several packets or part of one; an incomplete packet stays in buffer
      // for the next round.
      while (buffer.size() >= 24) {
        // The payload size is big-endian at offset 8 of a 24-byte header. Bytes 00 00 01 2c mean
        // 300, so the whole packet takes 324 bytes.
        const uint32_t size = ntohl(*reinterpret_cast<const uint32_t*>(buffer.data() + 8));
        if (buffer.size() < 24 + size) break;
        // The first packet only starts the clock, since the rate counts intervals: 31 packets
        // spread over one second make 30 packets/s.
        if (first == Clock::time_point{}) first = Clock::now();
        else ++packets;  // counted from the first packet on
        bytes += size;
        buffer.erase(0, 24 + size);
      }
    }
    const double span = ms_since(first) / 1000.0;
    ::close(fd);
    std::printf("video 1080x2340 (%s, video.fps=%s): %.1f packets/s over %.1f s, %.2f Mbit/s\n", encoder, fps,
                static_cast<double>(packets) / span, span, static_cast<double>(bytes) * 8 / span / 1e6);
    // pkill -f searches the full command line, where the token follows the class name. The next
    // run uses the same socket name, so this agent has to go first.
    phone.adb({"-s", phone.serial, "shell", "pkill", "-f", "VideoStreamMain.*" + token});
    phone.adb({"-s", phone.serial, "forward", "--remove-all"});
  }
  return 0;
}
