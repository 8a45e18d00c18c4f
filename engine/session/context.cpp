/*
 * Builds the record that a session's threads share, provides their waits and log calls, and closes
 * it down. The stop and archive flags change under one mutex and share one condition variable, so
 * each waiter rechecks its own condition after a wake. stop_session raises the stop flag first,
 * then ends the agents under their slots' locks, and finishes the recording last.
 */
#include "engine/session/context.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>

#include "engine/session/agent.h"
#include "platform/paths.h"

namespace orvane::engine {

// The process ids are cleared by hand because moving plain numbers leaves them in place. The
// emptied record's destructor would otherwise kill the agent its new owner has just taken.
AgentSocket::AgentSocket(AgentSocket&& other) noexcept
    : child(std::move(other.child)),
      forward(std::move(other.forward)),
      stream(std::move(other.stream)),
      port(other.port) {
  other.child.pid = 0;  // the moved-from record no longer owns the process
  other.child.handle = -1;
}

AgentSocket& AgentSocket::operator=(AgentSocket&& other) noexcept {
  if (this != &other) {
    // Ends the agent held until now, which would keep running with no owner once overwritten. The
    // check above keeps a self-assignment from killing its own agent.
    end_agent(*this);
    child = std::move(other.child);
    forward = std::move(other.forward);
    stream = std::move(other.stream);
    port = other.port;
    other.child.pid = 0;
    other.child.handle = -1;
  }
  return *this;
}

AgentSocket::~AgentSocket() { end_agent(*this); }

void end_agent(AgentSocket& agent) {
  // Shutting down acts on the connection itself, so a relay blocked on a duplicate of this socket
  // wakes too; closing this handle alone would not do that. The wait after the kill reaps the
  // child.
  platform::shutdown_both(agent.stream);
  platform::kill(agent.child);
  (void)platform::wait(agent.child);
}

// No initialiser reads another member, so the header's declaration order, which decides the real
// order, does not matter here.
ViewerContext::ViewerContext(adb::AdbClient client, const SessionSetup& setup)
    : adb(std::move(client)),
      hardware_serial(setup.hardware_serial),
      token(setup.token),
      agent_path(remote_agent_path(setup.token)),
      window_title(make_window_title(setup.device_name)),
      log(setup.log),
      wifi_address(setup.config.wifi_address),
      transport_file(setup.config.transport_file),
      game_hint_file(setup.config.game_hint_file),
      keybindings_file(setup.config.keybindings_file),
      clipboard_sync(setup.config.clipboard_sync),
      started(std::chrono::steady_clock::now()),
      device_width(setup.device.width),
      device_height(setup.device.height),
      capture_width(capture_size(setup.device).width),
      capture_height(capture_size(setup.device).height),
      window(setup.window),
      timings(setup.timings),
      media_name(setup.config.device_alias.value_or(setup.device_name)),
      recorder(recorder::make_recorder()),
      serial(setup.serial) {}

ContextPtr open_context(const adb::AdbClient& adb, const SessionSetup& setup) {
  return std::make_shared<ViewerContext>(adb, setup);
}

std::string ViewerContext::current_serial() const {
  return serial.with([](std::string& s) { return s; }).value_or(std::string());
}

bool ViewerContext::link_is_down() const {
  return link.with([](LinkState& l) { return l.down_since.has_value(); }).value_or(false);
}

bool ViewerContext::wait_for_stop(std::chrono::milliseconds limit) const {
  std::unique_lock lock(stop_mutex_);
  // The condition is tested before sleeping, so a session already stopping returns true at once;
  // false means the limit passed.
  return stop_signal_.wait_for(lock, limit, [this] { return stopping.load(); });
}

void ViewerContext::signal_stop() {
  {
    // Without the lock, the store and the notify could both fall between a waiter's test and its
    // sleep, and the wake would be lost.
    std::lock_guard lock(stop_mutex_);
    stopping.store(true);
  }
  stop_signal_.notify_all();
}

bool ViewerContext::wait_for_archive() const {
  std::unique_lock lock(stop_mutex_);
  stop_signal_.wait(lock, [this] { return stopping.load() || !archive_pending.load(); });
  // A stop wins even when the archive has arrived as well.
  return !stopping.load();
}

void ViewerContext::archive_ready() {
  {
    std::lock_guard lock(stop_mutex_);
    archive_pending.store(false);
  }
  stop_signal_.notify_all();
}

uint64_t ViewerContext::ms_at(SteadyTime t) const {
  // A negative difference cast to unsigned would become a huge time.
  if (t <= started) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t - started).count());
}

uint64_t ViewerContext::elapsed_ms() const { return ms_at(std::chrono::steady_clock::now()); }

void ViewerContext::event(std::string_view component, std::string_view name,
                          std::string_view detail) const {
  if (log) log->event(component, name, detail);
}

void ViewerContext::message(std::string_view component, std::string_view name,
                            std::string_view text) const {
  if (log) log->message(component, name, text);
}

std::string detail_members(const Detail& detail) {
  std::string out;
  for (const auto& [key, value] : detail.items()) {
    // A comma goes before each member but the first: {"file":"a","n":2} becomes "file":"a","n":2.
    if (!out.empty()) out += ',';
    out += '"';
    out += session_log::json_escape(key);
    out += "\":";
    if (value.is_string()) {
      out += '"';
      out += session_log::json_escape(value.get_ref<const std::string&>());
      out += '"';
    } else {
      // Replaces invalid UTF-8 inside nested values, where the default handler would throw.
      out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  return out;
}

std::string format_session_token(uint64_t secret, uint64_t unix_nanos, uint32_t pid) {
  // 16 + 16 + 8 digits and the closing zero. Padding keeps the length fixed: process id 255
  // becomes 000000ff.
  char buffer[41];
  std::snprintf(buffer, sizeof buffer, "%016llx%016llx%08x", static_cast<unsigned long long>(secret),
                static_cast<unsigned long long>(unix_nanos), pid);
  return std::string(buffer, 40);
}

Result<std::string> make_session_token() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) return fail("reloj del sistema invalido: el reloj marca una fecha anterior a 1970");
  uint64_t secret = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&secret), sizeof secret) != 1) {
    return fail("generador aleatorio no disponible");
  }
  return format_session_token(secret, static_cast<uint64_t>(nanos),
                              static_cast<uint32_t>(platform::current_process_id()));
}

std::string local_agent_file_name(std::string_view token) {
  return "orvane-connect-agent-" + std::string(token) + ".jar";
}

std::string remote_agent_path(std::string_view token) {
  return "/data/local/tmp/orvane-connect-" + std::string(token) + ".jar";
}

std::string make_window_title(std::string_view device_name) {
  return "Orvane Connect \xE2\x80\x94 " + std::string(device_name);
}

Size capture_size(Size device) {
  constexpr uint64_t longest = 2340;
  uint64_t m = std::max(device.width, device.height);
  auto side = [&](uint32_t s) -> uint32_t {
    uint64_t v = s;
    // For 1440x3200, the long side becomes 2340 and the short one 1440 * 2340 / 3200 = 1053, then
    // 1052 once made even. The minimum of 2 keeps a very narrow side from shrinking to 0.
    if (m >= longest + 1) v = std::max<uint64_t>(v * longest / m, 2);
    return static_cast<uint32_t>(v & ~uint64_t{1});
  };
  return {side(device.width), side(device.height)};
}

void stop_session(ViewerContext& ctx) {
  ctx.signal_stop();
  auto end_media = [](std::optional<ActiveMedia>& slot) {
    // The relay empties its own slot once its read ends.
    if (slot) end_agent(slot->agent);
  };
  ctx.video.with(end_media);
  ctx.audio.with(end_media);

  std::optional<ActiveControl> control;
  ctx.control.with([&](std::optional<ActiveControl>& slot) {
    // Emptying the slot under its lock makes later sends fail cleanly instead of writing to an
    // ended agent.
    control = std::exchange(slot, std::nullopt);
    if (control) end_agent(control->agent);
  });
  // Runs after the lock is released, because this adb call can take seconds and a sender should
  // not wait for it.
  if (control) remove_forward_for(ctx, "control", ctx.current_serial(), control->agent.forward);

  ctx.diagnostics_child.with([](std::optional<platform::Child>& child) {
    if (child) {
      platform::kill(*child);
      (void)platform::wait(*child);
    }
  });

  // What was recorded until now is kept as a whole file.
  auto recording = recorder::stop_recording(*ctx.recorder);
  for (const auto& file : recording.files) ctx.event("recorder", "saved", Detail{{"file", platform::utf8_of(file)}});
}

}  // namespace orvane::engine
