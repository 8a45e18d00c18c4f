// Where things are on Windows: the known folders of the shell, the module
// file name for ourselves, PATH with PATHEXT-style names for programs.
#include "platform/paths.h"

#include <ctime>

#include "platform/windows/win_util.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

#include "platform/process.h"

namespace fs = std::filesystem;

namespace orvane::platform {

namespace {

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* folder = nullptr;
  std::optional<fs::path> out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder)) && folder != nullptr && *folder != 0) {
    out = fs::path(folder);
  }
  CoTaskMemFree(folder);
  return out;
}

std::optional<std::string> non_empty_env(const std::string& name) {
  auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool is_program_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A name without an extension is looked for as NAME.exe first, then as given.
std::optional<fs::path> program_in(const fs::path& folder, const fs::path& name) {
  if (!name.has_extension()) {
    fs::path exe = folder / name;
    exe += ".exe";
    if (is_program_file(exe)) return exe;
  }
  if (is_program_file(folder / name)) return folder / name;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    if (buffer.size() > 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<fs::path> executable_dir() {
  auto path = executable_path();
  if (!path) return std::nullopt;
  return path->parent_path();
}

// The folder an environment variable names, when it is an absolute path;
// else the known folder it stands for (the system sets both alike, but the
// variable may be pointed elsewhere).
std::optional<fs::path> env_or_known_folder(const char* name, REFKNOWNFOLDERID id) {
  if (auto value = non_empty_env(name)) {
    fs::path folder = win::path_of(*value);
    if (folder.is_absolute()) return folder;
  }
  return known_folder(id);
}

// Roaming: the saved phones and preferences, which the connection watcher
// (a script reading %APPDATA%) finds there too.
std::optional<fs::path> user_data_root() { return env_or_known_folder("APPDATA", FOLDERID_RoamingAppData); }

std::optional<fs::path> local_data_root() { return env_or_known_folder("LOCALAPPDATA", FOLDERID_LocalAppData); }

std::optional<fs::path> documents_dir() { return known_folder(FOLDERID_Documents); }

std::optional<fs::path> videos_dir() { return known_folder(FOLDERID_Videos); }

std::string local_time_for_file_name(uint64_t unix_seconds) {
  auto t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_s(&local, &t) != 0) return "0000-00-00 00-00-00";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
  return text;
}

std::optional<fs::path> home_dir() {
  if (auto profile = non_empty_env("USERPROFILE")) return win::path_of(*profile);
  return known_folder(FOLDERID_Profile);
}

fs::path temp_dir() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return fs::path(L"C:\\Windows\\Temp");
  fs::path folder(std::wstring(buffer, n));
  // GetTempPathW ends the folder with a backslash; the other systems' answer does not.
  if (folder.has_filename()) return folder;
  return folder.parent_path();
}

std::optional<fs::path> find_on_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  fs::path given = win::path_of(name);
  if (name.find_first_of("/\\:") != std::string::npos) {
    return program_in(given.parent_path(), given.filename());
  }
  std::string path = get_env("PATH").value_or("");
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // Entries may be quoted when they hold a ';'-free name with blanks.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      if (auto found = program_in(win::path_of(dir), given)) return found;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string executable_name(const std::string& base) { return base + ".exe"; }

std::filesystem::path path_from_utf8(std::string_view text) { return win::path_of(text); }

std::string utf8_of(const std::filesystem::path& path) { return win::utf8(path.native()); }

}  // namespace orvane::platform
