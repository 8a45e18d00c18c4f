// The viewer's recording and capture routes: the page starts and stops a
// recording of the mirror and sends the picture it shows to be saved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "engine/recorder/recorder.h"
#include "engine/server/server.h"
#include "engine/session/context.h"
#include "platform/net.h"

namespace orvane::engine {

// GET record (action empty) and POST record?action=start|stop: answers the
// recording's state as JSON.
Status handle_record(const ContextPtr& ctx, platform::Socket& socket, std::string_view action);
// POST capture: the PNG is the request body (`early`: its bytes already read
// with the head). Answers where it was saved, or why not.
Status handle_capture(const ContextPtr& ctx, platform::Socket& socket, const Request& request, std::string_view early);

std::string recording_json(const recorder::RecordingStatus& status, std::optional<std::string> error = {});

}  // namespace orvane::engine
