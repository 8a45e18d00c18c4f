#include "engine/runner/runner.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>

#include "core/base/try.h"
#include "engine/session/pipeline_watch.h"
#include "engine/server/server.h"
#include "platform/paths.h"

namespace orvane::engine {
namespace {

}  // namespace

std::future<Status> start_session_threads(Session& session) {
  const ContextPtr& ctx = session.ctx;
  session.diagnostics = ctx->threads.spawn([ctx] { run_diagnostics(ctx); });
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  session.server = ctx->threads.spawn([ctx, done, l = std::make_shared<platform::Socket>(std::move(session.listener))] {
    try {
      done->set_value(serve(ctx, std::move(*l)));
    } catch (...) {
      done->set_value(fail("el servidor local del visor termino inesperadamente"));
    }
  });
  if (session.server == 0) done->set_value(fail("el servidor local del visor termino inesperadamente"));
  return result;
}

namespace {

void print_ready(const Session& session, const std::string& serial, const std::string& url) {
  const ViewerContext& ctx = *session.ctx;
  std::cout << "Visor local: " << url << "\n\n"
            << "Orvane Connect " << kEngineVersion << " diagnostico abierto para " << session.device_name << " ("
            << ctx.capture_width << "x" << ctx.capture_height << ", 8 Mbps).\n"
            << "Sesion independiente: " << serial << "\n"
            << "Registro en tiempo real: " << platform::utf8_of(ctx.log->path()) << std::endl;
  ctx.event("session", "ready", Detail{{"url", url}});
}

// The window on this thread until it closes; headless, the auto-stop or one
// line (or the end) on standard input.
Status wait_for_end(const Session& session, const EngineConfig& config, const std::string& url) {
  const ViewerContext& ctx = *session.ctx;
  bool headless = config.no_window;
  if (!headless && !ctx.window.run) {
    ctx.message("session", "window_unavailable", "este motor no incluye la ventana nativa; sesion sin ventana");
    std::cout << "Este motor no incluye la ventana nativa: la sesion sigue sin ventana." << std::endl;
    headless = true;
  }
  if (!headless) {
    return ctx.window.run(
        WindowRequest{url, ctx.window_title, ctx.device_width, ctx.device_height, config.autostop_seconds,
                      config.window_state_file});
  }
  if (config.autostop_seconds) {
    // Beyond ten years the wait is as good as endless (and the clock arithmetic stays in range).
    constexpr uint64_t ten_years = 10ull * 365 * 24 * 3600;
    (void)ctx.wait_for_stop(std::chrono::seconds(std::min(*config.autostop_seconds, ten_years)));
    return {};
  }
  std::cout << "Presiona Enter aqui para detener este espejo." << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return {};
}

}  // namespace

Status run_session(const adb::AdbClient& adb, const std::string& serial, const EngineConfig& config,
                   const WindowHooks& window) {
  Session session = TRY(begin_session(adb, serial, config, window));
  const ContextPtr ctx = session.ctx;
  auto served = start_session_threads(session);
  const std::string url = "http://127.0.0.1:" + std::to_string(session.port) + "/" + ctx->token + "/";
  // With a window, the window opens at once and its page says "Connecting to
  // the phone…" while the archive is pushed and the control agent starts
  // beside it; a failed opening closes the window and ends the engine with
  // its error, as before any window. Headless, the opening comes first.
  auto opening = std::make_shared<std::promise<Status>>();
  std::shared_future<Status> opened = opening->get_future().share();
  auto finish = [&session, ctx, serial, url, opening] {
    Status done = finish_opening(session);
    if (done) print_ready(session, serial, url);
    opening->set_value(done);
    if (!done && ctx->window.request_close) ctx->window.request_close();
  };
  const bool windowed = !config.no_window && ctx->window.run;
  if (!windowed || ctx->threads.spawn(finish) == 0) finish();
  auto opening_failed = [&] {
    return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready && !opened.get();
  };
  Status ended = opening_failed() ? Status{} : wait_for_end(session, config, url);
  // Read before the teardown, which stops an opening still under way.
  const bool failed = opening_failed();
  TeardownTimes times = close_session(session);
  if (failed) return opened.get();
  if (!ended) return ended;  // a failed window: no "stopped" event
  ctx->event("session", "stopped", stopped_detail(times));
  return served.get();
}

}  // namespace orvane::engine
