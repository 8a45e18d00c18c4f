#include "app/serve_ui/serve_ui.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <openssl/rand.h>

#include "core/base/hex.h"
#include "core/base/loopback_http.h"
#include "core/base/try.h"
#include "core/text/text.h"
#include "platform/net.h"

namespace orvane::serve_ui {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;
// Answers go out within this time or the connection is dropped.
constexpr uint32_t kWriteLimitMillis = 10000;
// How long the accept loop waits before trying again after a failed accept
// (out of file descriptors, for instance).
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// 128 bits from OpenSSL's random generator; nothing when it has none to give.
Result<std::string> fresh_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("no random numbers for the access token");
  return to_hex(bytes, sizeof bytes);
}

// Runs tasks one at a time on its own thread: the server's UI thread.
class UiThread {
 public:
  UiThread() : thread_([this] { loop(); }) {}
  ~UiThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

std::string status_text(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 403: return "Forbidden";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

void respond(platform::Socket& socket, int code, const std::string& content_type, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + status_text(code) +
                     "\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  head += body;
  (void)platform::write_all(socket, head.data(), head.size());  // a page that went away needs no answer
}

void respond_text(platform::Socket& socket, int code, const std::string& body) {
  respond(socket, code, "text/plain; charset=utf-8", body);
}

// The open connections. Those still waiting for their request can be let
// go when the limit is reached; the rest run to their end.
class Connections {
 public:
  explicit Connections(std::size_t most) : most_(most) {}
  // A place for a new connection, letting the one waiting longest for its
  // request go when all are taken; false when every one is busy.
  bool admit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ < most_) {
      ++open_;
      return true;
    }
    if (waiting_.empty()) return false;
    // Its thread sees the end of input at once and ends, giving its place back.
    platform::shutdown_both(*waiting_.front().second);
    waiting_.pop_front();
    ++open_;
    return true;
  }
  // The connection is waiting for its request (it may be let go meanwhile).
  uint64_t waiting(platform::Socket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.emplace_back(++next_id_, &socket);
    return next_id_;
  }
  // The request has arrived (or failed); the connection is no longer let go.
  void arrived(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->first == id) {
        waiting_.erase(it);
        return;
      }
    }
  }
  void closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
  }

 private:
  const std::size_t most_;
  std::mutex mutex_;
  std::size_t open_ = 0;
  uint64_t next_id_ = 0;
  std::deque<std::pair<uint64_t, platform::Socket*>> waiting_;
};

}  // namespace

struct Server::State {
  commands::Dispatcher* dispatcher = nullptr;
  PageSource pages;
  std::string token;
  uint16_t port = 0;
  platform::Socket listener;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  Limits limits;
  Connections connections;
  UiThread ui;

  explicit State(Limits l) : limits(l), connections(l.connections) {}
};

std::optional<HttpRequest> parse_request_head(std::string_view head, std::size_t* content_length) {
  auto all = text::lines(head);
  if (all.empty()) return std::nullopt;
  auto parts = text::words(all[0]);
  if (parts.size() != 3 || parts[2].substr(0, 5) != "HTTP/") return std::nullopt;
  HttpRequest r;
  r.method = std::string(parts[0]);
  auto target = parts[1];
  r.path = std::string(target.substr(0, target.find('?')));
  *content_length = 0;
  for (std::size_t i = 1; i < all.size(); ++i) {
    auto colon = all[i].find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = text::lower_ascii(text::trim(all[i].substr(0, colon)));
    const auto value = text::trim(all[i].substr(colon + 1));
    if (name == "content-length") {
      auto n = text::parse_unsigned(value);
      if (!n || value.front() == '+') return std::nullopt;
      *content_length = static_cast<std::size_t>(*n);
    } else if (name == "transfer-encoding") {
      return std::nullopt;  // only plain bodies with a length
    } else if (name == "host") {
      if (r.host) return std::nullopt;  // two names for one request
      r.host = std::string(value);
    } else if (name == "origin") {
      r.origin = std::string(value);
    }
  }
  return r;
}

namespace {

using Clock = std::chrono::steady_clock;

// Reads some bytes before the request's deadline; 0 at the end of input,
// after the deadline or on a failure.
std::size_t read_before(platform::Socket& socket, Clock::time_point deadline, char* buf, std::size_t size) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (!platform::set_read_timeout(socket, static_cast<uint32_t>(left))) return 0;
  auto n = platform::read_some(socket, buf, size);
  return n ? *n : 0;
}

// The request head; nullopt when the connection ends or the head is
// malformed or too large (then already answered). `rest` gets what came
// after the head, `length` the announced body size.
std::optional<HttpRequest> read_head(platform::Socket& socket, Clock::time_point deadline, std::string& rest,
                                     std::size_t& length) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    if (data.size() > kMaxHead) {
      respond_text(socket, 400, "request head too large");
      return std::nullopt;
    }
    auto n = read_before(socket, deadline, buf, sizeof buf);
    if (n == 0) return std::nullopt;
    data.append(buf, n);
    head_end = data.find("\r\n\r\n");
  }
  auto request = parse_request_head(std::string_view(data).substr(0, head_end + 2), &length);
  if (!request) {
    respond_text(socket, 400, "malformed request");
    return std::nullopt;
  }
  rest = data.substr(head_end + 4);
  return request;
}

// The body announced by the head; false when it does not arrive in time.
bool read_body(platform::Socket& socket, Clock::time_point deadline, std::string rest, std::size_t length,
               HttpRequest& request) {
  char buf[4096];
  while (rest.size() < length) {
    auto n = read_before(socket, deadline, buf, std::min(sizeof buf, length - rest.size()));
    if (n == 0) return false;
    rest.append(buf, n);
  }
  rest.resize(length);
  request.body = std::move(rest);
  return true;
}

void handle(const std::shared_ptr<Server::State>& state, platform::Socket& socket) {
  (void)platform::set_write_timeout(socket, kWriteLimitMillis);  // without it the socket still serves, unlimited
  const auto deadline = Clock::now() + state->limits.request_time;
  std::string rest;
  std::size_t length = 0;
  const uint64_t waiting = state->connections.waiting(socket);
  auto head = read_head(socket, deadline, rest, length);
  state->connections.arrived(waiting);
  if (!head) return;
  HttpRequest request = std::move(*head);
  // Everything is decided on the head; a body is read only for a request
  // that may be served.
  if (!request.host || !loopback_http::is_loopback_host(*request.host) ||
      (request.origin && !loopback_http::is_own_origin(*request.origin, state->port))) {
    respond_text(socket, 403, "forbidden");
    return;
  }
  const std::string prefix = "/" + state->token + "/";
  if (request.path.size() < prefix.size() ||
      !loopback_http::same_secret(prefix, std::string_view(request.path).substr(0, prefix.size()))) {
    respond_text(socket, 404, "not found");
    return;
  }
  if (length > kMaxBody) {
    respond_text(socket, 413, "request body too large");
    return;
  }
  if (!read_body(socket, deadline, std::move(rest), length, request)) return;
  const std::string rest_of_path = request.path.substr(prefix.size());
  if (rest_of_path.rfind("cmd/", 0) == 0) {
    if (request.method != "POST") {
      respond_text(socket, 405, "commands are called with POST");
      return;
    }
    const std::string name = rest_of_path.substr(4);
    auto args = text::trim(request.body).empty() ? nlohmann::json::object()
                                                  : nlohmann::json::parse(request.body, nullptr, false);
    if (args.is_discarded()) {
      respond_text(socket, 400, "the request body is not valid JSON");
      return;
    }
    if (state->dispatcher->find(name) == nullptr) {
      respond_text(socket, 404, "unknown command: " + name);
      return;
    }
    // UI commands run on the UI thread; the reply may come from a worker.
    auto reply = std::make_shared<std::promise<commands::TextReply>>();
    auto answer = reply->get_future();
    state->ui.post([dispatcher = state->dispatcher, name, args = std::move(args), reply] {
      commands::dispatch_text(*dispatcher, name, args,
                              [reply](commands::TextReply r) { reply->set_value(std::move(r)); });
    });
    const auto r = answer.get();
    if (r.ok) {
      respond(socket, 200, "application/json; charset=utf-8", r.text);
    } else {
      respond_text(socket, 400, r.text);
    }
    return;
  }
  if (request.method == "GET" && state->pages) {
    if (auto file = state->pages(rest_of_path)) {
      respond(socket, 200, file->content_type, file->body);
      return;
    }
  }
  respond_text(socket, 404, "not found");
}

// Runs one connection on a thread of its own; when no thread can be started
// the client hears 503 and the server goes on.
void start_connection(const std::shared_ptr<Server::State>& state, platform::Socket socket) {
  auto owned = std::make_shared<platform::Socket>(std::move(socket));
  try {
    std::thread([state, owned] {
      handle(state, *owned);
      state->connections.closed();
      // The socket closes with the last reference, after its place was given back.
    }).detach();
  } catch (const std::system_error&) {
    state->connections.closed();
    (void)platform::set_write_timeout(*owned, 1000);
    respond_text(*owned, 503, "too busy, try again");
  }
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Server>> Server::start(commands::Dispatcher& dispatcher, PageSource pages, Limits limits) {
  auto state = std::make_shared<State>(limits);
  state->dispatcher = &dispatcher;
  state->pages = std::move(pages);
  state->token = TRY(fresh_token());
  auto listener = platform::listen_loopback(0);
  if (!listener) return fail("could not listen on 127.0.0.1: " + listener.error());
  auto port = platform::local_port(*listener);
  if (!port) return fail("could not read the listening port: " + port.error());
  state->listener = std::move(listener).value();
  state->port = *port;
  state->accept_thread = std::thread([state_ptr = state.get(), weak = std::weak_ptr<State>(state)] {
    while (!state_ptr->stopping) {
      auto accepted = platform::accept_pending(state_ptr->listener);
      if (!accepted) {
        if (state_ptr->stopping) break;  // the listener was shut down
        // Out of descriptors or memory for a moment: wait, the queue keeps.
        std::this_thread::sleep_for(kAcceptRetry);
        continue;
      }
      if (!*accepted) continue;
      auto shared = weak.lock();
      if (!shared) break;
      if (!shared->connections.admit()) continue;  // every place busy: closed at once
      start_connection(shared, std::move(**accepted));
    }
  });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() {
  state_->stopping = true;
  platform::shutdown_both(state_->listener);
  state_->accept_thread.join();
}

std::string Server::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/" + state_->token + "/";
}

int run(commands::Dispatcher& dispatcher, PageSource pages) {
  auto server = Server::start(dispatcher, std::move(pages));
  if (!server) {
    std::fprintf(stderr, "orvane: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("Orvane UI: %s\n", (*server)->url().c_str());
  std::fflush(stdout);
  // Serve until standard input closes (a signal ends the process as usual).
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  return 0;
}

}  // namespace orvane::serve_ui
