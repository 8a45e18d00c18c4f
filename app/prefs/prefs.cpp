#include "app/prefs/prefs.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/paths.h"

namespace orvane::prefs {

namespace fs = std::filesystem;

Result<fs::path> data_dir() {
  auto root = platform::user_data_root();
  if (!root) return fail("could not resolve the per-user data folder");
  fs::path dir = *root / kAppIdentifier;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("could not create " + platform::utf8_of(dir) + ": " + ec.message());
  return dir;
}

Result<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("could not read " + platform::utf8_of(file));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("could not read " + platform::utf8_of(file));
  return ss.str();
}

std::string get_theme() {
  auto dir = data_dir();
  if (!dir) return "light";
  auto text = read_file(*dir / "theme.json");
  if (!text) return "light";
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return "light";
  auto it = parsed.find("theme");
  if (it == parsed.end() || !it->is_string()) return "light";
  return it->get<std::string>();
}

Status set_theme(const std::string& theme) {
  auto dir = data_dir();
  if (!dir) return dir.err();
  std::string content;
  try {
    content = nlohmann::json{{"theme", theme}}.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return platform::write_file_atomically(*dir / "theme.json", content);
}

std::string get_keybindings() {
  auto dir = data_dir();
  if (!dir) return "{}";
  auto text = read_file(*dir / "keybindings.json");
  if (!text) return "{}";
  if (!nlohmann::json::accept(*text)) return "{}";
  return *text;
}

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
  auto dir = data_dir();
  if (!dir) return dir.err();
  return platform::write_file_atomically(*dir / "keybindings.json", bindings);
}

}  // namespace orvane::prefs
