/*
 * Turns environment variables into one EngineConfig through a lookup function, so the same parsing
 * serves the process environment and any other source of values. Each variable is handled on its
 * own, and an absent one leaves the field's default. An empty value counts as absent for some
 * fields and is kept for others.
 */
#include "engine/session/config.h"

#include "core/text/text.h"
#include "platform/process.h"
#include "platform/paths.h"

namespace orvane::engine {

EngineConfig read_engine_config(const EnvLookup& lookup) {
  auto trimmed = [&](const char* name) -> std::optional<std::string> {
    auto value = lookup(name);
    if (!value) return std::nullopt;
    auto t = text::trim_ascii(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  auto path = [&](const char* name) -> std::optional<std::filesystem::path> {
    auto value = lookup(name);
    if (!value || value->empty()) return std::nullopt;
    return platform::path_from_utf8(*value);
  };
  EngineConfig config;
  // Presence alone counts here: an empty value or "0" sets these flags too.
  config.no_dialog = lookup("HALVERO_NO_DIALOG").has_value();
  config.no_window = lookup("HALVERO_NO_OPEN").has_value();
  config.adb = lookup("HALVERO_ADB");
  if (auto autostop = lookup("HALVERO_AUTOSTOP_SECONDS")) config.autostop_seconds = text::parse_unsigned(*autostop);
  config.device_alias = trimmed("ORVANE_DEVICE_ALIAS");
  config.wifi_address = trimmed("ORVANE_WIFI_ADDRESS");
  config.transport_file = path("ORVANE_TRANSPORT_FILE");
  config.game_hint_file = path("ORVANE_GAME_HINT_FILE");
  config.window_state_file = path("ORVANE_WINDOW_STATE_FILE");
  // " off " turns the sync off, but "OFF" leaves it on: case matters.
  if (auto sync = lookup("ORVANE_CLIPBOARD_SYNC")) config.clipboard_sync = text::trim_ascii(*sync) != "off";
  if (auto keys = lookup("ORVANE_KEYBINDINGS_FILE")) config.keybindings_file = platform::path_from_utf8(*keys);
  return config;
}

EngineConfig engine_config_from_environment() {
  return read_engine_config([](const std::string& name) { return platform::get_env(name); });
}

}  // namespace orvane::engine
