/*
 * Accepts loopback connections and gives each its own thread, which handles a single request. That
 * thread reads the head, checks the Host header and then the session token at the start of the
 * path, and picks a route by method and by the rest of the path. Plain routes answer through one
 * shared response writer, while streams and the control WebSocket take over the socket itself. A
 * route that returns an error before writing leaves the client with a closed connection and no
 * answer. State that outlives a request, such as metrics, the phone's clip and the stop flag, sits
 * in the shared viewer context. The accept loop leaves only once the stop flag is set, and then
 * shuts down and joins the connections still registered.
 */
#include "engine/server/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "core/base/loopback_http.h"
#include "core/base/try.h"
#include "core/base/utf8.h"
#include "core/protocol/protocol.h"
#include "core/text/text.h"
#include "engine/server/drop.h"
#include "engine/server/recording.h"
#include "engine/server/relay.h"
#include "engine/server/websocket.h"
#include "engine/session/control.h"
#include "engine/session/link.h"
#include "engine/session/supervision.h"
#include "engine/viewer_page/page.h"
#include "platform/files.h"

namespace orvane::engine {
namespace {

using namespace std::chrono_literals;

// The set contains "\r", so the carriage return left at the end of a CRLF request line never
// becomes part of a word.
constexpr std::string_view kRequestBlanks = " \t\n\f\r";

bool is_blank(char c) { return kRequestBlanks.find(c) != std::string_view::npos; }


// Reads the request head line by line through an 8 KiB buffer, at most
// kMaxRequestHeadBytes in all. Request bodies are left to their route: only
// a capture and a file drop have one (bytes of it read with the head are
// handed on); every other route carries its data in the query, and a
// WebSocket client waits for the handshake answer before it sends anything.
// The whole head must arrive within kRequestReadTimeoutMs, however slowly
// its bytes trickle in.
struct HeadReader {
  platform::Socket& socket;
  // Fixed when the reader is created, so a reader must be built just before the head is read, not
  // kept ready in advance.
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestReadTimeoutMs);
  std::array<char, 8192> buffer{};
  std::size_t pos = 0;
  std::size_t end = 0;
  // Counts bytes handed out by line(), not bytes received, so body bytes that arrive in the same
  // read as the head do not use up the limit.
  std::size_t total = 0;

  // One line including its "\n"; an empty string at the end of input.
  Result<std::string> line() {
    std::string out;
    for (;;) {
      // Both marks start at 0, so the first call reads from the socket too. Later lines come out
      // of the buffer until it is used up.
      if (pos == end) {
        // Rounded up, so that a remainder of 0.4 ms still gives a 1 ms wait instead of counting as
        // expired. The wait shrinks with each refill: once 3 of the 5 seconds are gone, the next
        // read may block for 2 at most.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("timed out");
        TRY(platform::set_read_timeout(socket, static_cast<uint32_t>(left.count())));
        auto n = TRY(platform::read_some(socket, buffer.data(), buffer.size()));
        // At the end of input a partial line is returned as it is; the following call then gives
        // the empty string that ends the head.
        if (n == 0) return out;
        pos = 0;
        end = n;
      }
      char c = buffer[pos++];
      out.push_back(c);
      // The byte is counted before the test, so byte 16384 still passes and byte 16385 fails. The
      // count runs over all lines together.
      if (++total > kMaxRequestHeadBytes) return fail("la cabecera supera el limite de 16 KiB");
      if (c == '\n') return out;
    }
  }
};

struct Connection {
  platform::Socket socket;
  Request request;
  std::string body_start;  // bytes after the head that the head reader took
};

Result<Connection> read_request(platform::Socket socket) {
  // On some systems an accepted socket inherits the listener's non-blocking mode. The head reader
  // needs reads that block up to their timeout, so a failure here ends the connection.
  if (auto blocking = platform::set_nonblocking(socket, false); !blocking) {
    return fail("fallo al configurar conexion local: " + blocking.error());
  }
  (void)platform::set_nodelay(socket);
  TRY(platform::set_read_timeout(socket, kRequestReadTimeoutMs));
  HeadReader reader{socket};
  auto first = reader.line();
  if (!first) return fail("solicitud local invalida: " + first.error());
  // A client that closes without sending leaves this empty; the parsed request then has no headers
  // and is turned away by the Host check in route().
  std::string head = *first;
  for (;;) {
    auto line = reader.line();
    if (!line) return fail("cabecera local invalida: " + line.error());
    // An empty string is the end of input, so a head cut off by a closing client is parsed with
    // the lines that did arrive.
    if (line->empty() || *line == "\n" || *line == "\r\n") break;
    head += *line;
  }
  // Braced initialisers run from left to right: the socket is moved out first, then the unread
  // bytes are copied from the reader's own buffer, which the move does not touch. The reader
  // refers to the moved socket, so it must not read again after this.
  Connection connection{std::move(socket), parse_request_head(head),
                        std::string(reader.buffer.data() + reader.pos, reader.end - reader.pos)};
  return connection;
}

// No configured path, a file that cannot be opened and an empty file all give the same empty text,
// which the caller takes as "no file".
std::string keybindings_file_text(const ViewerContext& ctx) {
  if (!ctx.keybindings_file) return {};
  std::ifstream in(*ctx.keybindings_file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The key is written into JSON without escaping, so the check admits only characters that need
// none.
bool valid_binding_key(std::string_view key) {
  if (key.empty() || key.size() > 40) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Values also go unescaped into JSON, and from there into the HTML page, hence the ban on quotes,
// backslashes and angle brackets. An empty value is refused too, so the file can change a built-in
// binding but not clear it.
bool valid_binding_value(std::string_view value) {
  if (value.empty() || !utf8::is_valid(value)) return false;
  if (text::drop_control_chars(value) != value) return false;
  if (value.find_first_of("\"<>\\") != std::string_view::npos) return false;
  return text::first_chars(value, 40).size() == value.size();
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: an empty one would match at every position and
// the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

Status answer_json(platform::Socket& socket, std::string_view body) {
  return respond(socket, "200 OK", "application/json", body);
}

Status no_content(platform::Socket& socket) { return respond(socket, "204 No Content", "text/plain", ""); }

Status not_found(platform::Socket& socket) { return respond(socket, "404 Not Found", "text/plain", "Not found"); }

Status forbidden(platform::Socket& socket) { return respond(socket, "403 Forbidden", "text/plain", "Forbidden"); }

// The lookup works with a lower-case name because parse_request_head stores names that way. The
// value must be the single word in any case; a list such as "h2c, websocket" does not count.
bool is_websocket_upgrade(const Request& request) {
  auto upgrade = request.headers.find("upgrade");
  return upgrade != request.headers.end() && text::lower_ascii(upgrade->second) == "websocket";
}

// Routes with a query: "name?" followed by the query.
std::optional<std::string_view> query_of(std::string_view route, std::string_view name) {
  // For the name "record", "record?action=start" gives "action=start" and "record?" gives an empty
  // query, while "record" and "records?x=1" give nothing. The size test comes first and keeps the
  // index in range.
  if (route.size() > name.size() && route.starts_with(name) && route[name.size()] == '?') {
    return route.substr(name.size() + 1);
  }
  return std::nullopt;
}

Status handle_key(const ContextPtr& ctx, platform::Socket& socket, std::string_view query) {
  auto code = query_u32(query, "code");
  if (!code || !is_allowed_key_code(*code)) {
    return respond(socket, "400 Bad Request", "text/plain", "Invalid key");
  }
  // Runs before the send, so waking is attempted even when there is no control channel and the
  // send below fails.
  if (*code == 224) wake_screen_if_stalled(ctx);
  if (auto sent = send_control(*ctx, protocol::KIND_KEY, 0, static_cast<int32_t>(*code), 0, 0); !sent) {
    return sent;  // closed without an answer
  }
  return no_content(socket);
}

// Only the page this server served (or a client sending no Origin).
bool from_own_page(Connection& c) {
  auto origin = c.request.headers.find("origin");
  if (origin == c.request.headers.end()) return true;
  // The origin is compared with the port this very connection came in on; if the port cannot be
  // read, the request counts as foreign.
  auto port = platform::local_port(c.socket);
  return port && loopback_http::is_own_origin(origin->second, *port);
}

// GET control: only an upgrade to a WebSocket; without a key the connection
// is closed unanswered.
Status open_control_websocket(const ContextPtr& ctx, Connection& c) {
  if (!is_websocket_upgrade(c.request)) return not_found(c.socket);
  // Browsers do not apply the same-origin policy to WebSockets, so a page of another site could
  // open one; this check has to come before the handshake.
  if (!from_own_page(c)) return forbidden(c.socket);
  auto key = c.request.headers.find("sec-websocket-key");
  if (key == c.request.headers.end()) return fail("WebSocket key ausente");
  // The socket is given away here, so c.socket must not be used afterwards. The key stays valid,
  // as it belongs to c.request, which outlives the call.
  return control_websocket(ctx, std::move(c.socket), key->second);
}

Status route(const ContextPtr& ctx, Connection& c) {
  // A page of another site whose name was pointed at 127.0.0.1 names that site here.
  auto host = c.request.headers.find("host");
  // Comes before the token, so a request under a foreign or missing Host gets 403 whatever its
  // path says.
  if (host == c.request.headers.end() || !loopback_http::is_loopback_host(host->second)) {
    return forbidden(c.socket);
  }
  const std::string prefix = "/" + ctx->token + "/";
  const std::string& method = c.request.method;
  // The size is tested first, so both compared strings have equal length. A target that lacks the
  // slash after the token is too short to match and ends as 404.
  const bool token_matches =
      c.request.target.size() >= prefix.size() &&
      loopback_http::same_secret(prefix, std::string_view(c.request.target).substr(0, prefix.size()));
  // Methods are compared with their case, so "get" is answered with 404 like an unknown path.
  if (!token_matches || (method != "GET" && method != "POST")) {
    return not_found(c.socket);
  }
  // A view into c.request.target: it stays valid when the socket is moved into a relay, but not
  // beyond the life of c.
  std::string_view part = std::string_view(c.request.target).substr(prefix.size());
  auto& socket = c.socket;

  if (method == "GET") {
    // Matches only the bare prefix. With "?x=1" behind it the part is not empty, no route fits,
    // and the answer is 404.
    if (part.empty()) return respond(socket, "200 OK", "text/html; charset=utf-8", render_page(*ctx));
    if (part == "logo.png") {
      return respond(socket, "200 OK", "image/png", viewer_page::logo_png());
    }
    if (part == "panel") {
      return answer_json(socket, std::string("{\"off\":") + (ctx->panel_off.load() ? "true" : "false") +
                                     ",\"refusals\":" + std::to_string(ctx->panel_refusals.load()) + "}");
    }
    if (part == "stream") return stream_video(std::move(socket), ctx);
    if (part == "audio") return stream_audio(std::move(socket), ctx);
    if (part == "stats") return answer_json(socket, stats_json(*ctx));
    if (part == "link") return answer_json(socket, link_status_json(*ctx));
    if (part == "control") return open_control_websocket(ctx, c);
    if (auto query = query_of(part, "clipboard")) {
      return answer_json(socket, phone_clip_json(*ctx, query_u32(*query, "after").value_or(0)));
    }
    if (part == "record") return handle_record(ctx, socket, "");
    return not_found(socket);
  }

  if (auto query = query_of(part, "record")) {
    // A query without an "action" piece is passed on as "none", which keeps it apart from the
    // empty action the GET route uses to ask for the state.
    return handle_record(ctx, socket, query_value(*query, "action").value_or("none"));
  }
  if (part == "capture") {
    // It writes a file: only the page this server served may send one.
    if (!from_own_page(c)) return forbidden(socket);
    return handle_capture(ctx, socket, c.request, c.body_start);
  }

  if (part == "dismiss-game-hint") {
    dismiss_game_hint(*ctx);
    return no_content(socket);
  }
  if (auto query = query_of(part, "telemetry")) {
    update_telemetry(*ctx, *query);
    return no_content(socket);
  }
  if (part == "sync") {
    TRY(request_keyframe(*ctx));  // closed without an answer
    return no_content(socket);
  }
  if (auto query = query_of(part, "resize")) {
    auto w = query_u32(*query, "w");
    auto h = query_u32(*query, "h");
    // A missing, unreadable or zero size is skipped silently and still answered with 204. The
    // callback is tested as well, since a session may have none.
    if (w && h && *w != 0 && *h != 0 && ctx->window.request_resize) ctx->window.request_resize(*w, *h);
    return no_content(socket);
  }
  if (auto query = query_of(part, "key")) return handle_key(ctx, socket, *query);
  if (auto query = query_of(part, "drop")) {
    if (!from_own_page(c)) return forbidden(socket);
    auto length = c.request.headers.find("content-length");
    // A missing Content-Length goes on as an empty string, so judging the length is left to
    // handle_drop.
    return handle_drop(ctx, socket, length == c.request.headers.end() ? std::string() : length->second, *query,
                       c.body_start);
  }
  if (auto query = query_of(part, "usb")) {
    // Only "switch" changes the link; another action, or none, counts as declining the offer.
    if (query_value(*query, "action") == "switch") return answer_json(socket, usb_switch_json(switch_to_usb(ctx)));
    decline_usb_offer(*ctx);
    return answer_json(socket, "{\"ok\":true,\"dismissed\":true}");
  }
  if (auto query = query_of(part, "reconnect")) {
    // A missing "via" also compares unequal to "wifi", so USB is the default.
    bool via_usb = query_value(*query, "via") != "wifi";
    // An address the user typed reaches adb only when it is one.
    std::optional<std::string> typed;
    auto typed_host = query_value(*query, "host");
    auto typed_port = query_value(*query, "port");
    // One of the two parts is enough to trigger the check: a host without a port is tested with an
    // empty port and refused, not quietly ignored. With neither part, typed stays empty.
    if (!via_usb && (typed_host || typed_port)) {
      typed = typed_wifi_target(typed_host.value_or(""), typed_port.value_or(""));
      if (!typed) {
        return answer_json(socket,
                           reconnect_json(LinkFailure{"bad_address", std::string(kBadAddressMessage)}));
      }
    }
    return answer_json(socket, reconnect_json(attempt_reconnect(ctx, via_usb, typed)));
  }
  return not_found(socket);
}

}  // namespace

// Tolerant by design of its steps: missing words become empty strings, the protocol version is
// ignored and a line without a colon is skipped. "GET /t/panel HTTP/1.1" gives the method "GET"
// and the target "/t/panel".
Request parse_request_head(std::string_view head) {
  Request request;
  auto line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  std::size_t i = 0;
  // Each call continues where the last one stopped, because i is shared, and gives an empty string
  // once the line is used up.
  auto word = [&]() {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    return std::string(line.substr(start, i - start));
  };
  request.method = word();
  request.target = word();
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 1);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Only the first colon splits, so "Host: localhost:8080" keeps its port in the value.
    auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    // Assignment lets the last of several headers with the same name win.
    request.headers[text::lower_ascii(text::trim_ascii(header.substr(0, colon)))] = std::string(text::trim_ascii(header.substr(colon + 1)));
  }
  return request;
}

Status serve(const ContextPtr& ctx, platform::Socket listener) {
  // Every open connection: a second handle to shut it down at the end, and
  // the session thread that serves it.
  struct Open {
    platform::Socket handle;
    SessionThreads::Id thread = 0;
  };
  // Shared ownership is needed: a thread that has just erased its entry is not joined below, so it
  // may still touch the counter after this function has returned.
  auto open = std::make_shared<Guarded<std::map<uint64_t, Open>>>();
  auto active = std::make_shared<std::atomic<std::size_t>>(0);
  // Keys are not reused, so a late erase by an old thread cannot remove the entry of a newer
  // connection.
  uint64_t next_key = 0;
  // After a failed accept (out of descriptors, for instance) the loop waits and
  // tries again, longer each time up to a limit; the pending connections keep
  // in the listen queue. A first failure after a success is logged.
  uint32_t retry_ms = 0;
  while (!ctx->stopping.load()) {
    auto accepted = platform::accept_pending(listener);
    if (!accepted) {
      if (retry_ms == 0) ctx->event("server", "accept_failed", Detail{{"error", accepted.error()}});
      // Waits run 10, 20, 40, 80, 160, 320 and then 500 ms, where doubling to 640 meets the cap.
      // The wait ends early when the session stops.
      retry_ms = std::min(kAcceptRetryMaxMs, std::max(kAcceptIdlePollMs, retry_ms * 2));
      (void)ctx->wait_for_stop(std::chrono::milliseconds(retry_ms));
      continue;
    }
    // An accept that finds nobody waiting is a success as well: it resets the wait, and the next
    // failure is logged again.
    retry_ms = 0;
    if (!accepted->has_value()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptIdlePollMs));
      continue;
    }
    platform::Socket connection = std::move(**accepted);
    // Only this thread raises the counter, so testing now and adding later cannot overshoot the
    // limit.
    if (active->load() >= kMaxConnections) continue;  // closed at once: too many open connections
    const uint64_t key = next_key++;
    auto handle = platform::duplicate(connection);
    // Registered before the thread starts; otherwise a quick thread could run its erase first and
    // leave a stale entry behind.
    open->with([&](std::map<uint64_t, Open>& m) { m[key].handle = handle ? std::move(*handle) : platform::Socket(); });
    active->fetch_add(1);
    // The lambda below is not mutable, so it could not move a socket out of its own capture;
    // through the pointer it can.
    auto c = std::make_shared<platform::Socket>(std::move(connection));
    auto thread = ctx->threads.spawn([ctx, active, open, key, c] {
      (void)handle_request(ctx, std::move(*c));  // a failed request ends only its own connection
      open->with([&](std::map<uint64_t, Open>& m) { m.erase(key); });
      active->fetch_sub(1);
    });
    // The thread's id is known only after the spawn, when the thread may already have finished and
    // erased its entry. Hence the lookup: m[key] would bring a dead entry back. An id of 0 means
    // no thread was started, so the entry and the count are taken back here.
    open->with([&](std::map<uint64_t, Open>& m) {
      if (thread == 0) {
        m.erase(key);
      } else if (auto it = m.find(key); it != m.end()) {
        it->second.thread = thread;
      }
    });
    if (thread == 0) active->fetch_sub(1);
  }
  // The session has stopped its agents; connections still open (a page that
  // stopped reading, an idle WebSocket) are shut down so their threads end.
  std::map<uint64_t, Open> left;
  // Swapped out under the lock, then handled without it: the ending threads need the same lock for
  // their own erase, and joining them while holding it would deadlock.
  open->with([&](std::map<uint64_t, Open>& m) { left.swap(m); });
  // All sockets are shut down before the first join, so the threads wind down side by side.
  for (auto& [key, connection] : left) platform::shutdown_both(connection.handle);
  for (auto& [key, connection] : left) ctx->threads.join(connection.thread);
  return {};
}

Status handle_request(const ContextPtr& ctx, platform::Socket socket) {
  // When the head cannot be read, the error returns at once and the client sees the connection
  // close without an answer.
  auto connection = TRY(read_request(std::move(socket)));
  return route(ctx, connection);
}

// Each answer announces "Connection: close", which fits one request per connection. Content-Length
// counts bytes, not characters.
Status respond(platform::Socket& connection, std::string_view status, std::string_view type,
               std::string_view body) {
  std::string head = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  auto sent = platform::write_all(connection, head.data(), head.size());
  if (sent && !body.empty()) sent = platform::write_all(connection, body.data(), body.size());
  if (!sent) return fail("fallo al responder al visor: " + sent.error());
  return {};
}

// Nothing is percent-decoded, and the result is a view into the query. In "x&code=4&code=5" the
// key "code" gives "4", since a piece without "=" is skipped; "code=" gives an empty value, which
// differs from none.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key) return piece.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Missing and unreadable values both give none. "+4" reads as 4, while "-4" and 4294967299, which
// does not fit 32 bits, do not parse.
std::optional<uint32_t> query_u32(std::string_view query, std::string_view key) {
  auto value = query_value(query, key);
  if (!value) return std::nullopt;
  return text::parse_plain<uint32_t>(*value);
}

// Works on one character at a time, so the "&" of an entity it has just written is not escaped
// again. The result suits element text and double-quoted attributes.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The JSON is put together without escaping, which holds only because the built-in entries are
// plain and each pair from the file passes both validators.
std::string keybindings_json(const std::optional<std::string>& file_text) {
  std::vector<std::pair<std::string, std::string>> table = {
      {"panel_power", "Ctrl+S"}, {"home", "F1"},        {"recent_apps", "F2"}, {"rotate_view", "Ctrl+R"},
      {"game_mode", "F12"},      {"swipe_up", "W"},     {"swipe_down", "S"},   {"swipe_left", "A"},
      {"swipe_right", "D"},      {"drag_up", ""},       {"drag_down", ""},     {"drag_left", ""},
      {"drag_right", ""}};
  if (file_text) {
    // The pieces inside double quotes, read as key, value, key, value, ...
    std::vector<std::string_view> quoted;
    std::string_view text = *file_text;
    for (std::size_t open = text.find('"'); open != std::string_view::npos;) {
      auto close = text.find('"', open + 1);
      // An unclosed quote ends the scan; the pieces found before it still count.
      if (close == std::string_view::npos) break;
      quoted.push_back(text.substr(open + 1, close - open - 1));
      open = text.find('"', close + 1);
    }
    // A last piece without a partner is dropped: "home", "F5", "x" changes only home.
    for (std::size_t i = 0; i + 1 < quoted.size(); i += 2) {
      std::string_view key = quoted[i];
      std::string_view value = quoted[i + 1];
      // A pair that fails either check is skipped on its own, so the built-in binding of that key
      // stays.
      if (!valid_binding_key(key) || !valid_binding_value(value)) continue;
      auto found = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == key; });
      if (found != table.end()) {
        found->second = value;
      } else {
        // Names outside the built-in table are added at the end. A name that occurs twice ends up
        // with its later value.
        table.emplace_back(key, value);
      }
    }
  }
  std::string json = "{";
  for (const auto& [key, value] : table) {
    if (json.size() > 1) json += ",";
    json += "\"" + key + "\":\"" + value + "\"";
  }
  return json + "}";
}

std::string keybindings_json(const ViewerContext& ctx) {
  std::string text = keybindings_file_text(ctx);
  return keybindings_json(text.empty() ? std::nullopt : std::optional<std::string>(text));
}

bool game_hint_dismissed(const ViewerContext& ctx) {
  if (!ctx.game_hint_file) return false;
  std::error_code ec;
  // With the error_code form a path that cannot be examined does not throw; it counts as not
  // dismissed.
  return std::filesystem::exists(*ctx.game_hint_file, ec);
}

void dismiss_game_hint(const ViewerContext& ctx) {
  if (!ctx.game_hint_file) return;
  std::error_code ec;
  // The folder may not exist on the first dismissal. An error is ignored here, as the write that
  // follows would fail as well.
  if (ctx.game_hint_file->has_parent_path()) std::filesystem::create_directories(ctx.game_hint_file->parent_path(), ec);
  (void)platform::write_file_atomically(*ctx.game_hint_file, "1");  // a hint only: without it the app asks again
}

std::string stats_json(const ViewerContext& ctx) {
  // The metrics are copied under their lock and formatted outside it, so one answer shows one
  // consistent state. If the guarded value cannot be had, the answer is an empty object.
  auto b = ctx.browser_metrics.with([](BrowserMetrics& m) { return m; });
  if (!b) return "{}";
  std::string json = "{";
  auto member = [&](std::string_view name, uint64_t value) {
    if (json.size() > 1) json += ",";
    json += "\"" + std::string(name) + "\":" + std::to_string(value);
  };
  member("queue", b->queue);
  member("backlog_ms", b->backlog);
  member("recoveries", b->recoveries);
  member("fps", b->fps);
  member("packets", b->packets);
  member("decoded", b->decoded);
  member("rendered", b->rendered);
  member("dropped", b->dropped);
  member("packet_gap_ms", b->packet_gap);
  member("decode_gap_ms", b->decode_gap);
  member("render_gap_ms", b->render_gap);
  member("decode_p95_ms", b->decode_p95);
  member("render_p95_ms", b->render_p95);
  member("source_freezes", b->source_freezes);
  member("render_freezes", b->render_freezes);
  member("audio_buffer_ms", b->audio_buffer);
  return json + "}";
}

std::string render_page(const ViewerContext& ctx) {
  std::string page(viewer_page::page_template());
  replace_all(page, "__TOKEN__", ctx.token);
  // The title carries the device's name, which may hold markup characters. The other values are
  // numbers, booleans, the token or already validated bindings and go in as they are.
  replace_all(page, "__WINDOW_TITLE__", html_escape(ctx.window_title));
  replace_all(page, "__DEVICE_WIDTH__", std::to_string(ctx.device_width));
  replace_all(page, "__DEVICE_HEIGHT__", std::to_string(ctx.device_height));
  // The file is read again for each page, so an edited binding takes effect on the next load.
  replace_all(page, "__KEYBINDINGS__", keybindings_json(ctx));
  replace_all(page, "__GAME_HINT_DISMISSED__", game_hint_dismissed(ctx) ? "true" : "false");
  replace_all(page, "__CLIPBOARD_SYNC__", ctx.clipboard_sync ? "true" : "false");
  return page;
}

std::string phone_clip_json(const ViewerContext& ctx, uint64_t after) {
  nlohmann::json answer = {{"sync", ctx.clipboard_sync}};
  (void)ctx.phone_clip.with([&](PhoneClip& clip) {
    answer["sequence"] = clip.sequence;
    // Number and text are read under one lock and so belong to the same copy. With sequence 1,
    // after=0 gets the text and after=1 does not.
    if (clip.sequence > after) answer["text"] = clip.text;
  });
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_allowed_key_code(uint32_t code) {
  // The search is linear, so the order of the list does not matter. A new key has to be added
  // here, or handle_key answers it with 400.
  static constexpr std::array allowed = {3u,  4u,  19u,  20u,  21u,  22u,  23u,  24u,  25u,  26u,  61u,
                                         62u, 66u, 67u,  92u,  93u,  111u, 112u, 122u, 123u, 187u, 224u};
  return std::find(allowed.begin(), allowed.end(), code) != allowed.end();
}

}  // namespace orvane::engine
