/*
 * Carries a QR pairing from the start command to its final status. The start draws the secrets,
 * makes the image, opens an mDNS browse and hands everything to a detached thread, which finds the
 * phone, runs the pairing exchange and then looks for the connect service. Starts and cancels
 * raise the shared generation number, and a thread's status is written only while its own number
 * is still current, so an outdated session can finish late without being seen. Nobody joins the
 * threads; the live_sessions count is how others learn that they are gone.
 */
#include "app/qr_pairing/session.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/qr_pairing/pairing_channel.h"
#include "app/qr_pairing/qr_code.h"
#include "core/base/utf8.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/paths.h"

namespace orvane::qr_pairing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The pairing log is kept to about this size, with one older file beside it.
constexpr std::uintmax_t kLogLimit = 256 * 1024;

// What one session thread owns. The shared pointer keeps the state alive for as long as the
// detached thread uses it, even if the caller has let go of it.
struct Session {
  std::shared_ptr<QrPairingState> state;
  MdnsInstance mdns;
  MdnsBrowse browse;
  PairingSecrets secrets;
  uint64_t generation = 0;
};

struct PhoneAddress {
  std::string ip;
  uint16_t port = 0;
  std::string text() const { return ip + ":" + std::to_string(port); }
};

// Clamped before the cast so that nothing wraps: -1 ms becomes 0, and a duration beyond 32 bits
// becomes UINT32_MAX.
uint32_t millis(std::chrono::milliseconds d) {
  return static_cast<uint32_t>(std::clamp<int64_t>(d.count(), 0, UINT32_MAX));
}

// Needs no lock, but the answer can be outdated as soon as it is returned. That is enough to leave
// a loop early; set_status repeats the check under the status lock before it writes.
bool is_current(const QrPairingState& state, uint64_t generation) { return state.generation.load() == generation; }

// Keeps the count of running session threads right on every way out.
class SessionCount {
 public:
  // Does not raise the count itself: start_qr_pairing did so before launching the thread, so a
  // wait that follows the start at once already sees this session.
  explicit SessionCount(QrPairingState& state) : state_(state) {}
  ~SessionCount() {
    std::lock_guard<std::mutex> lock(state_.sessions_mutex);
    --state_.live_sessions;
    state_.sessions_done.notify_all();
  }
  SessionCount(const SessionCount&) = delete;
  SessionCount& operator=(const SessionCount&) = delete;

 private:
  QrPairingState& state_;
};

// Waits for the phone's pairing service under our instance name. Nothing when
// the session stopped being current or ran out of time (then the error is set).
std::optional<PhoneAddress> discover_phone(Session& s, Clock::time_point started) {
  QrPairingState& state = *s.state;
  const auto& log_path = state.deps.log_path;
  // The generation is looked at between waits, so a cancel is noticed after at most one
  // event_wait, 400 ms by default.
  while (is_current(state, s.generation)) {
    // Also checked only between waits, so the limit can be overrun by up to one event_wait: about
    // 180.4 s with the default timings.
    if (Clock::now() - started > state.deps.timings.discovery_limit) {
      set_status(state, s.generation, PairingStatus::error("Timed out waiting for the phone to scan the QR code."));
      return std::nullopt;
    }
    auto event = s.browse.next_event(state.deps.timings.event_wait);
    if (!event || !event->resolved) continue;
    const MdnsService& service = event->service;
    // The instance name is the part before the first dot:
    // "adbpairAbCdE12345._adb-tls-pairing._tcp.local." gives "adbpairAbCdE12345". Our own names
    // are alphanumeric, so they cannot contain a dot. Without a dot the whole name is compared.
    std::string label = service.full_name.substr(0, service.full_name.find('.'));
    if (label != s.secrets.instance_name) {
      log_line(log_path, "ignoring unrelated pairing service '" + service.full_name + "'");
      continue;
    }
    // Not an error: a later event for the same service may bring the address, so browsing goes on.
    if (service.ipv4.empty()) {
      log_line(log_path, service.full_name + " resolved but has no IPv4 address yet");
      continue;
    }
    PhoneAddress address{service.ipv4.front(), service.port};
    log_line(log_path, "resolved phone pairing service " + service.full_name + " at " + address.text());
    return address;
  }
  return std::nullopt;
}

// After pairing: the phone's connect service at the same IP address, if it
// shows up within the lookup time.
PairingStatus discover_connect_addr(Session& s, const std::string& phone_ip) {
  QrPairingState& state = *s.state;
  const auto& timings = state.deps.timings;
  const auto& log_path = state.deps.log_path;
  // The pairing has already succeeded here, so a browse that fails or finds nothing still ends in
  // success, only with a null address and serial.
  auto browse = s.mdns.browse(kConnectServiceType);
  if (browse) {
    auto deadline = Clock::now() + timings.connect_lookup;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      // The last wait is cut to the time left: with 100 ms to go, a 400 ms event_wait becomes 100
      // ms. The clock is read once per pass, so the remaining time is never negative.
      auto wait = std::min(timings.event_wait, std::chrono::duration_cast<milliseconds>(deadline - now));
      auto event = browse->next_event(wait);
      if (!event || !event->resolved) continue;
      const MdnsService& service = event->service;
      // The phone is recognised by its address, because the connect service does not go by our
      // instance name.
      bool same_phone = std::find(service.ipv4.begin(), service.ipv4.end(), phone_ip) != service.ipv4.end();
      if (!same_phone) continue;
      std::string address = phone_ip + ":" + std::to_string(service.port);
      std::optional<std::string> serial;
      if (state.deps.parse_adb_serial) serial = state.deps.parse_adb_serial(service.full_name);
      log_line(log_path, "discovered connect service at " + address + (serial ? " (serial " + *serial + ")" : ""));
      return PairingStatus::success(address, serial);
    }
  } else {
    log_line(log_path, "could not start mDNS browse: " + browse.error());
  }
  log_line(log_path, "connect service not discovered within timeout (UI will ask for IP:Port)");
  return PairingStatus::success(std::nullopt, std::nullopt);
}

// Body of the session thread. Every way out calls end() before the locals are destroyed, so the
// mDNS instance has been shut down by the time SessionCount lowers the count and wakes those
// waiting.
void run_pairing_session(Session s) {
  QrPairingState& state = *s.state;
  // As a local it is destroyed before the parameter s, whose pointer keeps alive the mutex that
  // the destructor locks.
  SessionCount count(state);
  const auto& timings = state.deps.timings;
  const auto& log_path = state.deps.log_path;
  auto end = [&] {
    if (s.mdns.shutdown) s.mdns.shutdown();
  };
  auto started = Clock::now();
  if (!is_current(state, s.generation)) return end();

  auto phone = discover_phone(s, started);
  if (!phone) return end();

  auto sock = platform::connect_ipv4(phone->ip, phone->port, millis(timings.connect_limit));
  // A failed connect is turned into a Status too, so both failures share the branch below.
  Status ready = sock ? configure_pairing_socket(*sock, millis(timings.read_timeout)) : Status(sock.err());
  if (!ready) {
    log_line(log_path, "could not connect to phone at " + phone->text() + ": " + ready.error());
    set_status(state, s.generation, PairingStatus::error("Found the phone but couldn't connect to it: " + ready.error()));
    return end();
  }
  log_line(log_path, "connected to phone at " + phone->text());

  PairingExchange exchange;
  exchange.socket = &*sock;
  exchange.password = s.secrets.password;
  exchange.read_public_key = state.deps.read_public_key;
  exchange.log = [&log_path](const std::string& line) { log_line(log_path, line); };
  Status paired = run_pairing_exchange(exchange);
  // Closed before the connect lookup, which can take several seconds more and does not need the
  // socket.
  sock->close();
  if (!paired) {
    log_line(log_path, "pairing protocol failed: " + paired.error());
    set_status(state, s.generation, PairingStatus::error(paired.error()));
    return end();
  }
  log_line(log_path, "pairing protocol completed successfully");
  // The lookup runs before set_status is entered, so the page keeps seeing "waiting" until the
  // address is found or the lookup time is over.
  set_status(state, s.generation, discover_connect_addr(s, phone->ip));
  end();
}

}  // namespace

// A missing address or serial is written as null, not left out. The ordered JSON type keeps the
// keys in the order given here.
nlohmann::ordered_json pairing_status_json(const PairingStatus& status) {
  using State = PairingStatus::State;
  using Json = nlohmann::ordered_json;
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  switch (status.state) {
    case State::Idle:
      return {{"status", "idle"}};
    case State::Waiting:
      return {{"status", "waiting"}};
    case State::Success:
      return {{"status", "success"}, {"connect", text_or_null(status.connect)}, {"serial", text_or_null(status.serial)}};
    case State::Error:
      return {{"status", "error"}, {"message", status.message}};
  }
  return {{"status", "idle"}};
}

void log_line(const std::filesystem::path& log_path, const std::string& message) {
  if (log_path.empty()) return;
  static std::mutex mutex;  // whole lines, even from two session threads
  std::lock_guard<std::mutex> lock(mutex);
  // Names from the network may carry anything; a line stays one line.
  const std::string line = "[" + std::to_string(platform::unix_seconds()) + "] " + utf8::printable(message) + "\n";
  // Rotation comes before opening, so that the line goes into the fresh file and not into the one
  // just moved aside.
  platform::rotate_if_larger(log_path, kLogLimit);
  auto out = platform::open_private_append(log_path);
  if (out) (void)std::fwrite(line.data(), 1, line.size(), out.get());
}

std::filesystem::path default_log_path() {
  auto dir = platform::executable_dir();
  return dir ? *dir / "qr_pairing.log" : std::filesystem::path();
}

void set_status(QrPairingState& state, uint64_t generation, PairingStatus status) {
  state.status.with([&](PairingStatus& current) {
    // Checked under the status lock: a cancel that already wrote idle is not undone.
    if (is_current(state, generation)) current = std::move(status);
  });
}

PairingStatus get_qr_pairing_status(QrPairingState& state) {
  auto copy = state.status.with([](PairingStatus& current) { return current; });
  return copy ? *copy : PairingStatus::error("pairing status unavailable");
}

void cancel_qr_pairing(QrPairingState& state) {
  state.status.with([&](PairingStatus& current) {
    // Raised under the status lock: a session's write either comes first and is replaced by idle,
    // or comes later and finds its generation outdated. The thread is not waited for.
    ++state.generation;
    current = PairingStatus::idle();
  });
}

// Returns the data URL or, on failure, the error text; callers tell them apart by the
// "data:image/png;base64," prefix. A failure before the thread launch leaves the status as it was.
std::string start_qr_pairing(const std::shared_ptr<QrPairingState>& state) {
  // From here any earlier session is superseded, even if this start fails.
  const uint64_t generation = ++state->generation;
  const auto& deps = state->deps;

  if (deps.ensure_adb_key) {
    if (auto key = deps.ensure_adb_key(); !key) {
      log_line(deps.log_path, "adb key check failed: " + key.error());
      return key.error();
    }
  }
  auto secrets = draw_pairing_secrets();
  if (!secrets) return secrets.error();
  auto png = qr_png(pairing_payload(*secrets));
  if (!png) return png.error();
  std::string data_url = png_data_url(*png);

  // Started only once the image exists, so the earlier failures have no mDNS instance to shut
  // down.
  if (!deps.start_mdns) return "mDNS is not available";
  auto mdns = deps.start_mdns();
  if (!mdns) return mdns.error();
  auto browse = mdns->browse(kPairingServiceType);
  if (!browse) {
    if (mdns->shutdown) mdns->shutdown();
    return "could not start mDNS browse: " + browse.error();
  }
  log_line(deps.log_path, "start_qr_pairing: browsing for phone (service=" + secrets->instance_name +
                              ", gen=" + std::to_string(generation) + ")");

  // Set before the thread exists; otherwise a session that failed quickly could have its error
  // overwritten by "waiting".
  set_status(*state, generation, PairingStatus::waiting());
  // Held by a shared pointer so that the catch block can still reach the mDNS instance when the
  // thread cannot be created.
  auto session = std::make_shared<Session>(
      Session{state, std::move(*mdns), std::move(*browse), std::move(*secrets), generation});
  {
    std::lock_guard<std::mutex> lock(state->sessions_mutex);
    ++state->live_sessions;
  }
  try {
    std::thread([session] { run_pairing_session(std::move(*session)); }).detach();
  } catch (const std::system_error& e) {
    {
      // No thread ran, so no SessionCount will take this session off the count.
      std::lock_guard<std::mutex> lock(state->sessions_mutex);
      --state->live_sessions;
    }
    if (session->mdns.shutdown) session->mdns.shutdown();
    std::string text = std::string("could not start the pairing session: ") + e.what();
    set_status(*state, generation, PairingStatus::error(text));
    return text;
  }
  return data_url;
}

bool wait_for_sessions(QrPairingState& state, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state.sessions_mutex);
  // The predicate is tested before the first wait and after each wakeup, so with no session
  // running this returns true at once.
  return state.sessions_done.wait_for(lock, limit, [&] { return state.live_sessions == 0; });
}

}  // namespace orvane::qr_pairing
