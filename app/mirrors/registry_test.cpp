/*
 * Checks the registry's replace and compare-before-erase rules, then its locking under four
 * threads. Both tests use the one map of the process, so the entry "3" left by the first can still
 * be there in the second.
 */
#include "app/mirrors/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace orvane::app;

TEST(OpenMirrors, AddReplaceAndRemoveOnlyTheRecordedPid) {
  EXPECT_EQ(open_mirror_pid("7"), std::nullopt);
  add_open_mirror("7", 100);
  add_open_mirror("3", 50);
  EXPECT_EQ(open_mirror_pid("7"), 100u);

  add_open_mirror("7", 200);  // a newer engine for the same device
  EXPECT_EQ(open_mirror_pid("7"), 200u);
  EXPECT_FALSE(remove_open_mirror("7", 100));  // the old engine's waiter
  EXPECT_EQ(open_mirror_pid("7"), 200u);
  EXPECT_EQ(open_mirror_keys(), (std::vector<std::string>{"3", "7"}));

  EXPECT_TRUE(remove_open_mirror("7", 200));
  EXPECT_FALSE(remove_open_mirror("absent", 1));
  EXPECT_EQ(open_mirror_pid("7"), std::nullopt);
  EXPECT_EQ(open_mirror_keys(), (std::vector<std::string>{"3"}));
}

TEST(OpenMirrors, ConcurrentUsersSeeAConsistentMap) {
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::string key = "c" + std::to_string(t);
      // The key belongs to this thread alone, so the pid read back must be the one just written,
      // even while the other threads insert into and erase from the same map.
      for (uint32_t i = 1; i <= 2000; ++i) {
        add_open_mirror(key, i);
        EXPECT_EQ(open_mirror_pid(key), i);
        EXPECT_TRUE(remove_open_mirror(key, i));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& key : open_mirror_keys()) EXPECT_NE(key[0], 'c');
}
