/*
 * Carries an agent's video or audio from its socket to the browser, and keeps the counters and
 * side requests that go with it. A stream request claims the slot for its kind, sends the response
 * head, starts a fresh agent, stores it in the slot and then copies bytes until one side ends or
 * the session stops. Each read is counted, checked for packet headers if it is video, handed to
 * the recorder and only then written to the browser. The slot is shared with the key frame
 * request, so it is touched under its lock, and an owner number keeps an old request from clearing
 * a newer one's slot.
 */
#include "engine/server/relay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "core/protocol/protocol.h"
#include "core/text/text.h"
#include "engine/recorder/recorder.h"
#include "engine/server/server.h"
#include "engine/session/agent.h"

namespace orvane::engine {
namespace {

// Holds what differs between the two streams in texts, agent class and buffer size, so that one
// flow serves both.
struct MediaSpec {
  std::string_view component;
  std::string_view busy_body;
  std::string_view poisoned;
  std::string_view head;
  std::string_view head_error;
  std::string_view dup_error;
  std::string_view class_name;
  std::size_t buffer_size;
};

constexpr MediaSpec kVideo = {"host_video",
                             "A video stream is already active",
                             "estado de captura bloqueado",
                             kVideoResponseHead,
                             "fallo al iniciar flujo HTTP: ",
                             "no se pudo duplicar el socket de video: ",
                             kVideoAgentClass,
                             kVideoReadBuffer};
constexpr MediaSpec kAudio = {"host_audio",
                             "An audio stream is already active",
                             "estado de audio bloqueado",
                             kAudioResponseHead,
                             "fallo al iniciar el audio: ",
                             "no se pudo duplicar el socket de audio: ",
                             kAudioAgentClass,
                             kAudioReadBuffer};

// Video and audio have separate slots, so one stream of each kind can run at the same time.
Guarded<std::optional<ActiveMedia>>& slot_of(ViewerContext& ctx, MediaKind kind) {
  return kind == MediaKind::Video ? ctx.video : ctx.audio;
}

// Counts one read: bytes, reads, the largest gap between reads.
void count_read(ViewerContext& ctx, MediaKind kind, std::size_t n) {
  uint64_t now = ctx.elapsed_ms();
  ctx.host_metrics.with([&](HostMetrics& m) {
    bool video = kind == MediaKind::Video;
    uint64_t& last = video ? m.last_video_read_ms : m.last_audio_read_ms;
    uint64_t& max_gap = video ? m.max_video_read_gap_ms : m.max_audio_read_gap_ms;
    // A last time of 0 means nothing has been read yet, so the first read sets no gap. After reads
    // at 100 and 350 ms the gap is 250. The clock is read before the lock is taken, so a time
    // behind the stored one counts as 0 instead of wrapping to a huge unsigned value.
    if (last != 0) max_gap = std::max(max_gap, now >= last ? now - last : 0);
    last = now;
    saturating_add(video ? m.video_reads : m.audio_reads, 1);
    saturating_add(video ? m.video_bytes : m.audio_bytes, n);
  });
}

// Checks one whole header; returns the payload to skip, or nullopt when the
// rest of this read is not examined.
std::optional<uint64_t> check_header(ViewerContext& ctx, const std::array<uint8_t, 24>& bytes) {
  auto header = protocol::decode_video_packet_header(bytes);
  if (!header) {
    // The same header with a zero length decodes only when the length alone was wrong.
    auto without_length = bytes;
    // Bytes 8 to 11 hold the payload length, most significant byte first. Clearing them in a copy
    // leaves the original for the report below, where 00 20 00 00 gives 2,097,152.
    std::fill(without_length.begin() + 8, without_length.begin() + 12, uint8_t{0});
    if (protocol::decode_video_packet_header(without_length)) {
      uint64_t length = (uint64_t{bytes[8]} << 24) | (uint64_t{bytes[9]} << 16) |
                        (uint64_t{bytes[10]} << 8) | bytes[11];
      ctx.event("host_video", "invalid_payload", Detail{{"payload_bytes", length}});
    } else {
      ctx.event("host_video", "invalid_header", Detail{{"fatal", true}});
    }
    return std::nullopt;
  }
  ctx.host_metrics.with([&](HostMetrics& m) {
    // The cast makes the expected number wrap, so 0 after 4,294,967,295 is no gap. A jump from 5
    // to 9 adds one gap, not three, since breaks are counted and not the packets missing. The
    // first header has nothing to be compared with.
    if (m.have_sequence && header->sequence != static_cast<uint32_t>(m.last_sequence + 1u)) {
      saturating_add(m.video_sequence_gaps, 1);
    }
    m.have_sequence = true;
    m.last_sequence = header->sequence;
    m.last_video_pts_us = header->presentation_time_us;
    saturating_add(m.video_packets, 1);
  });
  return header->payload_size;
}

// Each stream request's own mark on the slot it takes.
std::atomic<uint64_t> next_owner{1};

// Empties the slot, ending its agent, only while it is still this request's:
// a later request may hold it by now.
void release_slot(Guarded<std::optional<ActiveMedia>>& slot, uint64_t owner) {
  // The comparison and the reset share one lock, so the slot cannot change hands between them.
  // Calling this twice for the same owner does no harm: the second call finds the slot empty or
  // held by another number.
  slot.with([&](std::optional<ActiveMedia>& s) {
    if (s && s->owner == owner) s.reset();
  });
}

// Takes the relay's slot content and ends its agent; then removes the forward.
void finish_relay(ViewerContext& ctx, MediaKind kind, const MediaSpec& spec, uint64_t owner,
                  const std::string& forward) {
  release_slot(slot_of(ctx, kind), owner);
  remove_forward(ctx, spec.component, forward);
  ctx.event(spec.component, "stream_stopped");
}

// Runs a whole stream on the calling thread and returns when it is over. The browser socket is
// taken by value, so it lives exactly as long as this call.
Status stream_media(platform::Socket browser, const ContextPtr& ctx, MediaKind kind) {
  const MediaSpec& spec = kind == MediaKind::Video ? kVideo : kAudio;
  auto& slot = slot_of(*ctx, kind);
  // The busy check and the taking of the slot are one step under its lock.
  const uint64_t owner = next_owner.fetch_add(1);
  auto taken = slot.with([&](std::optional<ActiveMedia>& s) {
    if (s) return false;
    // The slot is claimed with the owner alone, before there is an agent, so a second request gets
    // its 409 even while the first is still starting up.
    s.emplace().owner = owner;
    return true;
  });
  // Two levels of failure: an empty outer result means the guarded slot could not be used, and
  // false inside it means that another stream holds it.
  if (!taken) return fail(std::string(spec.poisoned));
  if (!*taken) return respond(browser, "409 Conflict", "text/plain", spec.busy_body);
  // Frees the slot on every way out, including the early returns below. After a normal end
  // finish_relay has already released it, and if owner 8 has taken the slot since, the guard of
  // owner 7 leaves it alone.
  struct Release {
    Guarded<std::optional<ActiveMedia>>& slot;
    uint64_t owner;
    ~Release() { release_slot(slot, owner); }
  } release{slot, owner};

  // The 200 head goes out before the agent is started, so later failures can no longer be told to
  // the browser as an HTTP status; the stream just ends.
  if (auto head = platform::write_all(browser, spec.head.data(), spec.head.size()); !head) {
    return fail(std::string(spec.head_error) + head.error());
  }
  if (kind == MediaKind::Video) {
    ctx->event(spec.component, "stream_starting",
               Detail{{"width", ctx->capture_width}, {"height", ctx->capture_height}, {"bitrate", kVideoBitrate}});
  } else {
    ctx->event(spec.component, "stream_starting");
  }
  // A page that loaded while the session still opens waits here for the archive.
  if (!ctx->wait_for_archive()) return {};
  // Has to run before the start below: agents are picked by class name, and the new one has the
  // same class.
  kill_remote_agents(*ctx, spec.component, spec.class_name);
  std::string socket_name = kind == MediaKind::Video ? protocol::video_socket_name(ctx->token)
                                                     : protocol::audio_socket_name(ctx->token);
  // For a 1080 by 2400 capture the video arguments are "1080 2400 8000000" followed by the token;
  // audio gets the token alone. The agent's order of arguments depends on this string.
  std::string arguments = kind == MediaKind::Video
                              ? std::to_string(ctx->capture_width) + " " +
                                    std::to_string(ctx->capture_height) + " " +
                                    std::to_string(kVideoBitrate) + " " + ctx->token
                              : ctx->token;
  auto agent = start_socket_agent(*ctx, spec.component, spec.class_name, socket_name, arguments);
  if (!agent) {
    ctx->message(spec.component, "agent_start_error", agent.error());
    return agent.err();
  }
  // Copied now because the agent is moved into the slot below, while the forward's name is still
  // needed for the clean-up at the end.
  std::string forward = agent->forward;
  // From here an early return releases the new agent, which ends it.
  auto reader = platform::duplicate(agent->stream);
  if (!reader) {
    remove_forward(*ctx, spec.component, forward);
    return fail(std::string(spec.dup_error) + reader.error());
  }
  // Stored only while the slot is still this request's and the session runs
  // (checked under the lock `stop_session` takes after setting `stopping`).
  auto stored = slot.with([&](std::optional<ActiveMedia>& s) {
    // If the stop takes the lock first, the flag is already set and the agent is not stored; if
    // this step comes first, the stop finds the agent in the slot. Either way no agent is left
    // without someone to end it.
    if (ctx->stopping.load() || !s || s->owner != owner) return false;
    s->agent = std::move(agent.value());
    return true;
  });
  // The move happens only on the branch that returns true, so the agent still belongs to this
  // function here and must be ended by hand. Losing the slot or a stopping session is a normal
  // end, not an error.
  if (!stored || !*stored) {
    end_agent(*agent);
    remove_forward(*ctx, spec.component, forward);
    if (!stored) return fail(std::string(spec.poisoned));
    return {};
  }

  relay_media(*ctx, kind, *reader, browser);
  finish_relay(*ctx, kind, spec, owner, forward);
  return {};
}

// Hands the bytes to the recorder, which only queues them: the relay never
// waits for the file.
void feed_recorder(ViewerContext& ctx, MediaKind kind, recorder::VideoPacketAssembler& assembler,
                   std::span<const uint8_t> bytes) {
  // Stamped before the bytes are handed over, so the recorder gets the time of arrival and not
  // that of its own later work. Video goes through the assembler because a read can cut a packet
  // anywhere; audio is offered just as it was read.
  const auto arrival = recorder::Clock::now();
  if (kind == MediaKind::Video) {
    recorder::assemble_video(assembler, *ctx.recorder, bytes, arrival);
  } else {
    recorder::offer_audio(*ctx.recorder, bytes, arrival);
  }
}

}  // namespace

// Alternates between filling the 24-byte header and skipping the payload it announces, with both
// positions kept in the monitor between calls. With reads of 10 and 20 bytes, the first leaves
// fill at 10; the second takes 14 more to complete the header, and for a payload of 100 passes
// over its last 6 bytes and leaves skip at 94.
void monitor_video_bytes(HeaderMonitor& monitor, ViewerContext& ctx, const uint8_t* data,
                         std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    if (monitor.skip > 0) {
      // The minimum is taken in 64 bits before narrowing, and it never exceeds what is left of
      // this read, so the cast loses nothing.
      auto step = static_cast<std::size_t>(std::min<uint64_t>(monitor.skip, size - pos));
      monitor.skip -= step;
      pos += step;
      continue;
    }
    std::size_t take = std::min(monitor.header.size() - monitor.fill, size - pos);
    std::memcpy(monitor.header.data() + monitor.fill, data + pos, take);
    monitor.fill += take;
    pos += take;
    if (monitor.fill < monitor.header.size()) break;
    // Reset before the check, so that a rejected header also leaves the monitor ready to collect a
    // new one.
    monitor.fill = 0;
    auto payload = check_header(ctx, monitor.header);
    if (!payload) return;
    monitor.skip = *payload;
  }
}

void relay_media(ViewerContext& ctx, MediaKind kind, platform::Socket& agent,
                 platform::Socket& browser) {
  const MediaSpec& spec = kind == MediaKind::Video ? kVideo : kAudio;
  std::vector<uint8_t> buffer(spec.buffer_size);
  // Monitor and assembler are new for each run, because a new agent's stream starts at a packet
  // header and leftovers from the old one would shift every later boundary.
  HeaderMonitor monitor;
  // Each relay run is one segment of a recording: after a link drop the
  // recording joins the new stream after the real gap.
  recorder::VideoPacketAssembler recorded;
  recorder::begin_segment(*ctx.recorder, kind == MediaKind::Video);
  while (!ctx.stopping.load()) {
    auto n = platform::read_some(agent, buffer.data(), buffer.size());
    if (!n) {
      ctx.message(spec.component, "adb_read_error", n.error());
      break;
    }
    // Zero bytes means the agent closed its end, which is an ordinary finish and is not logged.
    if (*n == 0) break;
    count_read(ctx, kind, *n);
    if (kind == MediaKind::Video) monitor_video_bytes(monitor, ctx, buffer.data(), *n);
    // Comes before the browser write, so the recording still gets the read on which that write
    // fails.
    feed_recorder(ctx, kind, recorded, std::span<const uint8_t>(buffer.data(), *n));
    if (auto sent = platform::write_all(browser, buffer.data(), *n); !sent) {
      ctx.message(spec.component, "browser_write_error", sent.error());
      break;
    }
  }
}

Status stream_video(platform::Socket browser, const ContextPtr& ctx) {
  return stream_media(std::move(browser), ctx, MediaKind::Video);
}

Status stream_audio(platform::Socket browser, const ContextPtr& ctx) {
  return stream_media(std::move(browser), ctx, MediaKind::Audio);
}

Status request_keyframe(ViewerContext& ctx) {
  // The byte is written while the lock is held, so the agent cannot be replaced or released in the
  // middle of the write.
  auto result = ctx.video.with([](std::optional<ActiveMedia>& slot) -> Status {
    if (!slot || !slot->running()) return fail("el video aun no esta activo");
    uint8_t command = protocol::VIDEO_COMMAND_KEY_FRAME;
    if (auto sent = platform::write_all(slot->agent.stream, &command, 1); !sent) {
      return fail("fallo al solicitar keyframe: " + sent.error());
    }
    return {};
  });
  // The outer result tells whether the slot could be reached; the Status inside it tells how the
  // request went.
  if (!result) return fail("estado de captura bloqueado");
  return *result;
}

void wake_screen_if_stalled(const ContextPtr& ctx) {
  auto last_read = ctx->host_metrics.with([](HostMetrics& m) { return m.last_video_read_ms; });
  if (!last_read) return;
  uint64_t now = ctx->elapsed_ms();
  // A last read of 0 means no video has come at all and counts as stalled. With a last read at
  // 10,000 ms, a call at 12,999 returns here and one at 13,000 goes on.
  if (*last_read != 0 && now < *last_read + 3'000) return;
  // Testing and setting the time under one lock lets just one of several simultaneous callers
  // through. The time is noted before adb runs, so a failed command also uses up the 5 seconds.
  auto go = ctx->last_wake.with([](std::optional<SteadyTime>& last) {
    auto t = std::chrono::steady_clock::now();
    if (last && t - *last < std::chrono::seconds(5)) return false;
    last = t;
    return true;
  });
  if (!go || !*go) return;
  (void)ctx->threads.spawn([ctx] {
    (void)run_adb_within(ctx->adb, adb_args::shell(ctx->current_serial(), "input keyevent 224"), kCleanupAdbLimit);
    ctx->event("control", "wake_shell");
  });
}

// Builds a full set of counters from one query. A key that is missing or does not parse becomes 0
// and does not keep its earlier value, so the page has to send the whole set each time.
void update_telemetry(ViewerContext& ctx, std::string_view query) {
  auto u32 = [&](std::string_view key, uint32_t clamp) {
    auto v = query_value(query, key);
    auto parsed = v ? text::parse_plain<uint32_t>(*v) : std::nullopt;
    // The clamp bounds what the page can report: queue=5000 is stored as 1000.
    return std::min(parsed.value_or(0), clamp);
  };
  auto u64 = [&](std::string_view key) {
    auto v = query_value(query, key);
    return v ? text::parse_unsigned(*v).value_or(0) : 0;
  };
  // The largest 32-bit value as a clamp leaves the number as it is.
  constexpr uint32_t none = UINT32_MAX;
  BrowserMetrics b;
  b.queue = u32("queue", 1000);
  b.backlog = u32("backlog", 60'000);
  b.recoveries = u32("recoveries", none);
  b.fps = u32("fps", 240);
  b.packets = u64("packets");
  b.decoded = u64("decoded");
  b.rendered = u64("rendered");
  b.dropped = u64("dropped");
  b.pending = u32("pending", 16'777'216);
  b.packet_gap = u32("packet_gap", 60'000);
  b.decode_gap = u32("decode_gap", 60'000);
  b.render_gap = u32("render_gap", 60'000);
  b.decode_p95 = u32("decode_p95", 60'000);
  b.render_p95 = u32("render_p95", 60'000);
  b.decoder_errors = u32("decoder_errors", none);
  b.canvas_errors = u32("canvas_errors", none);
  b.source_freezes = u32("source_freezes", none);
  b.render_freezes = u32("render_freezes", none);
  b.audio_bytes = u64("audio_bytes");
  b.audio_buffer = u32("audio_buffer", 10'000);
  b.audio_drops = u64("audio_drops");
  b.control_reconnects = u32("control_reconnects", none);
  // Replaced in one step under the lock, so a reader never sees a mix of two reports.
  ctx.browser_metrics.with([&](BrowserMetrics& m) { m = b; });
}

}  // namespace orvane::engine
