// Opens the real window on a virtual display and lets the embedded page start
// up against a scripted command handler: the page must load from the custom
// scheme, call its start-up commands through the bridge, survive a rejection
// and an unknown command, and receive answers given from another thread.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/window/window.h"

namespace orvane::window {
namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::thread> workers;
};

gboolean close_all_windows(gpointer) {
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(tops);
  return G_SOURCE_REMOVE;
}

TEST(WindowBridge, PageStartsUpThroughTheBridge) {
  Recorder rec;
  std::atomic<bool> timed_out{false};
  BridgeHandler handler = [&](const std::string& name, const nlohmann::json& args, BridgeDone done) {
    {
      std::lock_guard<std::mutex> lock(rec.mutex);
      rec.calls.push_back(name);
    }
    if (name == "app_version") return false;  // unknown here: the page must carry on
    if (name == "get_theme") {
      done({false, "theme file unreadable"});  // rejected: the page falls back to light
    } else if (name == "reconcile_devices" || name == "get_status") {
      // Worker-style answer from another thread.
      const std::string value = name == "get_status" ? "\"List of devices attached\\n\"" : "[]";
      rec.workers.emplace_back([done, value] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done({true, value});
      });
    } else if (name == "list_devices") {
      done({true, R"([{"id":1,"alias":"Bench phone","host_port":"10.0.0.9:5555","serial":null}])"});
      g_timeout_add(300, close_all_windows, nullptr);
    } else if (name == "get_keybindings") {
      done({true, "\"{}\""});
    } else {
      EXPECT_TRUE(args.is_object()) << name;
      done({true, "null"});
    }
    return true;
  };
  g_timeout_add_seconds(60, [](gpointer flag) {
    static_cast<std::atomic<bool>*>(flag)->store(true);
    return close_all_windows(nullptr);
  }, &timed_out);

  EXPECT_EQ(run_main_window("dark", handler), 0);
  for (auto& t : rec.workers) t.join();

  EXPECT_FALSE(timed_out.load()) << "the page never listed the devices";
  auto index = [&](const std::string& n) {
    for (std::size_t i = 0; i < rec.calls.size(); ++i)
      if (rec.calls[i] == n) return static_cast<long>(i);
    return -1L;
  };
  // Start-up order: theme, shortcuts, status poll, ..., reconcile, list.
  EXPECT_EQ(index("get_theme"), 0);
  EXPECT_EQ(index("get_keybindings"), 1);
  EXPECT_EQ(index("get_status"), 2);
  EXPECT_GE(index("app_version"), 0);
  EXPECT_LT(index("reconcile_devices"), index("list_devices"));
  EXPECT_GE(index("cancel_qr_pairing"), 0);
}

// GTK's dark variant is asked for by the dark caption only: the light one
// leaves the user's own choice alone, at start and after a switch back.
TEST(WindowCaption, OnlyTheDarkCaptionAsksForTheDarkVariant) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkSettings* settings = gtk_settings_get_default();
  auto prefers_dark = [settings] {
    gboolean value = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &value, nullptr);
    return value == TRUE;
  };
  for (const bool users_own : {true, false}) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", users_own ? TRUE : FALSE, nullptr);
    std::vector<bool> seen;  // at start (light), after dark, after light again
    BridgeHandler handler = [&](const std::string& name, const nlohmann::json&, BridgeDone done) {
      if (name == "app_version") return false;
      if (name == "list_devices") {
        seen.push_back(prefers_dark());
        paint_caption("dark");
        seen.push_back(prefers_dark());
        paint_caption("light");
        seen.push_back(prefers_dark());
        g_timeout_add(0, close_all_windows, nullptr);
        done({true, "[]"});
      } else if (name == "get_status") {
        done({true, "\"List of devices attached\\n\""});
      } else if (name == "get_keybindings") {
        done({true, "\"{}\""});
      } else if (name == "reconcile_devices") {
        done({true, "[]"});
      } else {
        done({true, "null"});
      }
      return true;
    };
    const guint guard = g_timeout_add_seconds(60, close_all_windows, nullptr);
    EXPECT_EQ(run_main_window("light", handler), 0);
    g_source_remove(guard);
    EXPECT_EQ(seen, (std::vector<bool>{users_own, true, users_own})) << "the user's own choice: " << users_own;
  }
}

TEST(WindowBridge, PickFileWithoutTheWindowSaysItIsNotAvailable) {
  EXPECT_NE(pick_file().find("isn't implemented"), std::string::npos);
}

}  // namespace
}  // namespace orvane::window
