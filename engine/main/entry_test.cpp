// Which adb the engine runs: the configured one, else beside the program, else on PATH.
#include <gtest/gtest.h>

#include "engine/main/entry.h"
#include "tests/support/temp_home.h"

namespace orvane::engine {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempHome;
using orvane::testing::write_file;

TEST(FindAdb, TheConfiguredProgramThenPath) {
  TempHome home;
  const fs::path bin = home.root() / "bin";
  write_file(bin / "adb", "#!/bin/sh\n");
  fs::permissions(bin / "adb", fs::perms::owner_all);
  home.set_env("PATH", bin.string());
  auto found = [](std::optional<std::string> setting) {
    EngineConfig config;
    config.adb = std::move(setting);
    auto client = find_adb(config);
    return client.ok() ? client->adb().string() : "error: " + client.error();
  };
  // A folder fails even though adb is on PATH; a bare name is looked up on PATH.
  EXPECT_EQ(found(bin.string()), "error: HALVERO_ADB does not point to a file: " + bin.string());
  EXPECT_EQ(found("adb"), (bin / "adb").string());
  EXPECT_EQ(found((bin / "adb").string()), (bin / "adb").string());
  EXPECT_EQ(found(std::nullopt), (bin / "adb").string());
  // The setting comes from HALVERO_ADB, read with the rest of the configuration.
  home.set_env("HALVERO_ADB", "adb");
  EXPECT_EQ(engine_config_from_environment().adb, "adb");
}

}  // namespace
}  // namespace orvane::engine
