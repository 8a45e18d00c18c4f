#include "engine/runner/runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "engine/agent_archive/archive.h"
#include "engine/diagnostics/diagnostics.h"
#include "engine/session/agent.h"
#include "engine/session/control.h"
#include "engine/session/link.h"
#include "engine/server/server.h"
#include "engine/session/text.h"
#include "platform/paths.h"

namespace orvane::engine {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::optional<std::string> trimmed_env(const char* name) {
  auto value = platform::get_env(name);
  if (!value) return std::nullopt;
  auto t = trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::filesystem::path> path_env(const char* name) {
  auto value = platform::get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

// Writes the archive to the temporary folder, pushes it, deletes the local copy.
Status push_agent(const adb::AdbClient& adb, const std::string& serial, const std::string& token,
                  const std::string& remote) {
  auto local = platform::temp_dir() / local_agent_file_name(token);
  {
    std::ofstream out(local, std::ios::binary | std::ios::trunc);
    std::string_view archive = agent_archive();
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    if (!out.flush()) {
      std::error_code ec;
      std::filesystem::remove(local, ec);
      return fail("no se pudo preparar el agente Android: no se pudo escribir " + local.string());
    }
  }
  auto pushed = adb.run(adb_args::push(serial, local.string(), remote));
  std::error_code ec;
  std::filesystem::remove(local, ec);
  if (!pushed) return pushed.err();
  if (pushed->status != 0) return fail("no se pudo desplegar el agente Android: " + pushed->combined_output());
  return {};
}

std::string device_name(const adb::AdbClient& adb, const std::string& serial) {
  if (auto alias = device_alias()) return *alias;
  auto model = adb.run(adb_args::shell(serial, "getprop ro.product.model"));
  if (model && model->status == 0) {
    if (auto name = device_name_from_model(model->stdout_text)) return *name;
  }
  return first_chars(serial, 80);
}

// The headless wait: the auto-stop, or one line (or the end) on standard input.
void wait_headless(const ContextPtr& ctx, std::optional<uint64_t> autostop) {
  if (autostop) {
    // Beyond ten years the wait is as good as endless (and the clock arithmetic stays in range).
    constexpr uint64_t ten_years = 10ull * 365 * 24 * 3600;
    (void)ctx->wait_for_stop(std::chrono::seconds(std::min(*autostop, ten_years)));
    return;
  }
  std::cout << "Presiona Enter aqui para detener este espejo." << std::endl;
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace

std::optional<Size> parse_screen_size(std::string_view output) {
  std::vector<std::string_view> words;
  constexpr std::string_view blanks = " \t\r\n\f\v";
  for (std::size_t i = output.find_first_not_of(blanks); i != std::string_view::npos;) {
    auto end = output.find_first_of(blanks, i);
    words.push_back(output.substr(i, end == std::string_view::npos ? end : end - i));
    i = end == std::string_view::npos ? end : output.find_first_not_of(blanks, end);
  }
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    auto x = it->find('x');
    if (x == std::string_view::npos) continue;
    auto w = parse_plain<uint32_t>(it->substr(0, x));
    auto h = parse_plain<uint32_t>(it->substr(x + 1));
    if (w && h && *w > 0 && *h > 0) return Size{*w, *h};
  }
  return std::nullopt;
}

std::optional<std::string> device_name_from_model(std::string_view output) {
  std::string name = first_chars(drop_control_chars(trim(output)), 80);
  if (name.empty() || name == "null") return std::nullopt;
  return name;
}

std::optional<uint64_t> autostop_seconds() {
  auto value = platform::get_env("HALVERO_AUTOSTOP_SECONDS");
  if (!value) return std::nullopt;
  return parse_plain_u64(*value);
}

std::optional<std::string> device_alias() { return trimmed_env("ORVANE_DEVICE_ALIAS"); }

Status run_session(const adb::AdbClient& adb, const std::string& serial, const WindowHooks& window) {
  // 1-2. Screen size.
  auto size_out = adb.run(adb_args::shell(serial, "wm size"));
  if (!size_out) return size_out.err();
  if (size_out->status != 0) return fail("no se pudo leer el tamano de pantalla: " + size_out->combined_output());
  auto device = parse_screen_size(size_out->stdout_text);
  if (!device) {
    return fail("Android devolvio un tamano de pantalla desconocido: " + std::string(trim(size_out->stdout_text)));
  }
  // 3-5. Capture size, name, token.
  Size capture = capture_size(*device);
  std::string name = device_name(adb, serial);
  auto token = make_session_token();
  if (!token) return token.err();
  // 6. Remote path and session log.
  std::string remote = remote_agent_path(*token);
  auto log = diagnostics::SessionLog::create(serial);
  if (!log) return log.err();
  std::shared_ptr<diagnostics::SessionLog> session_log = std::move(log.value());
  // 7. The agent archive.
  if (auto pushed = push_agent(adb, serial, *token, remote); !pushed) return pushed;
  // 8.
  session_log->event("session", "starting",
                     "\"version\":\"" + std::string(ENGINE_VERSION) + "\",\"device\":\"" +
                         diagnostics::json_escape(name) + "\",\"device_width\":" + std::to_string(device->width) +
                         ",\"device_height\":" + std::to_string(device->height) +
                         ",\"capture_width\":" + std::to_string(capture.width) +
                         ",\"capture_height\":" + std::to_string(capture.height));
  // 9. The viewer listener.
  auto listener = platform::listen_loopback(0);
  if (!listener) {
    cleanup_stream_agent(adb, serial, remote);
    return fail("no se pudo abrir el visor local: " + listener.error());
  }
  if (auto nb = platform::set_nonblocking(*listener, true); !nb) {
    cleanup_stream_agent(adb, serial, remote);
    return fail("no se pudo configurar el visor: " + nb.error());
  }
  auto port = platform::local_port(*listener);
  if (!port) {
    cleanup_stream_agent(adb, serial, remote);
    return fail("no se pudo leer el puerto local: " + port.error());
  }
  // 10-11. The shared record.
  auto ctx = std::make_shared<ViewerContext>(adb);
  ctx->hardware_serial = transport_hardware_serial(adb, serial).value_or(serial);
  ctx->token = *token;
  ctx->agent_path = remote;
  ctx->window_title = make_window_title(name);
  ctx->log = session_log;
  ctx->wifi_address = trimmed_env("ORVANE_WIFI_ADDRESS");
  ctx->transport_file = path_env("ORVANE_TRANSPORT_FILE");
  ctx->game_hint_file = path_env("ORVANE_GAME_HINT_FILE");
  ctx->device_width = device->width;
  ctx->device_height = device->height;
  ctx->capture_width = capture.width;
  ctx->capture_height = capture.height;
  ctx->window = window;
  ctx->serial.with([&](std::string& s) { s = serial; });
  ctx->started = Clock::now();

  // Once agents may run, ending the session on the phone also ends them.
  auto end_on_phone = [&] {
    std::string now = ctx->current_serial();
    kill_session_agents(adb, now, ctx->token);
    cleanup_stream_agent(adb, now, remote);
  };
  auto abandon = [&](Status error) {
    stop_session(*ctx);
    end_on_phone();
    return error;
  };
  // 12. Control channel.
  if (auto control = start_control_agent(ctx); !control) return abandon(control);
  // 13. Background work tied to the control channel, and the transport kind.
  start_android_diagnostics(ctx);
  std::thread heartbeat([ctx] { run_panel_heartbeat(ctx); });
  publish_transport(*ctx);
  auto join_heartbeat = [&] {
    if (heartbeat.joinable()) heartbeat.join();
  };
  // 14. Wake the screen.
  auto wake = adb.run(adb_args::shell(serial, "input keyevent 224"));
  if (!wake || wake->status != 0) {
    Status error = !wake ? Status(wake.err())
                         : Status(fail("Android no permitio encender la pantalla: " + wake->combined_output()));
    Status result = abandon(error);
    join_heartbeat();
    return result;
  }
  // 15. The diagnostics and server threads.
  std::thread diagnostics([ctx] { run_diagnostics(ctx); });
  std::promise<Status> server_done;
  auto server_result = server_done.get_future();
  std::thread server([ctx, &server_done, l = std::move(listener.value())]() mutable {
    try {
      server_done.set_value(serve(ctx, std::move(l)));
    } catch (...) {
      server_done.set_value(fail("el servidor local del visor termino inesperadamente"));
    }
  });
  // 16-17.
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/" + ctx->token + "/";
  std::cout << "Visor local: " << url << "\n\n"
            << "Orvane Connect " << ENGINE_VERSION << " diagnostico abierto para " << name << " ("
            << capture.width << "x" << capture.height << ", 8 Mbps).\n"
            << "Sesion independiente: " << serial << "\n"
            << "Registro en tiempo real: " << session_log->path().string() << std::endl;
  ctx->event("session", "ready", "\"url\":\"" + diagnostics::json_escape(url) + "\"");
  // 18-19.
  auto autostop = autostop_seconds();
  bool headless = platform::get_env("HALVERO_NO_OPEN").has_value();
  if (!headless && !window.run) {
    ctx->message("session", "window_unavailable", "este motor no incluye la ventana nativa; sesion sin ventana");
    std::cout << "Este motor no incluye la ventana nativa: la sesion sigue sin ventana." << std::endl;
    headless = true;
  }
  if (headless) {
    wait_headless(ctx, autostop);
  } else {
    WindowRequest request{url, ctx->window_title, device->width, device->height, autostop};
    if (auto shown = window.run(request); !shown) {
      stop_session(*ctx);
      server.join();
      diagnostics.join();
      join_heartbeat();
      end_on_phone();
      return shown;
    }
  }
  // 20. Teardown.
  auto t0 = Clock::now();
  stop_session(*ctx);
  uint64_t stop_ms = ms_between(t0, Clock::now());
  server.join();
  Status served = server_result.get();
  uint64_t after_server = ms_between(t0, Clock::now());
  diagnostics.join();
  join_heartbeat();
  uint64_t after_diagnostics = ms_between(t0, Clock::now());
  end_on_phone();
  uint64_t total = ms_between(t0, Clock::now());
  ctx->event("session", "stopped",
             "\"stop_session_ms\":" + std::to_string(stop_ms) +
                 ",\"server_join_ms\":" + std::to_string(after_server - stop_ms) +
                 ",\"diagnostics_join_ms\":" + std::to_string(after_diagnostics - after_server) +
                 ",\"agent_cleanup_ms\":" + std::to_string(total - after_diagnostics) +
                 ",\"teardown_total_ms\":" + std::to_string(total));
  return served;
}

}  // namespace orvane::engine
