// The web-view window's rules that need no window system, shared by every
// system's backend: the page's origin, restoring a saved placement, holding a
// fixed shape while resized, what other threads ask of the running window, and
// the bridge's message format and dispatch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/guarded.h"
#include "core/base/result.h"

namespace orvane::platform::webview {

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// A window's placement: outer left/top edge and inner size, physical pixels.
struct Placement {
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Placement&) const = default;
};

// ---- The page's origin ----

// "scheme://host:port" of the page address; nullopt without "://".
std::optional<std::string> allowed_origin(std::string_view url);
// True for the origin itself and addresses under it ("/", "?" or "#" right after
// it), so that a look-alike such as http://127.0.0.1:80800 stays out; and for
// the empty page "about:blank".
bool navigation_allowed(std::string_view origin, std::string_view uri);

// ---- Saved placement ----

// One monitor: its whole area in logical pixels and its scale factor.
struct Monitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t scale = 1;
};

// Where a saved window opens again, logical pixels.
struct Restored {
  int32_t left = 0;
  int32_t top = 0;
  std::optional<Size> size;  // set when the saved size is reused
};

// The saved placement brought back when its left/top corner lies on one of
// the monitors (their whole area, panels included, so a window saved over a
// panel keeps its place); physical pixels become logical ones by `scale`
// (the primary monitor's). nullopt when it lies on none.
std::optional<Restored> restore_placement(const Placement& saved, const std::vector<Monitor>& monitors,
                                          int32_t scale, bool reuse_size);

// ---- The web engine's processes ----

// What the window does when a process of its web engine fails: load the page
// again (a page process ended or hangs), build the web view anew (the browser
// process ended, and every view it held went with it), or close with an error
// once `failures_before` earlier failures of this run were already mended:
// the mirror or the page must not flicker back forever.
enum class Recovery { reload, rebuild, give_up };
inline constexpr int kMaxRecoveries = 3;
Recovery recovery_for(bool browser_process_gone, int failures_before);

// ---- A fixed shape ----

enum class DragEdge { left, right, top, bottom, top_left, top_right, bottom_left, bottom_right };

// The inner size kept while the user drags `edge` to the proposed inner size,
// for the aspect size (aw, ah): top and bottom edges follow the height, every
// other edge and corner the width. Zero aspect sides leave the proposal alone.
Size aspect_locked_size(DragEdge edge, Size proposed, uint32_t aw, uint32_t ah);

// Where the window manager does not hold the shape, the size a window resized
// from `before` to `now` is brought back to, never below `least`; nullopt when
// `now` keeps the aspect (within 2 pixels) or there is no aspect. A change of
// height alone is a drag of the bottom edge, anything else one of the right.
std::optional<Size> aspect_correction(Size before, Size now, Size aspect, Size least);

// A size asked for, brought within the screen's usable area (`area`, logical
// pixels): shrunk as a whole, so its shape stays, but never below `least`.
// An unknown (zero) area leaves the size alone.
Size clamp_to_area(Size wanted, Size area, Size least);

// Nearest integer, halves away from zero, clamped to int32; NaN gives 0.
int32_t round_clamped(double value);

// ---- What other threads ask of the running window ----

// Set from any thread, read by the window's own: the shape to hold while the
// window keeps its aspect, and a close request. Each backend keeps one.
struct WindowRequests {
  Guarded<Size> aspect;
  std::atomic<bool> close{false};
};
// The shape asked for last; zero sides when none was.
Size requested_aspect(WindowRequests& requests);
// Whether the running window ends now: a close was asked for, or its
// deadline (if it has one) has come.
bool close_due(const WindowRequests& requests, const std::optional<std::chrono::steady_clock::time_point>& deadline,
               std::chrono::steady_clock::time_point now);

// ---- The script bridge ----

// A command's answer: the JSON text of its value, or a rejection text.
struct BridgeReply {
  bool ok = true;
  std::string text;
};
using BridgeDone = std::function<void(BridgeReply)>;
// Runs the page's command `name` with its argument object and calls `done`
// once, from any thread; the window hands the answer to the page on its own
// thread. Returns false, without calling `done`, for an unknown name.
using BridgeHandler = std::function<bool(const std::string& name, const nlohmann::json& args, BridgeDone done)>;

// One call of the page: {"cmd": NAME, "args": {...}}; missing or null args
// are the empty object.
struct BridgeCall {
  std::string name;
  nlohmann::json args;
};
// The call in a message's JSON text, or the text the page's promise is
// rejected with.
Result<BridgeCall> parse_bridge_message(std::string_view json_text);
// The rejection for a name no handler knows.
std::string unknown_command_text(std::string_view name);
// The rejection for an answer that is not JSON text.
inline constexpr const char* kUnreadableAnswer = "the answer could not be read as JSON";

// Where a web engine can only post text both ways, each call carries a number
// and its answer goes back with it: {"id": N, "call": {"cmd": ..., "args": ...}}
// from the page, {"id": N, "ok": true, "value": ...} or {"id": N, "ok": false,
// "error": TEXT} back.
struct FramedCall {
  uint64_t id = 0;
  Result<BridgeCall> call;  // the call, or the text the page's promise is rejected with
};
// nullopt when the message has no numeric "id" (there is no one to answer).
std::optional<FramedCall> parse_framed_call(std::string_view json_text);
// The answer message; a value that is not JSON text becomes the rejection
// kUnreadableAnswer.
std::string framed_reply(uint64_t id, bool ok, std::string_view text);

// Hands a page call to the handler. A call that could not be read, or one no
// handler knows (none set, or it returns false), is answered at once through
// `answer_now`; otherwise the handler answers once through `answer_later`,
// from any thread.
void dispatch_bridge_call(const Result<BridgeCall>& call, const BridgeHandler* handler,
                          const std::function<void(const BridgeReply&)>& answer_now, BridgeDone answer_later);

// ---- Pages served from memory ----

// Where a web engine serves private-scheme pages only under an https address
// it intercepts: "orvane://app/index.html" shows as
// "https://app.orvane.invalid/index.html" (a name that never resolves, so a
// request that slips past the interception goes nowhere). Addresses of other
// schemes stay as they are; nullopt without a host.
std::optional<std::string> served_address(std::string_view url, std::string_view scheme);
// The page file's path ("/index.html") of a request under `origin`, without
// its query or fragment; nullopt for an address outside the origin.
std::optional<std::string> page_path(std::string_view origin, std::string_view uri);

}  // namespace orvane::platform::webview
