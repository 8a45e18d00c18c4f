// Finding a phone's current connect port over mDNS, and connect_and_grant
// using it when the saved port went stale: a real avahi-daemon in a private
// network namespace, and the scripted stand-in adb.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/adb_program/adb_program.h"
#include "tests/mdns/mdns_namespace.h"
#include "app/adb_program/adb_program_test_env.h"

namespace orvane::adb_program {
namespace {

using namespace std::chrono_literals;

// One namespace for the whole program: starting a daemon and publishing take
// a few seconds.
class Discover : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ns_ = new testing::MdnsNamespace();
    if (!ns_->available()) return;
    ok_ = ns_->publish("adb-R58M123-Xyz1", "_adb-tls-connect._tcp", "phone.local", "192.0.2.7", 37123) &&
          ns_->publish("adb-OTHER9-Q1", "_adb-tls-connect._tcp", "other.local", "192.0.2.7", 40001) &&
          ns_->publish("adb-R58M123-Xyz1", "_adb-tls-pairing._tcp", "phone.local", "192.0.2.7", 41000);
  }
  // Deleting the namespace ends its daemons and publishers, which would otherwise outlive the
  // suite.
  static void TearDownTestSuite() {
    delete ns_;
    ns_ = nullptr;
  }
  void SetUp() override {
    if (!ns_->available()) GTEST_SKIP() << ns_->why_unavailable();
    ASSERT_TRUE(ok_) << ns_->why_unavailable();
  }
  static testing::MdnsNamespace* ns_;
  static bool ok_;
};

testing::MdnsNamespace* Discover::ns_ = nullptr;
bool Discover::ok_ = false;

TEST_F(Discover, FindsThePhoneBySerialAndIgnoresOthersAtTheSameAddress) {
  EXPECT_EQ(discover_connect_for(std::string("R58M123"), "192.0.2.99", 5s), "192.0.2.7:37123");
  EXPECT_EQ(discover_connect_for(std::string("OTHER9"), "192.0.2.7", 5s), "192.0.2.7:40001");
}

// Two connect services have this address, so either port is a right answer.
TEST_F(Discover, WithoutASerialMatchesByAddress) {
  auto found = discover_connect_for(std::nullopt, "192.0.2.7", 5s);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found == "192.0.2.7:37123" || *found == "192.0.2.7:40001") << *found;
}

// Neither search can match: one has an unknown serial, the other an unknown address. Each must use
// its full 1.5 s, which makes the lower bound 3 s; the upper bound leaves 2 s of slack for both.
TEST_F(Discover, GivesNothingAtTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(discover_connect_for(std::string("NOPE"), "192.0.2.7", 1500ms), std::nullopt);
  EXPECT_EQ(discover_connect_for(std::nullopt, "192.0.2.99", 1500ms), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 5s);
}

// Every shell command answers with empty output, which connect_and_grant reports as a successful
// grant.
struct AdbEnv : testing::AdbTestEnv {
  AdbEnv() { adb.on_glob("-s * shell *", {.out = ""}); }
};

// The saved port 5555 is refused, the serial leads to 37123, and both the second connect and the
// grant use that address.
TEST_F(Discover, AStalePortIsReplacedByTheDiscoveredOne) {
  AdbEnv env;
  env.adb.on({"connect", "192.0.2.7:5555"}, {.out = "failed to connect to '192.0.2.7:5555': Connection refused\n"});
  env.adb.on({"connect", "192.0.2.7:37123"}, {.out = "connected to 192.0.2.7:37123\n"});
  auto r = connect_and_grant("192.0.2.7:5555", std::string("R58M123"));
  EXPECT_EQ(r.connect, "connected to 192.0.2.7:37123");
  EXPECT_EQ(r.host_port, "192.0.2.7:37123");
  EXPECT_EQ(r.grant, "Granted (no output means success).");
  // Comparing the whole list also shows that the stale address gets no grant and that the lookup
  // itself runs no adb command.
  EXPECT_EQ(env.adb.call_lines(),
            (std::vector<std::string>{"connect 192.0.2.7:5555", "connect 192.0.2.7:37123",
                                      "-s 192.0.2.7:37123 shell pm grant com.vobra.app "
                                      "android.permission.WRITE_SECURE_SETTINGS"}));
}

// When the discovered port fails too, the result keeps the first attempt's text and address, and
// the grant still goes to the address the caller gave.
TEST_F(Discover, AFailedSecondConnectKeepsTheFirstAttempt) {
  AdbEnv env;
  env.adb.on({"connect", "192.0.2.7:5555"}, {.out = "failed to connect to '192.0.2.7:5555': Connection refused\n"});
  env.adb.on({"connect", "192.0.2.7:37123"}, {.out = "failed to connect to '192.0.2.7:37123': No route to host\n"});
  auto r = connect_and_grant("192.0.2.7:5555", std::string("R58M123"));
  EXPECT_EQ(r.connect, "failed to connect to '192.0.2.7:5555': Connection refused");
  EXPECT_EQ(r.host_port, "192.0.2.7:5555");
  // rfind with position 0 tests for a prefix, so the rest of the grant command is left open.
  EXPECT_EQ(env.adb.call_lines().back().rfind("-s 192.0.2.7:5555 shell pm grant", 0), 0u);
}

// The lookup finds the very address that was just refused, so trying it again would tell nothing
// new.
TEST_F(Discover, TheSameAddressFoundAgainMakesNoSecondConnect) {
  AdbEnv env;
  env.adb.on({"connect", "192.0.2.7:37123"}, {.out = "failed to connect to '192.0.2.7:37123': Connection refused\n"});
  auto r = connect_and_grant("192.0.2.7:37123", std::string("R58M123"));
  EXPECT_EQ(r.connect, "failed to connect to '192.0.2.7:37123': Connection refused");
  EXPECT_EQ(env.adb.call_lines().size(), 2u);  // the connect and the grant
}

}  // namespace
}  // namespace orvane::adb_program
