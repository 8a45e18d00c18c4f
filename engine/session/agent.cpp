#include "engine/session/agent.h"

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/base/try.h"
#include "core/protocol/protocol.h"
#include "core/text/text.h"
#include "engine/session/control.h"
#include "engine/session/link.h"
#include "platform/run_captured.h"

namespace orvane::engine {
namespace {

using namespace std::chrono_literals;

// What the readiness thread hands back: the byte (or the read error) and the
// output pipe, which the agent's adb child keeps for as long as it runs.
struct Readiness {
  Result<uint8_t> byte = fail("");
  platform::PipeEnd output;
};

// Reads the one readiness byte on a thread of the session, so the wait can
// be bounded; an invalid future when the session takes no more threads.
std::future<Readiness> read_readiness(ViewerContext& ctx, platform::PipeEnd output) {
  auto promise = std::make_shared<std::promise<Readiness>>();
  auto future = promise->get_future();
  auto pipe = std::make_shared<platform::PipeEnd>(std::move(output));
  auto started = ctx.threads.spawn([promise, pipe] {
    Readiness r;
    uint8_t byte = 0;
    auto n = platform::read_some(*pipe, &byte, 1);
    if (!n) {
      r.byte = n.err();
    } else if (*n == 0) {
      r.byte = fail("la salida del agente termino antes de la confirmacion");
    } else {
      r.byte = byte;
    }
    r.output = std::move(*pipe);
    promise->set_value(std::move(r));
  });
  if (started == 0) return {};
  return future;
}


// Steps 2 to 6 of an agent start; the caller checks the link on failure. Every
// early return releases `agent`, which kills and reaps its adb child.
Result<AgentSocket> start_agent_steps(ViewerContext& ctx, std::string_view channel,
                                      std::string_view class_name, std::string_view socket_name,
                                      std::string_view arguments) {
  const std::string serial = ctx.current_serial();
  platform::ProcessSpec spec =
      ctx.adb.process_spec(adb_args::exec_out(serial, agent_shell_command(ctx.agent_path, class_name, arguments)));
  spec.stdin_mode = platform::StreamMode::Null;
  spec.stdout_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Null;
  auto started = platform::spawn(spec);
  if (!started) return fail("no se pudo iniciar el agente Android: " + started.error());
  AgentSocket agent;
  agent.child = std::move(started.value());

  if (!agent.child.stdout_pipe.is_open()) {
    return fail("el agente Android no proporciono confirmacion");
  }
  auto pending = read_readiness(ctx, std::move(agent.child.stdout_pipe));
  if (!pending.valid()) return fail("el agente Android no inicio: la sesion termino");
  if (pending.wait_for(std::chrono::seconds(kReadyTimeoutSeconds)) != std::future_status::ready) {
    // Releasing the agent kills the child, which ends the reader thread's read too.
    return fail("el agente Android no respondio en cinco segundos");
  }
  Readiness ready = pending.get();
  agent.child.stdout_pipe = std::move(ready.output);
  if (!ready.byte) {
    return fail("el agente Android no inicio: " + ready.byte.error());
  }
  if (*ready.byte != protocol::READY_BYTE) {
    return fail("el agente Android devolvio una confirmacion invalida");
  }

  auto forward = ctx.adb.run(adb_args::forward(serial, socket_name));
  if (!forward) {
    return fail("no se pudo crear el tunel ADB: " + forward.error());
  }
  if (forward->status != 0) {
    return fail("ADB no pudo crear el tunel: " + std::string(text::trim_ascii(forward->stderr_text)));
  }
  auto port = parse_forward_port(forward->stdout_text);
  if (!port) {
    return fail("ADB devolvio un puerto invalido: " + std::string(text::trim_ascii(forward->stdout_text)));
  }
  agent.port = *port;
  agent.forward = "tcp:" + std::to_string(*port);

  auto stream = connect_control_socket(*port, kAgentConnectSeconds);
  if (!stream) {
    remove_forward(ctx, channel, agent.forward);
    return stream.err();
  }
  agent.stream = std::move(stream.value());
  return agent;
}

}  // namespace

Result<adb::AdbResult> run_adb_within(const adb::AdbClient& adb, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
  platform::ProcessSpec spec = adb.process_spec(args);
  spec.stdin_mode = platform::StreamMode::Null;
  spec.stdout_mode = platform::StreamMode::Null;
  spec.stderr_mode = platform::StreamMode::Pipe;
  auto run = platform::run_captured(spec, limit);
  if (!run) return fail("failed to run ADB: " + run.error());
  if (run->timed_out) return fail("adb no respondio en " + std::to_string(limit.count()) + " ms");
  return adb::AdbResult{"", run->err.bytes, run->exit_code};
}

std::string agent_shell_command(std::string_view agent_path, std::string_view class_name,
                                std::string_view arguments) {
  std::string command = "CLASSPATH=" + std::string(agent_path) + " app_process / dev.halvero.agent." +
                        std::string(class_name);
  if (!arguments.empty()) command += " " + std::string(arguments);
  command += " 2>/dev/null";
  return command;
}

std::optional<uint16_t> parse_forward_port(std::string_view output) {
  auto port = text::parse_plain<uint16_t>(text::trim_ascii(output));
  if (!port || *port == 0) return std::nullopt;
  return port;
}

Result<AgentSocket> start_socket_agent(ViewerContext& ctx, std::string_view channel,
                                       std::string_view class_name, std::string_view socket_name,
                                       std::string_view arguments) {
  if (ctx.link_is_down()) return fail("el telefono no esta conectado");
  auto agent = start_agent_steps(ctx, channel, class_name, socket_name, arguments);
  if (!agent) {
    mark_link_down_if_gone(ctx);
    return agent;
  }
  ctx.event(channel, "agent_ready",
            Detail{{"transport", "adb-forward-localabstract"}, {"local_port", agent->port}, {"socket", socket_name}});
  return agent;
}

Result<platform::Socket> connect_control_socket(uint16_t port, uint32_t seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    auto stream = platform::connect_loopback(port);
    if (stream) {
      (void)platform::set_nodelay(*stream);
      (void)platform::set_write_timeout(*stream, 2'000);
      return stream;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("no se pudo conectar el socket local de control: " + stream.error());
    }
    std::this_thread::sleep_for(50ms);
  }
}

Status start_control_agent(const ContextPtr& ctx) {
  ctx->event("control", "agent_starting");
  auto agent = TRY(start_socket_agent(*ctx, "control", kControlAgentClass,
                                      protocol::control_socket_name(ctx->token), ctx->token));
  ctx->panel_off.store(false);
  // Without a second handle the channel still works, only without status records.
  if (auto reader = platform::duplicate(agent.stream)) start_status_reader(ctx, std::move(*reader));

  uint16_t port = agent.port;
  // Checked under the slot's lock: a session that stopped meanwhile has
  // already emptied the slot, so the new channel is ended here instead.
  auto stored = ctx->control.with([&](std::optional<ActiveControl>& slot) {
    if (ctx->stopping.load()) return false;
    slot = ActiveControl{std::move(agent), port, 0};  // releases any previous channel
    return true;
  });
  if (!stored) return fail("estado de control bloqueado");
  if (!*stored) {
    std::string forward = agent.forward;
    end_agent(agent);
    remove_forward(*ctx, "control", forward);
    return fail("el canal de control no esta activo");
  }
  // A new agent watches the phone's clip only when asked; the page asked the old one.
  if (ctx->clipboard_watched.load()) (void)watch_phone_clipboard(*ctx);
  return {};
}

// The phone's shell line ending the processes whose command line matches
// `pattern`; the pattern travels in single quotes, so the shell passes it on
// as one word and expands nothing in it.
std::string pkill_line(std::string_view pattern) {
  std::string quoted = "'";
  for (char c : pattern) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return "pkill -f " + quoted + "'";
}

void kill_remote_agents(ViewerContext& ctx, std::string_view channel, std::string_view class_name) {
  std::string pattern = std::string(class_name) + ".*" + ctx.token;
  auto result = run_adb_within(ctx.adb, adb_args::shell(ctx.current_serial(), pkill_line(pattern)), kCleanupAdbLimit);
  if (!result) ctx.message(channel, "agent_cleanup_error", result.error());
}

void remove_forward_for(ViewerContext& ctx, std::string_view channel, const std::string& serial,
                        const std::string& spec) {
  auto result = run_adb_within(ctx.adb, adb_args::forward_remove(serial, std::string_view(spec)), kCleanupAdbLimit);
  if (!result) {
    ctx.message(channel, "forward_remove_error", result.error());
  } else if (result->status != 0) {
    ctx.message(channel, "forward_remove_error", text::trim_ascii(result->stderr_text));
  }
}

void remove_forward(ViewerContext& ctx, std::string_view channel, const std::string& spec) {
  remove_forward_for(ctx, channel, ctx.current_serial(), spec);
}

void kill_session_agents(const adb::AdbClient& adb, const std::string& serial, std::string_view token) {
  (void)run_adb_within(adb, adb_args::shell(serial, pkill_line("dev.halvero.agent.*" + std::string(token))), kCleanupAdbLimit);
}

void cleanup_stream_agent(const adb::AdbClient& adb, const std::string& serial,
                          const std::string& remote_path) {
  (void)run_adb_within(adb, adb_args::shell(serial, "rm -f " + remote_path), kCleanupAdbLimit);
}

}  // namespace orvane::engine
