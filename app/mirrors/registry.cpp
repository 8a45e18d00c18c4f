/*
 * Keeps the device key to engine pid map in one function-local static and reaches it through
 * Guarded::with, so a lookup, a copy of the keys or a compare-and-erase runs as one step.
 */
#include "app/mirrors/registry.h"

namespace orvane::app {

Guarded<OpenMirrorMap>& open_mirrors() {
  static Guarded<OpenMirrorMap> registry;
  return registry;
}

std::optional<uint32_t> open_mirror_pid(const std::string& key) {
  auto found = open_mirrors().with([&](OpenMirrorMap& map) -> std::optional<uint32_t> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  return found.value_or(std::nullopt);
}

void add_open_mirror(const std::string& key, uint32_t pid) {
  open_mirrors().with([&](OpenMirrorMap& map) { map[key] = pid; });
}

bool remove_open_mirror(const std::string& key, uint32_t pid) {
  auto removed = open_mirrors().with([&](OpenMirrorMap& map) {
    auto it = map.find(key);
    // The compare and the erase share one with call, so no add_open_mirror can slip between them:
    // with 200 recorded, a late removal of pid 100 answers false.
    if (it == map.end() || it->second != pid) return false;
    map.erase(it);
    return true;
  });
  return removed.value_or(false);
}

std::vector<std::string> open_mirror_keys() {
  auto keys = open_mirrors().with([](OpenMirrorMap& map) {
    std::vector<std::string> out;
    out.reserve(map.size());
    for (const auto& entry : map) out.push_back(entry.first);
    return out;
  });
  return keys.value_or(std::vector<std::string>{});
}

}  // namespace orvane::app
