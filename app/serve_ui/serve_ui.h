// The headless command server (`orvane --serve-ui`): the page's commands over
// HTTP on 127.0.0.1, for scripts, tests and debugging. Every path sits below a
// fresh random token:
//   POST /TOKEN/cmd/NAME   body: the argument object as JSON (empty means {})
//     200 + the command's JSON value | 400 + the rejection text | 404
//   GET  /TOKEN/...        the page files, when a page source is given
// UI commands run one at a time on the server's own UI thread, worker
// commands on the dispatcher's pool, as in the window.
// Only requests naming the loopback in Host (and, when they carry one, an
// Origin of this server) are served. At most 64 connections are open at
// once; when all are taken, the one waiting longest for its request is let go
// for a newcomer. A request has 10 seconds in all to arrive.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.h"
#include "core/base/result.h"

namespace orvane::serve_ui {

struct PageFile {
  std::string content_type;
  std::string body;
};

// Answers GET /TOKEN/<path>; `path` is the part after the token's "/" ("" for
// the folder itself). nullopt answers 404.
using PageSource = std::function<std::optional<PageFile>(std::string_view path)>;

// How much the server lets its clients take.
struct Limits {
  std::chrono::milliseconds request_time{10000};  // head and body together
  std::size_t connections = 64;                   // open at once
};

class Server {
 public:
  // Listens on 127.0.0.1 on a port the system picks, with a fresh token.
  static Result<std::unique_ptr<Server>> start(commands::Dispatcher& dispatcher, PageSource pages = {},
                                               Limits limits = {});
  ~Server();  // stops listening; requests already running finish on their own
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT/TOKEN/"
  std::string url() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The --serve-ui mode: starts the server, prints "Orvane UI: URL" as one line
// on standard output, and serves until standard input closes. Exit status.
int run(commands::Dispatcher& dispatcher, PageSource pages = {});

// One HTTP exchange as the server sees it; exposed for tests.
struct HttpRequest {
  std::string method;
  std::string path;  // without the query
  std::optional<std::string> host;    // the Host header, when sent
  std::optional<std::string> origin;  // the Origin header, when sent
  std::string body;
};
// Reads and parses a request from `head` (everything up to and including the
// blank line). nullopt on a malformed head; `content_length` set from it.
std::optional<HttpRequest> parse_request_head(std::string_view head, std::size_t* content_length);

}  // namespace orvane::serve_ui
