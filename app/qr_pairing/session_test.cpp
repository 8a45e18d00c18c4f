#include "app/qr_pairing/session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "app/qr_pairing/app_state.h"
#include "app/qr_pairing/qr_code.h"
#include "app/qr_pairing/test_phone_runner.h"
#include "tests/mdns/mdns_namespace.h"
#include "tests/support/temp_home.h"

namespace orvane::qr_pairing {
namespace {

using namespace std::chrono_literals;
using testing::StandInPhone;
using testing::scan;

// The key text the PC side hands out; the phone must report exactly this as client_key.
const std::string kPublicKey = "QAAAAHRlc3Qta2V5 orvane@test";

// An mDNS stand-in: published services reach every browse of their type,
// including browses started later, as with a real responder's cache.
class FakeMdns {
 public:
  // Storing the service and passing it to the open browses happen under one lock, so a browse that
  // opens at the same moment receives the service exactly once.
  void publish(const std::string& type, MdnsService service) {
    std::lock_guard<std::mutex> lock(mutex_);
    published_[type].push_back(service);
    for (auto& browse : browses_) {
      if (browse->type == type) browse->queue.push_back(service);
    }
    cv_.notify_all();
  }

  // The returned functions keep a pointer to this object, so it must outlive every session thread
  // started with them.
  MdnsStarter starter() {
    return [this]() -> Result<MdnsInstance> {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!start_error.empty()) return fail(start_error);
      ++started;
      MdnsInstance instance;
      instance.browse = [this](const std::string& type) -> Result<MdnsBrowse> {
        std::lock_guard<std::mutex> browse_lock(mutex_);
        if (!browse_error.empty()) return fail(browse_error);
        auto browse = std::make_shared<Browse>();
        browse->type = type;
        for (const auto& s : published_[type]) browse->queue.push_back(s);
        browses_.push_back(browse);
        // The lambda shares ownership of the browse, so its queue stays valid for as long as the
        // session can ask for events.
        return MdnsBrowse{[this, browse](std::chrono::milliseconds wait) -> std::optional<MdnsEvent> {
          std::unique_lock<std::mutex> wait_lock(mutex_);
          // publish wakes all browses whatever their type, so each one checks its own queue; a
          // wakeup meant for another browse does not end the wait.
          if (!cv_.wait_for(wait_lock, wait, [&] { return !browse->queue.empty(); })) return std::nullopt;
          // Events from here are always marked resolved.
          MdnsEvent event{true, browse->queue.front()};
          browse->queue.pop_front();
          return event;
        }};
      };
      instance.shutdown = [this] {
        std::lock_guard<std::mutex> shutdown_lock(mutex_);
        ++shutdowns;
      };
      return instance;
    };
  }

  int started_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started;
  }
  int shutdown_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutdowns;
  }

  // A text set here makes the next starts, or the next browses, fail with it; empty means they
  // succeed.
  std::string start_error;
  std::string browse_error;

 private:
  struct Browse {
    std::string type;
    std::deque<MdnsService> queue;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<MdnsService>> published_;
  std::vector<std::shared_ptr<Browse>> browses_;
  int started = 0;
  int shutdowns = 0;
};

// The serial rule of connect-service names, as the adb module applies it.
std::optional<std::string> serial_from_name(const std::string& full_name) {
  auto marker = full_name.find("._adb-tls-connect");
  if (marker == std::string::npos) return std::nullopt;
  std::string instance = full_name.substr(0, marker);
  if (instance.rfind("adb-", 0) != 0) return std::nullopt;
  auto last = instance.rfind('-');
  // Index 3 is the dash of "adb-" itself, so a last dash there means that no second dash closes
  // the serial.
  if (last <= 3) return std::nullopt;
  // In "adb-R58M123-Xyz1" the last dash is at index 11, so 7 characters from index 4 give
  // "R58M123". A name such as "adb--x" leaves an empty serial and counts as having none.
  std::string serial = instance.substr(4, last - 4);
  if (serial.empty()) return std::nullopt;
  return serial;
}

struct Fixture {
  orvane::testing::TempHome home;
  FakeMdns mdns;
  std::shared_ptr<QrPairingState> state;
  std::filesystem::path log_path;

  // Without an ensure_key function the key check passes. The remaining functions are set up so
  // that a session can run to success.
  explicit Fixture(QrPairingTimings timings = fast_timings(), std::function<Status()> ensure_key = nullptr) {
    std::filesystem::create_directories(home.temp());
    log_path = home.temp() / "qr_pairing.log";
    QrPairingDeps deps;
    deps.ensure_adb_key = ensure_key ? ensure_key : [] { return Status(); };
    deps.read_public_key = [] { return Result<std::string>(kPublicKey); };
    deps.parse_adb_serial = serial_from_name;
    deps.start_mdns = mdns.starter();
    deps.log_path = log_path;
    deps.timings = timings;
    state = std::make_shared<QrPairingState>(deps);
  }
  // The session threads are detached and use mdns through the starter's functions. The destructor
  // body runs before the members are destroyed, so waiting here keeps mdns alive until the last
  // thread is done.
  ~Fixture() { EXPECT_TRUE(wait_for_sessions(*state, 20s)); }

  // event_wait and connect_limit keep their defaults, so a thread still needs up to 400 ms to
  // notice a cancel.
  static QrPairingTimings fast_timings() {
    QrPairingTimings t;
    t.discovery_limit = 20s;
    t.connect_lookup = 3s;
    t.read_timeout = 10s;
    return t;
  }

  std::string status_text() { return pairing_status_json(get_qr_pairing_status(*state)).dump(); }

  // Waits until the status is no longer "waiting".
  std::string final_status(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // When the limit passes first, the text returned still says "waiting", and the caller's
    // comparison fails showing it.
    while (get_qr_pairing_status(*state).state == PairingStatus::State::Waiting &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return status_text();
  }

  // The log without its time stamps. A line that is not in the "[seconds] message" form fails the
  // test, which also shows up a message that was split over two lines.
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    std::ifstream in(log_path);
    std::string line;
    std::regex form(R"(^\[(\d+)\] (.*)$)");
    while (std::getline(in, line)) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, form)) << line;
      // After a failed match there are no groups to read, so the line is left out.
      if (m.size() == 3) out.push_back(m[2]);
    }
    return out;
  }

  // Reads the file anew on each call, so it can be used for polling. The whole message must be
  // equal; a part of it is not enough.
  bool logged(const std::string& message) {
    auto lines = log_messages();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }
};

MdnsService pairing_service(const std::string& instance, std::vector<std::string> ipv4, uint16_t port) {
  return {instance + "." + kPairingServiceType, std::move(ipv4), port};
}

TEST(QrSession, WholeSessionEndsInSuccessWithConnectAddressAndSerial) {
  Fixture f;
  std::string url = f.state ? start_qr_pairing(f.state) : "";
  // The status is set before the start returns, so no waiting is needed here.
  EXPECT_EQ(f.status_text(), R"({"status":"waiting"})");
  // The secrets are taken from the returned image, not from the state, so the QR code itself is
  // part of what is tested.
  PairingSecrets secrets = scan(url, f.home.temp());
  ASSERT_FALSE(secrets.password.empty());

  StandInPhone phone(secrets.password);
  // Another PC's phone, and our phone before its address is known: both skipped.
  f.mdns.publish(kPairingServiceType, pairing_service("adbpairSomeoneElse", {"127.0.0.1"}, phone.port()));
  f.mdns.publish(kPairingServiceType, pairing_service(secrets.instance_name, {}, phone.port()));
  f.mdns.publish(kPairingServiceType, pairing_service(secrets.instance_name, {"127.0.0.1"}, phone.port()));
  // Waiting for the phone first means that the pairing is over before the connect services below
  // are published.
  std::string phone_output = phone.finish();
  EXPECT_EQ(phone.exit_code(), 0) << phone_output;
  EXPECT_EQ(testing::output_field(phone_output, "client_key"), kPublicKey);

  // The connect service appears once the phone is paired; one at another address is not ours.
  f.mdns.publish(kConnectServiceType, {"adb-OTHERPHONE-aaaa._adb-tls-connect._tcp.local.", {"198.51.100.98"}, 40001});
  f.mdns.publish(kConnectServiceType, {"adb-R58M123-Xyz1._adb-tls-connect._tcp.local.", {"127.0.0.1"}, 37011});
  EXPECT_EQ(f.final_status(), R"({"status":"success","connect":"127.0.0.1:37011","serial":"R58M123"})");

  // The status turns to success before the thread shuts mDNS down, so the count below is certain
  // only after this wait.
  ASSERT_TRUE(wait_for_sessions(*f.state, 5s));
  EXPECT_EQ(f.mdns.shutdown_count(), 1);
  std::string addr = "127.0.0.1:" + std::to_string(phone.port());
  std::string full = secrets.instance_name + "._adb-tls-pairing._tcp.local.";
  // The exact order can be expected because one thread writes all lines after the first, and it
  // takes the services from its queue in the order they were published.
  std::vector<std::string> expected = {
      "start_qr_pairing: browsing for phone (service=" + secrets.instance_name + ", gen=1)",
      "ignoring unrelated pairing service 'adbpairSomeoneElse._adb-tls-pairing._tcp.local.'",
      full + " resolved but has no IPv4 address yet",
      "resolved phone pairing service " + full + " at " + addr,
      "connected to phone at " + addr,
      "TLS handshake completed (version TLSv1.3)",
      "sent our SPAKE2 message",
      "received peer SPAKE2 message (32 bytes)",
      "sent our encrypted peer info (public key)",
      "decrypted peer info from phone",
      "pairing protocol completed successfully",
      "discovered connect service at 127.0.0.1:37011 (serial R58M123)",
  };
  EXPECT_EQ(f.log_messages(), expected);
}

// The same road with the app's own state (key check, key file, serial rule,
// log) and the system mDNS browser against a real avahi-daemon in a private
// network namespace. Needs root; skipped otherwise.
TEST(QrSession, WholeSessionInTheMdnsNamespace) {
  orvane::testing::MdnsNamespace ns;
  if (!ns.available()) GTEST_SKIP() << ns.why_unavailable();
  orvane::testing::TempHome home;
  orvane::testing::write_file(home.home() / ".android" / "adbkey.pub", kPublicKey + "\n");
  std::filesystem::create_directories(home.temp());
  QrPairingTimings timings = Fixture::fast_timings();
  // The lookup starts as soon as the PC side has finished pairing, while the connect service is
  // published only after the phone has exited. The window has to cover that gap and the daemon's
  // own work.
  timings.connect_lookup = 8s;
  auto state = make_qr_pairing_state(timings, home.temp() / "qr_pairing.log");

  PairingSecrets secrets = scan(start_qr_pairing(state), home.temp());
  ASSERT_FALSE(secrets.password.empty());
  // The phone is reached at 127.0.0.2, the address its mDNS records give.
  StandInPhone phone(secrets.password, "", "127.0.0.2");
  ASSERT_TRUE(ns.publish("adbpairSomeoneElse", "_adb-tls-pairing._tcp", "other.local", "127.0.0.3", 41999))
      << ns.why_unavailable();
  ASSERT_TRUE(ns.publish(secrets.instance_name, "_adb-tls-pairing._tcp", "phone.local", "127.0.0.2", phone.port()))
      << ns.why_unavailable();
  std::string phone_output = phone.finish();
  EXPECT_EQ(phone.exit_code(), 0) << phone_output;
  EXPECT_EQ(testing::output_field(phone_output, "client_key"), kPublicKey);
  // Once paired, the phone's connect service appears.
  ASSERT_TRUE(ns.publish("adb-R58M123-Xyz1", "_adb-tls-connect._tcp", "phone.local", "127.0.0.2", 37011))
      << ns.why_unavailable();

  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (get_qr_pairing_status(*state).state == PairingStatus::State::Waiting &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pairing_status_json(get_qr_pairing_status(*state)).dump(),
            R"({"status":"success","connect":"127.0.0.2:37011","serial":"R58M123"})");
  // There is no Fixture here to wait on the way out, so the test does it itself before the log is
  // read and the temporary home goes away.
  EXPECT_TRUE(wait_for_sessions(*state, 10s));
  std::string log = orvane::testing::read_file(home.temp() / "qr_pairing.log");
  EXPECT_NE(log.find("ignoring unrelated pairing service 'adbpairSomeoneElse._adb-tls-pairing._tcp.local.'"),
            std::string::npos) << log;
  EXPECT_NE(log.find("discovered connect service at 127.0.0.2:37011 (serial R58M123)"), std::string::npos) << log;
}

// Runs the same pairing twice: first with no connect service at all, then with one whose name
// yields no serial. Both must count as success.
TEST(QrSession, SuccessWithoutConnectServiceOrSerial) {
  for (bool publish_connect : {false, true}) {
    QrPairingTimings t = Fixture::fast_timings();
    // The first round has to sit out this whole window, so it is kept short.
    t.connect_lookup = 600ms;
    Fixture f(t);
    PairingSecrets secrets = scan(start_qr_pairing(f.state), f.home.temp());
    StandInPhone phone(secrets.password);
    if (publish_connect) {
      // A connect-service name without the "adb-" prefix: an address but no serial.
      f.mdns.publish(kConnectServiceType, {"phone-Xyz1._adb-tls-connect._tcp.local.", {"127.0.0.1"}, 41234});
    }
    // Published last, so that in the second round the connect service is already stored when the
    // lookup opens its browse.
    f.mdns.publish(kPairingServiceType, pairing_service(secrets.instance_name, {"127.0.0.1"}, phone.port()));
    if (publish_connect) {
      EXPECT_EQ(f.final_status(), R"({"status":"success","connect":"127.0.0.1:41234","serial":null})");
      EXPECT_TRUE(f.logged("discovered connect service at 127.0.0.1:41234"));
    } else {
      EXPECT_EQ(f.final_status(), R"({"status":"success","connect":null,"serial":null})");
      // The log line is written before the status, so it is already there once the status has
      // settled.
      EXPECT_TRUE(f.logged("connect service not discovered within timeout (UI will ask for IP:Port)"));
    }
  }
}

TEST(QrSession, CancelWhileWaitingGivesIdleAtOnceAndStopsTheThread) {
  Fixture f;
  start_qr_pairing(f.state);
  EXPECT_EQ(f.status_text(), R"({"status":"waiting"})");
  std::this_thread::sleep_for(100ms);  // let the thread sit in an event wait
  auto before = std::chrono::steady_clock::now();
  cancel_qr_pairing(*f.state);
  EXPECT_EQ(f.status_text(), R"({"status":"idle"})");
  // The cancel itself does not wait for the thread, which first has to come back from its event
  // wait.
  ASSERT_TRUE(wait_for_sessions(*f.state, 2s));
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, 1000ms);  // one 400 ms event wait, plus slack for a busy machine
  EXPECT_EQ(f.status_text(), R"({"status":"idle"})");  // the thread wrote nothing on its way out
  EXPECT_EQ(f.mdns.shutdown_count(), 1);
}

TEST(QrSession, SecondStartSupersedesTheFirst) {
  // The first session is already past discovery (stuck in a TLS handshake with
  // a silent peer) when the second starts; its failure must not reach the status.
  QrPairingTimings t = Fixture::fast_timings();
  // This is how long the first session stays stuck in its handshake, and so the time in which the
  // second start must happen.
  t.read_timeout = 1500ms;
  Fixture f(t);
  testing::SilentListener silent;

  PairingSecrets first = scan(start_qr_pairing(f.state), f.home.temp());
  f.mdns.publish(kPairingServiceType, pairing_service(first.instance_name, {"127.0.0.1"}, silent.port()));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The status is "waiting" before and after the connection, so only the log tells when the first
  // session has got past discovery.
  while (!f.logged("connected to phone at 127.0.0.1:" + std::to_string(silent.port())) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }

  PairingSecrets second = scan(start_qr_pairing(f.state), f.home.temp());
  EXPECT_NE(first.instance_name, second.instance_name);
  EXPECT_NE(first.password, second.password);
  // The first runs its exchange to the end; its error is dropped.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!f.logged("pairing protocol failed: TLS handshake failed: read timed out") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(f.logged("pairing protocol failed: TLS handshake failed: read timed out"));
  // The failed session has generation 1 while the current one is 2, so set_status dropped its
  // error.
  EXPECT_EQ(f.status_text(), R"({"status":"waiting"})");
  EXPECT_TRUE(f.logged("ignoring unrelated pairing service '" + first.instance_name + "._adb-tls-pairing._tcp.local.'"));

  // The second pairs normally.
  StandInPhone phone(second.password);
  f.mdns.publish(kPairingServiceType, pairing_service(second.instance_name, {"127.0.0.1"}, phone.port()));
  f.mdns.publish(kConnectServiceType, {"adb-SER1AL-abcd._adb-tls-connect._tcp.local.", {"127.0.0.1"}, 5555});
  EXPECT_EQ(f.final_status(), R"({"status":"success","connect":"127.0.0.1:5555","serial":"SER1AL"})");
  EXPECT_TRUE(f.logged("start_qr_pairing: browsing for phone (service=" + second.instance_name + ", gen=2)"));
}

// Each block has its own Fixture and fails at a later stage than the one before: discovery,
// connecting, then the pairing exchange.
TEST(QrSession, SessionFailuresBecomeErrorStatus) {
  {
    QrPairingTimings t = Fixture::fast_timings();
    // With 400 ms event waits the limit is checked at about 0, 400 and 800 ms, so the session
    // gives up at about 800 ms, not at 500.
    t.discovery_limit = 500ms;
    Fixture f(t);
    start_qr_pairing(f.state);
    EXPECT_EQ(f.final_status(), R"({"status":"error","message":"Timed out waiting for the phone to scan the QR code."})");
  }
  {
    Fixture f;
    PairingSecrets secrets = scan(start_qr_pairing(f.state), f.home.temp());
    // Nothing listens on this port, so the connection is refused at once and connect_limit plays
    // no part.
    uint16_t port = testing::closed_loopback_port();
    f.mdns.publish(kPairingServiceType, pairing_service(secrets.instance_name, {"127.0.0.1"}, port));
    EXPECT_EQ(f.final_status(),
              R"({"status":"error","message":"Found the phone but couldn't connect to it: Connection refused"})");
    EXPECT_TRUE(f.logged("could not connect to phone at 127.0.0.1:" + std::to_string(port) + ": Connection refused"));
  }
  {
    Fixture f;
    PairingSecrets secrets = scan(start_qr_pairing(f.state), f.home.temp());
    // SPAKE2 does not report a wrong password itself: both sides simply end up with different
    // keys. The mismatch shows only when the peer info cannot be decrypted, hence the message
    // expected below.
    StandInPhone phone(secrets.password, "wrong-password");
    f.mdns.publish(kPairingServiceType, pairing_service(secrets.instance_name, {"127.0.0.1"}, phone.port()));
    // The message contains a closing bracket followed by a quote, which would end a plain raw
    // string; the j delimiter prevents that.
    EXPECT_EQ(f.final_status(),
              R"j({"status":"error","message":"failed to decrypt peer info (wrong password or corrupted data)"})j");
    EXPECT_TRUE(f.logged("pairing protocol failed: failed to decrypt peer info (wrong password or corrupted data)"));
    ASSERT_TRUE(wait_for_sessions(*f.state, 5s));
    EXPECT_EQ(f.mdns.shutdown_count(), 1);
  }
}

TEST(QrSession, StartFailuresReturnTheirTextAndStillSupersede) {
  // Key check failure: the key's own error goes back; the older session stops.
  bool key_ok = true;
  // Reads key_ok by reference, so the test can switch the key check between starts. The check runs
  // inside start_qr_pairing on the test's own thread, not in a session.
  Fixture f(Fixture::fast_timings(), [&]() -> Status {
    if (key_ok) return {};
    return fail("could not determine the user's home directory");
  });
  start_qr_pairing(f.state);
  key_ok = false;
  // The generation is raised before the key check, so even this failed start makes the first
  // session outdated.
  EXPECT_EQ(start_qr_pairing(f.state), "could not determine the user's home directory");
  EXPECT_TRUE(f.logged("adb key check failed: could not determine the user's home directory"));
  // The discovery limit is 20 s here, so ending within 2 s can only come from the changed
  // generation.
  EXPECT_TRUE(wait_for_sessions(*f.state, 2s));  // the first session noticed it was superseded
  EXPECT_EQ(f.status_text(), R"({"status":"waiting"})");  // a failed start leaves the status alone
  key_ok = true;

  f.mdns.start_error = "Daemon not running";
  EXPECT_EQ(start_qr_pairing(f.state), "Daemon not running");
  f.mdns.start_error.clear();
  f.mdns.browse_error = "Bad state";
  // The first session has already shut down its own instance, so the count is compared with this
  // value and not with zero.
  int shutdowns = f.mdns.shutdown_count();
  EXPECT_EQ(start_qr_pairing(f.state), "could not start mDNS browse: Bad state");
  // The instance had started but its browse failed, so no thread exists to shut it down and the
  // start must do it.
  EXPECT_EQ(f.mdns.shutdown_count(), shutdowns + 1);
}

TEST(QrSession, StatusJsonForEveryState) {
  EXPECT_EQ(pairing_status_json(PairingStatus::idle()).dump(), R"({"status":"idle"})");
  EXPECT_EQ(pairing_status_json(PairingStatus::waiting()).dump(), R"({"status":"waiting"})");
  EXPECT_EQ(pairing_status_json(PairingStatus::success("203.0.113.34:5", "S")).dump(),
            R"({"status":"success","connect":"203.0.113.34:5","serial":"S"})");
  // The quotes inside the message must come out escaped, or the page would receive broken JSON.
  EXPECT_EQ(pairing_status_json(PairingStatus::error("boom \"x\"")).dump(), R"({"status":"error","message":"boom \"x\""})");
}

TEST(QrSession, LogLinesAreAppendedWithUnixSeconds) {
  orvane::testing::TempHome home;
  std::filesystem::create_directories(home.temp());
  auto path = home.temp() / "qr_pairing.log";
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  log_line(path, "one");
  // A service name from the network with a line break, an escape sequence and a C1 control.
  log_line(path, "tw\no\x1b[2J\xc2\x9b");
  log_line(home.temp() / "missing-folder" / "x.log", "ignored");  // no crash, no folder made
  std::string text = orvane::testing::read_file(path);
  // The line break, the escape byte and the C1 control are dropped while the printable "[2J"
  // stays, so the second message reads "two[2J" on a single line.
  std::regex form(R"(^\[(\d+)\] one\n\[(\d+)\] two\[2J\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  // The clock was read before the first line was written, so its stamp cannot be earlier.
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_FALSE(std::filesystem::exists(home.temp() / "missing-folder"));
}

}  // namespace
}  // namespace orvane::qr_pairing
