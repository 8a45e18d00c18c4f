// The transport-file registry: device key -> the path of the file in which
// that device's engine writes its link kind ("usb" or "wifi").
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvane::mirrors {

// Adds or replaces the key's path. Entries are never removed during a run.
void remember_transport_file(const std::string& key, const std::string& path);

// The link kind each key's file reports: "usb", "wifi", or "" when the key has
// no file, the file is missing or unreadable, or holds anything else.
// Reads under the registry's lock.
std::map<std::string, std::string> read_link_kinds(const std::vector<std::string>& keys);

}  // namespace orvane::mirrors
