// The real program: `orvane --serve-ui` (Orvane.exe on Windows) with its one
// line and the real command table, over loopback.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <string>

#include "platform/process.h"
#include "tests/support/http_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace orvane::serve_ui {
namespace {

struct Url {
  uint16_t port = 0;
  std::string token;
};

testing::HttpResponse call(const Url& u, const std::string& name, const std::string& body) {
  return testing::http_post(u.port, "/" + u.token + "/cmd/" + name, body);
}

TEST(ServeUiProgram, PrintsItsAddressServesAndEndsWhenInputCloses) {
  // The home is set up before the program starts, since the checks below count on an empty store:
  // the first list is `[]` and the first device gets id 1.
  testing::TempHome home;
  auto started = testing::start_and_read_line({ORVANE_PROGRAM, "--serve-ui"});
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string& line = started->first_line;
  platform::Child& child = started->child;
  Url u;
  int port = 0;
  // FullMatch covers the whole line, so extra text before or after the address fails too. The
  // token is exactly 32 lowercase hex digits.
  ASSERT_TRUE(RE2::FullMatch(line, R"(Orvane UI: http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/)", &port, &u.token))
      << line;
  u.port = static_cast<uint16_t>(port);
  auto r = call(u, "list_devices", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  r = call(u, "add_device", R"({"alias":"Phone","hostPort":"192.0.2.20:5555"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"([{"id":1,"alias":"Phone","host_port":"192.0.2.20:5555","serial":null}])");
  // add_device answers with the whole list, so a list_devices call straight after it must give the
  // same bytes.
  EXPECT_EQ(call(u, "list_devices", "").body, r.body);
  // The id goes as a JSON string, where the list shows a number. A refused call to a known command
  // is a 400; 404 is for unknown names, as with `App_version` below.
  r = call(u, "remove_device", R"({"id":"3"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(call(u, "app_version", "").body, "\"1.0.0\"");
  EXPECT_EQ(call(u, "App_version", "").status, 404);
  // Nothing more on standard output; closing standard input ends the program.
  child.stdin_pipe.close();
  EXPECT_EQ(platform::wait_for(child, std::chrono::seconds(30)), platform::WaitOutcome::Exited);
  EXPECT_EQ(child.exit_code, 0);
  // Read only after the exit, so this is what was left in the pipe behind the first line.
  auto rest = platform::read_all(child.stdout_pipe);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "");
}

}  // namespace
}  // namespace orvane::serve_ui
