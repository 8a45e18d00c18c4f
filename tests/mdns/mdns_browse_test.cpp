// The mDNS browser against a real avahi-daemon in a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "platform/mdns.h"
#include "tests/mdns/mdns_namespace.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Gathers resolved services by full name until `wanted` different names are in or the limit has
// passed. A service resolved twice replaces its entry and counts once. Running out of time is no
// error here: the caller gets what was seen and checks it.
std::map<std::string, mdns::ServiceEvent> browse_until(mdns::Browser& b, std::size_t wanted,
                                                        std::chrono::milliseconds limit) {
  std::map<std::string, mdns::ServiceEvent> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.size() < wanted && std::chrono::steady_clock::now() < deadline) {
    // The short wait lets the loop look at the deadline again; no event, or one of another kind,
    // just goes round once more.
    if (auto e = b.next(400ms); e && e->kind == mdns::EventKind::Resolved) seen[e->full_name] = *e;
  }
  return seen;
}

TEST(MdnsBrowse, ResolvesPublishedServicesWithFullNameAddressAndPort) {
  testing::MdnsNamespace ns;
  if (!ns.available()) GTEST_SKIP() << ns.why_unavailable();
  ASSERT_TRUE(ns.publish("adb-R58M123-Xyz1", "_adb-tls-connect._tcp", "phone.local", "192.0.2.7", 37123))
      << ns.why_unavailable();
  ASSERT_TRUE(ns.publish("adb-OTHER-77-q", "_adb-tls-connect._tcp", "other.local", "192.0.2.8", 40001))
      << ns.why_unavailable();
  // A service of another type must not show up.
  ASSERT_TRUE(ns.publish("adb-R58M123-pair", "_adb-tls-pairing._tcp", "phone.local", "192.0.2.7", 41000));

  auto browser = mdns::Browser::start("_adb-tls-connect._tcp.local.");
  ASSERT_TRUE(browser.ok()) << browser.error();
  auto seen = browse_until(**browser, 3, 3s);  // waits for a third that must not come
  // This has to stop the test on a wrong count, because at() below throws for a name that is
  // missing.
  ASSERT_EQ(seen.size(), 2u);
  const auto& phone = seen.at("adb-R58M123-Xyz1._adb-tls-connect._tcp.local.");
  EXPECT_EQ(phone.instance, "adb-R58M123-Xyz1");
  EXPECT_EQ(phone.host, "phone.local");
  EXPECT_EQ(phone.ipv4, std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(phone.port, 37123);
  const auto& other = seen.at("adb-OTHER-77-q._adb-tls-connect._tcp.local.");
  EXPECT_EQ(other.ipv4, std::vector<std::string>{"192.0.2.8"});
  EXPECT_EQ(other.port, 40001);
}

TEST(MdnsBrowse, TypeWithoutDomainAndRemovalEvents) {
  testing::MdnsNamespace ns;
  if (!ns.available()) GTEST_SKIP() << ns.why_unavailable();
  ASSERT_TRUE(ns.publish("adb-PAIR1-x", "_adb-tls-pairing._tcp", "phone.local", "192.0.2.7", 41000));
  // The type is given without ".local." here, yet the names in the events must still end in it.
  auto browser = mdns::Browser::start("_adb-tls-pairing._tcp");
  ASSERT_TRUE(browser.ok()) << browser.error();
  auto seen = browse_until(**browser, 1, 4s);
  ASSERT_EQ(seen.count("adb-PAIR1-x._adb-tls-pairing._tcp.local."), 1u);
  // Withdrawn only after it was seen resolved, so the Removed event belongs to a service this
  // browser knew.
  ns.withdraw("adb-PAIR1-x");
  bool removed = false;
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  while (!removed && std::chrono::steady_clock::now() < deadline) {
    // Other events may come first, so the loop goes on until one is the removal of exactly this
    // name.
    auto e = (*browser)->next(400ms);
    removed = e && e->kind == mdns::EventKind::Removed && e->full_name == "adb-PAIR1-x._adb-tls-pairing._tcp.local.";
  }
  EXPECT_TRUE(removed);
}

TEST(MdnsBrowse, NoDaemonFailsWithAClearText) {
  // The private bus still runs, so the browser reaches a bus that has no mDNS daemon on it rather
  // than the machine's own.
  testing::MdnsNamespace ns(/*with_daemon=*/false);
  if (!ns.available()) GTEST_SKIP() << ns.why_unavailable();
  auto browser = mdns::Browser::start("_adb-tls-connect._tcp.local.");
  ASSERT_FALSE(browser.ok());
  EXPECT_NE(browser.error().find("avahi-daemon"), std::string::npos) << browser.error();
}

}  // namespace
}  // namespace orvane
