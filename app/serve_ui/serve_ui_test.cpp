#include "app/serve_ui/serve_ui.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/net.h"
#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace orvane::serve_ui {
namespace {

using commands::ArgType;
using commands::Args;
using commands::CommandSpec;
using commands::Reply;
using commands::Thread;

struct Response {
  int status = 0;
  std::string body;
};

struct Url {
  uint16_t port = 0;
  std::string token;
};

Url parse_url(const std::string& url) {
  Url u;
  int port = 0;
  EXPECT_TRUE(RE2::FullMatch(url, R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/)", &port, &u.token)) << url;
  u.port = static_cast<uint16_t>(port);
  return u;
}

Response http_exchange(uint16_t port, const std::string& request) {
  Response r;
  auto socket = platform::connect_loopback(port);
  if (!socket) return r;
  if (!platform::write_all(*socket, request.data(), request.size())) return r;
  std::string data;
  char buf[4096];
  for (;;) {
    auto n = platform::read_some(*socket, buf, sizeof buf);
    if (!n || *n == 0) break;
    data.append(buf, *n);
  }
  int status = 0;
  if (RE2::PartialMatch(data, R"(^HTTP/1\.1 (\d{3}) )", &status)) r.status = status;
  auto split = data.find("\r\n\r\n");
  if (split != std::string::npos) r.body = data.substr(split + 4);
  return r;
}

Response post(const Url& u, const std::string& path, const std::string& body) {
  return http_exchange(u.port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

Response call(const Url& u, const std::string& name, const std::string& body) {
  return post(u, "/" + u.token + "/cmd/" + name, body);
}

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
  r = call(u, "echo", R"({"text":"a","n":"3"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("`n`"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("`echo`"), std::string::npos) << r.body;
  r = call(u, "echo", "{not json");
  EXPECT_EQ(r.status, 400);
  r = call(u, "echo", "[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(call(u, "Echo", "{}").status, 404);
  EXPECT_EQ(call(u, "missing", "{}").status, 404);
  std::string wrong = u.token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(post(u, "/" + wrong + "/cmd/nothing", "{}").status, 404);
  EXPECT_EQ(post(u, "/cmd/nothing", "{}").status, 404);
  EXPECT_EQ(post(u, "/" + u.token + "x/cmd/nothing", "{}").status, 404);
  EXPECT_EQ(http_exchange(u.port, "GET /" + u.token + "/ HTTP/1.1\r\n\r\n").status, 404);  // no page files here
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
  auto r = http_exchange(u.port, "GET /" + u.token + "/ HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<h1>Orvane</h1>");
  EXPECT_EQ(http_exchange(u.port, "GET /" + u.token + "/index.html?x=1 HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(http_exchange(u.port, "GET /" + u.token + "/other.js HTTP/1.1\r\n\r\n").status, 404);
  EXPECT_EQ(http_exchange(u.port, "GET /wrong/ HTTP/1.1\r\n\r\n").status, 404);
}

TEST(ServeUi, UiCommandsRunOneAtATimeOnOneThread) {
  std::atomic<int> inside{0}, most{0};
  std::set<std::thread::id> threads;
  std::mutex m;
  std::vector<CommandSpec> t;
  t.push_back({"ui", Thread::Ui, {}, [&](const Args&) {
                 const int now = ++inside;
                 most = std::max(most.load(), now);
                 {
                   std::lock_guard<std::mutex> lock(m);
                   threads.insert(std::this_thread::get_id());
                 }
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
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(threads.size(), 1u);
}

// The real program: `orvane --serve-ui` with its one line and the real table.
TEST(ServeUiProgram, PrintsItsAddressServesAndEndsWhenInputCloses) {
  testing::TempHome home;
  platform::ProcessSpec spec;
  spec.program = ORVANE_PROGRAM;
  spec.args = {"--serve-ui"};
  spec.stdin_mode = platform::StreamMode::Pipe;
  spec.stderr_mode = platform::StreamMode::Null;
  auto child = platform::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.error();
  std::string line;
  char c = 0;
  while (line.size() < 200) {
    auto n = platform::read_some(child->stdout_pipe, &c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  std::string url;
  ASSERT_TRUE(RE2::FullMatch(line, R"(Orvane UI: (http://127\.0\.0\.1:\d+/[0-9a-f]{32}/))", &url)) << line;
  const Url u = parse_url(url);
  auto r = call(u, "list_devices", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  r = call(u, "add_device", R"({"alias":"Phone","hostPort":"192.168.1.20:5555"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"([{"id":1,"alias":"Phone","host_port":"192.168.1.20:5555","serial":null}])");
  r = call(u, "remove_device", R"({"id":"3"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(call(u, "app_version", "").body, "\"1.0.0\"");
  EXPECT_EQ(call(u, "App_version", "").status, 404);
  // Nothing more on standard output; closing standard input ends the program.
  child->stdin_pipe.close();
  EXPECT_EQ(platform::wait_for(*child, std::chrono::seconds(10)), platform::WaitOutcome::Exited);
  EXPECT_EQ(child->exit_code, 0);
  auto rest = platform::read_all(child->stdout_pipe);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "");
}

}  // namespace
}  // namespace orvane::serve_ui
