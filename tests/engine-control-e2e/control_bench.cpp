// Timing harness (not a test): a WebSocket touch message through the viewer
// server to a control record on the agent's socket, and records from four
// threads at once. Loopback only; the "agent" is a listener in this process.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/protocol.h"
#include "engine/session/control.h"
#include "engine/server/server.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"

using namespace orvane;
using namespace orvane::engine;
using Clock = std::chrono::steady_clock;

namespace {

// Times two ways into an agent's socket and prints the figures: a touch sent as a WebSocket frame,
// and records sent by four threads at once. Both runs get their session from make_session, which
// connects a loopback pair, puts one end into the session's control slot and hands the other to
// the caller as the agent. touch_latency sets a server thread in front of that session, while
// four_senders calls send_control directly and lets a reader thread check the order. Both stop the
// session at the end, and touch_latency does so before it joins its server.
platform::Socket accept_one(platform::Socket& listener) {
  for (;;) {
    auto c = platform::accept_pending(listener);
    if (c.ok() && c->has_value()) return std::move(**c);
  }
}

// A session record whose control channel leads to `agent_listener`.
ContextPtr make_session(platform::Socket& agent_listener, platform::Socket& agent_end) {
  // No phone: the closing adb calls run a program that does nothing.
  const adb::AdbClient client("/bin/true");
  SessionSetup setup;
  auto dir = platform::temp_dir() / ("orvane-control-bench-" + std::to_string(platform::current_process_id()));
  setup.log = session_log::SessionLog::create_in("bench", dir, dir).value();
  setup.token = std::string(40, 'a');
  auto ctx = open_context(client, setup);
  ActiveControl control;
  control.port = platform::local_port(agent_listener).value();
  // Connecting before accepting works on one thread because the listener's queue completes the
  // connection; accept_one then picks it up.
  control.agent.stream = platform::connect_loopback(control.port).value();
  (void)platform::set_nodelay(control.agent.stream);
  agent_end = accept_one(agent_listener);
  platform::ProcessSpec idle;  // stands for the agent's adb child
  idle.program = "sleep";
  idle.args = {"600"};
  idle.stdout_mode = platform::StreamMode::Null;
  idle.stderr_mode = platform::StreamMode::Null;
  control.agent.child = platform::spawn(idle).value();
  // From here the session owns the stream and the child, so this has to happen before a record can
  // be sent.
  ctx->control.with([&](std::optional<ActiveControl>& slot) { slot = std::move(control); });
  return ctx;
}

// Takes v by copy because it sorts it. The index is cut down to a whole number: of 20,000 values,
// p 0.99 gives 19,799.01 and so element 19,799. v must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void touch_latency() {
  auto agent_listener = platform::listen_loopback(0).value();
  platform::Socket agent;
  auto ctx = make_session(agent_listener, agent);
  auto listener = platform::listen_loopback(0).value();
  (void)platform::set_nonblocking(listener, true);
  // The port is read while the listener is still here; the next step moves it into the server
  // thread.
  uint16_t port = platform::local_port(listener).value();
  std::thread server([ctx, l = std::move(listener)]() mutable { (void)serve(ctx, std::move(l)); });

  auto page = platform::connect_loopback(port).value();
  (void)platform::set_nodelay(page);
  std::string upgrade = "GET /" + ctx->token +
                        "/control HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  (void)platform::write_all(page, upgrade.data(), upgrade.size());
  // The head is read byte by byte so that the loop stops right at the blank line and takes nothing
  // that follows it.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && platform::read_some(page, &c, 1).value_or(0) == 1) head += c;

  // A final binary frame (0x82), masked with a 10-byte payload, then the mask key 9 8 7 6. The
  // payload is 1 for a touch, action 0, and x and y as big-endian floats; 0.5 becomes 3F 00 00 00.
  std::vector<uint8_t> frame{0x82, 0x80 | 10, 9, 8, 7, 6, 1, 0};
  for (float v : {0.5f, 0.5f}) {
    uint32_t bits = std::bit_cast<uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(bits >> shift));
  }
  // The payload starts at index 6 and the key at 2, so byte 6 becomes 1 ^ 9 = 8. Masking is done
  // once, as each round sends the same bytes.
  for (std::size_t i = 6; i < frame.size(); ++i) frame[i] ^= frame[2 + (i - 6) % 4];

  constexpr int warmup = 500, rounds = 20'000;
  std::vector<double> micros;
  micros.reserve(rounds);
  std::array<uint8_t, 24> record{};
  for (int i = 0; i < warmup + rounds; ++i) {
    // One touch is under way at a time: the read waits for a full 24-byte record, so the span
    // covers both sockets and the server's work between them.
    auto t0 = Clock::now();
    (void)platform::write_all(page, frame.data(), frame.size());
    (void)platform::read_exact(agent, record.data(), record.size());
    auto t1 = Clock::now();
    if (i >= warmup) micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::printf("websocket touch -> control record (%d rounds): p50 %.1f us, p99 %.1f us, max %.1f us\n", rounds,
              percentile(micros, 0.5), percentile(micros, 0.99), *std::max_element(micros.begin(), micros.end()));
  page.close();
  // The session is stopped before the join, which would otherwise wait for a server that still has
  // a session to serve.
  stop_session(*ctx);
  server.join();
}

// Four senders, `per_second` records each per second in all, for `seconds`;
// the agent's end checks every record and the sequence.
void four_senders(int total_per_second, int seconds) {
  auto agent_listener = platform::listen_loopback(0).value();
  platform::Socket agent;
  auto ctx = make_session(agent_listener, agent);
  const int threads = 4;
  // Divides before multiplying: 1000 / 4 * 3 is 750 records per thread, 3000 in all. A total that
  // four does not divide is rounded down.
  const int per_thread = total_per_second / threads * seconds;
  const int expected = per_thread * threads;
  std::atomic<int> failures{0};
  std::atomic<int> received{0}, bad{0};
  std::thread reader([&] {
    std::array<uint8_t, 24> bytes{};
    // The sequence must start at 0 and rise by one over all four senders, so a swapped pair counts
    // as two bad records and a gap makes the later ones bad too.
    for (uint32_t want = 0; want < static_cast<uint32_t>(expected); ++want) {
      if (!platform::read_exact(agent, bytes.data(), bytes.size())) break;
      auto r = protocol::decode_control_header(bytes);
      if (!r || r->sequence != want || r->kind != protocol::KIND_KEY) bad.fetch_add(1);
      received.fetch_add(1);
    }
  });
  auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      // At 1000 per second each thread sends every 4 ms, and thread t starts t ms late, so the
      // four together send one record per millisecond. A time already past does not sleep, which
      // lets the fast run go flat out.
      auto interval = std::chrono::nanoseconds(1'000'000'000LL * threads / std::max(total_per_second, 1));
      for (int i = 0; i < per_thread; ++i) {
        if (total_per_second > 0) std::this_thread::sleep_until(start + interval * i + interval * t / threads);
        if (!send_control(*ctx, protocol::KIND_KEY, 0, 4, t, i)) failures.fetch_add(1);
      }
    });
  }
  for (auto& s : senders) s.join();
  reader.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d senders, %d records in %.2f s (%.0f/s): received %d, out of order or damaged %d, send failures %d\n",
              threads, expected, elapsed, expected / elapsed, received.load(), bad.load(), failures.load());
  stop_session(*ctx);
}

}  // namespace

int main() {
  touch_latency();
  four_senders(1000, 3);
  four_senders(400'000, 1);  // as fast as they can go: 400,000 records
  return 0;
}
