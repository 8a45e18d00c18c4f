/*
 * Opens and tears down one mirroring session. begin_session measures the phone and builds the
 * record with its listener; finish_opening then pushes the agent archive and starts the control
 * agent, the phone-log reader and the heartbeat thread. Both halves share the record in
 * session.ctx, whose token ties the pushed archive to the agents that close_session later ends.
 * Once a record exists, the way out is close_session, which stops first, joins the threads next
 * and cleans up the phone last.
 */
#include "engine/session/session.h"

#include <chrono>
#include <fstream>
#include <vector>

#include "core/base/try.h"
#include "core/text/text.h"
#include "engine/agent_archive/archive.h"
#include "engine/session/pipeline_watch.h"
#include "engine/session/agent.h"
#include "engine/session/control.h"
#include "engine/session/link.h"
#include "platform/paths.h"

namespace orvane::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down. Equal or reversed times give 0, since a negative count cast to
// unsigned would become a huge number.
uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// An alias from the configuration wins without an adb call. A failed getprop or an unusable model
// is no error here: the serial stands in, so the opening goes on.
std::string device_name(const adb::AdbClient& adb, const std::string& serial, const EngineConfig& config) {
  if (config.device_alias) return *config.device_alias;
  auto model = adb.run(adb_args::shell(serial, "getprop ro.product.model"));
  if (model && model->status == 0) {
    if (auto name = device_name_from_model(model->stdout_text)) return *name;
  }
  return text::first_chars(serial, 80);
}

Result<Size> screen_size(const adb::AdbClient& adb, const std::string& serial) {
  auto out = TRY(adb.run(adb_args::shell(serial, "wm size")));
  if (out.status != 0) return fail("no se pudo leer el tamano de pantalla: " + out.combined_output());
  auto device = parse_screen_size(out.stdout_text);
  if (!device) return fail("Android devolvio un tamano de pantalla desconocido: " + std::string(text::trim_ascii(out.stdout_text)));
  return *device;
}

struct Listener {
  platform::Socket socket;
  uint16_t port = 0;
};

Result<Listener> open_listener() {
  // Port 0 lets the system choose a free port, which is why the real number is read back from the
  // socket below.
  auto listener = platform::listen_loopback(0);
  if (!listener) return fail("no se pudo abrir el visor local: " + listener.error());
  if (auto nb = platform::set_nonblocking(*listener, true); !nb) {
    return fail("no se pudo configurar el visor: " + nb.error());
  }
  auto port = platform::local_port(*listener);
  if (!port) return fail("no se pudo leer el puerto local: " + port.error());
  return Listener{std::move(listener.value()), *port};
}

Status wake_screen(const adb::AdbClient& adb, const std::string& serial) {
  auto wake = TRY(adb.run(adb_args::shell(serial, "input keyevent 224")));
  if (wake.status != 0) return fail("Android no permitio encender la pantalla: " + wake.combined_output());
  return {};
}

// Starts the control channel and the work tied to it, then wakes the screen.
Status start_session_work(const ContextPtr& ctx) {
  // Comes first because a failure here returns before the log reader and the heartbeat are
  // started.
  TRY(start_control_agent(ctx));
  start_android_diagnostics(ctx);
  ctx->threads.spawn([ctx] { run_panel_heartbeat(ctx); });
  publish_transport(*ctx);
  // A phone that refuses to wake fails the whole opening, even with the control agent already
  // running, so the caller then has to run close_session.
  return wake_screen(ctx->adb, ctx->current_serial());
}

}  // namespace

Status push_agent(const adb::AdbClient& adb, const std::string& serial, const std::string& token) {
  auto local = platform::temp_dir() / local_agent_file_name(token);
  {
    std::ofstream out(local, std::ios::binary | std::ios::trunc);
    std::string_view archive = agent_archive();
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    // The flush forces out buffered bytes, so a file that could not be opened and a write that
    // fell short, on a full disk for instance, both show up here.
    if (!out.flush()) {
      std::error_code ec;
      std::filesystem::remove(local, ec);
      return fail("no se pudo preparar el agente Android: no se pudo escribir " + platform::utf8_of(local));
    }
  }
  auto pushed = adb.run(adb_args::push(serial, platform::utf8_of(local), remote_agent_path(token)));
  std::error_code ec;
  // Deleted before the push result is examined, so this runs on both outcomes; an error in
  // deleting is ignored.
  std::filesystem::remove(local, ec);
  if (!pushed) return pushed.err();
  if (pushed->status != 0) return fail("no se pudo desplegar el agente Android: " + pushed->combined_output());
  return {};
}

std::optional<Size> parse_screen_size(std::string_view output) {
  std::vector<std::string_view> words;
  constexpr std::string_view blanks = " \t\r\n\f\v";
  for (std::size_t i = output.find_first_not_of(blanks); i != std::string_view::npos;) {
    auto end = output.find_first_of(blanks, i);
    words.push_back(output.substr(i, end == std::string_view::npos ? end : end - i));
    i = end == std::string_view::npos ? end : output.find_first_not_of(blanks, end);
  }
  // Reading from the end lets the override beat the physical size: "Physical size: 1080x2400"
  // followed by "Override size: 720x1600" gives 720 by 1600. A word with an x but without two
  // valid numbers is passed over and the search goes on.
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    auto x = it->find('x');
    if (x == std::string_view::npos) continue;
    auto w = text::parse_plain<uint32_t>(it->substr(0, x));
    auto h = text::parse_plain<uint32_t>(it->substr(x + 1));
    if (w && h && *w > 0 && *h > 0) return Size{*w, *h};
  }
  return std::nullopt;
}

std::optional<std::string> device_name_from_model(std::string_view output) {
  // The cut to 80 comes last, so dropped control characters do not use up the limit, and a model
  // made only of them ends up empty and is refused below.
  std::string name = text::first_chars(text::drop_control_chars(text::trim_ascii(output)), 80);
  if (name.empty() || name == "null") return std::nullopt;
  return name;
}

Result<Session> begin_session(const adb::AdbClient& adb, const std::string& serial, const EngineConfig& config,
                              const WindowHooks& window, const LinkTimings& timings) {
  SessionSetup setup;
  setup.serial = serial;
  setup.device = TRY(screen_size(adb, serial));
  setup.device_name = device_name(adb, serial, config);
  setup.token = TRY(make_session_token());
  setup.log = TRY(session_log::SessionLog::create(serial));
  const Size capture = capture_size(setup.device);
  setup.log->event("session", "starting",
                   detail_members(Detail{{"version", std::string(kEngineVersion)},
                                         {"device", setup.device_name},
                                         {"device_width", setup.device.width},
                                         {"device_height", setup.device.height},
                                         {"capture_width", capture.width},
                                         {"capture_height", capture.height}}));
  auto listener = TRY(open_listener());
  setup.hardware_serial = transport_hardware_serial(adb, serial).value_or(serial);
  setup.config = config;
  setup.window = window;
  setup.timings = timings;

  Session session{open_context(adb, setup), std::move(listener.socket), listener.port, setup.device_name};
  // Set before the session is handed out, so a server started on it sees the archive as still to
  // come.
  session.ctx->archive_pending.store(true);
  return session;
}

Status finish_opening(const Session& session) {
  const ContextPtr& ctx = session.ctx;
  // The archive has to be on the phone before archive_ready announces it and before the control
  // agent starts. A failed push returns with the archive still pending.
  TRY(push_agent(ctx->adb, ctx->current_serial(), ctx->token));
  ctx->archive_ready();
  return start_session_work(ctx);
}

Result<Session> open_session(const adb::AdbClient& adb, const std::string& serial, const EngineConfig& config,
                             const WindowHooks& window, const LinkTimings& timings) {
  auto begun = TRY(begin_session(adb, serial, config, window, timings));
  if (auto finished = finish_opening(begun); !finished) {
    (void)close_session(begun);  // the opening's own failure is the one to report
    return finished.err();
  }
  return begun;
}

TeardownTimes close_session(Session& session) {
  ViewerContext& ctx = *session.ctx;
  TeardownTimes times;
  auto t0 = Clock::now();
  // The joins below wait for threads to end, so the stop has to be given first.
  stop_session(ctx);
  times.stop_session_ms = ms_between(t0, Clock::now());
  ctx.threads.join(session.server);
  uint64_t after_server = ms_between(t0, Clock::now());
  // Each stage is the difference between two readings from t0, so the stages add up to the total.
  // With readings of 12, 40, 55 and 90 ms the stages are 12, 28, 15 and 35, together 90.
  times.server_join_ms = after_server - times.stop_session_ms;
  ctx.threads.join(session.diagnostics);
  ctx.threads.close();
  uint64_t after_threads = ms_between(t0, Clock::now());
  times.diagnostics_join_ms = after_threads - after_server;
  // No thread runs any more, so nothing starts an agent after these.
  const std::string serial = ctx.current_serial();
  // The serial was read after the joins because a reconnect on one of those threads could still
  // have changed it. The agents are ended before their archive is removed.
  kill_session_agents(ctx.adb, serial, ctx.token);
  cleanup_stream_agent(ctx.adb, serial, ctx.agent_path);
  times.teardown_total_ms = ms_between(t0, Clock::now());
  times.agent_cleanup_ms = times.teardown_total_ms - after_threads;
  return times;
}

std::string stopped_detail(const TeardownTimes& times) {
  return detail_members(Detail{{"stop_session_ms", times.stop_session_ms},
                               {"server_join_ms", times.server_join_ms},
                               {"diagnostics_join_ms", times.diagnostics_join_ms},
                               {"agent_cleanup_ms", times.agent_cleanup_ms},
                               {"teardown_total_ms", times.teardown_total_ms}});
}

}  // namespace orvane::engine
