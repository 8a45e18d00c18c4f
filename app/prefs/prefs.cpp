/*
 * Keeps the user's settings as small JSON files in one per-user folder. The getters fall back to a
 * default when a file is missing or unusable, while the setters report failure as a Status. Both
 * go through data_dir(), which creates the folder and, once per process, brings over files from
 * the older place, so a setting is not read before that move has been tried.
 */
#include "app/prefs/prefs.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/try.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace orvane::prefs {

namespace fs = std::filesystem;

// Moves only regular files directly inside the old folder. A failure is not reported: the file
// stays where it is and is tried again in a later run.
void move_old_data(const fs::path& old_dir, const fs::path& new_dir) {
  std::error_code ec;
  if (old_dir == new_dir || !fs::is_directory(old_dir, ec)) return;
  for (fs::directory_iterator it(old_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, which the loop condition tests, so trouble with one file does not end
    // the walk.
    std::error_code step;
    if (!it->is_regular_file(step)) continue;
    const fs::path target = new_dir / it->path().filename();
    if (fs::exists(target, step) || step) continue;  // the newer place wins
    fs::rename(it->path(), target, step);
    if (step) {
      // Another volume: copy, and drop the old file only once the copy is whole.
      std::error_code copied;
      if (fs::copy_file(it->path(), target, fs::copy_options::none, copied)) fs::remove(it->path(), copied);
    }
  }
}

std::optional<fs::path> local_data_dir() {
  auto root = platform::local_data_root();
  if (!root) return std::nullopt;
  return *root / kAppIdentifier;
}

Result<fs::path> data_dir() {
  auto root = platform::user_data_root();
  if (!root) return fail("could not resolve the per-user data folder");
  fs::path dir = *root / kAppIdentifier;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("could not create " + platform::utf8_of(dir) + ": " + ec.message());
  // Earlier versions kept these files in the local folder, where the
  // connection watcher never looked.
  static std::once_flag moved;
  // Runs only after the new folder exists, since the files are moved into it. Other threads
  // arriving here wait until the move is done.
  std::call_once(moved, [&] {
    if (auto old_dir = local_data_dir()) move_old_data(*old_dir, dir);
  });
  return dir;
}

Result<std::string> read_file(const fs::path& file) {
  // Read with the sharing that lets a writer replace the file meanwhile.
  auto text = TRY(platform::read_file_if_present(file, kMaxFileBytes));
  // Reading errors have already returned through TRY, so an empty optional here means that the
  // file is not there.
  if (!text) return fail("could not read " + platform::utf8_of(file));
  return std::move(*text);
}

std::string get_theme() {
  auto dir = data_dir();
  if (!dir) return "light";
  auto text = read_file(*dir / "theme.json");
  if (!text) return "light";
  // With exceptions turned off, broken JSON comes back as a discarded value, tested on the next
  // line.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return "light";
  auto it = parsed.find("theme");
  if (it == parsed.end() || !it->is_string()) return "light";
  return it->get<std::string>();
}

Status set_theme(const std::string& theme) {
  auto dir = TRY(data_dir());
  std::string content;
  // dump() throws when the string is not valid UTF-8; the catch turns that into a Status.
  try {
    content = nlohmann::json{{"theme", theme}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return platform::write_file_atomically(dir / "theme.json", content);
}

// Returns the stored text itself after a syntax check, not a re-serialised copy.
std::string get_keybindings() {
  auto dir = data_dir();
  if (!dir) return "{}";
  auto text = read_file(*dir / "keybindings.json");
  if (!text) return "{}";
  if (!nlohmann::json::accept(*text)) return "{}";
  return *text;
}

// Everything is checked before the disk is touched, so rejected input leaves the old file alone.
// The original text is written, which keeps the caller's key order and spacing. An empty object is
// accepted.
Status set_keybindings(const std::string& bindings) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(bindings);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(std::string("shortcuts are not valid JSON: ") + e.what());
  }
  if (!parsed.is_object()) return fail("shortcuts must be an object of action -> shortcut");
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return fail("every shortcut must be text");
  }
  auto dir = TRY(data_dir());
  return platform::write_file_atomically(dir / "keybindings.json", bindings);
}

bool get_clipboard_sync() {
  auto dir = data_dir();
  if (!dir) return true;
  auto text = read_file(*dir / "mirror.json");
  if (!text) return true;
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return true;
  auto it = parsed.find("clipboard_sync");
  // Only an explicit false turns this off: a missing key or a 0, which is not a boolean, still
  // gives true.
  return it == parsed.end() || !it->is_boolean() || it->get<bool>();
}

Status set_clipboard_sync(bool on) {
  auto dir = data_dir();
  if (!dir) return dir.err();
  return platform::write_file_atomically(*dir / "mirror.json", nlohmann::json{{"clipboard_sync", on}}.dump());
}

}  // namespace orvane::prefs
