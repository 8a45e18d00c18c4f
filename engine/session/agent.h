// Starting agents on the phone, their port forwards and loopback connections,
// and the clean-up that ends them: agent processes, forwards, the pushed archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/adb/adb.h"
#include "core/base/result.h"
#include "engine/session/context.h"
#include "platform/net.h"

namespace orvane::engine {

// The agents' Java classes and how long a start may take.
inline constexpr std::string_view kVideoAgentClass = "VideoStreamMain";
inline constexpr std::string_view kAudioAgentClass = "AudioStreamMain";
inline constexpr std::string_view kControlAgentClass = "ControlStreamMain";
inline constexpr uint32_t kReadyTimeoutSeconds = 5;
inline constexpr uint32_t kAgentConnectSeconds = 3;
// The longest one clean-up adb call (pkill, rm, forward --remove) may take.
inline constexpr std::chrono::milliseconds kCleanupAdbLimit{5'000};

// Runs adb with `args` (standard error kept, standard output dropped) and
// ends it when it takes longer than `limit`: a hung transport must not keep
// a closing session alive.
Result<adb::AdbResult> run_adb_within(const adb::AdbClient& adb, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit);

// The phone-side shell line that starts one agent class from the pushed archive.
// It holds only our own values (path, class, numbers, the hex token); adb's
// exec-out quotes each argument, so the line reaches `sh -c` as one word.
std::string agent_shell_command(std::string_view agent_path, std::string_view class_name,
                                std::string_view arguments);
// The port adb printed for `forward tcp:0`: a decimal number 1..65535 after trimming.
std::optional<uint16_t> parse_forward_port(std::string_view output);

// Starts an agent, waits for its readiness byte, forwards and connects its socket.
Result<AgentSocket> start_socket_agent(ViewerContext& ctx, std::string_view channel,
                                       std::string_view class_name, std::string_view socket_name,
                                       std::string_view arguments);
// Connects to 127.0.0.1:port, retrying every 50 ms until `seconds` have passed;
// the stream has Nagle off and a 2-second write limit.
Result<platform::Socket> connect_control_socket(uint16_t port, uint32_t seconds);
// Starts the control agent, its status reader, and stores the channel in the context.
Status start_control_agent(const ContextPtr& ctx);

// "pkill -f 'PATTERN'": the pattern single-quoted for the phone's shell.
std::string pkill_line(std::string_view pattern);
// Ends this session's agents of one class on the phone (pkill -f 'CLASS.*TOKEN').
void kill_remote_agents(ViewerContext& ctx, std::string_view channel, std::string_view class_name);
void remove_forward_for(ViewerContext& ctx, std::string_view channel, const std::string& serial,
                        const std::string& spec);
void remove_forward(ViewerContext& ctx, std::string_view channel, const std::string& spec);
// Ends every agent of this session on the phone, whatever its class. Killing
// an agent's adb child does not end the agent on the phone side, so the
// session's end runs this before deleting the archive.
void kill_session_agents(const adb::AdbClient& adb, const std::string& serial, std::string_view token);
// Deletes the pushed archive from the phone; the outcome is ignored.
void cleanup_stream_agent(const adb::AdbClient& adb, const std::string& serial,
                          const std::string& remote_path);

}  // namespace orvane::engine
