// One mirroring session from start to teardown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/adb/adb.h"
#include "core/base/result.h"
#include "engine/session/context.h"

namespace orvane::engine {

inline constexpr std::string_view ENGINE_VERSION = "0.1.14";

// The device size from `wm size` output: the last word of the form WxH with both
// sides parsing and non-zero (an override size, printed last, wins).
std::optional<Size> parse_screen_size(std::string_view output);
// The name from `getprop ro.product.model` output: trimmed, control characters
// dropped, at most 80 characters; nullopt when empty or "null".
std::optional<std::string> device_name_from_model(std::string_view output);
// HALVERO_AUTOSTOP_SECONDS as whole seconds; nullopt when unset or not a plain number.
std::optional<uint64_t> autostop_seconds();
// ORVANE_DEVICE_ALIAS trimmed, when set and not blank.
std::optional<std::string> device_alias();

// Runs the whole session for `serial`. The window hooks are empty in a build
// without the native window.
Status run_session(const adb::AdbClient& adb, const std::string& serial, const WindowHooks& window);

}  // namespace orvane::engine
