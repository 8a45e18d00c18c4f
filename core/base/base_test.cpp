/*
 * Exercises the helpers of core/base: Result with TRY, Guarded, the hex functions and the loopback
 * rules. The small functions between the first tests chain Results through TRY, so one error text
 * can be followed from half, where it is made, to the outermost caller. The Guarded test depends
 * on the order of its calls, because a poisoned value stays poisoned. The hex and loopback tests
 * mostly run tables of accepted and refused text, printing the failing entry.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/guarded.h"
#include "core/base/hex.h"
#include "core/base/loopback_http.h"
#include "core/base/result.h"
#include "core/base/try.h"

namespace orvane {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return fail("odd: " + std::to_string(n));
  return n / 2;
}

TEST(Result, CarriesValueOrText) {
  auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "odd: 3");
  EXPECT_EQ(bad.value_or(-1), -1);
  Status nothing;
  EXPECT_TRUE(nothing.ok());
  Status failed = fail("x");
  EXPECT_EQ(failed.error(), "x");
}

// Quarters through two halvings; the first failure leaves at once.
Result<std::string> quarter(int n, int* steps) {
  // Only the Err leaves through TRY, so a failed Result<int> can end a function that returns
  // Result<std::string>. steps counts the halvings that succeeded.
  const int h = TRY(half(n));
  ++*steps;
  const int q = TRY(half(h));
  ++*steps;
  return std::to_string(q);
}

Status check_even(int n) {
  // The halved number is dropped; only the possible early return matters here.
  TRY(half(n));
  return {};
}

Status both_even(int a, int b) {
  TRY(check_even(a));
  TRY(check_even(b));
  return {};
}

TEST(Result, TryPassesTheFirstFailureUpUnchanged) {
  int steps = 0;
  EXPECT_EQ(quarter(12, &steps).value(), "3");
  EXPECT_EQ(steps, 2);
  steps = 0;
  // 6 halves to 3, and the second halving fails, so the text names 3 and one step was counted.
  EXPECT_EQ(quarter(6, &steps).error(), "odd: 3");
  EXPECT_EQ(steps, 1);
  steps = 0;
  EXPECT_EQ(quarter(5, &steps).error(), "odd: 5");
  EXPECT_EQ(steps, 0);
  EXPECT_TRUE(both_even(2, 4).ok());
  EXPECT_EQ(both_even(2, 7).error(), "odd: 7");
  // A value that cannot be copied moves out.
  auto make = [](bool ok) -> Result<std::unique_ptr<int>> {
    if (!ok) return fail("none");
    return std::make_unique<int>(7);
  };
  // The unique_ptr from TRY is a temporary that lives to the end of the full expression, so the
  // int is copied out before it is freed.
  auto take = [&](bool ok) -> Result<int> { return *TRY(make(ok)); };
  EXPECT_EQ(take(true).value(), 7);
  EXPECT_EQ(take(false).error(), "none");
}

TEST(Guarded, ThrowingHolderPoisonsTheValue) {
  Guarded<int> g(1);
  EXPECT_EQ(g.with([](int& v) { return ++v; }), 2);
  // The lock is released as the exception unwinds; otherwise the poisoned() call below would block
  // on the same mutex.
  EXPECT_THROW(g.with([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  bool ran = false;
  // A void callback yields an optional<bool>, so an empty result means that the callback was
  // skipped.
  EXPECT_FALSE(g.with([&](int&) { ran = true; }).has_value());
  EXPECT_FALSE(ran);
}

TEST(Hex, EveryByteRoundTripsAndBadTextIsRefused) {
  std::vector<uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  const std::string text = to_hex(all.data(), all.size());
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(from_hex(text), all);
  EXPECT_EQ(from_hex(""), std::vector<uint8_t>{});
  // The first two fail on their odd length, the others on a character; uppercase digits are
  // refused too.
  for (const char* bad : {"0", "abc", "0g", "AB", " 1", "1 ", "-1"}) {
    EXPECT_FALSE(from_hex(bad).has_value()) << bad;
  }
}

TEST(LoopbackHttp, HostNamesOnlyTheLoopback) {
  // "::1" without brackets is split at its last colon into name ":" and port "1", so the name
  // fails. A port is judged by its digits and a length of one to five, not by its numeric value.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},           {"127.0.0.1:8080", true},     {"localhost", true},
      {"LocalHost:1", true},         {"[::1]", true},              {"[::1]:65535", true},
      {"", false},                   {"127.0.0.1:", false},        {"127.0.0.1:80a", false},
      {"127.0.0.1:123456", false},   {"evil.example", false},      {"evil.example:8080", false},
      {"localhost.evil.example", false}, {"127.0.0.2", false},     {"::1", false},
      {"127.0.0.1.nip.io", false},   {"localhost:8080:1", false},  {"[::1]x", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(loopback_http::is_loopback_host(host), allowed) << host;
}

TEST(LoopbackHttp, OriginIsOurOwnPageOnly) {
  EXPECT_TRUE(loopback_http::is_own_origin("http://127.0.0.1:4321", 4321));
  EXPECT_TRUE(loopback_http::is_own_origin("http://localhost:4321", 4321));
  EXPECT_TRUE(loopback_http::is_own_origin("http://[::1]:4321", 4321));
  // The origin is compared as a whole string, so a missing port or a trailing slash is enough to
  // refuse it.
  for (const char* other : {"http://127.0.0.1:4322", "http://127.0.0.1", "https://127.0.0.1:4321", "null", "",
                            "http://evil.example:4321", "http://127.0.0.1:4321/"}) {
    EXPECT_FALSE(loopback_http::is_own_origin(other, 4321)) << other;
  }
}

TEST(LoopbackHttp, SecretsCompareWhole) {
  EXPECT_TRUE(loopback_http::same_secret("abc123", "abc123"));
  EXPECT_FALSE(loopback_http::same_secret("abc123", "abc124"));
  EXPECT_FALSE(loopback_http::same_secret("abc123", "abc12"));
  EXPECT_FALSE(loopback_http::same_secret("abc123", ""));
  EXPECT_TRUE(loopback_http::same_secret("", ""));
}

}  // namespace
}  // namespace orvane
