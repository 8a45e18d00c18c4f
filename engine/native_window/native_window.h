// The session's native viewer window: a native window with a web view showing the
// viewer page. One window per process.
#pragma once

#include <cstdint>

#include "core/base/result.h"
#include "engine/session/context.h"

namespace orvane::engine::native_window {

// Runs the window on the calling thread until the user closes it, request_close
// is called or the deadline passes; saves the placement on the way out.
Status run_viewer_window(const WindowRequest& request);
// Any thread: the new inner size (CSS pixels) becomes the aspect to keep and,
// while a window runs, its inner size.
void request_resize(uint32_t width, uint32_t height);
// Any thread: the running window closes within 200 ms.
void request_close();
// The three entry points above as the session's hooks.
WindowHooks hooks();

}  // namespace orvane::engine::native_window
