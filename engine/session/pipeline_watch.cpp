/*
 * Runs the session's periodic checks and collects the figures that show how video, audio and
 * control are flowing. One loop waits a tick, looks after the link and then emits a snapshot of
 * the host and browser metrics. Separately, a logcat process feeds a reader thread, which passes
 * on the lines carrying this session's token and copies the figures in them into the host metrics,
 * where the next snapshot picks them up. The logcat process is held in diagnostics_child, so that
 * a restart or a stop can end it.
 */
#include "engine/session/pipeline_watch.h"

#include <array>
#include <thread>
#include <utility>

#include "core/adb/args.h"
#include "core/text/text.h"
#include "engine/session/supervision.h"

namespace orvane::engine {
namespace {

constexpr int kWaitSteps = 20;
constexpr int kOfferWatchEvery = 5;
constexpr std::size_t kLogReadBuffer = 8192;

// now − last, in ms since the session start; 0 when nothing was read yet.
uint64_t gap_ms(uint64_t now, uint64_t last) { return last == 0 || now < last ? 0 : now - last; }

// Reads the log reader's output line by line until it ends.
void read_android_log(const ContextPtr& ctx, platform::PipeEnd output) {
  std::array<char, kLogReadBuffer> buffer{};
  // Holds the unfinished end of the last read, since a read can stop anywhere in a line.
  std::string pending;
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(ctx->token) == std::string_view::npos) return;  // another session's agents
    update_android_metrics(*ctx, line);
    ctx->message("android", "agent", line);
  };
  for (;;) {
    auto n = platform::read_some(output, buffer.data(), buffer.size());
    if (!n || *n == 0) break;
    pending.append(buffer.data(), *n);
    std::size_t start = 0;
    // With "ab\ncd" pending, "ab" is taken and start moves to 3, leaving "cd" for the next read to
    // complete. The lines are views into pending, so the erase has to wait until the loop is done.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      take_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  // The output may end without a final newline, and that last line still counts.
  if (!pending.empty()) take_line(pending);
}

}  // namespace

void run_diagnostics(const ContextPtr& ctx) {
  // The tick is split into 20 waits, so a tick of 1000 ms becomes steps of 50 ms. The division
  // drops any remainder.
  const auto step = ctx->timings.diagnostics_tick / kWaitSteps;
  for (uint64_t pass = 1;; ++pass) {
    for (int i = 0; i < kWaitSteps; ++i) {
      if (ctx->wait_for_stop(step)) return;
    }
    // Passes count from 1, so this first runs on pass 5 and then on 10, 15 and so on.
    if (pass % kOfferWatchEvery == 0) watch_usb_offer(*ctx);
    (void)resume_if_back(ctx);
    // A true result ends the loop for good, without a snapshot for this pass.
    if (close_if_idle(*ctx)) return;
    ctx->event("pipeline", "snapshot", snapshot_detail(*ctx));
    if (ctx->stopping.load()) return;
  }
}

std::string snapshot_detail(const ViewerContext& ctx) {
  // Each set of metrics is copied under its own lock, one after the other, so the two may be a
  // moment apart. If a lock gives nothing, that set is reported with its default values.
  HostMetrics h = ctx.host_metrics.with([](HostMetrics& m) { return m; }).value_or(HostMetrics{});
  BrowserMetrics b = ctx.browser_metrics.with([](BrowserMetrics& m) { return m; }).value_or(BrowserMetrics{});
  const uint64_t now = ctx.elapsed_ms();
  std::string detail;
  // Builds the members without the outer braces, as in "a":1,"b":2. Names are not escaped and must
  // be plain text, and values must be numbers that std::to_string accepts.
  auto member = [&](std::string_view name, auto value) {
    if (!detail.empty()) detail += ",";
    detail += "\"";
    detail += name;
    detail += "\":" + std::to_string(value);
  };
  member("host_video_bytes", h.video_bytes);
  member("host_video_reads", h.video_reads);
  member("host_video_packets", h.video_packets);
  member("host_video_sequence_gaps", h.video_sequence_gaps);
  member("host_last_video_pts_us", h.last_video_pts_us);
  // This is the silence up to now, which keeps growing while nothing arrives, whereas the maximum
  // on the next line is a stored figure.
  member("host_video_gap_ms", gap_ms(now, h.last_video_read_ms));
  member("host_max_video_read_gap_ms", h.max_video_read_gap_ms);
  member("host_audio_bytes", h.audio_bytes);
  member("host_audio_reads", h.audio_reads);
  member("host_audio_gap_ms", gap_ms(now, h.last_audio_read_ms));
  member("host_max_audio_read_gap_ms", h.max_audio_read_gap_ms);
  member("host_control_messages", h.control_messages);
  member("android_video_fps_x10", h.android_video_fps_x10);
  member("android_encode_age_us", h.android_encode_age_us);
  member("android_write_us", h.android_write_us);
  member("android_fatal_errors", h.android_fatal_errors);
  member("browser_packets", b.packets);
  member("browser_decoded", b.decoded);
  member("browser_rendered", b.rendered);
  member("browser_dropped", b.dropped);
  member("browser_queue", b.queue);
  member("browser_pending_bytes", b.pending);
  member("browser_pts_backlog_ms", b.backlog);
  member("browser_packet_gap_ms", b.packet_gap);
  member("browser_decode_gap_ms", b.decode_gap);
  member("browser_render_gap_ms", b.render_gap);
  member("browser_decode_p95_ms", b.decode_p95);
  member("browser_render_p95_ms", b.render_p95);
  member("browser_fps", b.fps);
  member("browser_recoveries", b.recoveries);
  member("browser_decoder_errors", b.decoder_errors);
  member("browser_canvas_errors", b.canvas_errors);
  member("browser_source_freezes", b.source_freezes);
  member("browser_render_freezes", b.render_freezes);
  member("browser_audio_bytes", b.audio_bytes);
  member("browser_audio_buffer_ms", b.audio_buffer);
  member("browser_audio_drops", b.audio_drops);
  member("browser_control_reconnects", b.control_reconnects);
  return detail;
}

void start_android_diagnostics(const ContextPtr& ctx) {
  auto spec = ctx->adb.process_spec(
      adb_args::logcat(ctx->current_serial(), {"OrvaneVideo:I", "OrvaneAudio:I", "OrvaneControl:I", "*:S"}));
  spec.stdin_mode = platform::StreamMode::Null;
  spec.stdout_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Null;
  auto child = platform::spawn(spec);
  if (!child) {
    ctx->message("android", "logcat_start_error", child.error());
    return;
  }
  if (!child->stdout_pipe.is_open()) {
    ctx->message("android", "logcat_output_unavailable", "logcat sin salida");
    platform::kill(*child);
    (void)platform::wait(*child);
    return;
  }
  // The pipe is taken out before the child goes into the slot, so the reader thread owns its end
  // alone. Killing the process closes the other end, which is how the reader comes to finish.
  platform::PipeEnd output = std::move(child->stdout_pipe);
  auto out = std::make_shared<platform::PipeEnd>(std::move(output));
  if (ctx->threads.spawn([ctx, out] { read_android_log(ctx, std::move(*out)); }) == 0) {
    platform::kill(*child);  // the session is closing: no reader, no process
    (void)platform::wait(*child);
    return;
  }
  // A previous reader's process is ended here, so none is left running.
  auto previous = ctx->diagnostics_child.with([&](std::optional<platform::Child>& slot) {
    // Only the swap happens under the lock. The old process is killed and waited for afterwards,
    // so others are not held up by it.
    return std::exchange(slot, std::move(child.value()));
  });
  if (previous && *previous) {
    platform::kill(**previous);
    (void)platform::wait(**previous);
  }
  // A session that stopped meanwhile has already emptied the slot once.
  if (ctx->stopping.load()) {
    stop_android_diagnostics(*ctx);
    return;
  }
  ctx->event("android", "logcat_ready");
}

// Can be called again without harm: the first call empties the slot and later ones find nothing to
// end. The wait after the kill collects the ended process.
void stop_android_diagnostics(ViewerContext& ctx) {
  ctx.diagnostics_child.with([](std::optional<platform::Child>& slot) {
    if (!slot) return;
    platform::kill(*slot);
    (void)platform::wait(*slot);
    slot.reset();
  });
}

void update_android_metrics(ViewerContext& ctx, std::string_view line) {
  bool tick = line.find("OrvaneVideo:") != std::string_view::npos && line.find(" tick ") != std::string_view::npos;
  // A line may be both a tick and a fatal error, in which case both parts below apply.
  bool fatal = line.find(" fatal ") != std::string_view::npos;
  if (!tick && !fatal) return;
  ctx.host_metrics.with([&](HostMetrics& m) {
    if (tick) {
      // A figure missing from the line leaves the previous value in place instead of resetting it
      // to 0.
      if (auto v = metric_from_log_line(line, "fps_x10=")) m.android_video_fps_x10 = *v;
      if (auto v = metric_from_log_line(line, "max_encode_age_us=")) m.android_encode_age_us = *v;
      if (auto v = metric_from_log_line(line, "max_write_us=")) m.android_write_us = *v;
    }
    if (fatal) saturating_add(m.android_fatal_errors, 1);
  });
}

// Takes the digits right after the first occurrence of the key: "fps_x10=598 max" with the key
// "fps_x10=" gives 598.
std::optional<uint64_t> metric_from_log_line(std::string_view line, std::string_view key) {
  auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto digits = line.substr(at + key.size());
  std::size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
  // A key followed by anything but a digit, such as a minus sign, counts as no value.
  if (n == 0) return std::nullopt;
  return text::parse_unsigned(digits.substr(0, n));
}

}  // namespace orvane::engine
