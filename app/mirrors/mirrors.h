// Mirror launching: one engine process per device, the open mirrors this run
// started, their link kind and bringing their windows to the front.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::mirrors {

struct OpenMirror {
  std::string key;   // the device key
  std::string kind;  // "usb", "wifi", or "" when the engine has not said yet
};
nlohmann::ordered_json to_json(const OpenMirror& m);
nlohmann::ordered_json to_json(const std::vector<OpenMirror>& list);

// Command: target = hostPort, else the preferred device; key = deviceKey, else
// the target.
std::string start_mirror(const std::optional<std::string>& host_port, const std::optional<std::string>& device_key,
                         const std::optional<std::string>& wifi_address, const std::optional<std::string>& alias);
std::string start_mirror_engine(const std::optional<std::string>& target, const std::optional<std::string>& key,
                                const std::optional<std::string>& wifi_address,
                                const std::optional<std::string>& alias);
// The device to mirror when none is named: the first ready Wi-Fi address in
// `adb devices -l`, else the first ready device of any kind.
std::optional<std::string> preferred_device_serial();
std::optional<std::string> preferred_device_in(const std::string& devices_output);

// The engine's environment, in order, for one launch.
std::vector<std::pair<std::string, std::string>> engine_environment(
    const std::string& transport_file, const std::optional<std::string>& wifi_address,
    const std::optional<std::string>& alias);

// Commands.
std::vector<OpenMirror> list_open_mirrors();
std::string focus_mirror(const std::string& key);

// Brings an engine's window to the front: the one titled "Orvane Connect ...",
// else any titled window of the process. Whether it is now in front.
bool focus_process_window(uint32_t pid);

}  // namespace orvane::mirrors
