// A private home for one test: fresh HOME, USERPROFILE, XDG and TMPDIR folders,
// restored when the object goes away.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace orvane::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data() const { return root_ / "home/.local/share"; }
  // Windows' per-machine data folder (LOCALAPPDATA), apart from data() (APPDATA)
  // as on Windows; elsewhere the two are one.
  std::filesystem::path local_data() const { return root_ / "home/AppData/Local"; }
  std::filesystem::path documents() const { return root_ / "home/Documents"; }
  std::filesystem::path temp() const { return root_ / "tmp"; }

  // Sets an environment variable for the lifetime of this object.
  void set_env(const std::string& name, const std::optional<std::string>& value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes `text` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace orvane::testing
