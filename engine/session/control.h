// The control channel's engine side: control records to the phone, the status
// reader for the phone's panel reports, and the panel heartbeat.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/result.h"
#include "engine/session/context.h"
#include "platform/net.h"

namespace orvane::engine {

// Sends one record (header plus payload) under the control slot's lock, with one
// reconnect of the socket when the write fails.
Status send_control_record(ViewerContext& ctx, uint8_t kind, uint8_t action, int32_t arg1,
                           int32_t arg2, int32_t arg3, std::span<const uint8_t> payload = {});
Status send_control(ViewerContext& ctx, uint8_t kind, uint8_t action, int32_t arg1 = 0,
                    int32_t arg2 = 0, int32_t arg3 = 0);
// A text record for 1 to 4096 bytes; any other length sends nothing and succeeds.
Status send_control_text(ViewerContext& ctx, std::string_view text);

// The PC's clip for the phone's clipboard (1 to MAX_CLIPBOARD_BYTES bytes), kept
// there and, with `paste`, pasted into the focused app.
Status send_control_clipboard(ViewerContext& ctx, std::string_view text, bool paste);
// Asks the agent to send the phone's clip each time the user copies; nothing
// when the session's clipboard sync is off.
Status watch_phone_clipboard(ViewerContext& ctx);

// Reads 8-byte status records from `stream` on a thread of its own and keeps
// `panel_off` (and the count of refused panel requests) up to date until the stream ends.
void start_status_reader(const ContextPtr& ctx, platform::Socket stream);
// Reads status records until the stream ends (the body of that thread).
void read_status_records(ViewerContext& ctx, platform::Socket& stream);

// Every second until the session stops: a ping while the phone's panel is off,
// so the agent keeps it off.
void run_panel_heartbeat(const ContextPtr& ctx);

}  // namespace orvane::engine
