// Timing program (built, not run by the test script). Side by side in one run:
//   - our SPAKE2 client generate-and-process against BoringSSL's (the stand-in
//     phone executable times its library in the same client role);
//   - start_qr_pairing as the app runs it (key present, mDNS running): the
//     app's state against an mDNS daemon in a private network namespace
//     (needs root; otherwise the start is timed with an in-process browser,
//     and the program says so).
// Usage: qr_pairing_bench [ROUNDS]   (ORVANE_TEST_TOOLS or the program's own
// folder must hold pairing_test_phone)
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/qr_pairing/app_state.h"
#include "app/qr_pairing/session.h"
#include "app/qr_pairing/spake2.h"
#include "tests/mdns/mdns_namespace.h"
#include "tests/support/temp_home.h"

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

// A browser that starts at once and never finds anything.
MdnsStarter instant_mdns() {
  return [] {
    MdnsInstance instance;
    instance.browse = [](const std::string&) -> orvane::Result<MdnsBrowse> {
      return MdnsBrowse{[](std::chrono::milliseconds wait) -> std::optional<MdnsEvent> {
        std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(5)));
        return std::nullopt;
      }};
    };
    instance.shutdown = [] {};
    return orvane::Result<MdnsInstance>(std::move(instance));
  };
}

// Each start supersedes the one before, as a user clicking again would.
std::vector<double> start_times_ms(const std::shared_ptr<QrPairingState>& state, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    std::string url = start_qr_pairing(state);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (url.rfind("data:image/png;base64,", 0) != 0) {
      std::fprintf(stderr, "start failed: %s\n", url.c_str());
      std::exit(1);
    }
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
  orvane::testing::TempHome home;  // holds the PC's key: the start finds it present
  orvane::testing::write_file(home.home() / ".android" / "adbkey.pub", "QAAAAbench user@bench\n");
  orvane::testing::MdnsNamespace ns;
  std::shared_ptr<QrPairingState> state;
  const char* how = "the app's state, an mDNS daemon in a private namespace";
  if (ns.available()) {
    state = make_qr_pairing_state({}, home.temp() / "qr_pairing.log");
  } else {
    std::printf("(no mDNS namespace: %s)\n", ns.why_unavailable().c_str());
    how = "in-process browser";
    QrPairingDeps deps;
    deps.ensure_adb_key = [] { return orvane::Status(); };
    deps.start_mdns = instant_mdns();
    state = std::make_shared<QrPairingState>(deps);
  }
  auto starts = start_times_ms(state, 100);
  std::printf("start_qr_pairing (%s), 100 starts: median %.2f ms, max %.2f ms (goal: under 100 ms)\n", how,
              starts[starts.size() / 2], starts.back());
  return 0;
}
