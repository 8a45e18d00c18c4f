// The virtual phone's wireless debugging seen over mDNS, in a private network
// namespace with its own avahi-daemon: the phone announces its pairing and
// connect services, the real adb pairs and connects over TLS, and a phone
// whose connect port changed is found again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "app/adb_program/adb_program.h"
#include "platform/mdns.h"
#include "app/qr_pairing/app_state.h"
#include "app/qr_pairing/test_phone_runner.h"
#include "tests/mdns/mdns_namespace.h"
#include "tests/support/adb_program.h"
#include "tests/support/eventually.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/virtual_phone.h"

namespace orvane::adb_program {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSerial = "MDNS0042";

// The first resolved service of `type` whose name begins with `prefix`.
std::optional<mdns::ServiceEvent> resolve(const std::string& type, const std::string& prefix,
                                          std::chrono::milliseconds limit) {
  auto browser = mdns::Browser::start(type);
  if (!browser) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = (*browser)->next(400ms);
    if (event && event->kind == mdns::EventKind::Resolved && event->full_name.rfind(prefix, 0) == 0) return event;
  }
  return std::nullopt;
}

class PhoneOverMdns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.available()) GTEST_SKIP() << ns.why_unavailable();
    ASSERT_TRUE(ns.enter()) << ns.why_unavailable();
    // The app runs "adb" from PATH here (no platform-tools beside the test).
    const char* path = std::getenv("PATH");
    home.set_env("PATH", fs::path(testing::test_adb()).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    auto& started_phone = phone.emplace(home.root() / "phone");
    home.set_env("ANDROID_ADB_SERVER_PORT", started_phone.adb_port);
    phone_dir = started_phone.dir;
    auto started = started_phone.start(
        {"--tls", "--mdns", "--address", testing::MdnsNamespace::kAddress, "--serial", kSerial, "--model", "Mdns Phone"});
    ASSERT_TRUE(started.ok()) << started.error();
    address = started_phone.serial;
  }
  testing::RunOutcome ctl(const std::vector<std::string>& words) { return phone->ctl(words); }

  testing::MdnsNamespace ns;
  testing::TempHome home;
  std::optional<testing::VirtualPhone> phone;  // started inside the namespace
  fs::path phone_dir;
  std::string address;  // the connect service, "192.0.2.1:PORT"
};

TEST_F(PhoneOverMdns, PairsByCodeConnectsOverTlsAndIsFoundAgainOnANewPort) {
  // The connect service is announced as phones name it, and found by serial.
  const auto connect = resolve("_adb-tls-connect._tcp", "adb-" + kSerial + "-", 15s);
  ASSERT_TRUE(connect) << "no connect service announced: " << testing::read_file(phone_dir / "daemon.log");
  EXPECT_EQ(parse_adb_serial(connect->full_name), kSerial) << connect->full_name;
  EXPECT_EQ(discover_connect_for(kSerial, "", 10s), address);

  // "Pair device with pairing code": its service is announced while it is open.
  const auto opened = ctl({"pair-code"});
  ASSERT_EQ(opened.code, 0) << opened.out;
  std::istringstream words(opened.out);
  std::string pairing_address, code;
  words >> pairing_address >> code;
  const auto pairing = resolve("_adb-tls-pairing._tcp", "adb-" + kSerial + "-", 15s);
  ASSERT_TRUE(pairing) << "no pairing service announced";
  EXPECT_EQ(std::string(testing::MdnsNamespace::kAddress) + ":" + std::to_string(pairing->port), pairing_address);

  ASSERT_TRUE(ensure_adb_key());
  const std::string paired = pair(pairing_address, code);
  EXPECT_NE(paired.find("Successfully paired to " + pairing_address), std::string::npos) << paired;
  const ConnectResult first = connect_and_grant(address, kSerial);
  EXPECT_TRUE(connect_succeeded(first.connect)) << first.connect;
  EXPECT_EQ(first.host_port, address);
  EXPECT_EQ(first.grant, "Granted (no output means success).");

  // Wireless debugging restarts on a new port: the saved address is stale,
  // and the phone is found again by its serial.
  ASSERT_EQ(ctl({"drop-link"}).code, 0);
  const auto restored = ctl({"restore-link", "new"});
  ASSERT_EQ(restored.code, 0) << restored.out;
  const std::string moved = restored.out.substr(0, restored.out.find('\n'));
  ASSERT_NE(moved, address);
  // The phone's announcement of the new port is out, and the old record gone
  // from the caches (a withdrawn record lingers for a second).
  ASSERT_TRUE(testing::eventually([&] { return discover_connect_for(kSerial, "", 3s) == moved; }, 40s))
      << testing::read_file(phone_dir / "daemon.log");
  const ConnectResult again = connect_and_grant(address, kSerial);
  EXPECT_TRUE(connect_succeeded(again.connect)) << again.connect << testing::read_file(phone_dir / "daemon.log");
  EXPECT_EQ(again.host_port, moved);
  EXPECT_NE(discover_port().find(moved), std::string::npos);

  // adb's own mDNS list, where this adb has a discovery backend.
  const std::string check = run_adb({"mdns", "check"});
  if (check.find("mdns daemon version") == std::string::npos) {
    std::cout << "adb mdns services not checked: this adb has no mDNS discovery (mdns check: \"" << check
              << "\")\n";
    return;
  }
  EXPECT_NE(run_adb({"mdns", "services"}).find(moved), std::string::npos);
}

TEST_F(PhoneOverMdns, QrPairingThenConnectOverTls) {
  // The app shows its QR code; the phone "scans" it and opens its pairing
  // service under the code's name; the app finds it, pairs and looks up the
  // phone's connect service.
  auto state = qr_pairing::make_qr_pairing_state({}, home.temp() / "qr_pairing.log");
  const std::string url = qr_pairing::start_qr_pairing(state);
  const auto secrets = qr_pairing::testing::scan(url, home.temp());
  ASSERT_FALSE(secrets.password.empty()) << url.substr(0, 80);
  const auto scanned = ctl({"pair-qr", secrets.instance_name, secrets.password});
  ASSERT_EQ(scanned.code, 0) << scanned.out;
  qr_pairing::PairingStatus status;
  ASSERT_TRUE(testing::eventually(
      [&] {
        status = qr_pairing::get_qr_pairing_status(*state);
        return status.state != qr_pairing::PairingStatus::State::Waiting;
      },
      60s));
  ASSERT_EQ(status.state, qr_pairing::PairingStatus::State::Success)
      << status.message << testing::read_file(home.temp() / "qr_pairing.log");
  EXPECT_EQ(status.connect, address);
  EXPECT_EQ(status.serial, kSerial);

  const ConnectResult connected = connect_and_grant(*status.connect, status.serial);
  EXPECT_TRUE(connect_succeeded(connected.connect)) << connected.connect;
  EXPECT_EQ(run_adb({"-s", address, "shell", "getprop", "ro.product.model"}), "Mdns Phone");
  qr_pairing::cancel_qr_pairing(*state);
  EXPECT_TRUE(qr_pairing::wait_for_sessions(*state, 10s));
}

}  // namespace
}  // namespace orvane::adb_program
