// The engine's configuration: every environment variable the engine itself
// reads, read once at start into one value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvane::engine {

struct EngineConfig {
  bool no_dialog = false;                                  // HALVERO_NO_DIALOG present
  bool no_window = false;                                  // HALVERO_NO_OPEN present
  std::optional<std::string> adb;                          // HALVERO_ADB, as given
  std::optional<uint64_t> autostop_seconds;                // HALVERO_AUTOSTOP_SECONDS, a plain number
  std::optional<std::string> device_alias;                 // ORVANE_DEVICE_ALIAS, trimmed, not blank
  std::optional<std::string> wifi_address;                 // ORVANE_WIFI_ADDRESS, trimmed, not blank
  std::optional<std::filesystem::path> transport_file;     // ORVANE_TRANSPORT_FILE, not empty
  std::optional<std::filesystem::path> game_hint_file;     // ORVANE_GAME_HINT_FILE, not empty
  std::optional<std::filesystem::path> keybindings_file;   // ORVANE_KEYBINDINGS_FILE, as given
  std::optional<std::filesystem::path> window_state_file;  // ORVANE_WINDOW_STATE_FILE, not empty
  bool clipboard_sync = true;                              // ORVANE_CLIPBOARD_SYNC other than "off"
};

// A lookup of one variable: its value, or nullopt when absent.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

EngineConfig read_engine_config(const EnvLookup& lookup);
// The same from this process's environment.
EngineConfig engine_config_from_environment();

}  // namespace orvane::engine
