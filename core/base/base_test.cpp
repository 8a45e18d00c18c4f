#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/base/guarded.h"
#include "core/base/result.h"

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

TEST(Guarded, ThrowingHolderPoisonsTheValue) {
  Guarded<int> g(1);
  EXPECT_EQ(g.with([](int& v) { return ++v; }), 2);
  EXPECT_THROW(g.with([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  bool ran = false;
  EXPECT_FALSE(g.with([&](int&) { ran = true; }).has_value());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace orvane
