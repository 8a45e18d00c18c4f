// The record one mirroring session shares among all its threads, the session
// token and the names derived from it, the capture size and `stop_session`.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/adb/adb.h"
#include "core/base/guarded.h"
#include "core/base/result.h"
#include "engine/session_log/session_log.h"
#include "engine/recorder/recorder.h"
#include "engine/session/config.h"
#include "engine/session/threads.h"
#include "platform/net.h"
#include "platform/process.h"

namespace orvane::engine {

using SessionLog = session_log::SessionLog;

// An event's detail, built as a JSON object whose members keep their order.
using Detail = nlohmann::ordered_json;
// The members of a detail object as one log line carries them (without the
// braces); texts go through the log's own escaping.
std::string detail_members(const Detail& detail);
using SteadyTime = std::chrono::steady_clock::time_point;

// ---- Agents ----

// A running agent reached through an adb port forward. Releasing it ends the
// agent, so no path can leave an adb child behind.
struct AgentSocket {
  platform::Child child;    // the `adb exec-out` process that carries the agent;
                            // its standard output stays open, unread, after the readiness byte
  std::string forward;      // "tcp:{port}", used to remove the forward
  platform::Socket stream;  // the loopback connection to the agent
  uint16_t port = 0;        // the forward's local port, for reconnecting the socket

  AgentSocket() = default;
  AgentSocket(AgentSocket&& other) noexcept;
  AgentSocket& operator=(AgentSocket&& other) noexcept;
  ~AgentSocket();
};

// Shuts the stream down both ways and ends (kills and reaps) the adb child.
void end_agent(AgentSocket& agent);

// A video or audio slot's content: taken by one stream request (`owner`)
// before its agent starts, then holding that agent; the relay itself reads
// from a duplicate of `agent.stream`.
struct ActiveMedia {
  uint64_t owner = 0;
  AgentSocket agent;
  bool running() const { return agent.stream.is_open(); }
};
using ActiveVideo = ActiveMedia;
using ActiveAudio = ActiveMedia;

// The control channel: its agent, the forward's port and the record counter.
struct ActiveControl {
  AgentSocket agent;
  uint16_t port = 0;
  uint32_t counter = 0;
};

// ---- Counters ----

// The engine's own relay counters. Counters saturate; times are ms since the
// session start, 0 meaning never.
struct HostMetrics {
  bool have_sequence = false;
  uint32_t last_sequence = 0;
  uint64_t video_bytes = 0;
  uint64_t video_reads = 0;
  uint64_t video_packets = 0;
  uint64_t video_sequence_gaps = 0;
  int64_t last_video_pts_us = 0;
  uint64_t last_video_read_ms = 0;
  uint64_t max_video_read_gap_ms = 0;
  uint64_t audio_bytes = 0;
  uint64_t audio_reads = 0;
  uint64_t last_audio_read_ms = 0;
  uint64_t max_audio_read_gap_ms = 0;
  uint64_t control_messages = 0;
  uint64_t android_video_fps_x10 = 0;
  uint64_t android_encode_age_us = 0;
  uint64_t android_write_us = 0;
  uint64_t android_fatal_errors = 0;
};

// The viewer page's last report (every report overwrites every field).
struct BrowserMetrics {
  uint32_t queue = 0;
  uint32_t backlog = 0;
  uint32_t recoveries = 0;
  uint32_t fps = 0;
  uint64_t packets = 0;
  uint64_t decoded = 0;
  uint64_t rendered = 0;
  uint64_t dropped = 0;
  uint32_t pending = 0;
  uint32_t packet_gap = 0;
  uint32_t decode_gap = 0;
  uint32_t render_gap = 0;
  uint32_t decode_p95 = 0;
  uint32_t render_p95 = 0;
  uint32_t decoder_errors = 0;
  uint32_t canvas_errors = 0;
  uint32_t source_freezes = 0;
  uint32_t render_freezes = 0;
  uint64_t audio_bytes = 0;
  uint32_t audio_buffer = 0;
  uint64_t audio_drops = 0;
  uint32_t control_reconnects = 0;
};

inline void saturating_add(uint64_t& counter, uint64_t amount) {
  counter = counter > UINT64_MAX - amount ? UINT64_MAX : counter + amount;
}

// ---- Link ----

struct LinkState {
  std::optional<std::string> error;     // the last link error
  std::optional<SteadyTime> down_since;  // when the link was found down
  bool attempting = false;               // a reconnect runs
  // A Wi-Fi reconnect found the phone neither at its address nor through
  // mDNS: the page asks for the new address, and the window stays open
  // while the user answers.
  bool ask_address = false;
};

// The text the user last copied on the phone; `sequence` counts the copies
// (0: none yet), so the page takes each one once.
struct PhoneClip {
  uint64_t sequence = 0;
  std::string text;
};

// The cable offer while a session runs over Wi-Fi.
struct UsbOffer {
  bool available = false;
  bool declined = false;
};

// How long link supervision and the diagnostics loop wait. The defaults are
// the product's; tests shorten them.
struct LinkTimings {
  std::chrono::milliseconds reconnect_deadline{30'000};  // one reconnect attempt at most
  std::chrono::milliseconds reconnect_poll{500};         // between looks at `adb devices`
  std::chrono::milliseconds connect_spacing{2'000};      // between `adb connect`s to one target
  std::chrono::milliseconds idle_close{60'000};          // link down without an attempt
  std::chrono::milliseconds control_retry{400};          // before the control agent's second start
  std::chrono::milliseconds diagnostics_tick{1'000};     // one pass of the diagnostics loop
};

// The clock the reconnect loop reads and its pause between looks. Empty means
// the steady clock and `wait_for_stop`; tests give a clock that moves only when
// the loop pauses, so that what the loop does within its deadline is exact.
struct LinkClock {
  std::function<SteadyTime()> now;
  std::function<bool(std::chrono::milliseconds)> pause;  // true once the session stops
};

// ---- The native window, reached through hooks ----

// What the session runner hands to the native viewer window.
struct WindowRequest {
  std::string url;
  std::string title;
  uint32_t device_width = 0;
  uint32_t device_height = 0;
  std::optional<uint64_t> deadline_seconds;
  // Where the window's placement is kept between sessions; none: not kept.
  std::optional<std::filesystem::path> state_file;
};

// The native viewer window's entry points. A build without a window leaves
// them empty: the runner then waits headless and the server's resize requests
// change nothing.
struct WindowHooks {
  // Runs the window on the calling thread until it closes.
  std::function<Status(const WindowRequest&)> run;
  // Asks the window for a new inner size (any thread).
  std::function<void(uint32_t width, uint32_t height)> request_resize;
  // Asks the window to close (any thread).
  std::function<void()> request_close;
};

// ---- The shared record ----

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// What a session record is built from: the phone as the start found it, the
// session's token and log, and the engine's configuration.
struct SessionSetup {
  std::string serial;           // the start serial
  std::string hardware_serial;  // ro.serialno, or the start serial
  std::string token;
  std::string device_name;
  Size device;
  std::shared_ptr<SessionLog> log;
  EngineConfig config;
  WindowHooks window;
  LinkTimings timings;
};

struct ViewerContext {
  // The only way a record is built: every fixed field from the setup, the
  // slots empty, the link up, the flags clear, `started` now.
  ViewerContext(adb::AdbClient client, const SessionSetup& setup);
  ViewerContext(const ViewerContext&) = delete;
  ViewerContext& operator=(const ViewerContext&) = delete;

  // Fixed for the session.
  const adb::AdbClient adb;           // the adb program
  const std::string hardware_serial;  // ro.serialno, or the start serial
  const std::string token;
  const std::string agent_path;       // the remote archive path
  const std::string window_title;
  const std::shared_ptr<SessionLog> log;
  const std::optional<std::string> wifi_address;
  const std::optional<std::filesystem::path> transport_file;
  const std::optional<std::filesystem::path> game_hint_file;
  const std::optional<std::filesystem::path> keybindings_file;
  // The clipboard travels both ways between the PC and the phone.
  const bool clipboard_sync;
  const SteadyTime started;
  const uint32_t device_width;
  const uint32_t device_height;
  const uint32_t capture_width;
  const uint32_t capture_height;
  const WindowHooks window;
  const LinkTimings timings;
  // The name recordings and captures start with (the alias, else the phone's name).
  const std::string media_name;
  // Records the relays' media on request; stopped with the session.
  const std::shared_ptr<recorder::Recorder> recorder;

  // Every thread of the session; joined when the session closes.
  mutable SessionThreads threads;

  // The reconnect loop's clock; empty outside tests (see LinkClock).
  LinkClock link_clock;

  // Shared and changing, each under its own lock (usable through a const
  // reference: the locks, not the record, guard them).
  mutable Guarded<std::string> serial;
  mutable Guarded<LinkState> link;
  mutable Guarded<std::optional<SteadyTime>> last_wake;
  mutable Guarded<std::optional<ActiveVideo>> video;
  mutable Guarded<std::optional<ActiveAudio>> audio;
  mutable Guarded<std::optional<ActiveControl>> control;
  mutable Guarded<std::optional<platform::Child>> diagnostics_child;
  mutable Guarded<BrowserMetrics> browser_metrics;
  mutable Guarded<HostMetrics> host_metrics;
  mutable Guarded<UsbOffer> usb_offer;
  // The Wi-Fi address the user typed when the phone came back on a new one;
  // tried before the configured address from then on.
  mutable Guarded<std::optional<std::string>> typed_wifi_address;
  // The phone's latest clip for the page; never logged.
  mutable Guarded<PhoneClip> phone_clip;

  std::atomic<bool> stopping{false};
  std::atomic<bool> panel_off{false};
  // Panel-off requests the phone refused (it cannot switch its panel off while mirroring).
  std::atomic<uint32_t> panel_refusals{0};
  // Set while the session's opening still pushes the agent archive, which
  // every agent needs; the window and its page are up meanwhile.
  std::atomic<bool> archive_pending{false};
  // The page asked for the phone's clips; a control agent started later is asked too.
  std::atomic<bool> clipboard_watched{false};

  // Waits until the archive is on the phone; false when the session stops first.
  bool wait_for_archive() const;
  // Clears `archive_pending` and wakes its waiters.
  void archive_ready();

  // Waits at most `limit` for the session to stop (without polling); true once it has.
  bool wait_for_stop(std::chrono::milliseconds limit) const;
  // Sets `stopping` and wakes every waiter.
  void signal_stop();

  // A copy of the current serial ("" when its lock is poisoned).
  std::string current_serial() const;
  // True when the link's down time is set (a poisoned lock counts as up).
  bool link_is_down() const;
  // Milliseconds since `started`.
  uint64_t elapsed_ms() const;
  // Milliseconds since `started` at the instant `t` (0 when before it).
  uint64_t ms_at(SteadyTime t) const;

  void event(std::string_view component, std::string_view name, std::string_view detail = {}) const;
  // Only a Detail itself picks this one (texts keep to the one above).
  template <typename D>
    requires std::same_as<D, Detail>
  void event(std::string_view component, std::string_view name, const D& detail) const {
    event(component, name, std::string_view(detail_members(detail)));
  }
  void message(std::string_view component, std::string_view name, std::string_view text) const;

 private:
  mutable std::mutex stop_mutex_;
  mutable std::condition_variable stop_signal_;
};

using ContextPtr = std::shared_ptr<ViewerContext>;

// Builds the record of a session (the program's opening and the tests' alike).
ContextPtr open_context(const adb::AdbClient& adb, const SessionSetup& setup);

// ---- Token, names, capture size ----

// 32 hex digits of a 128-bit number whose upper half is `secret` and lower
// half the nanoseconds since the Unix epoch, then 8 of the process id.
std::string format_session_token(uint64_t secret, uint64_t unix_nanos, uint32_t pid);
// The token of this process now. The token is the only key to the viewer's
// loopback server, so its upper half comes from the secure random generator:
// the clock and the process id alone could be guessed by another local
// program. Fails when the clock reads before 1970 or no random bytes come.
Result<std::string> make_session_token();

std::string local_agent_file_name(std::string_view token);  // in the temporary folder
std::string remote_agent_path(std::string_view token);      // on the phone
std::string make_window_title(std::string_view device_name);

// The size the video agent encodes at: the longer side at most 2340, both even.
Size capture_size(Size device);

// Ends the session: sets `stopping`, ends the running agents and the phone-log
// reader, removes the control channel's forward and finishes a running recording.
void stop_session(ViewerContext& ctx);

}  // namespace orvane::engine
