// Where things are on this system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// Folder that holds the running executable.
std::optional<std::filesystem::path> executable_dir();
// Full path of the running executable.
std::optional<std::filesystem::path> executable_path();
// Per-user application data root, the one that follows the user between
// machines (APPDATA, roaming; $XDG_DATA_HOME or ~/.local/share).
std::optional<std::filesystem::path> user_data_root();
// Per-user data of this machine only, for caches such as a web view's
// storage (LOCALAPPDATA; the same as user_data_root here).
std::optional<std::filesystem::path> local_data_root();
// The user's documents folder (USERPROFILE\Documents; XDG documents dir or ~/Documents).
std::optional<std::filesystem::path> documents_dir();
// The user's videos folder (the Videos known folder; XDG videos dir or ~/Videos).
std::optional<std::filesystem::path> videos_dir();
// Local date and time of a Unix time as "YYYY-MM-DD HH-MM-SS", for file names
// (no characters Windows refuses in a name).
std::string local_time_for_file_name(uint64_t unix_seconds);
// Home folder used for ".android" (USERPROFILE, else HOME).
std::optional<std::filesystem::path> home_dir();
// System temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();
// Searches PATH for an executable regular file named `name` (first match wins);
// a name with a folder part is checked as given.
std::optional<std::filesystem::path> find_on_path(const std::string& name);
// File names an executable may have here, in preference order ("adb" -> {"adb"}; on Windows {"adb.exe", "adb"}).
std::string executable_name(const std::string& base);

// Text and paths: every module keeps paths as UTF-8 text; these are the one
// way between that text and the system's path type (on Windows the path is
// UTF-16, and the plain std::string constructor would read the bytes in the
// local code page). Invalid UTF-8 never throws: it becomes U+FFFD on Windows
// and stays as the bytes it was here.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

}  // namespace orvane::platform
