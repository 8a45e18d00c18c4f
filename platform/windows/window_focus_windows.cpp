// Bringing another process's window to the front is not in this Windows build
// yet (it comes with the app window); the answer is "not in front", which the
// callers already handle as a window they could not raise.
#include "app/mirrors/window_focus.h"

namespace orvane::mirrors {

bool focus_process_window(uint32_t /*pid*/) { return false; }

}  // namespace orvane::mirrors
