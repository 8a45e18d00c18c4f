// adb-standin: a scripted stand-in for the adb program, for tests of code that
// runs adb without a phone. See README.md for the script format.
//
// ORVANE_ADB_SCRIPT names the JSON script; ORVANE_ADB_LOG names the call log
// (default: the script path + ".log"). Every call is appended to the log as one
// JSON line, and rule uses are counted from it, so "times" works across calls.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string join(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

// Shell-style pattern match of the whole text: '*' any run of characters,
// '?' one character, "[...]" one of a set ("[!...]" none of it, "a-z" ranges),
// a backslash takes the next character as it is.
bool glob_match(const std::string& pattern, const std::string& text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string::npos;
  std::size_t star_text = 0;
  auto one = [&](std::size_t& at, char c) -> bool {  // matches one pattern item at `at` against c
    char item = pattern[at];
    if (item == '?') {
      ++at;
      return true;
    }
    if (item == '\\' && at + 1 < pattern.size()) {
      at += 2;
      return pattern[at - 1] == c;
    }
    if (item == '[') {
      std::size_t i = at + 1;
      bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
      if (negate) ++i;
      bool found = false;
      bool first = true;
      for (; i < pattern.size() && (first || pattern[i] != ']'); ++i, first = false) {
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
          found = found || (pattern[i] <= c && c <= pattern[i + 2]);
          i += 2;
        } else {
          found = found || pattern[i] == c;
        }
      }
      if (i < pattern.size()) {
        at = i + 1;
        return found != negate;
      }
      // No closing bracket: the '[' stands for itself.
    }
    ++at;
    return item == c;
  };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
      continue;
    }
    std::size_t next = p;
    if (p < pattern.size() && one(next, text[t])) {
      p = next;
      ++t;
      continue;
    }
    if (star == std::string::npos) return false;
    p = star;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool matches(const json& rule, const std::vector<std::string>& args) {
  const std::string line = join(args);
  if (rule.contains("args") && rule["args"].get<std::vector<std::string>>() != args) return false;
  if (rule.contains("glob") && !glob_match(rule["glob"].get<std::string>(), line)) {
    return false;
  }
  if (rule.contains("regex") && !std::regex_match(line, std::regex(rule["regex"].get<std::string>()))) {
    return false;
  }
  return true;
}

// A lock shared by concurrent calls: a folder only one process can create.
class LogLock {
 public:
  explicit LogLock(fs::path folder) : folder_(std::move(folder)) {
    for (int i = 0; i < 2000; ++i) {  // at most ~10 s, then go on without it
      std::error_code ec;
      if (fs::create_directory(folder_, ec)) {
        held_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~LogLock() {
    std::error_code ec;
    if (held_) fs::remove(folder_, ec);
  }

 private:
  fs::path folder_;
  bool held_ = false;
};

// How often each rule was used before, from the log.
std::vector<int> uses_from_log(const fs::path& log, std::size_t rules) {
  std::vector<int> uses(rules, 0);
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    const json entry = json::parse(line, nullptr, false);
    if (entry.is_discarded() || !entry.contains("rule")) continue;
    const int r = entry["rule"].get<int>();
    if (r >= 0 && static_cast<std::size_t>(r) < rules) ++uses[static_cast<std::size_t>(r)];
  }
  return uses;
}

void write_out(std::FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "adb-standin: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* script_env = std::getenv("ORVANE_ADB_SCRIPT");
  if (script_env == nullptr || *script_env == '\0') return fail("ORVANE_ADB_SCRIPT is not set");
  const fs::path script_path = script_env;
  const char* log_env = std::getenv("ORVANE_ADB_LOG");
  const fs::path log_path = (log_env != nullptr && *log_env != '\0')
                                ? fs::path(log_env)
                                : fs::path(script_path.string() + ".log");

  const json script = json::parse(read_file(script_path), nullptr, false);
  if (script.is_discarded() || !script.is_object()) {
    return fail("cannot read script " + script_path.string());
  }
  const json rules = script.value("rules", json::array());

  // Choose the rule and record the call in one step, so concurrent calls
  // count "times" correctly.
  json chosen;
  int chosen_index = -1;
  try {
    LogLock lock(log_path.string() + ".lock");
    const auto uses = uses_from_log(log_path, rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const int times = rules[i].value("times", 0);
      if (times > 0 && uses[i] >= times) continue;
      if (!matches(rules[i], args)) continue;
      chosen = rules[i];
      chosen_index = static_cast<int>(i);
      break;
    }
    json entry = {{"args", args}, {"rule", chosen_index}, {"pid", orvane::platform::current_process_id()}};
    std::ofstream log(log_path, std::ios::binary | std::ios::app);
    log << entry.dump() << '\n';
  } catch (const std::exception& e) {
    return fail(std::string("bad script: ") + e.what());
  }

  if (chosen_index < 0) {
    chosen = script.value("fallback", json{{"stderr", "adb-standin: no rule for: " + join(args) + "\n"},
                                           {"exit", 1}});
  }
  const int delay = chosen.value("delay_ms", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  write_out(stdout, chosen.value("stdout", std::string()));
  if (chosen.contains("stdout_file")) write_out(stdout, read_file(chosen["stdout_file"].get<std::string>()));
  write_out(stderr, chosen.value("stderr", std::string()));
  if (chosen.value("hang", false)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return chosen.value("exit", 0);
}
