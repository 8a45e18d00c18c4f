// The saved phones: the Device record, the devices file and the five commands
// that read and change the list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.h"

namespace orvane::devices {

struct Device {
  uint64_t id = 0;
  std::string alias;
  std::string host_port;              // "ip:port", may be empty (added over USB)
  std::optional<std::string> serial;  // hardware serial, when known

  bool operator==(const Device&) const = default;
};

// {"id", "alias", "host_port", "serial"} in that order; serial null when absent.
nlohmann::ordered_json to_json(const Device& device);
nlohmann::ordered_json to_json(const std::vector<Device>& devices);

// The part of an address before the first ":" (the whole text without one).
std::string_view host_of(std::string_view host_port);

// The identity rule: serials decide when both sides have one, else the hosts
// (ports ignored); an empty candidate host never matches.
bool same_device(const Device& saved, std::string_view host_port,
                 const std::optional<std::string>& serial);

// The file's text: a JSON array, two-space layout, no final line feed.
Result<std::string> format_devices(const std::vector<Device>& devices);
// Parses the file's text; any wrong shape is an error.
Result<std::vector<Device>> parse_devices(std::string_view text);

// Adds the candidate, or merges it into the first matching device and drops
// the other devices that match the same candidate.
void upsert_device(std::vector<Device>& devices, const std::string& alias, const std::string& host_port,
                   const std::optional<std::string>& serial);

// devices.json in the per-user data folder (the folder is created).
Result<std::filesystem::path> devices_file_path();

// Reading never fails: an unreadable or malformed file reads as an empty list.
std::vector<Device> read_devices_at(const std::filesystem::path& file);
// Writes through a temporary file and a rename, so the file is always
// complete, holding "<file>.lock" meanwhile. A present file that is empty or
// malformed is first kept aside as "<file>.damaged-<seconds>" so that nothing
// the user had is lost; one that cannot be read at all fails the write.
Status write_devices_at(const std::filesystem::path& file, const std::vector<Device>& devices);

std::vector<Device> read_devices();
Status write_devices(const std::vector<Device>& devices);

// Commands. Each answers the whole list after the change.
std::vector<Device> list_devices();
Result<std::vector<Device>> add_device(const std::string& alias, const std::string& host_port,
                                       const std::optional<std::string>& serial);
Result<std::vector<Device>> update_device(uint64_t id, const std::optional<std::string>& alias,
                                          const std::optional<std::string>& host_port,
                                          const std::optional<std::string>& serial);
Result<std::vector<Device>> remove_device(uint64_t id);
std::vector<Device> reconcile_devices();

}  // namespace orvane::devices
