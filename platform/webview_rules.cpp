/*
 * Decides, without touching any window system, which addresses a page may open, where and how
 * large the window is, when it ends, and how page messages become handler calls and replies.
 * Nothing here keeps state: the one object shared between threads, WindowRequests, is passed in by
 * the caller. Sizes are computed in double and come back to integers through round_clamped. On the
 * bridge side, parse_framed_call unwraps the number and leaves the call to parse_bridge_message;
 * dispatch_bridge_call takes such a result, and framed_reply writes the answer under the same
 * number.
 */
#include "platform/webview_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace orvane::platform::webview {

std::optional<std::string> allowed_origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  // The search starts past "://", whose own slashes would otherwise end the origin. With no
  // further slash the whole address is returned.
  size_t slash = url.find('/', scheme + 3);
  return std::string(url.substr(0, slash));
}

bool navigation_allowed(std::string_view origin, std::string_view uri) {
  if (uri == "about:blank") return true;
  // An empty origin is a prefix of every address, so it has to be refused explicitly.
  if (origin.empty() || uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::optional<Restored> restore_placement(const Placement& saved, const std::vector<Monitor>& monitors,
                                          int32_t scale, bool reuse_size) {
  // Monitor areas are logical and the saved corner physical, so each area is scaled up first, in
  // 64 bits to keep the products from overflowing. Right and bottom edges are exclusive: 1280 wide
  // at scale 2 covers 0 to 2559.
  const auto on = [&](const Monitor& m) {
    const int64_t s = std::max(1, m.scale);
    const int64_t x0 = int64_t{m.x} * s, y0 = int64_t{m.y} * s;
    return saved.left >= x0 && saved.left < x0 + int64_t{m.width} * s && saved.top >= y0 &&
           saved.top < y0 + int64_t{m.height} * s;
  };
  if (std::none_of(monitors.begin(), monitors.end(), on)) return std::nullopt;
  const int32_t s = std::max(1, scale);
  Restored restored{saved.left / s, saved.top / s, std::nullopt};
  if (reuse_size) {
    const auto us = static_cast<uint32_t>(s);
    // Integer division could give 0 for a tiny saved size, such as 1 pixel at scale 2.
    restored.size = Size{std::max(1u, saved.width / us), std::max(1u, saved.height / us)};
  }
  return restored;
}

int32_t round_clamped(double value) {
  // NaN fails both range checks below and would reach the cast, which is undefined for values
  // int32_t cannot hold.
  if (std::isnan(value)) return 0;
  double r = std::round(value);  // halves away from zero
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

Size requested_aspect(WindowRequests& requests) {
  // When the guarded value cannot be had, as after poisoning, this reads as no shape.
  return requests.aspect.with([](Size& s) { return s; }).value_or(Size{});
}

bool close_due(const WindowRequests& requests, const std::optional<std::chrono::steady_clock::time_point>& deadline,
               std::chrono::steady_clock::time_point now) {
  return requests.close.load() || (deadline && now >= *deadline);
}

Size aspect_locked_size(DragEdge edge, Size proposed, uint32_t aw, uint32_t ah) {
  if (aw == 0 || ah == 0) return proposed;
  double ratio = static_cast<double>(aw) / ah;
  auto positive = [](int32_t v) { return static_cast<uint32_t>(std::max(v, 0)); };
  if (edge == DragEdge::top || edge == DragEdge::bottom) {
    double h = std::max<double>(proposed.height, 1.0);
    return {positive(round_clamped(ratio * h)), proposed.height};
  }
  double w = std::max<double>(proposed.width, 1.0);
  return {proposed.width, positive(round_clamped(w / ratio))};
}

Recovery recovery_for(bool browser_process_gone, int failures_before) {
  // Checked before the kind of failure, so the limit covers reloads and rebuilds together: with 0,
  // 1 or 2 earlier failures the window recovers, with 3 it gives up.
  if (failures_before >= kMaxRecoveries) return Recovery::give_up;
  return browser_process_gone ? Recovery::rebuild : Recovery::reload;
}

std::optional<Size> aspect_correction(Size before, Size now, Size aspect, Size least) {
  if (aspect.width == 0 || aspect.height == 0) return std::nullopt;
  const double expected_height = static_cast<double>(now.width) * aspect.height / aspect.width;
  if (std::abs(expected_height - now.height) <= 2.0) return std::nullopt;
  const DragEdge edge = now.width == before.width ? DragEdge::bottom : DragEdge::right;
  Size locked = aspect_locked_size(edge, now, aspect.width, aspect.height);
  // The minimum is applied to each side alone and wins over the shape: at 9 x 16, a width of 100
  // gives 100 x 178, which becomes 240 x 320.
  locked.width = std::max(locked.width, least.width);
  locked.height = std::max(locked.height, least.height);
  return locked;
}

Size clamp_to_area(Size wanted, Size area, Size least) {
  if (area.width == 0 || area.height == 0 || wanted.width == 0 || wanted.height == 0) return wanted;
  // One factor for both sides, capped at 1 so nothing grows: 500 x 2080 in 1920 x 1040 takes 0.5
  // and becomes 250 x 1040.
  const double scale = std::min({1.0, static_cast<double>(area.width) / wanted.width,
                                 static_cast<double>(area.height) / wanted.height});
  auto side = [&](uint32_t v, uint32_t floor) {
    return std::max(floor, static_cast<uint32_t>(std::max<int32_t>(round_clamped(v * scale), 0)));
  };
  return {side(wanted.width, least.width), side(wanted.height, least.height)};
}

Result<BridgeCall> parse_bridge_message(std::string_view json_text) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so gets the
  // same rejection as a missing "cmd".
  nlohmann::json message = nlohmann::json::parse(json_text, nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return fail("a command message needs a text member \"cmd\"");
  }
  BridgeCall call{message["cmd"].get<std::string>(), nlohmann::json::object()};
  if (message.contains("args") && !message["args"].is_null()) call.args = message["args"];
  if (!call.args.is_object()) return fail("the arguments of " + call.name + " must be an object");
  return call;
}

std::string unknown_command_text(std::string_view name) { return "unknown command: " + std::string(name); }

std::optional<FramedCall> parse_framed_call(std::string_view json_text) {
  nlohmann::json message = nlohmann::json::parse(json_text, nullptr, false);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned()) return std::nullopt;
  const uint64_t id = message["id"].get<uint64_t>();
  // The number is known by now, so the failure travels inside the FramedCall and can still be
  // answered.
  if (!message.contains("call")) return FramedCall{id, fail("a command message needs a text member \"cmd\"")};
  return FramedCall{id, parse_bridge_message(message["call"].dump())};
}

std::string framed_reply(uint64_t id, bool ok, std::string_view text) {
  nlohmann::json reply{{"id", id}};
  if (ok) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
      reply["ok"] = true;
      reply["value"] = std::move(value);
      return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    text = kUnreadableAnswer;
  }
  reply["ok"] = false;
  reply["error"] = std::string(text);
  // The error text may hold invalid UTF-8, on which a strict dump would throw; replace substitutes
  // the bad bytes.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void dispatch_bridge_call(const Result<BridgeCall>& call, const BridgeHandler* handler,
                          const std::function<void(const BridgeReply&)>& answer_now, BridgeDone answer_later) {
  if (!call) {
    answer_now({false, call.error()});
    return;
  }
  // The handler runs only if the pointer is set and the function is not empty. Its false return
  // means `answer_later` was not called, so the rejection below stays the only answer.
  const bool known = handler != nullptr && *handler && (*handler)(call->name, call->args, std::move(answer_later));
  if (!known) answer_now({false, unknown_command_text(call->name)});
}

std::optional<std::string> served_address(std::string_view url, std::string_view scheme) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  if (scheme.empty() || url.substr(0, sep) != scheme) return std::string(url);
  const std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, end);
  if (host.empty()) return std::nullopt;
  std::string out = "https://" + std::string(host) + "." + std::string(scheme) + ".invalid";
  if (end != std::string_view::npos) out += rest.substr(end);
  return out;
}

std::optional<std::string> page_path(std::string_view origin, std::string_view uri) {
  // "about:blank" passes navigation_allowed without lying under the origin, so cutting off the
  // origin's length below would be wrong or out of range.
  if (uri == "about:blank" || !navigation_allowed(origin, uri)) return std::nullopt;
  std::string_view path = uri.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) return std::string("/");
  return std::string(path);
}

}  // namespace orvane::platform::webview
