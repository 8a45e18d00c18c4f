/*
 * Drives a Server over real loopback connections, with a small command table in place of the
 * program's own. A test builds a Dispatcher, starts the server on it, takes the port and token
 * from url() and sends requests through the helpers below, or as raw bytes where the head or the
 * timing matters. The Dispatcher is declared before the Server because start() takes it by
 * reference and it has to outlive the server. The later tests strain the deadline, the connection
 * limit, the descriptor limit and the UI thread.
 */
#include "app/serve_ui/serve_ui.h"

#include <gtest/gtest.h>

#include <re2/re2.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/net.h"
#include "platform/process.h"
#include "tests/support/http_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace orvane::serve_ui {
namespace {

using commands::ArgType;
using commands::Args;
using commands::CommandSpec;
using commands::Reply;
using commands::Thread;
using testing::http_exchange;
using Response = testing::HttpResponse;

struct Url {
  uint16_t port = 0;
  std::string token;
};

// Uses EXPECT because ASSERT needs a function returning void; on a mismatch the caller goes on
// with whatever was parsed and its requests fail as well.
Url parse_url(const std::string& url) {
  Url u;
  int port = 0;
  EXPECT_TRUE(RE2::FullMatch(url, R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/)", &port, &u.token)) << url;
  u.port = static_cast<uint16_t>(port);
  return u;
}

// `headers` is a run of complete lines, each ending in CRLF; the blank line that closes the head
// is added here.
Response get(const Url& u, const std::string& path, const std::string& headers = "Host: 127.0.0.1\r\n") {
  return http_exchange(u.port, "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n");
}

// A connection that sends nothing (or only what it is given) and stays open.
platform::Socket idle_connection(uint16_t port, const std::string& start = "") {
  auto socket = platform::connect_loopback(port);
  EXPECT_TRUE(socket.ok());
  // A failed write is ignored: in the flood test the server may already have let this connection
  // go.
  if (socket && !start.empty()) (void)platform::write_all(*socket, start.data(), start.size());
  return socket ? std::move(*socket) : platform::Socket();
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

Response post(const Url& u, const std::string& path, const std::string& body) {
  return testing::http_post(u.port, path, body);
}

Response call(const Url& u, const std::string& name, const std::string& body) {
  return post(u, "/" + u.token + "/cmd/" + name, body);
}

// `echo` declares typed arguments so that a wrong type can be provoked, and `slow` is the one
// command that runs off the UI thread.
std::vector<CommandSpec> sample_table() {
  std::vector<CommandSpec> t;
  t.push_back({"echo", Thread::Ui, {{"text", ArgType::Text}, {"n", ArgType::U64}}, [](const Args& a) {
                 commands::Json out;
                 out["text"] = a.text("text");
                 out["n"] = a.u64("n");
                 return Reply::of(out);
               }});
  t.push_back({"slow", Thread::Worker, {}, [](const Args&) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 return Reply::of("done");
               }});
  t.push_back({"nothing", Thread::Ui, {}, [](const Args&) { return Reply::of(nullptr); }});
  t.push_back({"refuse", Thread::Ui, {}, [](const Args&) { return Reply::reject("not today"); }});
  return t;
}

TEST(ServeUi, AnswersCommandsWithTheirJsonValue) {
  commands::Dispatcher d(sample_table());
  auto server = Server::start(d);
  ASSERT_TRUE(server.ok()) << server.error();
  const Url u = parse_url((*server)->url());
  auto r = call(u, "echo", R"({"text":"héllo","n":7})");
  EXPECT_EQ(r.status, 200);
  // Compared as text, so key order counts: `text` comes before `n`, as the command assigned them.
  EXPECT_EQ(r.body, R"({"text":"héllo","n":7})");
  r = call(u, "slow", "");  // an empty body means {}
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"done\"");
  r = call(u, "nothing", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
}

TEST(ServeUi, RejectionsAre400AndUnknownsAre404) {
  commands::Dispatcher d(sample_table());
  auto server = Server::start(d);
  ASSERT_TRUE(server.ok());
  const Url u = parse_url((*server)->url());
  auto r = call(u, "refuse", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "not today");
  // `n` is declared U64, and the string "3" is not converted. The rejection has to name both the
  // argument and the command.
  r = call(u, "echo", R"({"text":"a","n":"3"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("`n`"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("`echo`"), std::string::npos) << r.body;
  r = call(u, "echo", "{not json");
  EXPECT_EQ(r.status, 400);
  // Valid JSON, but an array where the argument object belongs.
  r = call(u, "echo", "[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(call(u, "Echo", "{}").status, 404);
  EXPECT_EQ(call(u, "missing", "{}").status, 404);
  // Changes only the first digit, to `b` if it was `a` and to `a` otherwise, so the result always
  // differs from the token yet keeps its length and form.
  std::string wrong = u.token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(post(u, "/" + wrong + "/cmd/nothing", "{}").status, 404);
  EXPECT_EQ(post(u, "/cmd/nothing", "{}").status, 404);
  // The token must match as a whole path segment; starting with it is not enough.
  EXPECT_EQ(post(u, "/" + u.token + "x/cmd/nothing", "{}").status, 404);
  EXPECT_EQ(get(u, "/" + u.token + "/").status, 404);  // no page files here
  EXPECT_EQ(http_exchange(u.port, "garbage\r\n\r\n").status, 400);
}

TEST(ServeUi, ServesPageFilesThroughTheHook) {
  commands::Dispatcher d(sample_table());
  auto server = Server::start(d, [](std::string_view path) -> std::optional<PageFile> {
    if (path.empty() || path == "index.html") return PageFile{"text/html; charset=utf-8", "<h1>Orvane</h1>"};
    return std::nullopt;
  });
  ASSERT_TRUE(server.ok());
  const Url u = parse_url((*server)->url());
  auto r = get(u, "/" + u.token + "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<h1>Orvane</h1>");
  EXPECT_NE(r.head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << r.head;
  // The hook knows only "index.html", so a 200 shows that the query was cut off before the hook
  // was asked.
  EXPECT_EQ(get(u, "/" + u.token + "/index.html?x=1").status, 200);
  EXPECT_EQ(get(u, "/" + u.token + "/other.js").status, 404);
  EXPECT_EQ(get(u, "/wrong/").status, 404);
}

TEST(ServeUi, OnlyLoopbackHostsAndOurOwnOriginAreServed) {
  commands::Dispatcher d(sample_table());
  auto server = Server::start(d);
  ASSERT_TRUE(server.ok());
  const Url u = parse_url((*server)->url());
  const std::string port = std::to_string(u.port);
  // The port may be left out of Host, and Origin may be missing altogether. A missing Host is a
  // refusal (403), while two Host lines make the head malformed (400), even though the first one
  // is acceptable. `Origin: null` counts as foreign.
  const std::pair<std::string, int> cases[] = {
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"Host: 127.0.0.1\r\nOrigin: http://127.0.0.1:" + port + "\r\n", 200},
      {"", 403},
      {"Host: evil.example\r\n", 403},
      {"Host: evil.example:" + port + "\r\n", 403},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
      {"Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n", 403},
      {"Host: 127.0.0.1\r\nOrigin: null\r\n", 403},
  };
  for (const auto& [headers, status] : cases) {
    // Without a Content-Length the body is empty, which stands for {}, so the accepted cases run
    // the command.
    auto r = http_exchange(u.port, "POST /" + u.token + "/cmd/nothing HTTP/1.1\r\n" + headers + "\r\n");
    EXPECT_EQ(r.status, status) << headers;
    EXPECT_NE(r.head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << r.head;
  }
}

TEST(ServeUi, TheHeadDecidesBeforeAnyBodyIsRead) {
  commands::Dispatcher d(sample_table());
  auto server = Server::start(d);
  ASSERT_TRUE(server.ok());
  const Url u = parse_url((*server)->url());
  // A large announced body that never comes: a wrong token, a foreign host or
  // an oversized length is answered at once, not after the request's time.
  const std::string body_follows = "Content-Length: 1000\r\n\r\n";
  EXPECT_EQ(http_exchange(u.port, "POST /wrongtoken/cmd/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body_follows).status,
            404);
  EXPECT_EQ(http_exchange(u.port, "POST /" + u.token + "/cmd/nothing HTTP/1.1\r\nHost: evil.example\r\n" +
                                      body_follows).status,
            403);
  // Token and host are right here, so the announced length alone brings the 413.
  EXPECT_EQ(http_exchange(u.port, "POST /" + u.token +
                                      "/cmd/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999\r\n\r\n")
                .status,
            413);
}

TEST(ServeUi, ARequestHasOneDeadlineForHeadAndBody) {
  commands::Dispatcher d(sample_table());
  // The request time is cut to 600 ms to keep the test short; 64 is the default connection count.
  auto server = Server::start(d, {}, Limits{std::chrono::milliseconds(600), 64});
  ASSERT_TRUE(server.ok());
  const Url u = parse_url((*server)->url());
  // A byte every 100 ms never lets a read time out, but the request as a whole does.
  auto socket = idle_connection(u.port);
  // The head announces two body bytes and only `{` follows. With a 32-digit token this is 100
  // bytes, and the loop adds 100 spaces, so sending it all would take about 20 seconds. The 600 ms
  // run out after some six bytes, still inside the head.
  const std::string head = "POST /" + u.token + "/cmd/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{";
  const auto started = std::chrono::steady_clock::now();
  bool cut = false;
  for (char c : head + std::string(100, ' ')) {
    if (!platform::write_all(socket, &c, 1)) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char probe;
    (void)platform::set_read_timeout(socket, 1);
    auto n = platform::read_some(socket, &probe, 1);
    // Zero bytes read means the server closed its end. A read that merely times out after 1 ms is
    // no sign of that, and the loop goes on.
    if (n && *n == 0) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut);
  // Far above the 600 ms allowed, to bear a slow machine, but well below the 20 seconds that
  // sending everything would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST(ServeUi, AFloodOfIdleConnectionsNeverShutsOutARealRequest) {
  commands::Dispatcher d(sample_table());
  auto server = Server::start(d);
  ASSERT_TRUE(server.ok());
  const Url u = parse_url((*server)->url());
  std::vector<platform::Socket> flood;
  // 300 is well over the 64 connections the server keeps, so newcomers have to displace waiting
  // ones. Half send nothing and half stop inside the request line. The vector holds the sockets so
  // that the client's ends stay open during the real requests.
  for (int i = 0; i < 300; ++i) flood.push_back(idle_connection(u.port, i % 2 ? "POST /" : ""));
  for (int round = 0; round < 3; ++round) {
    auto r = call(u, "echo", R"({"text":"through","n":1})");
    EXPECT_EQ(r.status, 200) << "round " << round;
  }
}

TEST(ServeUi, RunningOutOfDescriptorsIsWaitedOut) {
  commands::Dispatcher d(sample_table());
  auto server = Server::start(d);
  ASSERT_TRUE(server.ok());
  const Url u = parse_url((*server)->url());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for the client's socket, none for the server's end of it.
  rlimit tight = old;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
  // afterwards.
  tight.rlim_cur = static_cast<rlim_t>(open_descriptors() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Connecting does not need the server's accept: the kernel completes the handshake and queues
  // the connection, and the request waits in its buffer.
  auto socket = platform::connect_loopback(u.port);
  const std::string request = "POST /" + u.token + "/cmd/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (socket) (void)platform::write_all(*socket, request.data(), request.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the accept loop meets EMFILE meanwhile
  // Restored before the socket is checked, so a failed assertion cannot leave the tests that
  // follow with the tight limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(socket.ok()) << socket.error();
  std::string answer;
  char buf[512];
  (void)platform::set_read_timeout(*socket, 10000);
  // Collects the answer until the server closes the connection or a read fails, for instance on
  // the 10 second timeout.
  for (;;) {
    auto n = platform::read_some(*socket, buf, sizeof buf);
    if (!n || *n == 0) break;
    answer.append(buf, *n);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  // And the server goes on serving.
  EXPECT_EQ(call(u, "nothing", "{}").status, 200);
}

TEST(ServeUi, UiCommandsRunOneAtATimeOnOneThread) {
  // The command's lambda holds these by reference. They are declared before the dispatcher and the
  // server, and so are destroyed after them.
  std::atomic<int> inside{0}, most{0};
  std::set<std::thread::id> threads;
  std::mutex m;
  std::vector<CommandSpec> t;
  t.push_back({"ui", Thread::Ui, {}, [&](const Args&) {
                 const int now = ++inside;
                 most = std::max(most.load(), now);
                 {
                   // The set needs its own lock, because if commands did run on several threads
                   // they would insert at the same time.
                   std::lock_guard<std::mutex> lock(m);
                   threads.insert(std::this_thread::get_id());
                 }
                 // Staying inside for 5 ms gives the other clients' calls time to overlap, which
                 // would push `inside` to 2 or more.
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                 --inside;
                 return Reply::of(1);
               }});
  commands::Dispatcher d(std::move(t));
  auto server = Server::start(d);
  ASSERT_TRUE(server.ok());
  const Url u = parse_url((*server)->url());
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] { ok += call(u, "ui", "{}").status == 200; });
  }
  // The joins come first, so the counters and the set are final when they are checked.
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(threads.size(), 1u);
}

}  // namespace
}  // namespace orvane::serve_ui
