// Test helper around adb-standin: script the replies, get the program to run
// as adb, read back the calls in order.
//
//   orvane::testing::StandinAdb adb;
//   adb.on({"devices", "-l"}, {.out = "List of devices attached\nS1\tdevice\n"});
//   adb.on_glob("connect *", {.err = "failed to connect\n", .exit_code = 1, .times = 1});
//   adb.on_glob("connect *", {.out = "connected to 203.0.113.34:5555\n"});
//   run_code_under_test(adb.path());
//   EXPECT_EQ(adb.calls()[0], (std::vector<std::string>{"devices", "-l"}));
//
// The object sets ORVANE_ADB_SCRIPT and ORVANE_ADB_LOG for this process (and so
// for its children) and restores them when it goes away. One at a time per process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::testing {

struct StandinReply {
  std::string out = "";      // written to standard output
  std::string err = "";      // written to standard error
  int exit_code = 0;
  int delay_ms = 0;          // before anything is written
  bool hang = false;         // after writing, sleep until killed
  int times = 0;             // use this rule at most this often (0: always)
  std::string out_file = ""; // bytes of this file, written after `out`
};

class StandinAdb {
 public:
  // Makes a private folder holding "adb" (the stand-in) and the script.
  StandinAdb();
  // Puts "adb" into `folder` instead (created if needed; not removed later).
  explicit StandinAdb(const std::filesystem::path& folder);
  ~StandinAdb();
  StandinAdb(const StandinAdb&) = delete;
  StandinAdb& operator=(const StandinAdb&) = delete;

  // Rules are tried in the order they were added; the first that matches and
  // is not used up answers.
  StandinAdb& on(const std::vector<std::string>& args, const StandinReply& reply);
  StandinAdb& on_glob(const std::string& pattern, const StandinReply& reply);   // over the joined line
  StandinAdb& on_regex(const std::string& pattern, const StandinReply& reply);  // whole joined line
  StandinAdb& otherwise(const StandinReply& reply);  // when no rule matches

  // The program to run as adb.
  const std::filesystem::path& path() const { return adb_; }
  const std::filesystem::path& log_path() const { return log_; }
  // Every call so far, in order: its argument list.
  std::vector<std::vector<std::string>> calls() const;
  // The same, each joined by single spaces.
  std::vector<std::string> call_lines() const;
  void clear_calls();

 private:
  void setup(const std::filesystem::path& folder);
  StandinAdb& add(nlohmann::json rule, const StandinReply& reply);
  void write_script() const;

  std::filesystem::path owned_folder_;
  std::filesystem::path adb_;
  std::filesystem::path script_;
  std::filesystem::path log_;
  nlohmann::json rules_ = nlohmann::json::array();
  std::optional<nlohmann::json> fallback_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace orvane::testing
