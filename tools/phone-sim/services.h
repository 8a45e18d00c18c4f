// The services a host opens on the phone: shell (protocol v1 and v2, with a
// command or interactive), exec, sync (push and pull), reboot and
// localabstract (the agents' sockets).
#pragma once

#include <filesystem>
#include <string>

#include "tools/phone-sim/phone.h"
#include "tools/phone-sim/transport.h"

namespace orvane::phone_sim {

ServiceStarter service_starter(Phone& phone);

// Connects to a Unix socket file, also when its path is longer than a socket
// address can hold. -1 on failure.
int connect_socket_file(const std::filesystem::path& path);
// Binds and listens on a new Unix socket file (same long-path handling).
int listen_socket_file(const std::filesystem::path& path);

// The socket file standing for an abstract socket name; nothing for names
// that cannot be a file name.
std::optional<std::filesystem::path> abstract_socket_path(const PhoneFolder& folder, std::string_view name);

inline constexpr std::size_t kSyncDataMax = 64 * 1024;
inline constexpr std::uint64_t kMaxPushBytes = 1ull << 30;

}  // namespace orvane::phone_sim
