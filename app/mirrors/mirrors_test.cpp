// Mirror launching with a stand-in engine next to this test program (which
// runs from a folder of its own, playing the app's folder), the stand-in adb,
// and real windows of other processes under Xvfb for the focus rules.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/mirrors/mirrors.h"
#include "app/mirrors/registry.h"
#include "app/prefs/prefs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "app/adb_program/adb_program_test_env.h"
#include "tests/support/eventually.h"
#include "tests/support/xvfb.h"

// After the project's headers: Xlib's macros (Status, Bool) would clash with them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// Counts every change of Xlib's process-wide error handler made in this
// program, then passes it on to Xlib.
int handler_changes = 0;
// Being defined in the program itself, this is found ahead of Xlib's function of the same name.
// RTLD_NEXT then looks up the next definition, Xlib's own, once on the first call, so the real
// handler is still changed.
extern "C" XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  ++handler_changes;
  static auto* real = reinterpret_cast<XErrorHandler (*)(XErrorHandler)>(dlsym(RTLD_NEXT, "XSetErrorHandler"));
  return real(handler);
}

namespace orvane::mirrors {
namespace {

int process_x_errors = 0;
// Xlib's default handler ends the program on an error; this one only counts, so a test can go on
// and check that nothing arrived here.
int count_process_x_error(Display*, XErrorEvent*) {
  ++process_x_errors;
  return 0;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

const fs::path kAppDir = *platform::executable_dir();
const fs::path kEngineDir = kAppDir / "engine";

// One device for each case: ready by USB, ready by Wi-Fi, not authorised and offline. The USB
// serial stands before the Wi-Fi address, so choosing the address shows a preference and not just
// the first line.
const char* kReady =
    "List of devices attached\n"
    "R58M123\tdevice\n"
    "192.0.2.20:5555\tdevice\n"
    "198.51.100.3:5555\tunauthorized\n"
    "198.51.100.4:5555\toffline\n\n";

// The stand-in engine: records its command line and environment, writes to
// both output streams, then does what engine/mode says: "exit", "sleep" or
// "window" (opens a window titled "Orvane Connect — <alias>").
void install_engine() {
  fs::create_directories(kEngineDir);
  const fs::path engine = kEngineDir / "orvane-engine";
  // The record is written under a temporary name and then renamed, so a test that sees the file
  // reads it complete. ${v-unset} tells a variable that was not passed from an empty one. The exec
  // lines keep the shell's process id, so killing the registered pid ends the sleep or the window
  // itself and not just a shell around it.
  std::ofstream(engine) << "#!/bin/sh\n"
                           "dir=$(dirname \"$0\")\n"
                           "{ echo \"args:$*\"\n"
                           "  for v in HALVERO_NO_DIALOG HALVERO_ADB ORVANE_DETACHED ORVANE_WIFI_ADDRESS "
                           "ORVANE_DEVICE_ALIAS ORVANE_TRANSPORT_FILE ORVANE_WINDOW_STATE_FILE "
                           "ORVANE_KEYBINDINGS_FILE ORVANE_GAME_HINT_FILE; do\n"
                           "    eval \"echo $v=\\${$v-unset}\"\n"
                           "  done; } > \"$dir/record.tmp\" && mv \"$dir/record.tmp\" \"$dir/record\"\n"
                           "echo engine says hello\n"
                           "echo engine warns >&2\n"
                           "case $(cat \"$dir/mode\") in\n"
                           "  window) exec '" ORVANE_TEST_WINDOW "' \"Orvane Connect \xe2\x80\x94 $ORVANE_DEVICE_ALIAS\" ;;\n"
                           "  sleep) exec sleep 60 ;;\n"
                           "esac\n";
  // The owner's execute permission is what lets the script be started as a program.
  fs::permissions(engine, fs::perms::owner_all);
  // "exit" matches no branch of the script's case, so the engine ends as soon as it has written
  // its lines, unless a test picks another mode.
  write_file(kEngineDir / "mode", "exit");
}

struct Env : testing::AdbTestEnv {
  std::vector<uint32_t> started;  // engines to end when the test is over
  Env() {
    // Without a display no window can be raised, so the answers do not depend on the desktop the
    // tests run on. Focus tests set DISPLAY again after building this object.
    home.set_env("DISPLAY", std::nullopt);
    install_engine();
  }
  // What `adb devices` (with and without -l) lists.
  void devices(const char* listing = kReady) {
    // Both forms are needed: the long listing picks a device when none is named, and the plain one
    // decides whether the target is ready.
    adb.on({"devices"}, {.out = listing});
    adb.on({"devices", "-l"}, {.out = listing});
  }
  // The order matters: the engines are killed first, then the registry is given time to empty, and
  // only then are their files removed. The registry belongs to the whole process, so an entry left
  // behind would make a later test with the same key get "Already open".
  ~Env() {
    for (uint32_t pid : started) ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The engines' waiters clear the registry once their engines are gone.
    eventually([] { return app::open_mirror_keys().empty(); });
    fs::remove_all(kEngineDir);
    for (const auto& entry : fs::directory_iterator(kAppDir)) {
      if (entry.path().filename().string().rfind("orvane-engine-", 0) == 0) fs::remove(entry.path());
    }
  }
  void mode(const char* m) { write_file(kEngineDir / "mode", m); }
  // Waits for the engine, which writes its record after the launch has already been answered.
  // Taking the record away afterwards lets a later check for the file show whether another engine
  // ran.
  std::string record() {
    eventually([&] { return fs::exists(kEngineDir / "record"); });
    auto text = read_file(kEngineDir / "record");
    fs::remove(kEngineDir / "record");
    return text;
  }
  // Launches and remembers the engine to end it later.
  std::string launch(const std::optional<std::string>& host_port, const std::optional<std::string>& key,
                     const std::optional<std::string>& wifi = std::nullopt,
                     const std::optional<std::string>& alias = std::nullopt) {
    auto answer = start_mirror(host_port, key, wifi, alias);
    // With neither key nor host and port this is empty and finds no mirror, although start_mirror
    // has keyed it by the device it chose. A test that launches that way must add the pid to
    // started itself.
    const std::string k = key ? *key : host_port ? *host_port : "";
    // An engine that has already ended may be out of the registry by now; then there is nothing to
    // kill later.
    if (auto pid = app::open_mirror_pid(k)) started.push_back(*pid);
    return answer;
  }
};

TEST(StartMirror, AMissingEngineIsReportedFirst) {
  Env env;
  fs::remove_all(kEngineDir);
  EXPECT_EQ(start_mirror(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            "The Orvane mirroring engine (engine/orvane-engine) was not found next to this app. Something went wrong "
            "with the app's packaging.");
  // Naming a target and key does not change the answer: the engine is looked for before the target
  // is examined.
  EXPECT_EQ(start_mirror(std::string("R58M123"), std::string("1"), std::nullopt, std::nullopt).rfind("The Orvane", 0), 0u);
  // Neither call asked adb: the first skips choosing a device without an engine, and the second
  // returns before the readiness check.
  EXPECT_TRUE(env.adb.calls().empty());
}

TEST(StartMirror, NoTargetAndTargetsThatAreNotReady) {
  Env env;
  // The two listings differ on purpose. The long one offers no ready device, which leads to the
  // "no device" answer, while the plain one has ready devices, so each refusal below is about that
  // target alone.
  env.adb.on({"devices", "-l"}, {.out = "List of devices attached\n198.51.100.3:5555\tunauthorized\n\n"});
  env.adb.on({"devices"}, {.out = kReady});
  EXPECT_EQ(start_mirror(std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            "No connected device to mirror yet. Connect the phone first.");
  // Near misses: an unauthorised phone, an offline one, a ready address without its port, and a
  // ready serial in the wrong case. Only an exact match in the "device" state counts.
  for (const char* target : {"198.51.100.3:5555", "198.51.100.4:5555", "192.0.2.20", "r58m123"}) {
    EXPECT_EQ(start_mirror(std::string(target), std::string("1"), std::nullopt, std::nullopt),
              std::string(target) +
                  " is not connected right now. Check that the phone is on the same Wi-Fi network with Wireless "
                  "debugging on, or plug it in by USB.");
  }
  // The refusals came before the spawn, so no engine left a record.
  EXPECT_FALSE(fs::exists(kEngineDir / "record"));
}

TEST(StartMirror, ATargetWhoseNameHoldsSpacesIsFound) {
  Env env;
  env.mode("exit");
  // The space and "(2)" belong to the serial. Splitting the adb line at the first space would cut
  // the name short and the target would not be found.
  const std::string second = "adb-R58M123-Xyz1 (2)._adb-tls-connect._tcp";
  env.devices(
      "List of devices attached\n"
      "adb-R58M123-Xyz1._adb-tls-connect._tcp\toffline\n"
      "adb-R58M123-Xyz1 (2)._adb-tls-connect._tcp\tdevice\n\n");
  EXPECT_EQ(start_mirror(second, std::string("5"), std::nullopt, std::nullopt), "Opening the mirror window...");
  EXPECT_NE(env.record().find("args:mirror " + second + "\n"), std::string::npos);
  // The first word alone names no target, and the offline one stays not ready.
  for (const char* target : {"adb-R58M123-Xyz1", "adb-R58M123-Xyz1._adb-tls-connect._tcp"}) {
    // An answer that begins with the target is the "is not connected right now" one; the other
    // answers begin with fixed words.
    EXPECT_EQ(start_mirror(std::string(target), std::string("6"), std::nullopt, std::nullopt).rfind(target, 0), 0u)
        << target;
  }
  EXPECT_FALSE(fs::exists(kEngineDir / "record"));
}

TEST(PreferredDevice, WifiFirstThenAnyReadyDevice) {
  EXPECT_EQ(preferred_device_in(kReady), "192.0.2.20:5555");
  // No Wi-Fi address is ready here, so the first ready device in the list is taken, ahead of the
  // emulator.
  EXPECT_EQ(preferred_device_in("List of devices attached\nR58M123\tdevice usb:1-1 product:x\nemulator-5554\tdevice\n"),
            "R58M123");
  // The ready device is taken although an address follows it, because that address is offline.
  EXPECT_EQ(preferred_device_in("List of devices attached\n"
                                "adb-R58M123-Xyz1._adb-tls-connect._tcp device product:x\n"
                                "198.51.100.3:5555\toffline\n"),
            "adb-R58M123-Xyz1._adb-tls-connect._tcp");
  EXPECT_EQ(preferred_device_in("List of devices attached\n198.51.100.3:5555\tunauthorized\n\n"), std::nullopt);
  EXPECT_EQ(preferred_device_in(""), std::nullopt);
}

TEST(EngineEnvironment, SetsTheTableInOrder) {
  TempHome home;
  const auto data = home.data() / "com.vobra.assistant";
  // The address and alias carry spaces at their ends to show that the engine receives them
  // trimmed.
  auto env = engine_environment("/app/orvane-engine-7.transport", std::string("  192.0.2.20:5555 "),
                                std::string(" Work phone "));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"HALVERO_NO_DIALOG", "1"},
      {"HALVERO_ADB", "adb"},
      {"ORVANE_DETACHED", "1"},
      {"ORVANE_WIFI_ADDRESS", "192.0.2.20:5555"},
      {"ORVANE_DEVICE_ALIAS", "Work phone"},
      {"ORVANE_TRANSPORT_FILE", "/app/orvane-engine-7.transport"},
      {"ORVANE_WINDOW_STATE_FILE", (data / "window-position.txt").string()},
      {"ORVANE_KEYBINDINGS_FILE", (data / "keybindings.json").string()},
      {"ORVANE_GAME_HINT_FILE", (data / "game-hint-dismissed.txt").string()},
      {"ORVANE_CLIPBOARD_SYNC", "on"},
  };
  // Comparing whole vectors checks the order as well as the names and values.
  EXPECT_EQ(env, expected);
  // The engine is handed paths inside this folder, so the folder has to exist by then.
  EXPECT_TRUE(fs::is_directory(data));
  // A blank address and an absent alias are dropped alike, which takes the ten entries above down
  // to eight.
  env = engine_environment("/t", std::string("   "), std::nullopt);
  for (const auto& [name, value] : env) {
    EXPECT_NE(name, "ORVANE_WIFI_ADDRESS");
    EXPECT_NE(name, "ORVANE_DEVICE_ALIAS");
  }
  EXPECT_EQ(env.size(), 8u);
  // The setting that turns the clipboard off reaches the next engine.
  ASSERT_TRUE(prefs::set_clipboard_sync(false).ok());
  // The clipboard setting is read anew for each launch and is added last, so back() is that entry.
  EXPECT_EQ(engine_environment("/t", std::nullopt, std::nullopt).back(),
            (std::pair<std::string, std::string>{"ORVANE_CLIPBOARD_SYNC", "off"}));
}

TEST(StartMirror, StartsTheEngineWithItsFilesAndEnvironment) {
  Env env;
  env.devices();
  // A sleeping engine stays in the registry, which the list checks further down rely on.
  env.mode("sleep");
  write_file(kAppDir / "orvane-engine-7.transport", "usb");  // stale, from an earlier run
  EXPECT_EQ(env.launch(std::string("192.0.2.20:5555"), std::string("7"), std::string(" 192.0.2.20:5555"),
                       std::string("Work phone")),
            "Opening the mirror window...");
  const auto record = env.record();
  EXPECT_NE(record.find("args:mirror 192.0.2.20:5555\n"), std::string::npos) << record;
  EXPECT_NE(record.find("HALVERO_NO_DIALOG=1\nHALVERO_ADB=adb\nORVANE_DETACHED=1\n"
                        "ORVANE_WIFI_ADDRESS=192.0.2.20:5555\nORVANE_DEVICE_ALIAS=Work phone\n"
                        "ORVANE_TRANSPORT_FILE=" + (kAppDir / "orvane-engine-7.transport").string() + "\n"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("ORVANE_KEYBINDINGS_FILE=" +
                        (env.home.data() / "com.vobra.assistant" / "keybindings.json").string()),
            std::string::npos);
  // The engine's output goes to its log; the stale link kind is gone.
  EXPECT_TRUE(eventually([] {
    // Polled because the engine writes these lines after its record, so they may not be there yet
    // when the record has been read. Finding both shows that stdout and stderr share the log.
    auto log = read_file(kAppDir / "orvane-engine-7.log");
    return log.find("engine says hello") != std::string::npos && log.find("engine warns") != std::string::npos;
  }));
  EXPECT_EQ(list_open_mirrors().size(), 1u);
  // An empty kind proves that the old "usb" file was removed at launch; otherwise this engine
  // would be listed with the link of an earlier run.
  EXPECT_EQ(to_json(list_open_mirrors()).dump(), R"([{"key":"7","kind":""}])");
  // The engine reports its link kind through the transport file.
  write_file(kAppDir / "orvane-engine-7.transport", "wifi\n");
  EXPECT_EQ(to_json(list_open_mirrors()).dump(), R"([{"key":"7","kind":"wifi"}])");
  // The word must match in lower case, so "Wifi" counts as not said yet, while the newline above
  // and the spaces below are trimmed away.
  write_file(kAppDir / "orvane-engine-7.transport", "Wifi");
  EXPECT_EQ(list_open_mirrors()[0].kind, "");
  write_file(kAppDir / "orvane-engine-7.transport", " usb ");
  EXPECT_EQ(list_open_mirrors()[0].kind, "usb");
}

TEST(StartMirror, WithoutATargetMirrorsTheWifiPhoneKeyedByIt) {
  Env env;
  env.devices();
  env.mode("sleep");
  // Called directly and not through launch(), which could not look up a mirror whose key
  // start_mirror chose itself.
  auto answer = start_mirror(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(answer, "Opening the mirror window...");
  auto pid = app::open_mirror_pid("192.0.2.20:5555");
  ASSERT_TRUE(pid);
  env.started.push_back(*pid);
  EXPECT_NE(env.record().find("args:mirror 192.0.2.20:5555\n"), std::string::npos);
  // The chosen address is also the key, and its colon turns into an underscore in the file name.
  EXPECT_TRUE(fs::exists(kAppDir / "orvane-engine-192.0.2.20_5555.log"));
}

TEST(StartMirror, KeysBecomeSafeFileNames) {
  Env env;
  env.devices();
  env.mode("exit");
  EXPECT_EQ(start_mirror(std::string("R58M123"), std::string("a/b c:ñ"), std::nullopt, std::nullopt),
            "Opening the mirror window...");
  // The slash, space, colon and "ñ" each become one underscore, so "a/b c:ñ" gives "a_b_c__". The
  // slash matters most, since it would otherwise point into another folder.
  EXPECT_NE(env.record().find("ORVANE_TRANSPORT_FILE=" + (kAppDir / "orvane-engine-a_b_c__.transport").string()),
            std::string::npos);
  // An empty key still counts as given, so the target does not replace it; the file name falls
  // back to a fixed word.
  EXPECT_EQ(start_mirror(std::string("R58M123"), std::string(""), std::nullopt, std::nullopt),
            "Opening the mirror window...");
  EXPECT_NE(env.record().find("orvane-engine-desconocido.transport"), std::string::npos);
}

TEST(StartMirror, OneMirrorPerDeviceAndTheRegistryForgetsEndedEngines) {
  Env env;
  env.devices();
  env.mode("sleep");
  ASSERT_EQ(env.launch(std::string("R58M123"), std::string("3")), "Opening the mirror window...");
  // Takes the first engine's record away, so that the check below would notice a second engine.
  env.record();
  const auto pid = app::open_mirror_pid("3");
  ASSERT_TRUE(pid);
  // No display here: the running engine's window cannot be raised.
  EXPECT_EQ(start_mirror(std::string("R58M123"), std::string("3"), std::nullopt, std::nullopt),
            "Already open - look for its \"Orvane Connect\" window on the taskbar.");
  EXPECT_EQ(app::open_mirror_pid("3"), pid);
  EXPECT_FALSE(fs::exists(kEngineDir / "record"));  // nothing new was started
  // "not-found" means that the engine runs but no window could be raised; once the engine has
  // ended the answer is "gone".
  EXPECT_EQ(focus_mirror("3"), "not-found");
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  // The entry is removed by the wait on the engine's process, which notices the kill a little
  // later, hence the polling.
  EXPECT_TRUE(eventually([] { return !app::open_mirror_pid("3"); }));
  EXPECT_EQ(focus_mirror("3"), "gone");
  EXPECT_TRUE(list_open_mirrors().empty());
  // A key that was never opened gets the same answer as one whose engine has ended.
  EXPECT_EQ(focus_mirror("never"), "gone");
}

// ---- windows under Xvfb ----

// A window of another process; ends with the object.
struct OtherWindow {
  platform::Child child;
  // Returns only after the other program has reported its window on stdout, so a test can try to
  // focus it at once. If the spawn fails, window stays 0.
  explicit OtherWindow(const std::string& title, bool iconic = false) {
    platform::ProcessSpec spec;
    spec.program = ORVANE_TEST_WINDOW;
    spec.args = {title};
    if (iconic) spec.args.push_back("--iconic");
    spec.stderr_mode = platform::StreamMode::Null;
    auto c = platform::spawn(spec);
    if (!c) return;
    child = std::move(c).value();
    // Zero-filled and read one byte short of its size, so the text is terminated whatever arrives.
    char buf[64] = {};
    (void)platform::read_some(child.stdout_pipe, buf, sizeof buf - 1);  // "ready <id>"
    // Skips the six characters of "ready ", so "ready 4194305" gives 4194305. The minimum keeps
    // the start inside the text when less arrived, and an empty read gives 0.
    window = std::strtoul(buf + std::min<std::size_t>(6, std::strlen(buf)), nullptr, 10);
  }
  // The initialiser runs before the constructor's body, so 0 stands for "no window reported" on
  // the early return too.
  unsigned long window = 0;
  uint32_t pid() const { return static_cast<uint32_t>(child.pid); }
  ~OtherWindow() {
    if (child.pid > 0) {
      // The wait after the kill collects the ended process, so no zombie is left behind.
      platform::kill(child);
      (void)platform::wait(child);
    }
  }
};

// Each test gets an X server of its own, so windows and root properties from one test cannot
// affect the next. Where Xvfb cannot start, the tests are skipped, not failed.
class Focus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x_.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    // Focusing opens its own connection, and this variable tells it which server to use.
    home_.set_env("DISPLAY", x_.display());
  }
  testing::Xvfb x_{"640x480x24"};
  TempHome home_;
};

TEST_F(Focus, RaisesTheEngineWindowOfAnotherProcess) {
  OtherWindow other("Some other app");
  OtherWindow mirror("Orvane Connect \xe2\x80\x94 Work phone");
  EXPECT_TRUE(focus_process_window(mirror.pid()));
  EXPECT_TRUE(focus_process_window(other.pid()));  // any titled window of the process will do
  // The other window was raised in between, so this asks for a real change and not for a window
  // that is already in front.
  EXPECT_TRUE(focus_process_window(mirror.pid()));
  // This process has no window on the server, and other processes' windows must not be taken for
  // its own.
  EXPECT_FALSE(focus_process_window(static_cast<uint32_t>(getpid())));  // no window of ours
}

TEST_F(Focus, AWindowWithoutTitleIsNotFound) {
  OtherWindow untitled("");
  EXPECT_FALSE(focus_process_window(untitled.pid()));
}

TEST_F(Focus, AMinimisedWindowIsRestoredFirst) {
  OtherWindow minimised("Orvane Connect \xe2\x80\x94 Phone", /*iconic=*/true);
  EXPECT_TRUE(focus_process_window(minimised.pid()));
}

TEST_F(Focus, XErrorsStayOnItsOwnConnection) {
  OtherWindow mirror("Orvane Connect \xe2\x80\x94 Phone");
  // Without a real id the list below would hold no usable window and the test would prove nothing.
  ASSERT_NE(mirror.window, 0u);
  // The client list names a window that is gone: reading it is an X error.
  Display* d = XOpenDisplay(x_.display().c_str());
  ASSERT_NE(d, nullptr);
  // The dead id comes first, so the search has to get over the error before it reaches the real
  // window. Xlib takes 32-bit properties as an array of long, whatever the size of long, hence the
  // element type.
  const unsigned long clients[2] = {0x3fffff0, mirror.window};
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(clients), 2);
  // Waits until the server has handled the change; the focus code reads the list over another
  // connection and could otherwise see the old one.
  XSync(d, False);
  const XErrorHandler before = XSetErrorHandler(count_process_x_error);
  // Installing the counting handler went through the counter as well, so both counts start at zero
  // only after it.
  handler_changes = 0;
  process_x_errors = 0;
  EXPECT_TRUE(focus_process_window(mirror.pid()));
  EXPECT_EQ(process_x_errors, 0);  // caught on its own connection
  EXPECT_EQ(handler_changes, 0);   // the process-wide handler was never swapped
  // Put back so that later tests do not run with this test's counting handler.
  XSetErrorHandler(before);
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False));
  XCloseDisplay(d);
}

TEST_F(Focus, AnOpenMirrorIsBroughtToTheFront) {
  Env env;
  // Env has just cleared DISPLAY. It must be set before the launch because the engine's window
  // needs it as well as the focus call.
  env.home.set_env("DISPLAY", x_.display());
  env.devices();
  env.mode("window");
  ASSERT_EQ(env.launch(std::string("R58M123"), std::string("5"), std::nullopt, std::string("Phone")),
            "Opening the mirror window...");
  // The window needs a moment to appear; until then the answer is "not-found".
  EXPECT_TRUE(eventually([] { return focus_mirror("5") == "focused"; }))
      << read_file(kAppDir / "orvane-engine-5.log");
  // The same key with its engine still running ends at the open-mirror check, so the window is
  // raised and no second engine starts.
  EXPECT_EQ(start_mirror(std::string("R58M123"), std::string("5"), std::nullopt, std::string("Phone")),
            "Already open - brought its window to the front.");
}

}  // namespace
}  // namespace orvane::mirrors
