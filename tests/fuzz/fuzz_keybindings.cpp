// The keybindings file, as the app hands it to its page and as the engine lays
// it over the mirror window's built-in shortcuts.
#include <nlohmann/json.hpp>

#include "engine/server/server.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/prefs_home.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  // The engine embeds its table in the viewer page: it must stay a JSON object of texts.
  auto table = nlohmann::json::parse(engine::keybindings_json(std::string(text)), nullptr, false);
  fuzz::check(table.is_object(), "the shortcut table is a JSON object");
  for (const auto& [action, shortcut] : table.items()) fuzz::check(shortcut.is_string(), "every shortcut is text");

  fuzz::put_file(fuzz::private_data_dir() / "keybindings.json", text);
  fuzz::check(nlohmann::json::accept(prefs::get_keybindings()), "the app hands its page JSON");
  return 0;
}
