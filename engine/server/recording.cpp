/*
 * Serves the page's recording controls and saves the picture it sends. A record request acts on
 * the recorder held by the session context and then answers with a JSON state built by one shared
 * function, so start, stop and a plain query have the same shape. A capture request goes through a
 * length check, a read against a deadline and a save under the media folder. Failures in the
 * recorder, the folder or the body read are answered with status 200 and "ok" false, while
 * malformed requests get a 4xx status.
 */
#include "engine/server/recording.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/text/text.h"
#include "engine/server/relay.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace orvane::engine {
namespace {

// The whole body of a capture, given its own time: a large picture takes a
// while through a busy loopback.
constexpr std::chrono::milliseconds kBodyTimeLimit{15'000};

Status answer(platform::Socket& socket, const nlohmann::json& body) {
  // A path that is not UTF-8 is shown with replacement characters, never refused.
  return respond(socket, "200 OK", "application/json",
                 body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Starts from the bytes that came with the head and reads only what is missing. With a length of
// 100,000 and 2,000 early bytes, the first read asks for 65,536 and, if that is filled, the next
// for 32,464. When the early bytes already cover the length, the loop does not run.
Result<std::string> read_body(platform::Socket& socket, std::string_view early, std::size_t length) {
  std::string body(early.substr(0, length));
  const auto deadline = std::chrono::steady_clock::now() + kBodyTimeLimit;
  std::string buffer(65'536, '\0');
  while (body.size() < length) {
    // The time left is worked out again before each read, so a sender that trickles bytes cannot
    // stretch the total limit. Rounding up turns a remainder of 0.4 ms into 1 rather than 0, which
    // the next line would take as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("la captura tardo demasiado en llegar");
    if (auto timeout = platform::set_read_timeout(socket, static_cast<uint32_t>(left.count())); !timeout) return timeout.err();
    auto n = platform::read_some(socket, buffer.data(), std::min(buffer.size(), length - body.size()));
    if (!n) return fail("fallo al leer la captura: " + n.error());
    if (*n == 0) return fail("la captura llego incompleta");
    body.append(buffer.data(), *n);
  }
  return body;
}

}  // namespace

std::string recording_json(const recorder::RecordingStatus& status, std::optional<std::string> error) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& file : status.files) files.push_back(platform::utf8_of(file));
  // The caller's error wins over the one the recorder holds. This must come before the body is
  // built, because "ok" is derived from the merged value.
  if (!error) error = status.error;
  nlohmann::json body = {{"ok", !error.has_value()},  {"recording", status.recording},
                         {"elapsed_ms", status.elapsed_ms}, {"files", files},
                         {"lost", status.lost}};
  if (error) body["error"] = *error;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status handle_record(const ContextPtr& ctx, platform::Socket& socket, std::string_view action) {
  auto& recorder = *ctx->recorder;
  std::optional<std::string> error;
  if (action == "start") {
    auto folder = recorder::media_folder();
    // Both branches must give a Status, so a missing media folder ends up in the same error path
    // as a recorder that refuses to start.
    Status started = folder ? recorder::start_recording(recorder, *folder,
                                                        recorder::file_stem(ctx->media_name, platform::unix_seconds()))
                            : Status(folder.err());
    if (started) {
      // The result of the key frame request below is dropped because it fails when no video is
      // active, and the recording has started regardless.
      ctx->event("recorder", "started", Detail{{"folder", platform::utf8_of(*folder)}});
      // A key frame soon, so the file starts without waiting for the next one.
      (void)request_keyframe(*ctx);
    } else {
      error = started.error();
    }
  } else if (action == "stop") {
    // The status returned by the stop itself is sent, not a fresh query, so the answer and the
    // logged event describe the same finished recording.
    auto status = recorder::stop_recording(recorder);
    ctx->event("recorder", "stopped", Detail{{"parts", status.files.size()}, {"lost", status.lost}});
    return respond(socket, "200 OK", "application/json", recording_json(status));
  } else if (!action.empty()) {
    return respond(socket, "400 Bad Request", "text/plain", "Unknown action");
  }
  return respond(socket, "200 OK", "application/json", recording_json(recorder::recording_status(recorder), error));
}

Status handle_capture(const ContextPtr& ctx, platform::Socket& socket, const Request& request, std::string_view early) {
  auto length_header = request.headers.find("content-length");
  auto length = length_header != request.headers.end() ? text::parse_plain<uint64_t>(length_header->second) : std::nullopt;
  // A missing header and one that does not parse both leave the length empty and end here.
  if (!length) return respond(socket, "411 Length Required", "text/plain", "Length required");
  // This must stay ahead of read_body, which holds the whole body in memory: the limit bounds that
  // string.
  if (*length > recorder::kMaxCaptureBytes) return respond(socket, "413 Content Too Large", "text/plain", "Too large");
  auto body = read_body(socket, early, static_cast<std::size_t>(*length));
  if (!body) {
    ctx->message("recorder", "capture_failed", body.error());
    return answer(socket, {{"ok", false}, {"error", body.error()}});
  }
  // A view into the body string, not a copy, so the string has to outlive the save and the size
  // lookup below.
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size());
  auto folder = recorder::media_folder();
  auto saved = folder ? recorder::save_capture(*folder, recorder::file_stem(ctx->media_name, platform::unix_seconds()), bytes)
                      : Result<std::filesystem::path>(folder.err());
  if (!saved) {
    ctx->message("recorder", "capture_failed", saved.error());
    return answer(socket, {{"ok", false}, {"error", saved.error()}});
  }
  auto size = recorder::png_size(bytes);
  ctx->event("recorder", "captured", Detail{{"file", platform::utf8_of(*saved)}});
  return answer(socket, {{"ok", true}, {"path", platform::utf8_of(*saved)}, {"width", size->first}, {"height", size->second}});
}

}  // namespace orvane::engine
