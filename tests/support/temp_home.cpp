/*
 * Builds a throwaway folder tree and points the process's environment at it, so code under test
 * finds its home, data and temporary folders there. Each change goes through set_env, which
 * records the earlier value in saved_. The destructor replays saved_ and then deletes the tree.
 * The environment belongs to the whole process, so two of these objects must be nested, not
 * overlapped.
 */
#include "tests/support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/process.h"

namespace orvane::testing {

namespace {
std::optional<std::string> read_env(const std::string& name) { return platform::get_env(name); }
}  // namespace

TempHome::TempHome() {
  std::random_device rd;
  // Taken before TMPDIR, TMP and TEMP are changed below, so the root lands in the temporary folder
  // in force until now.
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("orvane-test-" + std::to_string(rd()));
    // Returns false when the name already exists, so a folder left by another test is never
    // adopted; another number is tried instead.
    if (std::filesystem::create_directory(candidate)) {
      root_ = candidate;
      break;
    }
  }
  if (root_.empty()) throw std::runtime_error("could not create a test folder");
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(data());
  std::filesystem::create_directories(root_ / "home/.config");
  std::filesystem::create_directories(documents());
  std::filesystem::create_directories(temp());
  set_env("HOME", home().string());
  set_env("USERPROFILE", home().string());
  set_env("XDG_DATA_HOME", data().string());
  set_env("XDG_CONFIG_HOME", (root_ / "home/.config").string());
  set_env("TMPDIR", temp().string());
  // Windows: the roaming and local application data folders, and the temporary folder.
  std::filesystem::create_directories(local_data());
  set_env("APPDATA", data().string());
  set_env("LOCALAPPDATA", local_data().string());
  set_env("TMP", temp().string());
  set_env("TEMP", temp().string());
}

TempHome::~TempHome() {
  for (auto& [name, value] : saved_) platform::set_env(name, value);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change of a name is recorded. Setting a variable to "1" and then "2" still
  // restores what it held before "1", with nullopt standing for not set.
  if (saved_.find(name) == saved_.end()) saved_[name] = read_env(name);
  platform::set_env(name, value);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps newlines as given on Windows, and trunc replaces earlier content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvane::testing
