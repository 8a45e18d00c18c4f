#include "engine/native_window/native_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "core/base/guarded.h"
#include "engine/native_window/window_rules.h"
#include "engine/viewer_page/page.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace orvane::engine::native_window {
namespace {

namespace fs = std::filesystem;

// Process-wide state shared with other threads, each item under its own lock.
Guarded<InnerSize> g_aspect;
Guarded<GMainContext*> g_sender;  // the running loop's context, null when none
std::atomic<bool> g_close{false};

// Everything below lives on the window's thread only.
struct Window {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  GMainLoop* loop = nullptr;
  std::string origin;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  InnerSize last_size;
};
Window* g_window = nullptr;

InnerSize current_aspect() {
  return g_aspect.with([](InnerSize& s) { return s; }).value_or(InnerSize{});
}

// The WM keeps the ratio while the user drags an edge (min aspect = max aspect).
void apply_geometry_hints(GtkWidget* window, InnerSize aspect) {
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(MIN_INNER_WIDTH);
  hints.min_height = static_cast<int>(MIN_INNER_HEIGHT);
  auto mask = GDK_HINT_MIN_SIZE;
  if (aspect.width != 0 && aspect.height != 0) {
    hints.min_aspect = hints.max_aspect = static_cast<double>(aspect.width) / aspect.height;
    mask = static_cast<GdkWindowHints>(mask | GDK_HINT_ASPECT);
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, mask);
}

void quit_loop() {
  if (g_window && g_window->loop && g_main_loop_is_running(g_window->loop)) g_main_loop_quit(g_window->loop);
}

gboolean on_tick(gpointer) {
  if (!g_window) return G_SOURCE_REMOVE;
  if (g_close.load() || (g_window->deadline && std::chrono::steady_clock::now() >= *g_window->deadline)) {
    quit_loop();
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  quit_loop();
  return TRUE;  // the window stays until its placement is saved
}

struct ResizeEvent {
  uint32_t width;
  uint32_t height;
};

// The usable area (logical pixels) of the monitor showing the window, else
// of the primary one; zero when there is none.
InnerSize work_area_of(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {static_cast<uint32_t>(std::max(area.width, 0)), static_cast<uint32_t>(std::max(area.height, 0))};
}

gboolean on_resize_event(gpointer data) {
  auto* event = static_cast<ResizeEvent*>(data);
  if (g_window && g_window->window) {
    // The page asks in good faith, but never for more than the screen can show.
    const InnerSize size = clamp_to_area({event->width, event->height}, work_area_of(g_window->window));
    apply_geometry_hints(g_window->window, size);
    g_window->last_size = size;
    gtk_window_resize(GTK_WINDOW(g_window->window), static_cast<int>(size.width), static_cast<int>(size.height));
  }
  return G_SOURCE_REMOVE;
}

gboolean on_wake(gpointer) {
  on_tick(nullptr);
  return G_SOURCE_REMOVE;
}

// Where the window manager does not hold the ratio (no WM at all, or one that
// ignores aspect hints), an outside resize is brought back to the aspect here.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer) {
  if (!g_window) return FALSE;
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                           GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_ICONIFIED))) {
    return FALSE;
  }
  InnerSize now{static_cast<uint32_t>(std::max(event->width, 1)), static_cast<uint32_t>(std::max(event->height, 1))};
  InnerSize before = g_window->last_size;
  g_window->last_size = now;
  InnerSize aspect = current_aspect();
  if (aspect.width == 0 || aspect.height == 0) return FALSE;
  double expected_height = static_cast<double>(now.width) * aspect.height / aspect.width;
  if (std::abs(expected_height - now.height) <= 2.0) return FALSE;
  DragEdge edge = now.width == before.width ? DragEdge::bottom : DragEdge::right;
  InnerSize locked = aspect_locked_size(edge, now, aspect.width, aspect.height);
  locked.width = std::max(locked.width, MIN_INNER_WIDTH);
  locked.height = std::max(locked.height, MIN_INNER_HEIGHT);
  g_window->last_size = locked;
  gtk_window_resize(GTK_WINDOW(widget), static_cast<int>(locked.width), static_cast<int>(locked.height));
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !g_window) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && navigation_allowed(g_window->origin, uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

GdkPixbuf* window_icon() {
  auto png = viewer_page::logo_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // The best filter GdkPixbuf has (a windowed-sinc like Lanczos).
      icon = gdk_pixbuf_scale_simple(full, 64, 64, GDK_INTERP_HYPER);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

int scale_factor() {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  return monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

// Whether the physical point lies on one of the monitors: their whole area,
// panels included, so a window saved over a panel keeps its place and size.
bool on_a_monitor(int32_t left, int32_t top) {
  GdkDisplay* display = gdk_display_get_default();
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    int64_t x0 = int64_t{area.x} * s, y0 = int64_t{area.y} * s;
    if (left >= x0 && left < x0 + int64_t{area.width} * s && top >= y0 && top < y0 + int64_t{area.height} * s) {
      return true;
    }
  }
  return false;
}

std::optional<WindowState> read_state_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return parse_window_state(text);
}

void save_state_file(const fs::path& path, GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  int s = gtk_widget_get_scale_factor(window);
  if (w <= 0 || h <= 0) return;
  WindowState state{x * s, y * s, static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  (void)platform::write_file_atomically(path, format_window_state(state));
}

std::optional<fs::path> state_file_path() {
  auto value = platform::get_env("ORVANE_WINDOW_STATE_FILE");
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

}  // namespace

Status run_viewer_window(const WindowRequest& request) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("no se pudo crear la ventana Orvane: no hay pantalla disponible (DISPLAY)");
  }
  auto origin = allowed_origin(request.url);
  if (!origin) return fail("la URL local de Orvane es invalida");

  Window state;
  state.origin = *origin;
  if (request.deadline_seconds) {
    state.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*request.deadline_seconds);
  }
  state.loop = g_main_loop_new(nullptr, FALSE);
  g_sender.with([](GMainContext*& c) { c = g_main_context_default(); });

  // Size and place: the default from the phone's screen, or the saved placement.
  InnerSize size = default_inner_size(request.device_width, request.device_height);
  auto state_path = state_file_path();
  std::optional<WindowState> saved = state_path ? read_state_file(*state_path) : std::nullopt;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) {
    g_sender.with([](GMainContext*& c) { c = nullptr; });
    g_main_loop_unref(state.loop);
    return fail("no se pudo crear la ventana Orvane: GTK no creo la ventana");
  }
  int scale = scale_factor();
  if (saved && on_a_monitor(saved->left, saved->top)) {
    gtk_window_move(GTK_WINDOW(window), saved->left / scale, saved->top / scale);
    if (saved_size_fits(*saved, request.device_width, request.device_height)) {
      size = {std::max(1u, saved->width / static_cast<uint32_t>(scale)),
              std::max(1u, saved->height / static_cast<uint32_t>(scale))};
    }
  }
  gtk_window_set_title(GTK_WINDOW(window), request.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(size.width), static_cast<int>(size.height));
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  g_aspect.with([&](InnerSize& a) { a = size; });
  apply_geometry_hints(window, size);
  state.window = window;
  state.last_size = size;
  g_window = &state;

  // The web view: its own data folder under the temporary folder, sound
  // allowed without a click, only the page's own origin, no new windows.
  fs::path data = platform::temp_dir() / "OrvaneConnect" / "WebView2" / "viewer";
  std::error_code ec;
  fs::create_directories(data, ec);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "website-policies",
                                            policies, nullptr));
  g_object_unref(policies);
  g_object_unref(manager);
  if (!view) {
    g_window = nullptr;
    g_sender.with([](GMainContext*& c) { c = nullptr; });
    gtk_widget_destroy(window);
    g_object_unref(context);
    g_main_loop_unref(state.loop);
    return fail("no se pudo iniciar la vista nativa. Comprueba que WebKitGTK este instalado: no se creo la vista web");
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  state.view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), request.url.c_str());
  gtk_widget_show_all(window);

  guint tick = g_timeout_add(200, on_tick, nullptr);
  on_tick(nullptr);
  if (!g_close.load()) g_main_loop_run(state.loop);
  g_source_remove(tick);

  g_sender.with([](GMainContext*& c) { c = nullptr; });
  g_close.store(false);  // this close request has been served
  if (state_path) save_state_file(*state_path, window);
  gtk_widget_hide(window);
  g_window = nullptr;
  gtk_widget_destroy(window);
  g_object_unref(context);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  g_main_loop_unref(state.loop);
  return {};
}

void request_resize(uint32_t width, uint32_t height) {
  g_aspect.with([&](InnerSize& a) { a = {width, height}; });
  g_sender.with([&](GMainContext*& c) {
    if (!c) return;
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, on_resize_event, new ResizeEvent{width, height},
                          [](gpointer p) { delete static_cast<ResizeEvent*>(p); });
    g_source_attach(source, c);
    g_source_unref(source);
  });
}

void request_close() {
  g_close.store(true);
  g_sender.with([](GMainContext*& c) {
    if (!c) return;
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, on_wake, nullptr, nullptr);
    g_source_attach(source, c);
    g_source_unref(source);
  });
}

WindowHooks hooks() { return WindowHooks{run_viewer_window, request_resize, request_close}; }

}  // namespace orvane::engine::native_window
