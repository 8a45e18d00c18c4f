// The video and audio relays: each copies one agent's byte stream, unchanged,
// into a long-lived HTTP response; plus the keyframe request, the wake-up of a
// stalled phone and the page's telemetry store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/result.h"
#include "engine/session/context.h"
#include "platform/net.h"

namespace orvane::engine {

// Response heads of the two streams; the body runs until the connection closes.
inline constexpr std::string_view kVideoResponseHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/vnd.orvane.video\r\n"
    "Cache-Control: no-store, no-transform\r\n"
    "X-Orvane-Video: ORV1\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n\r\n";
inline constexpr std::string_view kAudioResponseHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Cache-Control: no-store, no-transform\r\n"
    "X-Audio-Format: s16le;rate=48000;channels=2\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n\r\n";

inline constexpr uint32_t kVideoBitrate = 8'000'000;
inline constexpr std::size_t kVideoReadBuffer = 65'536;
inline constexpr std::size_t kAudioReadBuffer = 8'192;

// Follows the packet headers in the video stream as it passes (a header may be
// split across reads) and counts them; it never changes the bytes.
struct HeaderMonitor {
  std::array<uint8_t, 24> header{};
  std::size_t fill = 0;
  uint64_t skip = 0;  // payload bytes still to pass over
};
void monitor_video_bytes(HeaderMonitor& monitor, ViewerContext& ctx, const uint8_t* data,
                         std::size_t size);

enum class MediaKind { Video, Audio };

// Copies `agent` into `browser` until either ends or the session stops, counting
// and (for video) monitoring the bytes. Logs read and write errors.
void relay_media(ViewerContext& ctx, MediaKind kind, platform::Socket& agent,
                 platform::Socket& browser);

// GET /<token>/stream and GET /<token>/audio. They own the browser connection.
Status stream_video(platform::Socket browser, const ContextPtr& ctx);
Status stream_audio(platform::Socket browser, const ContextPtr& ctx);

// Writes "K" to the video agent: it emits a key frame as soon as it can.
Status request_keyframe(ViewerContext& ctx);
// Sends `input keyevent 224` through adb when no video came for 3 s, at most once per 5 s.
void wake_screen_if_stalled(const ContextPtr& ctx);
// Stores the page's counters from a telemetry query, clamped.
void update_telemetry(ViewerContext& ctx, std::string_view query);

}  // namespace orvane::engine
