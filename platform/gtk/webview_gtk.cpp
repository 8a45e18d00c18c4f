// The web-view window on GTK 3 with WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/guarded.h"
#include "platform/gtk/webview_gtk.h"
#include "platform/webview.h"

namespace orvane::platform::webview {
namespace {

namespace fs = std::filesystem;

// Process-wide state shared with other threads, each item under its own lock.
WindowRequests g_requests;        // the shape to hold and a close request
Guarded<GMainContext*> g_sender;  // the running loop's context, null when none

// Everything below lives on the window's thread only.
struct Window {
  // Borrowed from the caller of run(), who keeps it alive until run() returns.
  const Options* options = nullptr;
  // Set to null by on_destroy, which tells run() that there is no placement left to read.
  GtkWidget* window = nullptr;
  GMainLoop* loop = nullptr;
  // Derived from the start address; on_decide_policy holds navigation to it.
  std::string origin;
  // The size last set or seen, in logical pixels. on_configure passes it on as the size before the
  // change.
  Size last_size;
  // Null when no caption was asked for, and set_caption then does nothing.
  GtkCssProvider* caption_style = nullptr;
  // The user's own choice of GTK's dark variant, read before a dark caption
  // first changed it; set only while a dark caption is shown.
  std::optional<bool> user_prefers_dark;
};
// Points at the Window on run()'s stack and is null outside its life, so callbacks test it before
// use.
Window* g_window = nullptr;

// The least size always; with keep_aspect also the ratio, which the window
// manager then keeps while the user drags an edge (min aspect = max aspect).
void apply_geometry_hints(GtkWidget* window, const Options& options, Size aspect) {
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(options.min_size.width);
  hints.min_height = static_cast<int>(options.min_size.height);
  auto mask = GDK_HINT_MIN_SIZE;
  // A zero side has no usable ratio, so then only the least size is hinted.
  if (options.keep_aspect && aspect.width != 0 && aspect.height != 0) {
    // The cast keeps the fraction: 1280 by 720 gives about 1.78, where whole-number division would
    // give 1.
    hints.min_aspect = hints.max_aspect = static_cast<double>(aspect.width) / aspect.height;
    mask = static_cast<GdkWindowHints>(mask | GDK_HINT_ASPECT);
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, mask);
}

// Does nothing before the loop runs; a close requested that early is caught by run(), which reads
// the close flag just before starting the loop.
void quit_loop() {
  if (g_window && g_window->loop && g_main_loop_is_running(g_window->loop)) g_main_loop_quit(g_window->loop);
}

// Runs every 200 ms from the timer in run(). The deadline raises no event of its own, so it has to
// be polled.
gboolean on_tick(gpointer) {
  if (!g_window) return G_SOURCE_REMOVE;
  if (close_due(g_requests, g_window->options->deadline, std::chrono::steady_clock::now())) quit_loop();
  return G_SOURCE_CONTINUE;
}

// One-shot form of on_tick, posted by request_close so that closing need not wait for the next
// tick.
gboolean on_wake(gpointer) {
  on_tick(nullptr);
  return G_SOURCE_REMOVE;
}

// A click on close just ends the loop; without the TRUE, GTK's default handler would destroy the
// window straight after.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  quit_loop();
  return TRUE;  // the window stays until its placement is read
}

// Covers a window destroyed from outside run(). When run() destroys it, g_window is already null
// and this returns at once.
void on_destroy(GtkWidget*, gpointer) {
  if (!g_window) return;
  g_window->window = nullptr;
  quit_loop();
}

// Monitors, their whole area in logical pixels.
std::vector<Monitor> monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // Negative sizes are raised to 0 before the cast, since -1 would turn into 4294967295.
    out.push_back({area.x, area.y, static_cast<uint32_t>(std::max(area.width, 0)),
                   static_cast<uint32_t>(std::max(area.height, 0)), gdk_monitor_get_scale_factor(monitor)});
  }
  return out;
}

int32_t primary_scale() {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
  // Some displays, Wayland ones among them, name no primary monitor, so the first one stands in.
  if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  return monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

// The usable area (logical pixels) of the monitor showing the window, else
// of the primary one; zero when there is none.
Size work_area_of(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  // Null until the window is realized; the primary monitor is then used.
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {static_cast<uint32_t>(std::max(area.width, 0)), static_cast<uint32_t>(std::max(area.height, 0))};
}

// Window-thread half of request_resize. The size is copied out and not freed here, because the
// source's destroy notify deletes it.
gboolean on_resize_event(gpointer data) {
  const Size wanted = *static_cast<Size*>(data);
  if (g_window && g_window->window) {
    // The page asks in good faith, but never for more than the screen can show.
    const Size size = clamp_to_area(wanted, work_area_of(g_window->window), g_window->options->min_size);
    // The new ratio is hinted before the resize; a window manager still holding the old one could
    // bend the new size.
    apply_geometry_hints(g_window->window, *g_window->options, size);
    // Recorded first, so that the configure event this resize causes is compared with the size
    // asked for here.
    g_window->last_size = size;
    gtk_window_resize(GTK_WINDOW(g_window->window), static_cast<int>(size.width), static_cast<int>(size.height));
  }
  return G_SOURCE_REMOVE;
}

// Where the window manager does not hold the ratio (no WM at all, or one that
// ignores aspect hints), an outside resize is brought back to the aspect here.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer) {
  if (!g_window || !g_window->options->keep_aspect) return FALSE;
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // In these states the window manager dictates the size, and resizing back to the ratio would
  // fight it.
  if (gdk && (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                           GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_ICONIFIED))) {
    return FALSE;
  }
  const Size now{static_cast<uint32_t>(std::max(event->width, 1)), static_cast<uint32_t>(std::max(event->height, 1))};
  const Size before = g_window->last_size;
  // Stored even when no correction follows, as the next event is measured against it.
  g_window->last_size = now;
  const auto locked = aspect_correction(before, now, requested_aspect(g_requests), g_window->options->min_size);
  if (!locked) return FALSE;
  // The corrected size replaces the dragged one before the resize, so the event that follows does
  // not start from a size already rejected.
  g_window->last_size = *locked;
  gtk_window_resize(GTK_WINDOW(widget), static_cast<int>(locked->width), static_cast<int>(locked->height));
  // FALSE lets GTK's own handling of the event go on.
  return FALSE;
}

// ---- The script bridge ----

// One pending page call: the reply object and the script context its answer
// must be created in.
struct PendingCall {
  // Both members are held references, given back in finish_call, so a call must be finished
  // exactly once.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Answers the page, then drops both references and deletes the call, so the pointer is dead
// afterwards. Must run on the thread of the main loop.
void finish_call(PendingCall* call, const BridgeReply& answer) {
  if (answer.ok) {
    // A good answer carries JSON text; a failed one carries a plain message, which goes out as the
    // error below.
    JSCValue* value = jsc_value_new_from_json(call->context, answer.text.c_str());
    if (value != nullptr) {
      webkit_script_message_reply_return_value(call->reply, value);
      g_object_unref(value);
    } else {
      // The page's promise must still be settled when the answer is not valid JSON, or the script
      // would wait forever.
      webkit_script_message_reply_return_error_message(call->reply, kUnreadableAnswer);
    }
  } else {
    webkit_script_message_reply_return_error_message(call->reply, answer.text.c_str());
  }
  webkit_script_message_reply_unref(call->reply);
  g_object_unref(call->context);
  delete call;
}

// Carries a call and its own copy of the answer to the main loop, so nothing depends on the
// answering thread's memory.
struct Handover {
  PendingCall* call;
  BridgeReply answer;
};

// Frees the Handover through the unique_ptr; the call inside is deleted by finish_call.
gboolean finish_on_main(gpointer data) {
  std::unique_ptr<Handover> h(static_cast<Handover*>(data));
  finish_call(h->call, h->answer);
  return G_SOURCE_REMOVE;
}

// Commands may answer from their own thread; the answer is always handed to
// the main loop, which owns the web view.
void answer_from_any_thread(PendingCall* call, BridgeReply answer) {
  // True when this thread is the one running the main loop; the call can then be finished without
  // a detour.
  if (g_main_context_is_owner(g_main_context_default())) {
    finish_call(call, answer);
    return;
  }
  // Default priority runs ahead of GTK's redraws, which an idle source's usual priority would wait
  // behind. No destroy notify is given because finish_on_main frees the Handover.
  g_idle_add_full(G_PRIORITY_DEFAULT, finish_on_main, new Handover{call, std::move(answer)}, nullptr);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // The answer may come long after this signal returns, so the reply and the script context are
  // kept alive by references of their own.
  auto* call = new PendingCall{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  char* raw = jsc_value_to_json(value, 0);
  // A value with no JSON form can give null, which is passed to the parser as empty text.
  const auto parsed = parse_bridge_message(raw != nullptr ? raw : "");
  g_free(raw);
  // Hands over two ways to answer: the first finishes the call on the spot and so belongs to this
  // thread, the second may be used from any thread. Either one consumes the call, so just one
  // answer may be given.
  dispatch_bridge_call(
      parsed, g_window != nullptr ? &g_window->options->bridge : nullptr,
      [call](const BridgeReply& answer) { finish_call(call, answer); },
      [call](BridgeReply answer) { answer_from_any_thread(call, std::move(answer)); });
  // TRUE tells WebKit that the reply is taken care of here, even if it comes later.
  return TRUE;
}

// ---- Pages, navigation, new windows ----

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Stays empty without a window, without a file callback or when the callback finds nothing; all
  // three end as not found.
  std::optional<PageFile> file;
  if (g_window != nullptr && g_window->options->files) file = g_window->options->files(path != nullptr ? path : "");
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live in the program image for its whole run: no copy, no free.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
  // The call below needs a zero-terminated string, which this copy provides.
  const std::string mime(file->mime_type);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->bytes.size()), mime.c_str());
  // Drops only this function's reference; the request holds its own while it reads.
  g_object_unref(stream);
}

// TRUE means the decision was made here; FALSE leaves it to WebKit, whose default lets the load go
// on.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Response decisions are left to WebKit, as only the target of a navigation is checked here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !g_window) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A navigation without an address is refused like one that navigation_allowed turns down.
  if (uri && navigation_allowed(g_window->origin, uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A script's window.open ends here: returning null makes WebKit open nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// TRUE suppresses the menu; connected only when options.context_menu is off.
gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// Builds the view with its context, page scheme and script bridge. On success context_out receives
// a reference the caller must release; on failure it is untouched and null is returned.
GtkWidget* build_web_view(const Options& options, WebKitWebContext*& context_out) {
  WebKitWebContext* context = nullptr;
  if (!options.data_dir.empty()) {
    std::error_code ec;
    // With ec given, a failure does not throw and the setup goes on.
    fs::create_directories(options.data_dir, ec);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", options.data_dir.c_str(), "base-cache-directory", (options.data_dir / "cache").c_str(),
        nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager.
    g_object_unref(manager);
  } else {
    context = webkit_web_context_new();
  }
  if (!options.scheme.empty()) {
    webkit_web_context_register_uri_scheme(context, options.scheme.c_str(), serve_page_file, nullptr, nullptr);
    // Keeps WebKit from treating content of this scheme as insecure mixed content.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          options.scheme.c_str());
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!options.bridge_name.empty()) {
    // Connected before the name is registered, so that no early message finds the signal without a
    // handler.
    g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(on_script_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, options.bridge_name.c_str(), nullptr);
  }
  // Without the option, silent media may still start by itself; media with sound may not.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", options.autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
  // These three can be set only while the view is being constructed, so they are prepared first
  // and passed in here.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  if (!view) {
    g_object_unref(context);
    return nullptr;
  }
  context_out = context;
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  if (options.autoplay) webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools ? TRUE : FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  if (!options.context_menu) g_signal_connect(view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
  return view;
}

// Returns a new 64 by 64 picture the caller must release, or null when the bytes are not a
// readable PNG.
GdkPixbuf* icon_from_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns this picture; the scaled copy is a separate object and outlives the loader.
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // The best filter GdkPixbuf has (a windowed-sinc like Lanczos).
      icon = gdk_pixbuf_scale_simple(full, 64, 64, GDK_INTERP_HYPER);
    }
  } else {
    // A loader must be closed before its last reference goes, even after a failed write.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return icon;
}

// The placement as it stands: none while minimised or not yet shown.
std::optional<Placement> placement_of(GtkWidget* window) {
  if (!window) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return std::nullopt;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  const int s = gtk_widget_get_scale_factor(window);
  if (w <= 0 || h <= 0) return std::nullopt;
  // GTK counts in logical pixels, the placement in device pixels: at scale 2, a window at 100,50
  // of 800 by 600 becomes 200,100 and 1600 by 1200.
  return Placement{x * s, y * s, static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
}

// Replaces the window manager's title bar with one that caption_css can colour. It must run before
// the window is realized, as GTK expects of a custom title bar.
void add_caption(GtkWidget* window, const std::string& title) {
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  // Nothing stands before the colon, so the left side is empty and all the buttons sit on the
  // right, whatever the desktop's own layout.
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header), ":minimize,maximize,close");
  // The two class names must match the selectors in caption_css, or the colours have no effect.
  gtk_style_context_add_class(gtk_widget_get_style_context(header), "webview-caption");
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "webview-window");
  gtk_window_set_titlebar(GTK_WINDOW(window), header);
}

// Queues fn on the running loop from any thread. The lock is held across the attach, so
// stop_sending in run() cannot clear the context halfway. With no loop the data is freed on the
// spot, otherwise when the source is removed.
void post_to_window(GSourceFunc fn, gpointer data, GDestroyNotify free_data) {
  g_sender.with([&](GMainContext*& c) {
    if (!c) {
      if (free_data) free_data(data);
      return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, fn, data, free_data);
    g_source_attach(source, c);
    g_source_unref(source);
  });
}

}  // namespace

// Builds the style rules from the caption's colours, which are pasted in unchanged. With the text
// colour #fff, a hovered button gets alpha(#fff, 0.12). The backdrop selector keeps the colours
// when the window loses focus, and background-image none removes a theme's gradient.
std::string caption_css(const Caption& c) {
  const std::string& bg = c.background;
  const std::string& fg = c.text;
  return "headerbar.webview-caption, headerbar.webview-caption:backdrop {"
         " background: " + bg + "; background-image: none; color: " + fg + ";"
         " border-color: " + c.border + "; box-shadow: none; }\n"
         "headerbar.webview-caption .title, headerbar.webview-caption button,"
         " headerbar.webview-caption button image { color: " + fg + "; }\n"
         "headerbar.webview-caption button:hover { background: alpha(" + fg + ", 0.12); background-image: none;"
         " border-color: transparent; box-shadow: none; }\n"
         "window.webview-window decoration { border: 1px solid " + c.border + "; }\n";
}

PartNames part_names() { return {"GTK", "WebKitGTK", "the package libwebkit2gtk-4.1-0"}; }

void set_caption(const Caption& caption) {
  if (g_window == nullptr || g_window->caption_style == nullptr) return;
  const std::string css = caption_css(caption);
  // Loading replaces the provider's earlier rules, so repeated calls do not pile up.
  gtk_css_provider_load_from_data(g_window->caption_style, css.c_str(), static_cast<gssize>(css.size()), nullptr);
  // Only a dark caption asks for GTK's dark variant; a light one leaves the
  // user's own setting as it was.
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";
  if (caption.dark) {
    // Read only once: after the first dark caption the setting holds the TRUE written here. With
    // dark, dark, light and a user value of FALSE, the first call saves FALSE, the second keeps it
    // and the third puts it back.
    if (!g_window->user_prefers_dark) {
      gboolean own = FALSE;
      g_object_get(settings, kPreferDark, &own, nullptr);
      g_window->user_prefers_dark = own == TRUE;
    }
    g_object_set(settings, kPreferDark, TRUE, nullptr);
  } else if (g_window->user_prefers_dark) {
    g_object_set(settings, kPreferDark, *g_window->user_prefers_dark ? TRUE : FALSE, nullptr);
    g_window->user_prefers_dark.reset();
  }
}

// Opens the window and blocks until it closes, then returns its last placement, or an error if it
// could not open. The window's state lives on this stack frame, so g_window must be cleared before
// every return that follows its setting.
Ending run(const Options& options) {
  // Done before anything else so that the web processes started later inherit the variable.
  if (options.software_drawing) {
    // The web view's buffer-sharing renderer draws nothing on displays without
    // a GPU (virtual machines, remote and virtual X servers); the shared-memory
    // path works everywhere. A user's own setting wins.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  }
  if (!gtk_init_check(nullptr, nullptr)) return {OpenError::no_display, std::nullopt};
  auto origin = allowed_origin(options.url);
  if (!origin) return {OpenError::bad_url, std::nullopt};

  Window state;
  state.options = &options;
  state.origin = *origin;
  state.loop = g_main_loop_new(nullptr, FALSE);
  g_sender.with([](GMainContext*& c) { c = g_main_context_default(); });
  // Each return from here on must call this first, or other threads would go on posting to a loop
  // that has ended.
  auto stop_sending = [] { g_sender.with([](GMainContext*& c) { c = nullptr; }); };

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) {
    stop_sending();
    g_main_loop_unref(state.loop);
    return {OpenError::no_window, std::nullopt};
  }
  // Size and place: as asked, or where it was last closed.
  Size size = options.size;
  if (options.saved) {
    // The saved place can be restored without a saved size; the size asked for then stands.
    if (auto restored = restore_placement(*options.saved, monitors(), primary_scale(), options.reuse_saved_size)) {
      gtk_window_move(GTK_WINDOW(window), restored->left, restored->top);
      if (restored->size) size = *restored->size;
    }
  }
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(size.width), static_cast<int>(size.height));
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  if (!options.icon_png.empty()) {
    if (GdkPixbuf* icon = icon_from_png(options.icon_png)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
  }
  // on_configure reads this through requested_aspect, so the starting ratio must be set before the
  // first resize event.
  g_requests.aspect.with([&](Size& a) { a = size; });
  apply_geometry_hints(window, options, size);
  state.window = window;
  state.last_size = size;
  g_window = &state;

  if (options.caption) {
    add_caption(window, options.title);
    state.caption_style = gtk_css_provider_new();
    // The provider is attached to the whole screen, not to this window, so the teardown has to
    // remove it again.
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(state.caption_style),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    set_caption(*options.caption);
  }

  WebKitWebContext* context = nullptr;
  GtkWidget* view = build_web_view(options, context);
  if (!view) {
    g_window = nullptr;
    stop_sending();
    gtk_widget_destroy(window);
    if (state.caption_style) g_object_unref(state.caption_style);
    g_main_loop_unref(state.loop);
    return {OpenError::no_web_view, std::nullopt};
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  GdkRGBA background{};
  // A colour that does not parse leaves the view's default background.
  if (!options.background.empty() && gdk_rgba_parse(&background, options.background.c_str())) {
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));

  const guint tick = g_timeout_add(200, on_tick, nullptr);
  on_tick(nullptr);
  // A close requested before this point found no running loop to quit, so the loop is not entered
  // at all.
  if (!g_requests.close.load()) g_main_loop_run(state.loop);
  g_source_remove(tick);

  stop_sending();
  g_requests.close.store(false);  // this close request has been served
  // Read before the window is hidden and destroyed, when its position and size can still be asked
  // for.
  Ending ending{std::nullopt, placement_of(state.window)};
  if (state.window) {
    gtk_widget_hide(state.window);
    GtkWidget* closing = state.window;
    // Cleared before the destroy so that on_destroy and other late callbacks find no window and
    // leave the state alone.
    g_window = nullptr;
    gtk_widget_destroy(closing);
  }
  g_window = nullptr;
  g_object_unref(context);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  if (state.caption_style) {
    // Otherwise the caption rules would still apply to later windows on this screen.
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(state.caption_style));
    g_object_unref(state.caption_style);
  }
  g_main_loop_unref(state.loop);
  return ending;
}

// The ratio is stored before the resize is posted, so on_configure does not pull the window back
// to the old one. The heap copy of the size is freed by the source, or by post_to_window when no
// loop is running.
void request_resize(Size inner) {
  g_requests.aspect.with([&](Size& a) { a = inner; });
  post_to_window(on_resize_event, new Size(inner), [](gpointer p) { delete static_cast<Size*>(p); });
}

// The flag is set before the wake-up, which would otherwise find nothing to do. Posting fails
// quietly without a loop, but the flag remains for run() to read.
void request_close() {
  g_requests.close.store(true);
  post_to_window(on_wake, nullptr, nullptr);
}

Status set_clipboard_text(std::string_view text) {
  // GTK takes the length as a signed int, so longer text cannot be passed on.
  if (text.size() > static_cast<std::size_t>(G_MAXINT)) return fail("text too long for the clipboard");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return fail("no clipboard on this display");
  // The length is given explicitly, so the text needs no terminating zero.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Handed to the clipboard manager, where there is one, so the clip outlives the window.
  gtk_clipboard_store(clipboard);
  return {};
}

// Nothing means there is no window to attach the dialog to; an empty path means the user chose no
// file. Must be called on the window's thread.
std::optional<fs::path> pick_file(const std::string& title) {
  if (g_window == nullptr || g_window->window == nullptr) return std::nullopt;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(g_window->window),
                                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  fs::path path;
  // Runs a nested main loop, so timers and page calls are still served while the dialog is open.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // Null when the choice has no local file name; the path then stays empty, as after a cancel.
    if (chosen != nullptr) path = chosen;
    g_free(chosen);
  }
  gtk_widget_destroy(dialog);
  return path;
}

}  // namespace orvane::platform::webview
