/*
 * Turns one raw line of the events file into short readable text. The leading time is cut off, the
 * rest is split into key=value fields, and the first word picks the wording. Codes without a known
 * name are shown by number instead of being dropped, so "812 motion action=0 count=1 x0=540.2
 * y0=1170" gives "touch down 540 1170".
 */
#include "tools/phone-sim/events.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

namespace orvane::phone_sim {
namespace {

// Words without "=" are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> fields(std::string_view text) {
  std::map<std::string, std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}

// Rounds to the nearest whole pixel; a missing coordinate arrives as empty text and gives 0.
std::string pixels(const std::string& value) {
  const double v = std::strtod(value.c_str(), nullptr);
  return std::to_string(std::llround(v));
}

}  // namespace

std::optional<std::string> describe_event(std::string_view line) {
  // Lines start with the time in milliseconds.
  const auto space = line.find(' ');
  if (space != std::string_view::npos && space > 0 &&
      line.substr(0, space).find_first_not_of("0123456789") == std::string_view::npos) {
    line.remove_prefix(space + 1);
  }
  // Returned whole before the split, because typed text may itself hold spaces or "=".
  if (line.starts_with("text ") || line.starts_with("agent start held ")) return std::string(line);
  auto f = fields(line);
  if (line.starts_with("motion ")) {
    const int action = std::atoi(f["action"].c_str());
    const int count = std::atoi(f["count"].c_str());
    // Scrolls are handled first, as they report a scroll amount and not a list of pointers.
    if (action == 8) return "scroll " + pixels(f["x0"]) + " " + pixels(f["y0"]) + " " + f["vscroll0"];
    static const std::map<int, std::string> names = {{0, "down"}, {1, "up"}, {2, "move"}, {3, "cancel"},
                                                     {0x105, "pointer-down"}, {0x106, "pointer-up"}};
    const auto it = names.find(action);
    std::string text = "touch " + (it != names.end() ? it->second : "action-" + std::to_string(action));
    // The limit of ten keeps a wrong count from producing an endless line.
    for (int i = 0; i < count && i < 10; ++i) {
      text += " " + pixels(f["x" + std::to_string(i)]) + " " + pixels(f["y" + std::to_string(i)]);
    }
    return text;
  }
  if (line.starts_with("key ")) {
    return std::string("key ") + (f["action"] == "0" ? "down " : f["action"] == "1" ? "up " : "action-" + f["action"] + " ") +
           f["code"];
  }
  if (line.starts_with("power ")) {
    static const std::map<std::string, std::string> modes = {{"0", "off"}, {"1", "doze"}, {"2", "on"}, {"3", "doze-suspend"}};
    const auto it = modes.find(f["mode"]);
    return "panel " + (it != modes.end() ? it->second : "mode-" + f["mode"]);
  }
  return std::nullopt;
}

}  // namespace orvane::phone_sim
