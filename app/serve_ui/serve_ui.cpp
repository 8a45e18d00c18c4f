#include "app/serve_ui/serve_ui.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "app/adb/text.h"
#include "platform/net.h"

namespace orvane::serve_ui {

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxBody = 4 * 1024 * 1024;
constexpr uint32_t kReadLimitMillis = 15000;

std::string fresh_token() {
  std::random_device rd;
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    auto v = rd();
    for (int j = 0; j < 4; ++j) {
      token += hex[v & 0xf];
      token += hex[(v >> 4) & 0xf];
      v >>= 8;
    }
  }
  return token;  // 128 bits from the system's random source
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
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

void respond(platform::Socket& socket, int code, const std::string& content_type, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + status_text(code) +
                     "\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  head += body;
  (void)platform::write_all(socket, head.data(), head.size());
}

void respond_text(platform::Socket& socket, int code, const std::string& body) {
  respond(socket, code, "text/plain; charset=utf-8", body);
}

bool equal_tokens(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

struct Server::State {
  commands::Dispatcher* dispatcher = nullptr;
  PageSource pages;
  std::string token;
  uint16_t port = 0;
  platform::Socket listener;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  UiThread ui;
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
    }
  }
  return r;
}

namespace {

// Reads one request; false when it is malformed or too large (already answered).
bool read_request(platform::Socket& socket, HttpRequest* out) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    if (data.size() > kMaxHead) {
      respond_text(socket, 400, "request head too large");
      return false;
    }
    auto n = platform::read_some(socket, buf, sizeof buf);
    if (!n || *n == 0) return false;
    data.append(buf, *n);
    head_end = data.find("\r\n\r\n");
  }
  std::size_t length = 0;
  auto request = parse_request_head(std::string_view(data).substr(0, head_end + 2), &length);
  if (!request) {
    respond_text(socket, 400, "malformed request");
    return false;
  }
  if (length > kMaxBody) {
    respond_text(socket, 413, "request body too large");
    return false;
  }
  std::string body = data.substr(head_end + 4);
  while (body.size() < length) {
    auto n = platform::read_some(socket, buf, std::min(sizeof buf, length - body.size()));
    if (!n || *n == 0) return false;
    body.append(buf, *n);
  }
  body.resize(length);
  request->body = std::move(body);
  *out = std::move(*request);
  return true;
}

void handle(const std::shared_ptr<Server::State>& state, platform::Socket socket) {
  (void)platform::set_read_timeout(socket, kReadLimitMillis);
  HttpRequest request;
  if (!read_request(socket, &request)) return;
  const std::string prefix = "/" + state->token + "/";
  if (request.path.size() < prefix.size() || !equal_tokens(request.path.substr(0, prefix.size()), prefix)) {
    respond_text(socket, 404, "not found");
    return;
  }
  const std::string rest = request.path.substr(prefix.size());
  if (rest.rfind("cmd/", 0) == 0) {
    if (request.method != "POST") {
      respond_text(socket, 405, "commands are called with POST");
      return;
    }
    const std::string name = rest.substr(4);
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
    if (auto file = state->pages(rest)) {
      respond(socket, 200, file->content_type, file->body);
      return;
    }
  }
  respond_text(socket, 404, "not found");
}

}  // namespace

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Server>> Server::start(commands::Dispatcher& dispatcher, PageSource pages) {
  auto state = std::make_shared<State>();
  state->dispatcher = &dispatcher;
  state->pages = std::move(pages);
  state->token = fresh_token();
  auto listener = platform::listen_loopback(0);
  if (!listener) return fail("could not listen on 127.0.0.1: " + listener.error());
  auto port = platform::local_port(*listener);
  if (!port) return fail("could not read the listening port: " + port.error());
  state->listener = std::move(listener).value();
  state->port = *port;
  state->accept_thread = std::thread([state_ptr = state.get(), weak = std::weak_ptr<State>(state)] {
    while (!state_ptr->stopping) {
      auto accepted = platform::accept_pending(state_ptr->listener);
      if (!accepted) break;  // the listener was shut down, or failed for good
      if (!*accepted) continue;
      auto shared = weak.lock();
      if (!shared) break;
      std::thread([shared, socket = std::move(**accepted)]() mutable { handle(shared, std::move(socket)); }).detach();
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
