// The per-user data folder and the two preference files kept in it: the
// desktop theme (theme.json) and the mirror window's shortcuts
// (keybindings.json). Reads fall back to defaults; writes are atomic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace orvane::prefs {

inline constexpr const char* kAppIdentifier = "com.vobra.assistant";

// The per-user data folder "com.vobra.assistant" (roaming on Windows),
// created with its parents. The first call of a run moves in what earlier
// versions kept in the machine's local folder (move_old_data).
Result<std::filesystem::path> data_dir();
// "com.vobra.assistant" in the machine's own per-user folder: the web view's
// storage, which must not roam. Not created here.
std::optional<std::filesystem::path> local_data_dir();
// Moves every file of `old_dir` that `new_dir` lacks into `new_dir`; folders
// (the web view's storage) stay. Files that cannot be moved stay too.
void move_old_data(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// Reads a whole file (at most kMaxFileBytes); an error text when it cannot be read.
inline constexpr std::uintmax_t kMaxFileBytes = 64u << 20;
Result<std::string> read_file(const std::filesystem::path& file);

// Theme: "light" unless theme.json holds an object with a text member "theme".
std::string get_theme();
// Writes {"theme": value} to theme.json; the value is stored unchanged.
Status set_theme(const std::string& theme);

// The file's text unchanged when it is JSON, else "{}".
std::string get_keybindings();
// Checks the text (JSON, an object, every value a text) and writes it unchanged.
Status set_keybindings(const std::string& bindings);

// Mirror windows share the clipboard with the phone unless mirror.json holds
// {"clipboard_sync": false}.
bool get_clipboard_sync();
Status set_clipboard_sync(bool on);

}  // namespace orvane::prefs
