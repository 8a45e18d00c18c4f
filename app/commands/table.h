// The desktop app's command table: every command the page can call, with its
// arguments, its thread and its body.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.h"
#include "core/base/version.h"

namespace orvane::commands {

// What the window provides to the commands. Left empty by the headless
// command server: then set_theme repaints nothing and pick_file answers a text
// saying it needs the window.
struct AppHooks {
  std::function<void(const std::string& theme)> paint_caption;
  std::function<std::string()> pick_file;
};

inline constexpr std::string_view kAppVersion = kProductVersion;

std::vector<CommandSpec> command_table(const AppHooks& hooks);

}  // namespace orvane::commands
