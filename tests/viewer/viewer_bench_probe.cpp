// The benchmark's helper for the WebKitGTK roads (window.test.js reads the stamp with it too):
//
//   viewer_bench_probe window URL TITLE WIDTH HEIGHT
//       a bare WebKitGTK window of WIDTH x HEIGHT (the engine window's size, so
//       both roads paint the same pixels) showing URL with the engine window's
//       web settings, until it is ended
//   viewer_bench_probe read TITLE SECONDS PICTURE_WIDTH PICTURE_HEIGHT
//       reads the phone's clock stamp off the window titled TITLE on the X screen,
//       every 2 ms for SECONDS; prints {"width":W,"height":H,"delays":[ms...],
//       "seen":[stamp...]} (W x H: the window's size), a delay
//       being the wall time a new stamp was first seen minus the stamp (a replayed
//       picture's stamp may be minutes old: the reader works that out)
//
//   viewer_bench_probe first TITLE SECONDS PICTURE_WIDTH PICTURE_HEIGHT
//       waits for the window titled TITLE, then for the first clock stamp in
//       it; prints the wall clock (ms) of each: {"window_ms":W,"picture_ms":P}
//
//   viewer_bench_probe version
//       prints the version of the WebKitGTK library it runs with
//
// The picture is assumed fitted into the window and centred, as both pages lay it out.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

int run_window(const char* url, const char* title, int width, int height) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_move(GTK_WINDOW(window), 840, 0);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "website-policies", policies, nullptr));
  g_object_unref(policies);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

std::string window_name(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success && data) {
    name.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return name;
}

Window find_window(Display* d, Window root, const std::string& title) {
  Window r, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    if (window_name(d, children[i]) == title) found = children[i];
  }
  for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, children[i], title);
  if (children) XFree(children);
  return found;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The phone's clock stamp in the picture the window shows now, if it shows one.
struct Look {
  int width = 0;
  int height = 0;
  std::optional<int64_t> stamp;
};

std::optional<Look> look(Display* d, Window w, int pw, int ph) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return std::nullopt;
  Look seen{a.width, a.height, std::nullopt};
  const int b = std::max(8, pw / 44);
  const double scale = std::min(static_cast<double>(a.width) / pw, static_cast<double>(a.height) / ph);
  const double ox = (a.width - pw * scale) / 2, oy = (a.height - ph * scale) / 2;
  const int y = static_cast<int>(oy + (ph - 2 * b + b / 2.0) * scale);
  if (a.map_state != IsViewable || y < 0 || y >= a.height) return seen;
  XImage* img = XGetImage(d, w, 0, y, static_cast<unsigned>(a.width), 1, AllPlanes, ZPixmap);
  if (!img) return seen;
  auto lit = [&](int i) {
    const int x = static_cast<int>(ox + (i * b + b / 2.0) * scale);
    if (x < 0 || x >= a.width) return false;
    const unsigned long p = XGetPixel(img, x, 0);
    return ((p >> 16) & 0xff) > 128;
  };
  if (lit(1) && !lit(2)) {
    int64_t low = 0;
    for (int i = 0; i < 40; ++i) low = low * 2 + (lit(i + 3) ? 1 : 0);
    const int64_t now = wall_ms();
    const int64_t span = int64_t{1} << 40;
    seen.stamp = now - ((((now - low) % span) + span) % span);
  }
  XDestroyImage(img);
  return seen;
}

int run_read(const std::string& title, double seconds, int pw, int ph) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "viewer_bench_probe: no display\n");
    return 1;
  }
  const Window w = find_window(d, DefaultRootWindow(d), title);
  if (!w) {
    std::fprintf(stderr, "viewer_bench_probe: no window titled %s\n", title.c_str());
    std::printf("{\"width\":0,\"height\":0,\"delays\":[],\"seen\":[]}\n");
    return 1;
  }
  std::vector<int64_t> delays, seen;
  int64_t last = -1;
  int width = 0, height = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    auto now_seen = look(d, w, pw, ph);
    if (!now_seen) break;
    width = now_seen->width;
    height = now_seen->height;
    if (auto stamp = now_seen->stamp; stamp && *stamp != last) {
      const int64_t now = wall_ms();
      if (last != -1 && now - *stamp >= 0) {
        delays.push_back(now - *stamp);
        seen.push_back(*stamp);
      }
      last = *stamp;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string out = "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + ",\"delays\":[";
  for (std::size_t i = 0; i < delays.size(); ++i) out += (i ? "," : "") + std::to_string(delays[i]);
  out += "],\"seen\":[";
  for (std::size_t i = 0; i < seen.size(); ++i) out += (i ? "," : "") + std::to_string(seen[i]);
  out += "]}";
  std::printf("%s\n", out.c_str());
  XCloseDisplay(d);
  return 0;
}

// Waits for the window titled TITLE and then for its first picture of the
// phone; prints {"window_ms":W,"picture_ms":P}, the wall clock when each was
// first seen (0: not within SECONDS).
int run_first(const std::string& title, double seconds, int pw, int ph) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "viewer_bench_probe: no display\n");
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  Window w = 0;
  int64_t window_ms = 0, picture_ms = 0;
  while (std::chrono::steady_clock::now() < end && picture_ms == 0) {
    if (!w) w = find_window(d, DefaultRootWindow(d), title);
    if (w) {
      auto seen = look(d, w, pw, ph);
      if (!seen) {
        w = 0;  // gone again: look for the next one
      } else {
        XWindowAttributes a;
        if (window_ms == 0 && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) window_ms = wall_ms();
        if (seen->stamp) picture_ms = wall_ms();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(w ? 2 : 5));
  }
  std::printf("{\"window_ms\":%lld,\"picture_ms\":%lld}\n", static_cast<long long>(window_ms),
              static_cast<long long>(picture_ms));
  XCloseDisplay(d);
  return picture_ms ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%u.%u.%u\n", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
    return 0;
  }
  if (argc == 6 && std::strcmp(argv[1], "window") == 0) {
    return run_window(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (argc == 6 && std::strcmp(argv[1], "read") == 0) {
    return run_read(argv[2], std::atof(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  if (argc == 6 && std::strcmp(argv[1], "first") == 0) {
    return run_first(argv[2], std::atof(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  }
  std::fprintf(stderr,
               "usage: viewer_bench_probe version | window URL TITLE WIDTH HEIGHT | read|first TITLE SECONDS PICTURE_WIDTH "
               "PICTURE_HEIGHT\n");
  return 2;
}
