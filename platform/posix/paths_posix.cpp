// Where things are on Linux: /proc for ourselves, the XDG base and user
// folders for the user's files.
#include "platform/paths.h"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <system_error>

#include "platform/process.h"

namespace fs = std::filesystem;

namespace orvane::platform {

namespace {

// A variable set to nothing is treated like one that is not set.
std::optional<std::string> non_empty_env(const std::string& name) {
  auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_dir(const std::string& name) {
  auto value = non_empty_env(name);
  if (!value || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> unix_home() {
  auto home = non_empty_env("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home);
}

// Reads one folder (`name` such as XDG_DOCUMENTS_DIR) from user-dirs.dirs: a line such as
//   XDG_DOCUMENTS_DIR="$HOME/Dokumente"
// with either "$HOME" or an absolute path at its start. The last line wins.
std::optional<fs::path> user_dirs_folder(const fs::path& home, const std::string& name) {
  fs::path config = xdg_dir("XDG_CONFIG_HOME").value_or(home / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  // The key includes the opening quote, so a longer variable name or an unquoted value does not
  // match.
  const std::string key = name + "=\"";
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    // Only blanks may come before the key, which also rules out lines that start with #.
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = start + key.size(); i < line.size(); ++i) {
      char c = line[i];
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    // Without a closing quote the line is ignored, and an earlier match stays in force.
    if (!closed) continue;
    const std::string home_var = "$HOME";
    // $HOME must be the whole value or be followed by a slash, so "$HOMEWORK/x" is not taken for
    // it.
    if (value.compare(0, home_var.size(), home_var) == 0 &&
        (value.size() == home_var.size() || value[home_var.size()] == '/')) {
      std::string rest = value.substr(home_var.size());
      // The slash is dropped before joining, because joining an absolute path would replace
      // `home`. For /home/ann, "$HOME/Dokumente" leaves "Dokumente" and gives /home/ann/Dokumente;
      // "$HOME" and "$HOME/" both give the home folder itself.
      found = rest.size() <= 1 ? home : home / rest.substr(1);
    } else if (!value.empty() && value[0] == '/') {
      found = fs::path(value);
    }
  }
  return found;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  // Folders usually pass the X_OK test too, hence the check for a regular file.
  return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> executable_path() {
  std::error_code ec;
  // The kernel keeps this link to the running program, so the answer does not depend on argv[0] or
  // the current directory.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<fs::path> executable_dir() {
  auto path = executable_path();
  if (!path) return std::nullopt;
  return path->parent_path();
}

std::optional<fs::path> user_data_root() {
  if (auto xdg = xdg_dir("XDG_DATA_HOME")) return xdg;
  auto home = unix_home();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

// Linux has no separate place for data that stays on one machine, so both roots are the same
// folder.
std::optional<fs::path> local_data_root() { return user_data_root(); }

std::optional<fs::path> documents_dir() {
  auto home = unix_home();
  if (!home) return std::nullopt;
  // The user's own setting goes first; the English folder name is only the fallback. Nothing here
  // checks that the folder exists.
  if (auto configured = user_dirs_folder(*home, "XDG_DOCUMENTS_DIR")) return configured;
  return *home / "Documents";
}

std::optional<fs::path> videos_dir() {
  auto home = unix_home();
  if (!home) return std::nullopt;
  if (auto configured = user_dirs_folder(*home, "XDG_VIDEOS_DIR")) return configured;
  return *home / "Videos";
}

std::string local_time_for_file_name(uint64_t unix_seconds) {
  auto t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  // The fallback has the same 19-character shape as a real time, so file names built from it keep
  // their layout.
  if (localtime_r(&t, &local) == nullptr) return "0000-00-00 00-00-00";
  char text[32];
  // Dashes stand in for the colons of the time, as in "2024-03-05 14-07-09", because some file
  // systems forbid colons in names.
  std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
  return text;
}

std::optional<fs::path> home_dir() {
  // USERPROFILE is asked first even here, so where it is set it overrides HOME.
  if (auto profile = non_empty_env("USERPROFILE")) return fs::path(*profile);
  return unix_home();
}

fs::path temp_dir() {
  if (auto tmp = non_empty_env("TMPDIR")) return fs::path(*tmp);
  return fs::path("/tmp");
}

std::optional<fs::path> find_on_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // As in a shell, a name containing a slash is a path already and is not searched for.
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return fs::path(name);
    return std::nullopt;
  }
  // Same default as the C library uses when PATH is unset.
  std::string path = get_env("PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  // <= and not <, so that a trailing colon still yields its empty last entry. For "/a:" the first
  // round takes "/a" and sets start to 3, which equals the size; the second takes "".
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty PATH entry means the current directory.
    fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::string executable_name(const std::string& base) { return base; }

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string utf8_of(const fs::path& path) { return path.string(); }

}  // namespace orvane::platform
