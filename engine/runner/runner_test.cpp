// The session runner over the stand-in adb: its failure texts and the clean-up
// each failure owes the phone, the headless run and the window hook.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/runner/runner.h"
#include "engine/session/test_fixture.h"

namespace orvane::engine {
namespace {

using orvane::testing::StandinReply;
using testing::kSerial;

// A pretend phone for one run_session: the scripted adb answers the commands, and `agent` is a
// real loopback socket that receives the engine's control connection. Tests set the environment
// and the replies before run(), then read the recorded calls.
struct RunnerFixture {
  orvane::testing::TempHome home;
  orvane::testing::StandinAdb adb;
  platform::Socket agent = platform::listen_loopback(0).value();
  uint16_t agent_port = platform::local_port(agent).value();
  std::thread agent_thread;
  std::atomic<bool> done{false};
  platform::Socket agent_side;

  RunnerFixture() {
    home.set_env("HALVERO_NO_OPEN", "");
    home.set_env("HALVERO_AUTOSTOP_SECONDS", "0");
    home.set_env("ORVANE_DEVICE_ALIAS", std::nullopt);
  }
  ~RunnerFixture() {
    // The flag ends the accept loop when no connection ever came, and the join must come before
    // the members that the thread uses are destroyed.
    done.store(true);
    if (agent_thread.joinable()) agent_thread.join();
  }

  // A phone whose answers all succeed unless a test scripted otherwise first.
  void script_phone(const std::string& model = "Pixel 8\n") {
    adb.on_glob("-s * shell wm size", {.out = "Physical size: 1080x2400\n"});
    adb.on_glob("-s * shell getprop ro.product.model", {.out = model});
    adb.on_glob("-s * shell getprop ro.serialno", {.out = "R5CT1234\n"});
    adb.on_glob("-s * exec-out sh -c *ControlStreamMain*", {.out = "\x7f", .hang = true});
    // adb prints the port it picked for tcp:0. Here that is the port of `agent`, so the engine
    // connects to this fixture.
    adb.on_glob("-s * forward tcp:0 localabstract:orvane_control_*", {.out = std::to_string(agent_port) + "\n"});
    adb.otherwise({});
    agent_thread = std::thread([this] {
      while (!done.load()) {
        auto c = platform::accept_pending(agent);
        if (c.ok() && c->has_value()) {
          // Kept in the fixture so the connection stays open after this thread returns.
          agent_side = std::move(**c);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    (void)platform::set_nonblocking(agent, true);
  }

  Status run(const WindowHooks& window = {}) {
    return run_session(adb::AdbClient(adb.path()), kSerial, engine_config_from_environment(), window);
  }

  bool called(const std::string& glob_free_prefix) const {
    for (const auto& line : adb.call_lines()) {
      if (line.starts_with(glob_free_prefix)) return true;
    }
    return false;
  }
};

// The size must fail before the rest of the phone is needed, so script_phone is not called. First
// adb exits with 1 and its error is quoted; then adb succeeds, but 0x0 is refused.
TEST(SessionRunner, ScreenSizeFailures) {
  {
    RunnerFixture f;
    f.adb.on_glob("-s * shell wm size", {.out = "\n", .err = "error: device offline\n", .exit_code = 1});
    EXPECT_EQ(f.run().error(), "no se pudo leer el tamano de pantalla: error: device offline");
    EXPECT_FALSE(f.called("-s 127.0.0.1:5555 push"));
  }
  {
    RunnerFixture f;
    f.adb.on_glob("-s * shell wm size", {.out = "Physical size: 0x0\n"});
    EXPECT_EQ(f.run().error(), "Android devolvio un tamano de pantalla desconocido: Physical size: 0x0");
  }
}

// The push reply is scripted before script_phone sets its catch-all answer. The failure must also
// clear the archive's copy in this PC's temporary folder, found here by its name prefix.
TEST(SessionRunner, FailedPushLeavesNoLocalCopy) {
  RunnerFixture f;
  f.adb.on_glob("-s * push *", {.err = "adb: error: failed to copy\n", .exit_code = 1});
  f.script_phone();
  EXPECT_EQ(f.run().error(), "no se pudo desplegar el agente Android: adb: error: failed to copy");
  for (const auto& entry : std::filesystem::directory_iterator(f.home.temp())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("orvane-connect-agent-")) << entry.path();
  }
}

// The wake key comes after the push, the forward and the agent's start, so its failure leaves
// three things to undo: the forward on the port adb reported, the agent process and the archive on
// the phone.
TEST(SessionRunner, FailedWakeEndsTheControlAgentAndDeletesTheArchive) {
  RunnerFixture f;
  f.adb.on_glob("-s * shell input keyevent 224", {.err = "Permission denied\n", .exit_code = 1});
  f.script_phone();
  EXPECT_EQ(f.run().error(), "Android no permitio encender la pantalla: Permission denied");
  EXPECT_TRUE(f.called("-s 127.0.0.1:5555 forward --remove tcp:" + std::to_string(f.agent_port)));
  EXPECT_TRUE(f.called("-s 127.0.0.1:5555 shell pkill -f 'dev.halvero.agent.*"));
  EXPECT_TRUE(f.called("-s 127.0.0.1:5555 shell rm -f /data/local/tmp/orvane-connect-"));
}

// An auto-stop of 0 is still a set value, so wait_for_end takes the timed branch with a wait of
// zero seconds and does not read standard input.
TEST(SessionRunner, HeadlessAutostopZeroRunsAndTearsDown) {
  RunnerFixture f;
  f.script_phone("null\n");
  ::testing::internal::CaptureStdout();
  auto result = f.run();
  // Ends the capture before the ASSERT, which leaves the test on failure.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.ok()) << result.error();
  // A model of "null" names the device after its serial.
  EXPECT_NE(out.find("Orvane Connect 1.0.0 diagnostico abierto para 127.0.0.1:5555 (1052x2340, 8 Mbps).\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.starts_with("Visor local: http://127.0.0.1:")) << out;
  EXPECT_NE(out.find("Sesion independiente: 127.0.0.1:5555\n"), std::string::npos);
  auto lines = f.adb.call_lines();
  // The push names the temporary copy and the remote path built from the same token.
  auto push = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.find(" push ") != std::string::npos; });
  ASSERT_NE(push, lines.end());
  EXPECT_NE(push->find("orvane-connect-agent-"), std::string::npos);
  EXPECT_TRUE(f.called("-s 127.0.0.1:5555 shell input keyevent 224"));
  EXPECT_TRUE(f.called("-s 127.0.0.1:5555 shell rm -f /data/local/tmp/orvane-connect-"));
}

// The hook runs on the calling thread, so `seen` needs no lock. Its error is returned only after
// close_session, so the archive must still be deleted from the phone. "+7" arrives as 7, and the
// alias loses its outer spaces but keeps its angle brackets.
TEST(SessionRunner, WindowHookGetsTheSessionAndItsFailureEndsIt) {
  RunnerFixture f;
  f.home.set_env("HALVERO_NO_OPEN", std::nullopt);
  f.home.set_env("HALVERO_AUTOSTOP_SECONDS", "+7");
  f.home.set_env("ORVANE_DEVICE_ALIAS", "  <Work> phone ");
  f.home.set_env("ORVANE_WINDOW_STATE_FILE", "/nowhere/window.txt");
  f.script_phone();
  WindowRequest seen;
  WindowHooks window;
  window.run = [&](const WindowRequest& request) -> Status {
    seen = request;
    return fail("la URL local de Orvane es invalida");
  };
  ::testing::internal::CaptureStdout();
  auto result = f.run(window);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.error(), "la URL local de Orvane es invalida");
  EXPECT_TRUE(seen.url.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(seen.title, "Orvane Connect \xE2\x80\x94 <Work> phone");
  EXPECT_EQ(seen.device_width, 1080u);
  EXPECT_EQ(seen.device_height, 2400u);
  EXPECT_EQ(seen.deadline_seconds, 7u);
  EXPECT_EQ(seen.state_file, std::filesystem::path("/nowhere/window.txt"));
  EXPECT_TRUE(f.called("-s 127.0.0.1:5555 shell rm -f /data/local/tmp/orvane-connect-"));
}

// The push takes 1500 ms and the wake key comes after it, so a window that opens at once finds no
// wake call yet.
TEST(SessionRunner, TheWindowOpensWhileTheAgentIsStillBeingDeployed) {
  RunnerFixture f;
  f.home.set_env("HALVERO_NO_OPEN", std::nullopt);
  f.adb.on_glob("-s * push *", {.delay_ms = 1500});
  f.script_phone();
  const std::string wake = "-s 127.0.0.1:5555 shell input keyevent 224";
  // Starts true so that the test fails if the hook never runs.
  bool woken_before_window = true;
  WindowHooks window;
  window.run = [&](const WindowRequest&) -> Status {
    woken_before_window = f.called(wake);
    // The window stays until the opening has finished beside it.
    EXPECT_TRUE(testing::eventually([&] { return f.called(wake); }));
    return {};
  };
  ::testing::internal::CaptureStdout();
  auto result = f.run(window);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(woken_before_window) << "the window waited for the whole opening";
  EXPECT_NE(out.find("Visor local: http://127.0.0.1:"), std::string::npos);
}

// The 300 ms delay lets the window open first; a failure known earlier would skip wait_for_end.
// run_session sets the opening's result before it asks the window to close, so when the hook
// returns success the failure is already visible and is reported instead.
TEST(SessionRunner, AnOpeningThatFailsBesideTheWindowClosesItAndEndsWithItsError) {
  RunnerFixture f;
  f.home.set_env("HALVERO_NO_OPEN", std::nullopt);
  f.adb.on_glob("-s * push *", {.err = "adb: error: failed to copy\n", .exit_code = 1, .delay_ms = 300});
  f.script_phone();
  // Atomic because request_close is called on the opening's thread while the hook polls on the
  // test's.
  std::atomic<bool> close_asked{false};
  WindowHooks window;
  window.request_close = [&] { close_asked.store(true); };
  window.run = [&](const WindowRequest&) -> Status {
    EXPECT_TRUE(testing::eventually([&] { return close_asked.load(); }));
    return {};
  };
  EXPECT_EQ(f.run(window).error(), "no se pudo desplegar el agente Android: adb: error: failed to copy");
  EXPECT_TRUE(close_asked.load());
}

}  // namespace
}  // namespace orvane::engine
