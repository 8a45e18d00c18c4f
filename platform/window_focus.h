// Bringing another process's top-level window to the front.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::platform {

// Finds the visible top-level window of the process whose title begins with
// `preferred_title` (else its first window with a title), restores it when
// minimised and makes it the active window. Whether it is now in front.
bool focus_process_window(uint32_t pid, std::string_view preferred_title);

}  // namespace orvane::platform
