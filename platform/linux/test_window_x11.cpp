// A window of another process for the focus tests: a top-level X11 window with
// the given title and _NET_WM_PID, shown normally or as minimised.
//   orvane_test_window TITLE [--iconic]
// Prints "ready <window id>" once the window is in place; runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool iconic = argc > 2 && std::strcmp(argv[2], "--iconic") == 0;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "test window: cannot open display %s\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(unset)");
    return 3;
  }
  const Window root = DefaultRootWindow(d);
  Window w = XCreateSimpleWindow(d, root, 10, 10, 200, 100, 0, 0, 0xffffff);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const char* title = argv[1];
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
  XStoreName(d, w, title);
  XSelectInput(d, w, StructureNotifyMask);
  if (iconic) {
    // What a window manager records for a minimised window: unmapped, WM_STATE iconic.
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    const unsigned long state[2] = {IconicState, None};
    XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
  } else {
    XMapWindow(d, w);
    for (;;) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify) break;
    }
  }
  XSync(d, False);
  std::printf("ready %lu\n", w);
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
  }
}
