#include "app/window/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/ui/page_files.h"

namespace orvane::window {
namespace {

constexpr int kInitialWidth = 620;
constexpr int kInitialHeight = 860;
constexpr int kMinWidth = 480;
constexpr int kMinHeight = 500;

// The one window of this process, its title bar style and its command handler;
// all touched on the GTK main thread only.
struct MainWindow {
  GtkWidget* window = nullptr;
  GtkWidget* header = nullptr;
  GtkCssProvider* caption_style = nullptr;
  BridgeHandler handler;
  // The user's own choice of GTK's dark variant, read before the dark caption
  // first changed it; set only while the dark caption is shown.
  std::optional<bool> user_prefers_dark;
};
MainWindow* g_main = nullptr;

// One pending page call: the reply object and the script context its answer
// must be created in.
struct PendingCall {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void finish_call(PendingCall* call, const BridgeReply& answer) {
  if (answer.ok) {
    JSCValue* value = jsc_value_new_from_json(call->context, answer.text.c_str());
    if (value != nullptr) {
      webkit_script_message_reply_return_value(call->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(call->reply, "the answer could not be read as JSON");
    }
  } else {
    webkit_script_message_reply_return_error_message(call->reply, answer.text.c_str());
  }
  webkit_script_message_reply_unref(call->reply);
  g_object_unref(call->context);
  delete call;
}

struct Handover {
  PendingCall* call;
  BridgeReply answer;
};

gboolean finish_on_main(gpointer data) {
  std::unique_ptr<Handover> h(static_cast<Handover*>(data));
  finish_call(h->call, h->answer);
  return G_SOURCE_REMOVE;
}

// Worker commands answer from their own thread; the answer is always handed to
// the main loop, which owns the web view.
void answer_from_any_thread(PendingCall* call, BridgeReply answer) {
  if (g_main_context_is_owner(g_main_context_default())) {
    finish_call(call, answer);
    return;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, finish_on_main, new Handover{call, std::move(answer)}, nullptr);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  auto* call = new PendingCall{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  char* raw = jsc_value_to_json(value, 0);
  nlohmann::json message = nlohmann::json::parse(raw != nullptr ? raw : "", nullptr, false);
  g_free(raw);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    finish_call(call, {false, "a command message needs a text member \"cmd\""});
    return TRUE;
  }
  const std::string name = message["cmd"].get<std::string>();
  if (g_getenv("ORVANE_TRACE_BRIDGE") != nullptr) {
    // Timing aid for start-up measurements: one line per command as it arrives.
    std::fprintf(stderr, "bridge: %s\n", name.c_str());
    std::fflush(stderr);
  }
  nlohmann::json args = message.contains("args") && !message["args"].is_null() ? message["args"] : nlohmann::json::object();
  if (!args.is_object()) {
    finish_call(call, {false, "the arguments of " + name + " must be an object"});
    return TRUE;
  }
  const bool known = g_main != nullptr && g_main->handler &&
                     g_main->handler(name, args, [call](BridgeReply answer) { answer_from_any_thread(call, std::move(answer)); });
  if (!known) finish_call(call, {false, "unknown command: " + name});
  return TRUE;
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto file = ui::page_file(path != nullptr ? path : "");
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live in the program image for its whole run: no copy, no free.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
  const std::string mime(file->mime_type);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->bytes.size()), mime.c_str());
  g_object_unref(stream);
}

// Only the embedded page may be shown; links elsewhere never replace it.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    const std::string uri = webkit_uri_request_get_uri(req);
    if (uri.rfind(std::string(kPageScheme) + "://", 0) != 0 && uri != "about:blank") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean refuse_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

GtkWidget* build_web_view() {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page_file, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kPageScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeName, nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, g_getenv("ORVANE_WEB_INSPECTOR") != nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(refuse_context_menu), nullptr);
  return view;
}

}  // namespace

void paint_caption(const std::string& theme) {
  if (g_main == nullptr || g_main->caption_style == nullptr) return;
  const std::string css = caption_css(theme);
  gtk_css_provider_load_from_data(g_main->caption_style, css.c_str(), static_cast<gssize>(css.size()), nullptr);
  // Only the dark caption asks for GTK's dark variant; the light one leaves
  // the user's own setting as it was.
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";
  if (caption_colors(theme).dark) {
    if (!g_main->user_prefers_dark) {
      gboolean own = FALSE;
      g_object_get(settings, kPreferDark, &own, nullptr);
      g_main->user_prefers_dark = own == TRUE;
    }
    g_object_set(settings, kPreferDark, TRUE, nullptr);
  } else if (g_main->user_prefers_dark) {
    g_object_set(settings, kPreferDark, *g_main->user_prefers_dark ? TRUE : FALSE, nullptr);
    g_main->user_prefers_dark.reset();
  }
}

int run_main_window(const std::string& theme, BridgeHandler handler) {
  // The web view's buffer-sharing renderer draws nothing on displays without a
  // GPU (virtual machines, remote and virtual X servers); the shared-memory
  // path works everywhere and is plenty for this page. A user's own setting wins.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Orvane: cannot open the window: no display is available.\n");
    return 1;
  }
  MainWindow main_window;
  main_window.handler = std::move(handler);
  g_main = &main_window;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  main_window.window = window;
  gtk_widget_set_name(window, "main");
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "orvane-main");
  gtk_window_set_title(GTK_WINDOW(window), "Orvane");
  gtk_window_set_default_size(GTK_WINDOW(window), kInitialWidth, kInitialHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GdkGeometry limits{};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);

  GtkWidget* header = gtk_header_bar_new();
  main_window.header = header;
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), "Orvane");
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(header), ":minimize,maximize,close");
  gtk_style_context_add_class(gtk_widget_get_style_context(header), "orvane-caption");
  gtk_window_set_titlebar(GTK_WINDOW(window), header);

  main_window.caption_style = gtk_css_provider_new();
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(main_window.caption_style),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  paint_caption(theme);

  GtkWidget* view = build_web_view();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kPageAddress);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));

  gtk_main();

  g_main = nullptr;
  g_object_unref(main_window.caption_style);
  return 0;
}

std::string pick_file() {
  if (g_main == nullptr) return "Choosing a file isn't implemented without the app window.";
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Choose a file to send to the phone", GTK_WINDOW(g_main->window),
                                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  std::string path;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (chosen != nullptr) path = chosen;
    g_free(chosen);
  }
  gtk_widget_destroy(dialog);
  return path;
}

}  // namespace orvane::window
