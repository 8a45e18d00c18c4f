// Faults from outside the program: the app killed in the middle of a write, a
// full disk, a flood of idle connections. Nothing the user had may be lost and
// the app must go on answering.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "tests/support/http_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
namespace platform = orvane::platform;
using namespace std::chrono_literals;
using orvane::testing::read_file;
using orvane::testing::TempHome;
using orvane::testing::write_file;

namespace {

struct Response {
  int status = 0;
  std::string body;
};

// `orvane --serve-ui` running with the test's home.
struct App {
  platform::Child child;
  uint16_t port = 0;
  std::string token;
};

std::optional<App> start_app() {
  auto started = orvane::testing::start_and_read_line({ORVANE_PROGRAM, "--serve-ui"});
  if (!started) return std::nullopt;
  const std::string& line = started->first_line;
  const std::string prefix = "Orvane UI: http://127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string rest = line.substr(prefix.size());
  const auto slash = rest.find('/');
  App app{std::move(started->child), static_cast<uint16_t>(std::stoi(rest.substr(0, slash))),
          rest.substr(slash + 1, rest.size() - slash - 2)};
  return app;
}

void stop_app(App& app) {
  app.child.stdin_pipe.close();
  if (platform::wait_for(app.child, 10s) != platform::WaitOutcome::Exited) {
    platform::kill(app.child);
    platform::wait_for(app.child, 10s);
  }
}

Response call(const App& app, const std::string& name, const std::string& body) {
  auto answer = orvane::testing::http_post(app.port, "/" + app.token + "/cmd/" + name, body);
  return {answer.status, answer.body};
}

std::string add_args(const std::string& alias, const std::string& host_port) {
  return nlohmann::json{{"alias", alias}, {"hostPort", host_port}}.dump();
}

fs::path data_folder(const TempHome& home) { return home.data() / "com.vobra.assistant"; }

std::vector<fs::path> temporaries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().rfind("devices.json.tmp-", 0) == 0) found.push_back(e.path());
  }
  return found;
}

// The aliases of the saved devices, in order; nothing when the file is not a whole list.
std::optional<std::vector<std::string>> saved_aliases(const fs::path& file) {
  auto parsed = nlohmann::json::parse(read_file(file), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> aliases;
  for (const auto& d : parsed) aliases.push_back(d.value("alias", std::string("?")));
  return aliases;
}

TEST(Fault, KilledInTheMiddleOfAWriteLeavesTheOldOrTheNewFile) {
  TempHome home;
  const fs::path folder = data_folder(home);
  const fs::path file = folder / "devices.json";
  // Large records make every write long enough to be caught in the middle.
  const std::string big(2 * 1024 * 1024, 'o');
  std::mt19937 random(12345);
  int mid_write = 0, attempts = 0;
  for (; attempts < 40 && mid_write < 5; ++attempts) {
    auto app = start_app();
    ASSERT_TRUE(app.has_value());
    if (attempts == 0) {
      ASSERT_EQ(call(*app, "add_device", add_args("old" + big, "198.51.100.1:5555")).status, 200);
    }
    const auto before = saved_aliases(file);
    ASSERT_TRUE(before.has_value());
    std::error_code ec;
    for (const auto& t : temporaries(folder)) fs::remove(t, ec);  // the last round's, to see this one's
    const std::string next = "new" + std::to_string(attempts) + big;
    std::thread writer([&] { (void)call(*app, "update_device", nlohmann::json{{"id", 1}, {"alias", next}}.dump()); });
    // Kill as soon as the write has begun (its temporary file is there), a
    // little later each time; give up waiting after ten seconds.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (temporaries(folder).empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    platform::kill(app->child);
    platform::wait_for(app->child, 10s);
    writer.join();
    // A temporary file left behind shows the kill came during the write.
    if (!temporaries(folder).empty()) ++mid_write;

    const auto after = saved_aliases(file);
    ASSERT_TRUE(after.has_value()) << "attempt " << attempts << ": the devices file is not whole";
    ASSERT_EQ(after->size(), 1u);
    EXPECT_TRUE((*after)[0] == (*before)[0] || (*after)[0] == next) << "attempt " << attempts;
  }
  std::printf("kill -9 during a devices write: %d of %d kills landed mid-write; the file was whole every time\n",
              mid_write, attempts);
  EXPECT_GE(mid_write, 1) << "no kill landed during a write in " << attempts << " attempts";
  // The next write clears what a killed one left.
  write_file(folder / "devices.json.tmp-1-0", "[{");
  auto app = start_app();
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(call(*app, "update_device", nlohmann::json{{"id", 1}, {"alias", "Last"}}.dump()).status, 200);
  EXPECT_TRUE(temporaries(folder).empty());
  EXPECT_EQ(saved_aliases(file), std::vector<std::string>{"Last"});
  stop_app(*app);
}

TEST(Fault, AFullDiskFailsTheWriteClearlyAndKeepsTheOldFile) {
  TempHome home;
  const fs::path folder = data_folder(home);
  fs::create_directories(folder);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno)
                 << "); needs root and mount rights";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder};

  auto app = start_app();
  ASSERT_TRUE(app.has_value());
  const std::string big(40 * 1024, 'x');
  std::string last_list;
  Response refused;
  for (int i = 0; i < 20; ++i) {
    auto r = call(*app, "add_device", add_args("Phone " + std::to_string(i) + big, "10.0.0." + std::to_string(i + 1) + ":5555"));
    if (r.status != 200) {
      refused = r;
      break;
    }
    last_list = r.body;
  }
  ASSERT_EQ(refused.status, 400) << "the disk never filled up";
  EXPECT_NE(refused.body.find("No space left on device"), std::string::npos) << refused.body;
  ASSERT_FALSE(last_list.empty());
  // The file on disk is the last list that was written, whole.
  EXPECT_EQ(nlohmann::json::parse(read_file(folder / "devices.json"), nullptr, false),
            nlohmann::json::parse(last_list, nullptr, false));
  EXPECT_TRUE(temporaries(folder).empty());
  // And the app still reads it.
  EXPECT_EQ(nlohmann::json::parse(call(*app, "list_devices", "").body, nullptr, false),
            nlohmann::json::parse(last_list, nullptr, false));
  stop_app(*app);
}

TEST(Fault, AFloodOfIdleConnectionsLeavesTheAppAnswering) {
  TempHome home;
  auto app = start_app();
  ASSERT_TRUE(app.has_value());
  std::vector<platform::Socket> flood;
  for (int i = 0; i < 500; ++i) {
    auto s = platform::connect_loopback(app->port);
    ASSERT_TRUE(s.ok()) << "connection " << i << ": " << s.error();
    // Half send nothing, half the start of a request they never finish.
    if (i % 2 == 1) (void)platform::write_all(*s, "POST /", 6);
    flood.push_back(std::move(*s));
  }
  const auto started = std::chrono::steady_clock::now();
  auto r = call(*app, "app_version", "");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"1.0.0\"");
  std::printf("with 500 idle connections open, a request was answered in %lld ms\n",
              static_cast<long long>(took.count()));
  RecordProperty("answer_ms_under_flood", static_cast<int>(took.count()));
  // Generous: the machine may be loaded; the figure above is the real one.
  EXPECT_LT(took, 10s);
  stop_app(*app);
}

}  // namespace
