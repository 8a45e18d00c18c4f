// Window focus on X11: the window is found by its _NET_WM_PID and title, and
// raised through the window manager (_NET_ACTIVE_WINDOW) when one runs, else
// by raising it and giving it the input focus directly.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/window_focus.h"

// Xlib's per-display hooks; its helper macros are not wanted here.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace orvane::platform {

namespace {

// Windows of other processes may vanish while we look at them: X errors are
// expected. They are caught on this connection alone, by its own per-display
// error hook, so the process-wide handler (the toolkit's, on the UI thread) is
// never touched from here.
Bool drop_x_error(Display*, XErrorEvent*, xError*) { return False; }

struct Display_ {
  Display* d = XOpenDisplay(nullptr);
  Display_() {
    if (d == nullptr) return;
    for (int code = 1; code < 256; ++code) XESetWireToError(d, code, drop_x_error);
  }
  ~Display_() {
    if (d != nullptr) {
      XSync(d, False);
      XCloseDisplay(d);
    }
  }
  Display_(const Display_&) = delete;
  Display_& operator=(const Display_&) = delete;
};

// Reads a property as a list of 32-bit items (returned by Xlib as longs).
std::vector<unsigned long> long_property(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && actual == type) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

std::string text_property(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

// The title cut to 128 UTF-16 units, as a title buffer of that size would hold.
std::string cut_title(const std::string& title) {
  std::size_t units = 0, i = 0;
  while (i < title.size()) {
    const auto c = static_cast<unsigned char>(title[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    const std::size_t cost = len == 4 ? 2 : 1;
    if (units + cost > 127) break;  // the last unit of the buffer ends the text
    units += cost;
    i += len;
  }
  return title.substr(0, i);
}

std::vector<Window> top_level_windows(Display* d) {
  const Window root = DefaultRootWindow(d);
  auto clients = long_property(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW);
  if (!clients.empty()) return {clients.begin(), clients.end()};
  Window root_out = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(d, root, &root_out, &parent, &children, &count) != 0 && children != nullptr) {
    out.assign(children, children + count);
    XFree(children);
  }
  return out;
}

bool window_manager_running(Display* d) {
  const Window root = DefaultRootWindow(d);
  auto check = long_property(d, root, XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW);
  return !check.empty() && check.front() != 0;
}

bool is_iconic(Display* d, Window w) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  auto state = long_property(d, w, wm_state, wm_state);
  return !state.empty() && state.front() == IconicState;
}

Window active_window(Display* d) {
  if (window_manager_running(d)) {
    auto active = long_property(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
    return active.empty() ? 0 : active.front();
  }
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return focus;
}

}  // namespace

bool focus_process_window(uint32_t pid, std::string_view preferred_title) {
  Display_ display;
  Display* d = display.d;
  if (d == nullptr) return false;
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);

  std::optional<Window> chosen, fallback;
  for (Window w : top_level_windows(d)) {
    auto owner = long_property(d, w, net_wm_pid, XA_CARDINAL);
    if (owner.empty() || owner.front() != pid) continue;
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, w, &attrs) == 0) continue;
    // A minimised window is unmapped on X11 but still counts as shown.
    if (attrs.map_state != IsViewable && !is_iconic(d, w)) continue;
    std::string title = text_property(d, w, net_wm_name, utf8);
    if (title.empty()) title = text_property(d, w, XA_WM_NAME, XA_STRING);
    title = cut_title(title);
    if (!preferred_title.empty() && title.rfind(preferred_title, 0) == 0) {
      chosen = w;
      break;
    }
    if (!fallback && !title.empty()) fallback = w;
  }
  const std::optional<Window> target = chosen ? chosen : fallback;
  if (!target) return false;
  const Window w = *target;

  if (window_manager_running(d)) {
    // The window manager restores and activates the window on this request.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // source: a pager-like tool acting for the user
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    if (is_iconic(d, w)) XMapRaised(d, w);
  } else {
    XMapRaised(d, w);
    XSync(d, False);
    // The window must be viewable before it can take the focus.
    for (int i = 0; i < 50; ++i) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(d, w, &attrs) != 0 && attrs.map_state == IsViewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
  XSync(d, False);
  for (int i = 0; i < 50; ++i) {
    if (active_window(d) == w) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace orvane::platform
