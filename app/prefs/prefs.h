// The per-user data folder and the two preference files kept in it: the
// desktop theme (theme.json) and the mirror window's shortcuts
// (keybindings.json). Reads fall back to defaults; writes are atomic.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace orvane::prefs {

inline constexpr const char* kAppIdentifier = "com.vobra.assistant";

// The per-user data folder "com.vobra.assistant", created with its parents.
Result<std::filesystem::path> data_dir();

// Reads a whole file; an error text when it cannot be read.
Result<std::string> read_file(const std::filesystem::path& file);

// Theme: "light" unless theme.json holds an object with a text member "theme".
std::string get_theme();
// Writes {"theme": value} to theme.json; the value is stored unchanged.
Status set_theme(const std::string& theme);

// The file's text unchanged when it is JSON, else "{}".
std::string get_keybindings();
// Checks the text (JSON, an object, every value a text) and writes it unchanged.
Status set_keybindings(const std::string& bindings);

}  // namespace orvane::prefs
