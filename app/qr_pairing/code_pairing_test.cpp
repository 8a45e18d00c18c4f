// Pairing by code with Debian's own adb 29 as the app's platform-tools/adb:
// it has no `pair`, so the app pairs through its own pairing channel (the
// stand-in phone plays the phone's side) and says so; `discover_port` says
// the adb is too old. This program runs from a folder of its own, beside
// which it puts that platform-tools folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/adb_program/adb_program.h"
#include "app/qr_pairing/app_state.h"
#include "app/qr_pairing/test_phone_runner.h"
#include "core/adb/args.h"
#include "platform/paths.h"
#include "tests/support/temp_home.h"

namespace orvane::qr_pairing {
namespace {

namespace fs = std::filesystem;

// Puts a link to the system's adb where the app looks for its own, and skips the test when that
// adb is absent or not version 29. The temporary home is a member, so it is in place before SetUp
// runs adb for the first time.
class WithAdb29 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    if (!fs::exists(kAdb29, ec)) GTEST_SKIP() << kAdb29 << " is not installed";
    // Set only after the first skip: TearDown runs for skipped tests too, and an empty path tells
    // it that there is nothing to remove.
    tools = *platform::executable_dir() / "platform-tools";
    // A folder left by an interrupted run would make create_symlink fail because the name is
    // taken.
    fs::remove_all(tools, ec);
    fs::create_directories(tools);
    fs::create_symlink(kAdb29, tools / "adb");
    // Asked through run_adb, so this also shows which adb the app itself picks up.
    const auto version = adb_program::parse_adb_version(adb_program::run_adb(adb_args::version()));
    if (!version || version->rfind("29.", 0) != 0) GTEST_SKIP() << kAdb29 << " is not adb 29: " << version.value_or("?");
  }
  void TearDown() override {
    std::error_code ec;
    if (!tools.empty()) fs::remove_all(tools, ec);
  }
  std::string own_key() const { return orvane::testing::read_file(home.home() / ".android" / "adbkey.pub"); }

  static constexpr const char* kAdb29 = "/usr/bin/adb";
  orvane::testing::TempHome home;
  fs::path tools;
};

TEST_F(WithAdb29, PairsThroughTheOwnChannelAndSaysWhy) {
  testing::StandInPhone phone("482913");
  const std::string address = "127.0.0.1:" + std::to_string(phone.port());
  // pair_with_code is handed in as the way to pair when adb cannot; the phone was started with the
  // same code.
  const std::string answer = adb_program::pair(address, "482913", pair_with_code);
  // The comparison stops after "version 29." because the rest of the version depends on the
  // installed package.
  EXPECT_EQ(answer.rfind("Successfully paired to " + address + " through Orvane's own pairing channel, since the adb "
                         "in use has no pair command.\n\nThe adb in use (" + (tools / "adb").string() +
                         ", version 29.",
                         0),
            0u)
      << answer;
  EXPECT_NE(answer.find("is too old for connecting to the phone: wireless debugging needs adb 30 or newer."),
            std::string::npos)
      << answer;
  const std::string out = phone.finish();
  // The phone's own report has to agree, so a success text alone does not pass the test.
  EXPECT_EQ(testing::output_field(out, "result"), "ok") << out;
  const std::string key = own_key();
  EXPECT_FALSE(key.empty());
  // Trailing blanks and line ends of the key file are cut before comparing: for "abc\n" the last
  // kept index is 2, so 3 characters remain.
  EXPECT_EQ(testing::output_field(out, "client_key"), key.substr(0, key.find_last_not_of(" \n") + 1));
}

TEST_F(WithAdb29, AWrongCodeFailsWithTheChannelsReason) {
  testing::StandInPhone phone("482913");
  const std::string answer = adb_program::pair("127.0.0.1:" + std::to_string(phone.port()), "111111", pair_with_code);
  EXPECT_EQ(answer.rfind("Pairing through Orvane's own pairing channel failed: ", 0), 0u) << answer;
  EXPECT_NE(answer.find("is too old for pairing by code"), std::string::npos) << answer;
  // The answer must give the app's explanation and not adb's complaint about a command it does not
  // know.
  EXPECT_EQ(answer.find("unknown command"), std::string::npos) << answer;
  phone.finish();
}

TEST_F(WithAdb29, DiscoverPortSaysTheAdbIsTooOld) {
  const std::string answer = adb_program::discover_port();
  EXPECT_EQ(answer.rfind("The adb in use (" + (tools / "adb").string() + ", version 29.", 0), 0u) << answer;
  EXPECT_NE(answer.find("is too old for finding phones by mDNS"), std::string::npos) << answer;
  // An old adb must not be reported as an empty search, which would send the user looking for a
  // fault in the phone.
  EXPECT_EQ(answer.find("No devices found"), std::string::npos) << answer;
}

}  // namespace
}  // namespace orvane::qr_pairing
