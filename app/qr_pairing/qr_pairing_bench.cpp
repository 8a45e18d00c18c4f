// Timing program (built, not run by the test script). Side by side in one run:
//   - our SPAKE2 client generate-and-process against BoringSSL's (the stand-in
//     phone executable times its library in the same client role);
//   - start_qr_pairing with the key present and a browser that starts at once.
// Usage: qr_pairing_bench [ROUNDS]   (ORVANE_TEST_TOOLS or the program's own
// folder must hold pairing_test_phone)
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/qr_pairing/session.h"
#include "app/qr_pairing/spake2.h"
#include <algorithm>
#include <thread>

using namespace orvane::qr_pairing;
using Clock = std::chrono::steady_clock;

namespace {

double ours_ns_per_op(long rounds) {
  auto m = spake2_point_m();
  auto n = spake2_point_n();
  Point peer{};
  crypto_core_ed25519_random(peer.data());  // a valid point, as an honest phone sends
  std::vector<uint8_t> password(74, 0x42);
  auto start = Clock::now();
  for (long i = 0; i < rounds; ++i) {
    auto msg = spake2_generate_msg(password, *m);
    auto key = spake2_process_msg(peer, msg->state, *n);
    if (!key) std::abort();
  }
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
         static_cast<double>(rounds);
}

double boringssl_ns_per_op(const std::string& tool, long rounds) {
  std::string cmd = "'" + tool + "' bench " + std::to_string(rounds);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return -1;
  double ns = -1;
  if (std::fscanf(pipe, "ns_per_op %lf", &ns) != 1) ns = -1;
  pclose(pipe);
  return ns;
}

// start_qr_pairing with the key present and a browser that starts at once:
// what the command itself costs (code, image, browse start, thread start).
std::vector<double> start_times_ms(int rounds) {
  QrPairingDeps deps;
  deps.ensure_adb_key = [] { return orvane::Status(); };
  deps.read_public_key = [] { return orvane::Result<std::string>(std::string("key")); };
  deps.start_mdns = [] {
    MdnsInstance instance;
    instance.browse = [](const std::string&) -> orvane::Result<MdnsBrowse> {
      return MdnsBrowse{[](std::chrono::milliseconds wait) -> std::optional<MdnsEvent> {
        std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(5)));
        return std::nullopt;
      }};
    };
    instance.shutdown = [] {};
    return orvane::Result<MdnsInstance>(instance);
  };
  auto state = std::make_shared<QrPairingState>(deps);
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    std::string url = start_qr_pairing(state);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (url.rfind("data:image/png;base64,", 0) != 0) std::abort();
  }
  cancel_qr_pairing(*state);
  wait_for_sessions(*state, std::chrono::seconds(5));
  std::sort(times.begin(), times.end());
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  long rounds = argc > 1 ? std::atol(argv[1]) : 2000;
  const char* tools = std::getenv("ORVANE_TEST_TOOLS");
  std::string dir = tools ? tools : std::filesystem::path(argv[0]).parent_path().string();
  // Alternating batches, best of each side: the machine is shared, and the
  // quietest batch is the fairest comparison.
  ours_ns_per_op(50);  // warm up
  double ours = 1e18;
  double theirs = 1e18;
  const int batches = 5;
  for (int b = 0; b < batches; ++b) {
    ours = std::min(ours, ours_ns_per_op(rounds / batches));
    double t = boringssl_ns_per_op(dir + "/pairing_test_phone", rounds / batches);
    if (t > 0) theirs = std::min(theirs, t);
  }
  std::printf("spake2 generate+process, client role, %ld rounds in %d alternating batches (best batch)\n",
              rounds, batches);
  std::printf("  ours (libsodium + OpenSSL): %10.1f us/op\n", ours / 1000.0);
  std::printf("  BoringSSL:                  %10.1f us/op\n", theirs / 1000.0);
  if (theirs > 0) std::printf("  ratio ours/BoringSSL:       %10.2f (goal: at most 2.5)\n", ours / theirs);
  auto starts = start_times_ms(100);
  std::printf("start_qr_pairing, 100 starts: median %.2f ms, max %.2f ms (goal: under 100 ms)\n",
              starts[starts.size() / 2], starts.back());
  return 0;
}
