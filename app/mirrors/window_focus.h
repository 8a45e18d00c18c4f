// Bringing another process's top-level window to the front.
#pragma once

#include <cstdint>

namespace orvane::mirrors {

// Finds the visible top-level window of the process whose title begins with
// "Orvane Connect" (else its first window with a title), restores it when
// minimised and makes it the active window. Whether it is now in front.
bool focus_process_window(uint32_t pid);

}  // namespace orvane::mirrors
