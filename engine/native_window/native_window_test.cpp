// The viewer window on a private Xvfb display: size, saved placement, the aspect
// kept on an outside resize, resize requests and closing from another thread.
#include "engine/native_window/native_window.h"
#include "engine/native_window/window_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb.h"

// After the project's headers: Xlib's macros (Status, Bool) would clash with them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace orvane::engine::native_window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::eventually;
using orvane::testing::read_file;

// How long a window may take to appear, move or resize on a busy machine.
constexpr auto kWindowWait = 15s;

struct Geometry {
  int x = -1, y = -1, width = 0, height = 0;
};

std::string run_text(const std::vector<std::string>& argv) {
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.stderr_mode = platform::StreamMode::Null;
  auto child = platform::spawn(spec);
  if (!child) return "";
  std::string out = platform::read_all(child->stdout_pipe).value_or("");
  (void)platform::wait(*child);
  return out;
}

std::string find_window(const std::string& title) {
  auto out = run_text({"xdotool", "search", "--name", "^" + title + "$"});
  return out.substr(0, out.find('\n'));
}

Geometry geometry(const std::string& id) {
  Geometry g;
  std::istringstream in(run_text({"xdotool", "getwindowgeometry", "--shell", id}));
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    int v = std::atoi(line.c_str() + eq + 1);
    std::string key = line.substr(0, eq);
    if (key == "X") g.x = v;
    if (key == "Y") g.y = v;
    if (key == "WIDTH") g.width = v;
    if (key == "HEIGHT") g.height = v;
  }
  return g;
}

class WindowOnXvfb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new testing::Xvfb("1280x1000x24"); }

  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (xvfb_->display().empty()) GTEST_SKIP() << "Xvfb did not start";
    home_.set_env("DISPLAY", xvfb_->display());
  }

  fs::path state_file() const { return home_.root() / "state" / "window.txt"; }

  // Runs the window on this thread while `check` runs beside it, then closes it.
  Status show(const std::string& title, uint32_t w, uint32_t h, const std::function<void(const std::string&)>& check,
              std::optional<uint64_t> deadline = std::nullopt) {
    std::thread side([&] {
      if (deadline) return;  // the window closes by itself
      std::string id;
      eventually([&] { return !(id = find_window(title)).empty(); }, kWindowWait);
      if (!id.empty()) {
        eventually([&] { return geometry(id).width > 0; }, kWindowWait);
        check(id);
      } else {
        ADD_FAILURE() << "no window titled " << title;
      }
      if (!deadline) {
        closed_asked_ = std::chrono::steady_clock::now();
        request_close();
      }
    });
    WindowRequest request{"http://127.0.0.1:9/" + std::string(40, 'a') + "/", title, w, h, deadline, state_file()};
    Status result = run_viewer_window(request);
    closed_ = std::chrono::steady_clock::now();
    side.join();
    return result;
  }

  orvane::testing::TempHome home_;
  std::chrono::steady_clock::time_point closed_asked_, closed_;
  static inline testing::Xvfb* xvfb_ = nullptr;
};

// A desktop with a 100-pixel panel along the top of the screen, as a window
// manager announces it: the root window names itself its manager's check
// window and publishes the work area below the panel.
struct TopPanel {
  Display* d;
  explicit TopPanel(const std::string& display) : d(XOpenDisplay(display.c_str())) {
    if (d == nullptr) return;
    const Window root = DefaultRootWindow(d);
    const unsigned long check = root;
    const Atom supported[2] = {XInternAtom(d, "_NET_WORKAREA", False), XInternAtom(d, "_NET_CURRENT_DESKTOP", False)};
    const unsigned long desktop = 0;
    const unsigned long area[4] = {0, 100, 1280, 900};
    set(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, &check, 1);
    set(root, "_NET_SUPPORTED", XA_ATOM, supported, 2);
    set(root, "_NET_CURRENT_DESKTOP", XA_CARDINAL, &desktop, 1);
    set(root, "_NET_WORKAREA", XA_CARDINAL, area, 4);
    XSync(d, False);
  }
  ~TopPanel() {
    if (d == nullptr) return;
    for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_CURRENT_DESKTOP", "_NET_WORKAREA"}) {
      XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False));
    }
    XCloseDisplay(d);
  }
  template <typename T>
  void set(Window w, const char* name, Atom type, const T* items, int count) {
    XChangeProperty(d, w, XInternAtom(d, name, False), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items), count);
  }
};

// First in this program, before the toolkit has looked for a window manager.
TEST_F(WindowOnXvfb, APlacementSavedOverAPanelKeepsItsPlaceAndSize) {
  TopPanel panel(xvfb_->display());
  ASSERT_NE(panel.d, nullptr);
  fs::create_directories(state_file().parent_path());
  std::ofstream(state_file()) << "100 20 360 800";
  Geometry seen;
  ASSERT_TRUE(show("Orvane over the panel", 1080, 2400, [&](const std::string& id) {
                eventually([&] { return (seen = geometry(id)).x == 100; }, kWindowWait);
              }).ok());
  EXPECT_EQ(seen.x, 100);
  EXPECT_EQ(seen.y, 20);
  EXPECT_EQ(seen.width, 360);
  EXPECT_EQ(seen.height, 800);
}

TEST_F(WindowOnXvfb, OpensAtTheDefaultSizeClosesOnRequestAndSavesItsPlacement) {
  Geometry seen;
  auto result = show("Orvane Connect — Pixel", 1080, 2400, [&](const std::string& id) {
    eventually([&] { return (seen = geometry(id)).width == 405; }, kWindowWait);
  });
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(seen.width, 405);
  EXPECT_EQ(seen.height, 900);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(closed_ - closed_asked_);
  // The loop checks the flag at least every 200 ms; this only guards against a loop that never wakes.
  EXPECT_LT(took.count(), 5000) << "closing took " << took.count() << " ms";
  std::cout << "[ window ] closed " << took.count() << " ms after request_close\n";
  auto saved = parse_window_state(read_file(state_file()));
  ASSERT_TRUE(saved.has_value()) << read_file(state_file());
  EXPECT_EQ(saved->width, 405u);
  EXPECT_EQ(saved->height, 900u);
}

TEST_F(WindowOnXvfb, RestoresASavedPlacementAndDropsASizeOfAnotherShape) {
  fs::create_directories(state_file().parent_path());
  std::ofstream(state_file()) << "100 50 450 1000";
  Geometry seen;
  ASSERT_TRUE(show("Orvane restore", 1080, 2400, [&](const std::string& id) {
                eventually([&] { return (seen = geometry(id)).x == 100; }, kWindowWait);
              }).ok());
  EXPECT_EQ(seen.x, 100);
  EXPECT_EQ(seen.y, 50);
  EXPECT_EQ(seen.width, 450);
  EXPECT_EQ(seen.height, 1000);
  EXPECT_EQ(read_file(state_file()), "100 50 450 1000");

  // A landscape save for a portrait phone: the place is kept, the size is not.
  std::ofstream(state_file()) << "120 60 1000 450";
  ASSERT_TRUE(show("Orvane reshaped", 1080, 2400, [&](const std::string& id) {
                eventually([&] { return (seen = geometry(id)).x == 120; }, kWindowWait);
              }).ok());
  EXPECT_EQ(seen.x, 120);
  EXPECT_EQ(seen.width, 405);
  EXPECT_EQ(seen.height, 900);

  // A place on no monitor is ignored.
  std::ofstream(state_file()) << "5000 5000 405 900";
  ASSERT_TRUE(show("Orvane offscreen", 1080, 2400, [&](const std::string& id) {
                eventually([&] { return (seen = geometry(id)).width > 0; }, kWindowWait);
              }).ok());
  EXPECT_LT(seen.x, 1280);
  EXPECT_LT(seen.y, 1000);
}

TEST_F(WindowOnXvfb, KeepsItsAspectAndFollowsResizeRequests) {
  Geometry dragged, requested;
  ASSERT_TRUE(show("Orvane aspect", 1080, 2400, [&](const std::string& id) {
                // An outside resize to the wrong shape is brought back to 9 : 20.
                run_text({"xdotool", "windowsize", id, "450", "450"});
                eventually([&] { return (dragged = geometry(id)).height == 1000; }, kWindowWait);
                // The page asks for a landscape shape from another thread.
                std::thread([] { request_resize(900, 405); }).join();
                eventually([&] { return (requested = geometry(id)).width == 900; }, kWindowWait);
              }).ok());
  EXPECT_EQ(dragged.width, 450);
  EXPECT_EQ(dragged.height, 1000);
  EXPECT_EQ(requested.width, 900);
  EXPECT_EQ(requested.height, 405);
}

TEST_F(WindowOnXvfb, ClosesAtItsDeadline) {
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(show("Orvane deadline", 1080, 2400, [](const std::string&) {}, 1).ok());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(closed_ - started);
  EXPECT_GE(took.count(), 1000);
  EXPECT_LT(took.count(), 60000);
}

TEST_F(WindowOnXvfb, RefusesAnAddressWithoutScheme) {
  auto result = run_viewer_window(WindowRequest{"127.0.0.1:9/x/", "Orvane bad", 1080, 2400, std::nullopt});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "la URL local de Orvane es invalida");
}

}  // namespace
}  // namespace orvane::engine::native_window
