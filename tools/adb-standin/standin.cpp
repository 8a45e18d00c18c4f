/*
 * Sets up a folder where the adb-standin program answers under adb's name, and turns the replies a
 * test describes into the JSON script that program reads. Both constructors go through setup(),
 * which points two environment variables at the script and the log. Adding a rule or fallback
 * rewrites the whole script, so it applies to processes started afterwards. Calls are not kept in
 * memory: calls() parses the log those processes append to.
 */
#include "tools/adb-standin/standin.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace orvane::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Optional keys are left out at their defaults, which the program assumes for a missing key:
// without "times", for example, a rule never runs out.
json reply_json(const StandinReply& reply) {
  json r = {{"stdout", reply.out}, {"stderr", reply.err}, {"exit", reply.exit_code}};
  if (reply.delay_ms > 0) r["delay_ms"] = reply.delay_ms;
  if (reply.hang) r["hang"] = true;
  if (reply.times > 0) r["times"] = reply.times;
  if (!reply.out_file.empty()) r["stdout_file"] = reply.out_file;
  return r;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

StandinAdb::StandinAdb() {
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  // create_directory returns false for a name already taken, which leads to another random number;
  // other errors throw at once.
  for (int i = 0; i < 100 && owned_folder_.empty(); ++i) {
    const fs::path candidate = base / ("orvane-adb-standin-" + std::to_string(rd()));
    if (fs::create_directory(candidate)) owned_folder_ = candidate;
  }
  if (owned_folder_.empty()) throw std::runtime_error("could not create a stand-in folder");
  setup(owned_folder_);
}

StandinAdb::StandinAdb(const fs::path& folder) { setup(folder); }

void StandinAdb::setup(const fs::path& folder) {
  fs::create_directories(folder);
  adb_ = folder / orvane::platform::executable_name("adb");
  script_ = folder / "adb-standin.json";
  log_ = folder / "adb-standin.log";
  // An adb left from earlier use would make create_symlink fail, so it is removed first. Where no
  // link can be made, a copy of the program takes its place.
  std::error_code ec;
  fs::remove(adb_, ec);
  fs::create_symlink(ORVANE_ADB_STANDIN_PROGRAM, adb_, ec);
  if (ec) fs::copy_file(ORVANE_ADB_STANDIN_PROGRAM, adb_, fs::copy_options::overwrite_existing);
  // Saved before the two set_env calls overwrite them. An unset variable is kept as nullopt,
  // distinct from one set to empty text.
  for (const char* name : {"ORVANE_ADB_SCRIPT", "ORVANE_ADB_LOG"}) saved_env_.emplace_back(name, env(name));
  orvane::platform::set_env("ORVANE_ADB_SCRIPT", platform::utf8_of(script_));
  orvane::platform::set_env("ORVANE_ADB_LOG", platform::utf8_of(log_));
  // A reused folder may still hold a log, whose lines would count as uses of the new rules.
  clear_calls();
  write_script();
}

StandinAdb::~StandinAdb() {
  for (const auto& [name, value] : saved_env_) orvane::platform::set_env(name, value);
  std::error_code ec;
  if (!owned_folder_.empty()) fs::remove_all(owned_folder_, ec);
}

StandinAdb& StandinAdb::add(json rule, const StandinReply& reply) {
  // Merges the reply's keys into the object that holds the matcher. The log records a rule by its
  // position in rules_, so appending keeps earlier counts valid.
  rule.update(reply_json(reply));
  rules_.push_back(std::move(rule));
  write_script();
  return *this;
}

StandinAdb& StandinAdb::on(const std::vector<std::string>& args, const StandinReply& reply) {
  return add(json{{"args", args}}, reply);
}

StandinAdb& StandinAdb::on_glob(const std::string& pattern, const StandinReply& reply) {
  return add(json{{"glob", pattern}}, reply);
}

StandinAdb& StandinAdb::on_regex(const std::string& pattern, const StandinReply& reply) {
  return add(json{{"regex", pattern}}, reply);
}

StandinAdb& StandinAdb::otherwise(const StandinReply& reply) {
  fallback_ = reply_json(reply);
  write_script();
  return *this;
}

void StandinAdb::write_script() const {
  json script = {{"rules", rules_}};
  if (fallback_) script["fallback"] = *fallback_;
  // Replaced in one step: a stand-in started meanwhile reads the old or the new script.
  auto written = platform::write_file_atomically(script_, script.dump(2));
  if (!written) throw std::runtime_error("adb stand-in: " + written.error());
}

std::vector<std::vector<std::string>> StandinAdb::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log_, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const json entry = json::parse(line, nullptr, false);
    // A line that does not parse, such as one only partly written, is skipped.
    if (!entry.is_discarded()) out.push_back(entry["args"].get<std::vector<std::string>>());
  }
  return out;
}

std::vector<std::string> StandinAdb::call_lines() const {
  std::vector<std::string> out;
  for (const auto& args : calls()) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    out.push_back(line);
  }
  return out;
}

// Uses are counted from the log, so emptying it also lets rules with used-up "times" answer again.
void StandinAdb::clear_calls() {
  std::ofstream(log_, std::ios::binary | std::ios::trunc).flush();
}

}  // namespace orvane::testing
