// The session's loopback HTTP server: one accept thread, one thread per
// connection, every path under the session token.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "engine/session/context.h"
#include "platform/net.h"

namespace orvane::engine {

// Limits that keep a misbehaving client from exhausting the engine.
inline constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr uint32_t kRequestReadTimeoutMs = 5'000;
inline constexpr uint32_t kAcceptIdlePollMs = 10;
// The longest wait between accepts that keep failing.
inline constexpr uint32_t kAcceptRetryMaxMs = 500;

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
};

// The request line and header lines of one request head (without the final empty line).
Request parse_request_head(std::string_view head);

// Accepts connections on the (non-blocking) listener until the session stops.
Status serve(const ContextPtr& ctx, platform::Socket listener);
// Parses and answers one connection.
Status handle_request(const ContextPtr& ctx, platform::Socket connection);
// A complete plain response with Content-Length.
Status respond(platform::Socket& connection, std::string_view status, std::string_view type,
               std::string_view body);

// The first "key=value" piece of the query whose key matches byte for byte.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key);
std::optional<uint32_t> query_u32(std::string_view query, std::string_view key);
std::string html_escape(std::string_view text);

// The shortcut table: built-in bindings with the keybindings file laid over them.
std::string keybindings_json(const std::optional<std::string>& file_text);
// Same, reading the session's keybindings file.
std::string keybindings_json(const ViewerContext& ctx);

bool game_hint_dismissed(const ViewerContext& ctx);
void dismiss_game_hint(const ViewerContext& ctx);

std::string stats_json(const ViewerContext& ctx);
// The viewer page with its six placeholders filled for this session.
std::string render_page(const ViewerContext& ctx);
bool is_allowed_key_code(uint32_t code);
// GET clipboard?after=N: {"sync", "sequence"}, and "text" when the phone's clip
// is newer than copy N. Invalid UTF-8 is replaced, never thrown on.
std::string phone_clip_json(const ViewerContext& ctx, uint64_t after);

}  // namespace orvane::engine
