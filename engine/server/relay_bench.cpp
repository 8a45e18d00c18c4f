// Relay timing, side by side in one run (not a test):
//   - throughput: an agent socket read straight by a client, and the same
//     through the engine's relay loop into a second (browser) connection;
//   - latency at 8 Mbit/s (one 16.7 KB packet per 60 Hz frame): each packet's
//     trip from the agent's write to the client's last byte, both ways in turns
//     over several rounds, the relay's added time at the median and the 99th
//     percentile in each round and their spread across rounds;
//   - both again while the relay's packets are recorded to an MP4 (real
//     H.264 from engine/recorder/testdata, padded with filler data to the
//     packet size; run from the source folder or set ORVANE_SOURCE_DIR).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/protocol/protocol.h"
#include "engine/recorder/recorder.h"
#include "engine/server/relay.h"
#include "platform/net.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

// A connected loopback pair: {writer end, reader end}.
std::pair<platform::Socket, platform::Socket> tcp_pair() {
  auto listener = platform::listen_loopback(0).value();
  auto port = platform::local_port(listener).value();
  auto a = platform::connect_loopback(port).value();
  for (;;) {
    auto b = platform::accept_pending(listener);
    if (b.ok() && b->has_value()) {
      (void)platform::set_nodelay(a);
      (void)platform::set_nodelay(**b);
      return {std::move(a), std::move(**b)};
    }
  }
}

// A session record the relay can count into; no adb is ever run.
std::shared_ptr<engine::ViewerContext> bench_context() {
  static const adb::AdbClient adb("/bin/true");
  return engine::open_context(adb, engine::SessionSetup{});
}

// One video packet of `payload` filler bytes.
std::vector<uint8_t> make_packet(uint32_t sequence, std::size_t payload) {
  auto header = protocol::encode_video_packet_header(0, payload, sequence, 0).value();
  std::vector<uint8_t> bytes(header.size() + static_cast<uint32_t>(payload), 0x5A);
  std::copy(header.begin(), header.end(), bytes.begin());
  return bytes;
}
using MakePacket = std::function<std::vector<uint8_t>(uint32_t sequence, std::size_t payload)>;

// Real H.264 for the recording runs: the test stream's pictures (split at its
// access unit delimiters) and its parameter sets.
struct H264 {
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<bool> key;
  std::vector<uint8_t> sets;
};

std::optional<H264> load_h264() {
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root ? root : ".") / "engine/recorder/testdata/landscape.h264", std::ios::binary);
  std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  H264 h;
  h.sets = engine::recorder::parameter_sets(stream);
  if (h.sets.empty()) return std::nullopt;
  for (auto unit : engine::recorder::annexb_units(stream)) {
    const int type = unit[0] & 0x1F;
    if (type == 9) h.pictures.emplace_back(), h.key.push_back(false);
    if (h.pictures.empty()) continue;
    auto& p = h.pictures.back();
    p.insert(p.end(), {0, 0, 0, 1});
    p.insert(p.end(), unit.begin(), unit.end());
    if (type == 5) h.key.back() = true;
  }
  return h;
}

// Picture `sequence % count`, padded with a filler-data unit to `payload`
// bytes, at 60 pictures per second.
MakePacket recorded_packets(const H264& h) {
  return [&h](uint32_t sequence, std::size_t payload) {
    const std::size_t i = sequence % h.pictures.size();
    std::vector<uint8_t> body = h.pictures[i];
    if (body.size() + 6 < payload) {
      body.insert(body.end(), {0, 0, 0, 1, 0x0C});
      body.resize(payload - 1, 0xFF);
      body.push_back(0x80);
    }
    auto flags = h.key[i] ? protocol::VIDEO_FLAG_KEY_FRAME : uint8_t{0};
    auto header = protocol::encode_video_packet_header(flags, body.size(), sequence, int64_t{sequence} * 16'667).value();
    std::vector<uint8_t> bytes(header.size() + body.size());
    std::memcpy(bytes.data(), header.data(), header.size());
    std::memcpy(bytes.data() + header.size(), body.data(), body.size());
    return bytes;
  };
}

// The path under test: the agent socket itself; the agent socket copied into a
// browser socket by a plain read/write loop (the same two hops and wake-ups
// with nothing of the engine's in them); or relayed by relay_media.
struct Path {
  platform::Socket agent;   // the agent writes here
  platform::Socket client;  // the reader reads here
  std::thread relay;
  std::shared_ptr<engine::ViewerContext> ctx;

  static Path direct() {
    auto [w, r] = tcp_pair();
    Path p;
    p.agent = std::move(w);
    p.client = std::move(r);
    return p;
  }
  static Path plain_copy() {
    auto [agent_w, agent_r] = tcp_pair();
    auto [browser_w, browser_r] = tcp_pair();
    Path p;
    p.agent = std::move(agent_w);
    p.client = std::move(browser_r);
    p.relay = std::thread([from = std::move(agent_r), to = std::move(browser_w)]() mutable {
      std::vector<uint8_t> buffer(engine::kVideoReadBuffer);
      for (;;) {
        auto n = platform::read_some(from, buffer.data(), buffer.size());
        if (!n || *n == 0 || !platform::write_all(to, buffer.data(), *n)) return;
      }
    });
    return p;
  }
  // Relayed while a recording into `folder` runs (nullptr: none).
  static Path relayed(const H264* recorded = nullptr, const std::filesystem::path& folder = {}) {
    auto [agent_w, agent_r] = tcp_pair();
    auto [browser_w, browser_r] = tcp_pair();
    Path p;
    p.agent = std::move(agent_w);
    p.client = std::move(browser_r);
    p.ctx = bench_context();
    if (recorded) {
      protocol::VideoPacketHeader config;
      config.flags = protocol::VIDEO_FLAG_CONFIG;
      engine::recorder::offer_video(*p.ctx->recorder, config, recorded->sets, Clock::now());
      if (auto started = engine::recorder::start_recording(*p.ctx->recorder, folder, "relay_bench"); !started) {
        std::fprintf(stderr, "recording did not start: %s\n", started.error().c_str());
      }
    }
    p.relay = std::thread([ctx = p.ctx, from = std::move(agent_r), to = std::move(browser_w)]() mutable {
      engine::relay_media(*ctx, engine::MediaKind::Video, from, to);
    });
    return p;
  }
  void finish() {
    agent.close();
    if (relay.joinable()) relay.join();
    if (ctx && engine::recorder::recording_status(*ctx->recorder).recording) {
      auto done = engine::recorder::stop_recording(*ctx->recorder);
      std::uintmax_t bytes = 0;
      for (const auto& f : done.files) bytes += std::filesystem::file_size(f);
      std::printf("    (recorded %.1f MB in %zu file(s), %llu pieces lost to the full queue%s%s)\n", static_cast<double>(bytes) / 1e6,
                  done.files.size(), static_cast<unsigned long long>(done.lost), done.error ? "; error: " : "",
                  done.error ? done.error->c_str() : "");
      for (const auto& f : done.files) std::filesystem::remove(f);
    }
  }
};

struct Throughput {
  double gb_per_s = 0;        // wall clock
  double gb_per_cpu_s = 0;    // per second of CPU time of all threads (writer, relay, reader)
};

Throughput throughput(Path path, std::size_t total, const MakePacket& make = make_packet) {
  constexpr std::size_t payload = 1 << 20;
  std::thread writer([&] {
    uint32_t sequence = 0;
    for (std::size_t sent = 0; sent < total;) {
      auto packet = make(sequence++, payload);
      if (!platform::write_all(path.agent, packet.data(), packet.size())) break;
      sent += packet.size();
    }
    path.agent.close();
  });
  std::vector<uint8_t> buffer(1 << 16);
  std::size_t received = 0;
  auto start = Clock::now();
  std::clock_t cpu_start = std::clock();
  for (;;) {
    auto n = platform::read_some(path.client, buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    received += *n;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  path.finish();
  double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  return {static_cast<double>(received) / seconds / 1e9, static_cast<double>(received) / cpu / 1e9};
}

std::vector<double> latencies_ms(Path path, int frames, const MakePacket& make = make_packet) {
  constexpr std::size_t payload = 8'000'000 / 8 / 60;  // 16,666 bytes per frame
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(frames));
  std::vector<double> trips;
  std::thread writer([&] {
    auto next = Clock::now();
    for (int i = 0; i < frames; ++i) {
      auto packet = make(static_cast<uint32_t>(i), payload);
      std::this_thread::sleep_until(next);
      sent[static_cast<std::size_t>(i)] = Clock::now();
      if (!platform::write_all(path.agent, packet.data(), packet.size())) break;
      next += std::chrono::microseconds(16'667);
    }
  });
  std::vector<uint8_t> buffer(24 + payload);
  for (int i = 0; i < frames; ++i) {
    if (!platform::read_exact(path.client, buffer.data(), buffer.size())) break;
    trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent[static_cast<std::size_t>(i)]).count());
  }
  writer.join();
  path.finish();
  std::sort(trips.begin(), trips.end());
  return trips;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto index = std::min(sorted.size() - 1, static_cast<std::size_t>(static_cast<double>(sorted.size()) * p));
  return sorted[index];
}

// A path's packet trips: the median, the 99th percentile and the longest (ms).
struct Trip {
  double p50 = 0, p99 = 0, max = 0;
};

Trip trip_of(const std::vector<double>& sorted) {
  return {percentile(sorted, 0.5), percentile(sorted, 0.99), sorted.empty() ? 0 : sorted.back()};
}

constexpr std::size_t kThroughputBytes = std::size_t{4} << 30;
constexpr int kTripFrames = 600;  // 10 s of 60 Hz

void throughput_runs() {
  std::printf("Relay throughput (4 GiB of 1 MiB packets over loopback)\n");
  auto direct = throughput(Path::direct(), kThroughputBytes);
  auto relayed = throughput(Path::relayed(), kThroughputBytes);
  std::printf("  agent socket read directly : %6.2f GB/s  (%5.2f GB per CPU second)\n", direct.gb_per_s,
              direct.gb_per_cpu_s);
  std::printf("  through the engine's relay : %6.2f GB/s  (%5.2f GB per CPU second)   (goal >= 1 GB/s)\n",
              relayed.gb_per_s, relayed.gb_per_cpu_s);
}

void trip_rounds() {
  // Rounds of the three paths in turns, so all meet the same machine; the
  // spread across rounds says how far one run can be trusted. The plain copy
  // shows what two hops over loopback cost on this machine by themselves: the
  // engine's own share is the relay's time over the plain copy's.
  constexpr int rounds = 5;
  std::printf("Packet trip at 8 Mbit/s (%d rounds of %d packets of 16,690 bytes, 60 per second, per path)\n", rounds,
              kTripFrames);
  std::vector<double> added_p50, added_p99, own_p50, own_p99;
  for (int round = 1; round <= rounds; ++round) {
    const Trip d = trip_of(latencies_ms(Path::direct(), kTripFrames));
    const Trip c = trip_of(latencies_ms(Path::plain_copy(), kTripFrames));
    const Trip r = trip_of(latencies_ms(Path::relayed(), kTripFrames));
    added_p50.push_back(r.p50 - d.p50);
    added_p99.push_back(r.p99 - d.p99);
    own_p50.push_back(r.p50 - c.p50);
    own_p99.push_back(r.p99 - c.p99);
    std::printf("  round %d: direct p50 %.3f p99 %.3f max %.3f | plain copy p50 %.3f p99 %.3f max %.3f"
                " | relayed p50 %.3f p99 %.3f max %.3f ms\n",
                round, d.p50, d.p99, d.max, c.p50, c.p99, c.max, r.p50, r.p99, r.max);
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::make_pair(v.front(), v.back());
  };
  auto print = [&](const char* what, const std::vector<double>& p50, const std::vector<double>& p99) {
    auto [p50_low, p50_high] = spread(p50);
    auto [p99_low, p99_high] = spread(p99);
    std::printf("  %s over %d rounds: p50 %.3f .. %.3f ms, p99 %.3f .. %.3f ms\n", what, rounds, p50_low, p50_high,
                p99_low, p99_high);
  };
  print("relay over direct    ", added_p50, added_p99);
  print("relay over plain copy", own_p50, own_p99);
  std::printf("  (goal: the relay adds under 0.5 ms at p99 in every round)\n");
}

}  // namespace

// `relay_bench trip` runs only the packet-trip rounds.
int main(int argc, char** argv) {
  const bool trip_only = argc > 1 && std::string_view(argv[1]) == "trip";
  if (!trip_only) throughput_runs();
  trip_rounds();
  if (trip_only) return 0;
  auto h264 = load_h264();
  if (!h264) {
    std::printf("While recording: engine/recorder/testdata/landscape.h264 not found (run from the source folder)\n");
    return 0;
  }
  auto folder = std::filesystem::temp_directory_path() / ("relay_bench_" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);
  auto real = recorded_packets(*h264);
  std::printf("While recording to MP4 (the same runs with real H.264, not recorded, then recorded)\n");
  auto plain = throughput(Path::relayed(), kThroughputBytes / 4, real);
  auto recorded = throughput(Path::relayed(&*h264, folder), kThroughputBytes / 4, real);
  std::printf("  throughput, not recorded : %6.2f GB/s  (%5.2f GB per CPU second)\n", plain.gb_per_s, plain.gb_per_cpu_s);
  std::printf("  throughput, recorded     : %6.2f GB/s  (%5.2f GB per CPU second)\n", recorded.gb_per_s,
              recorded.gb_per_cpu_s);
  const Trip rp = trip_of(latencies_ms(Path::relayed(), kTripFrames, real));
  const Trip rr = trip_of(latencies_ms(Path::relayed(&*h264, folder), kTripFrames, real));
  std::printf("  trip, not recorded : p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", rp.p50, rp.p99, rp.max);
  std::printf("  trip, recorded     : p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", rr.p50, rr.p99, rr.max);
  std::printf("  recording adds : p50 %.3f ms  p99 %.3f ms\n", rr.p50 - rp.p50, rr.p99 - rp.p99);
  std::filesystem::remove_all(folder);
  return 0;
}
