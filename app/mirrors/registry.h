// The open-mirror registry: which engine process this app started for which
// device key. One per app process, created empty on first use, kept under one
// lock, and lost when the app exits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/guarded.h"

namespace orvane::app {

using OpenMirrorMap = std::map<std::string, uint32_t>;  // device key -> engine pid

// The registry itself; each use holds the lock for one lookup, copy, insert or
// removal.
Guarded<OpenMirrorMap>& open_mirrors();

// The engine pid recorded for the key, if any.
std::optional<uint32_t> open_mirror_pid(const std::string& key);

// Records a newly started engine, replacing any entry for the key.
void add_open_mirror(const std::string& key, uint32_t pid);

// Removes the key only while it still maps to `pid`: a newer engine started
// for the same device keeps its entry. True when an entry was removed.
bool remove_open_mirror(const std::string& key, uint32_t pid);

// The keys, in the map's order.
std::vector<std::string> open_mirror_keys();

}  // namespace orvane::app
