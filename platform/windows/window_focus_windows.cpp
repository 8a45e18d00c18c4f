// Bringing another process's window to the front is not in this Windows build
// yet (it comes with the app window); the answer is "not in front", which the
// callers already handle as a window they could not raise.
#include "platform/window_focus.h"

namespace orvane::platform {

bool focus_process_window(uint32_t /*pid*/, std::string_view /*preferred_title*/) { return false; }

}  // namespace orvane::platform
