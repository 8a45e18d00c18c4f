// The virtual phone through Debian's real adb (a private adb server per test).
// Agent starts use a stand-in JVM that echoes on its socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/temp_home.h"
#include "tools/phone-sim/tests/adb_harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::phone_sim::testing::Follower;
using orvane::phone_sim::testing::PhoneHarness;
using orvane::phone_sim::testing::connect_local;
using orvane::phone_sim::testing::socket_ends;
using orvane::testing::read_file;

namespace {

// Drives a virtual phone with the adb command line and checks what comes back: output, exit codes,
// files in the phone's folder and the life of connections. The fixture builds a PhoneHarness for
// each test, and most checks go through phone.adb, while phone.ctl changes the phone from outside,
// for instance by dropping its link. Tests that need an agent call start_agent first, then forward
// with the same socket name, then connect_local on the returned port. The token ties these steps
// together: it is part of the archive path, the agent's command line, its log line and the pkill
// pattern.
const std::string kToken = "0123456789abcdef0123456789abcdef01234567";

// GoogleTest builds a fresh fixture for each test, so a dropped link, a changed battery level or a
// reboot in one test does not reach the next.
class AdbPhoneTest : public ::testing::Test {
 protected:
  // ORVANE_TEST_TOOLS must be set before the tests run, as its value becomes the folder in which
  // phone_sim_fake_java is looked up.
  AdbPhoneTest() : phone({"--java", (fs::path(std::getenv("ORVANE_TEST_TOOLS")) / "phone_sim_fake_java").string(),
                          "--reboot-seconds", "1"}) {}
  // An empty serial means the phone did not start. The check sits here because a fatal assertion
  // cannot be used in a constructor, and a fatal failure in SetUp keeps the test body from
  // running.
  void SetUp() override { ASSERT_FALSE(phone.serial.empty()) << phone.start_error; }

  // Pushes an archive, starts the stand-in agent through exec-out and waits
  // for its readiness byte; returns the adb child.
  std::unique_ptr<Follower> start_agent(const std::string& socket_name) {
    const fs::path jar = phone.home.temp() / "agent.jar";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // adb reads the file.
    std::ofstream(jar) << "PK\x03\x04 stand-in";
    EXPECT_EQ(phone.adb({"-s", phone.serial, "push", jar.string(), "/data/local/tmp/orvane-connect-" + kToken + ".jar"}).code, 0);
    // Error output is thrown away inside the phone's shell, so that no message can mix with the
    // raw bytes of exec-out, where exactly one readiness byte is expected.
    auto child = std::make_unique<Follower>(phone.adb_argv(
        {"-s", phone.serial, "exec-out", "sh", "-c",
         "CLASSPATH=/data/local/tmp/orvane-connect-" + kToken + ".jar app_process / test.EchoMain " + socket_name + " " +
             kToken + " 2>/dev/null"}));
    // Non-fatal checks are used because this method returns a value, which the ASSERT macros do
    // not allow. A failed start is recorded and the test goes on.
    EXPECT_TRUE(child->read_until([](const std::string& out) { return !out.empty(); }, 10s));
    EXPECT_EQ(child->output(), std::string(1, '\x7f'));
    return child;
  }

  // Port 0 lets adb choose a free local port, which it prints on standard output. If the forward
  // fails and prints nothing, atoi gives 0.
  int forward(const std::string& socket_name) {
    const auto r = phone.adb({"-s", phone.serial, "forward", "tcp:0", "localabstract:" + socket_name});
    EXPECT_EQ(r.code, 0) << r.err;
    return std::atoi(r.out.c_str());
  }

  PhoneHarness phone;
};

TEST_F(AdbPhoneTest, ListedAsDeviceWithItsProperties) {
  const auto r = phone.adb({"devices", "-l"});
  EXPECT_NE(r.out.find(phone.serial), std::string::npos) << r.out;
  // adb prints the model with an underscore in place of the space, so "E2E Phone" is listed as
  // E2E_Phone.
  EXPECT_NE(r.out.find("device product:orvane_virtual model:E2E_Phone device:virtual"), std::string::npos) << r.out;
  EXPECT_EQ(phone.adb({"-s", phone.serial, "shell", "getprop", "ro.serialno"}).out, "E2E0042\n");
}

TEST_F(AdbPhoneTest, ShellKeepsStreamsAndExitStatus) {
  // The command writes a different word to each stream and ends with a status other than 0 or 1,
  // so merged streams or a lost exit code would show.
  auto r = phone.adb({"-s", phone.serial, "shell", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.code, 3);
  r = phone.adb({"-s", phone.serial, "shell", "pm", "grant", "com.vobra.app", "android.permission.WRITE_SECURE_SETTINGS"});
  // A granted permission prints nothing on either stream, so the two are joined and compared with
  // an empty string.
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.code, 0);
  // From here on the companion package counts as not installed, and the same grant must now fail
  // with a message and status 255.
  ASSERT_EQ(phone.ctl({"companion", "missing"}).code, 0);
  r = phone.adb({"-s", phone.serial, "shell", "pm", "grant", "com.vobra.app", "android.permission.WRITE_SECURE_SETTINGS"});
  EXPECT_NE(r.err.find("Unknown package: com.vobra.app"), std::string::npos) << r.err;
  EXPECT_EQ(r.code, 255);
}

TEST_F(AdbPhoneTest, PushAndExecOutAreByteExact) {
  std::string data(1024 * 1024, '\0');
  // The fixed seed gives the same bytes on each run. Random data contains zero bytes, line feeds
  // and carriage returns, which a text conversion on the way would alter.
  std::mt19937 random(42);
  for (char& c : data) c = static_cast<char>(random() & 0xff);
  const fs::path local = phone.home.temp() / "one.bin";
  std::ofstream(local, std::ios::binary) << data;
  // The trailing slash names a folder, so the file keeps its local name and arrives as one.bin.
  const auto pushed = phone.adb({"-s", phone.serial, "push", local.string(), "/sdcard/Download/"});
  ASSERT_EQ(pushed.code, 0) << pushed.err << pushed.out;
  EXPECT_EQ(read_file(phone.dir / "fs/sdcard/Download/one.bin"), data);
  const auto back = phone.adb({"-s", phone.serial, "exec-out", "cat", "/sdcard/Download/one.bin"});
  EXPECT_EQ(back.out.size(), data.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing a megabyte of binary data; the size
  // check above gives the readable hint.
  EXPECT_TRUE(back.out == data);
}

// What the real adb streams for install and install-multiple reaches the
// package installer, which refuses a file that is not an apk as a phone does.
TEST_F(AdbPhoneTest, InstallsStreamedApksAndRefusesOthers) {
  const auto write = [&](const std::string& name, const std::string& bytes) {
    const fs::path file = phone.home.temp() / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file.string();
  };
  // The explicit length 4 takes just the signature bytes. With the filler the file is 4 + 300 *
  // 1024 = 307204 bytes, the size expected in the event log below.
  const std::string apk = write("app.apk", std::string("PK\x03\x04", 4) + std::string(300 * 1024, 'a'));
  // The signature stays a separate literal because in "\x04density" the letters d and e would be
  // read as further hex digits of the escape.
  const std::string split = write("split.apk", std::string("PK\x03\x04", 4) + "density");
  const std::string text = write("notes.apk", "just some text");

  auto r = phone.adb({"-s", phone.serial, "install", "-r", apk});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("Success"), std::string::npos) << r.out;

  r = phone.adb({"-s", phone.serial, "install", "-r", text});
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("Failure [INSTALL_PARSE_FAILED_NOT_APK"), std::string::npos) << r.out << r.err;

  r = phone.adb({"-s", phone.serial, "install-multiple", "-r", apk, split});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  // One file that is not an apk is enough to refuse the whole set, although the first file was
  // accepted before.
  r = phone.adb({"-s", phone.serial, "install-multiple", "-r", apk, text});
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("INSTALL_PARSE_FAILED_NOT_APK"), std::string::npos) << r.out << r.err;

  std::vector<std::string> installs;
  std::istringstream events(read_file(phone.dir / "events.txt"));
  for (std::string line; std::getline(events, line);) {
    // The text before the first space is cut off, and the rest is kept if it begins with
    // "install". That prefix also matches "install-multiple".
    const auto space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, 7, "install") == 0) installs.push_back(line.substr(space + 1));
  }
  // Four installs were tried but two lines are expected, so a refused one must not be logged as an
  // install. A single install is logged with its byte count, a multiple one with its number of
  // files.
  EXPECT_EQ(installs, (std::vector<std::string>{"install " + std::to_string(4 + 300 * 1024), "install-multiple 2"}));
}

TEST_F(AdbPhoneTest, AgentStartsForwardsLogsAndEnds) {
  const std::string name = "orvane_control_" + kToken;
  auto agent = start_agent(name);
  const int fd = connect_local(forward(name));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
  char buf[16] = {};
  // A stream socket may deliver the four bytes in pieces, and MSG_WAITALL makes recv wait for the
  // full count.
  ASSERT_EQ(::recv(fd, buf, 4, MSG_WAITALL), 4);  // the echo comes back through adb
  EXPECT_EQ(std::string(buf, 4), "ping");

  // With -d logcat prints what is stored and exits, so a plain adb run can be used instead of a
  // Follower. The last filter silences the other tags.
  const auto log = phone.adb({"-s", phone.serial, "logcat", "-d", "-v", "epoch", "FakeAgent:I", "*:S"});
  EXPECT_NE(log.out.find(kToken + " listening socket=" + name), std::string::npos) << log.out;

  // pkill ends the agent: its adb child sees the end, and so does the forward.
  EXPECT_EQ(phone.adb({"-s", phone.serial, "shell", "pkill", "-f", "EchoMain.*" + kToken}).code, 0);
  EXPECT_TRUE(agent->wait_end(10s));
  EXPECT_TRUE(socket_ends(fd, 5s));
  ::close(fd);
  // The same pattern now finds no process, which pkill reports as 1. This shows that the agent
  // itself is gone and not just its connections.
  EXPECT_EQ(phone.adb({"-s", phone.serial, "shell", "pkill", "-f", "EchoMain.*" + kToken}).code, 1);
}

TEST_F(AdbPhoneTest, LogcatFollowsFromTheNewestLine) {
  // This line is written before logcat starts, so that "-T 1" has a newest line to begin with.
  phone.adb({"-s", phone.serial, "shell", "log", "-t", "OrvaneVideo", "old-line"});
  Follower logcat(phone.adb_argv({"-s", phone.serial, "logcat", "-v", "epoch", "-T", "1", "OrvaneVideo:I", "*:S"}));
  // Seeing the old line proves that logcat is attached; the lines logged next must therefore
  // arrive by following.
  ASSERT_TRUE(logcat.read_until([](const std::string& o) { return o.find("old-line") != std::string::npos; }, 10s));
  phone.adb({"-s", phone.serial, "shell", "log", "-t", "Other", "noise"});
  phone.adb({"-s", phone.serial, "shell", "log", "-t", "OrvaneVideo", kToken, "tick", "fps_x10=300"});
  ASSERT_TRUE(logcat.read_until([](const std::string& o) { return o.find(kToken + " tick fps_x10=300") != std::string::npos; }, 10s))
      << logcat.output();
  // The noise was logged before the tick, so once the tick has arrived a line that slipped past
  // the filter would already be in the output.
  EXPECT_EQ(logcat.output().find("noise"), std::string::npos);
  EXPECT_NE(logcat.output().find(" I OrvaneVideo: " + kToken), std::string::npos);
}

TEST_F(AdbPhoneTest, DroppedLinkEndsAgentSocketsAndTheTransport) {
  const std::string name = "orvane_video_" + kToken;
  auto agent = start_agent(name);
  const int fd = connect_local(forward(name));
  ASSERT_GE(fd, 0);
  // One dropped link must end three things, checked in turn below: the forwarded socket, the
  // exec-out child and the entry in adb's device list.
  ASSERT_EQ(phone.ctl({"drop-link"}).code, 0);
  EXPECT_TRUE(socket_ends(fd, 5s));
  ::close(fd);
  EXPECT_TRUE(agent->wait_end(5s));
  EXPECT_TRUE(phone.wait_listed(phone.serial, false, 5s));
  EXPECT_NE(phone.adb({"-s", phone.serial, "shell", "echo", "hi"}).code, 0);

  const auto back = phone.ctl({"restore-link"});
  ASSERT_EQ(back.code, 0) << back.err;
  // The phone comes back under the same serial, so the rest of the test can go on using
  // phone.serial.
  EXPECT_EQ(back.out, phone.serial + "\n");
  // The result of connect is not checked, because the device list and the shell command after it
  // are what prove that the link works.
  phone.adb({"connect", phone.serial});
  EXPECT_TRUE(phone.wait_listed(phone.serial, true, 10s));
  EXPECT_EQ(phone.adb({"-s", phone.serial, "shell", "echo", "hi"}).out, "hi\n");
}

TEST_F(AdbPhoneTest, CableIsASecondTransportOfTheSamePhone) {
  const auto plugged = phone.ctl({"plug-cable"});
  ASSERT_EQ(plugged.code, 0) << plugged.err;
  const std::string cable = plugged.out.substr(0, plugged.out.find('\n'));
  // rfind with position 0 tests for a prefix. A network serial has the form host:port, so the
  // missing colon shows that this is a different kind of transport.
  EXPECT_EQ(cable.rfind("emulator-", 0), 0u) << cable;
  EXPECT_EQ(cable.find(':'), std::string::npos);
  ASSERT_TRUE(phone.wait_listed(cable, true, 5s));
  EXPECT_TRUE(phone.wait_listed(phone.serial, true, 1s));
  // Both transports must report the same hardware serial, which is how a client can tell that they
  // lead to one phone.
  EXPECT_EQ(phone.adb({"-s", cable, "shell", "getprop", "ro.serialno"}).out, "E2E0042\n");
  // The Wi-Fi link can go while the cable stays.
  ASSERT_EQ(phone.ctl({"drop-link"}).code, 0);
  // The command runs over the cable after the Wi-Fi link is dropped, and an empty route table
  // means the phone has no network left.
  EXPECT_EQ(phone.adb({"-s", cable, "shell", "ip", "route"}).out, "");
  ASSERT_EQ(phone.ctl({"unplug-cable"}).code, 0);
  // Unplugged, the transport leaves the list altogether (after a moment "offline").
  bool gone = false;
  // Searching the plain list for the name also catches an "offline" entry, which wait_listed with
  // false would take as gone. The loop sleeps for up to 50 * 100 ms = 5 s.
  for (int i = 0; i < 50 && !gone; ++i, std::this_thread::sleep_for(100ms)) {
    gone = phone.adb({"devices"}).out.find(cable) == std::string::npos;
  }
  EXPECT_TRUE(gone);
}

TEST_F(AdbPhoneTest, RebootDropsThePhoneAndBringsItBack) {
  const auto uptime_before = std::stod(phone.adb({"-s", phone.serial, "shell", "cat", "/proc/uptime"}).out);
  EXPECT_EQ(phone.adb({"-s", phone.serial, "reboot"}).code, 0);
  // The phone has to vanish first; otherwise the loop below could take the listing from before the
  // reboot for its return.
  EXPECT_TRUE(phone.wait_listed(phone.serial, false, 5s));
  const auto end = std::chrono::steady_clock::now() + 20s;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < end) {
    // A connect made while the phone is still down simply fails, so it is repeated on each round
    // until the phone is listed or 20 s have passed.
    phone.adb({"connect", phone.serial});
    back = phone.wait_listed(phone.serial, true, 1s);
  }
  ASSERT_TRUE(back);
  (void)uptime_before;
  // stod reads the leading number and ignores what follows it. A small value shows that the uptime
  // began again with the reboot.
  EXPECT_LT(std::stod(phone.adb({"-s", phone.serial, "shell", "cat", "/proc/uptime"}).out), 15.0);
}

TEST_F(AdbPhoneTest, BugreportArrivesAsAZip) {
  const fs::path file = phone.home.temp() / "bugreport-1.zip";
  const auto r = phone.adb({"-s", phone.serial, "bugreport", file.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string zip = read_file(file);
  // Checked first and fatally, so that the signature comparison works on a file that holds more
  // than its first four bytes.
  ASSERT_GT(zip.size(), 4u);
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
}

TEST_F(AdbPhoneTest, BrokenPeersAreDroppedAndThePhoneStaysUp) {
  // For a network phone the serial ends in the port of its adb daemon, so the test can connect
  // there directly without the adb server in between.
  const int port = std::atoi(phone.serial.substr(phone.serial.find(':') + 1).c_str());
  // A header whose magic does not match, and one that announces 64 MiB.
  std::string bad_magic(24, '\x01');
  // An adb header is 24 bytes of little-endian words. This one is valid except for its data
  // length, 00 00 00 04, which reads as 0x04000000 = 67108864 bytes.
  std::string huge = "CNXN";
  huge += std::string("\x01\x00\x00\x01\x00\x00\x10\x00\x00\x00\x00\x04\x00\x00\x00\x00", 16);
  // The magic is the command with its bits inverted: C is 0x43 and gives 0xbc, N is 0x4e and gives
  // 0xb1. It is correct here, so the refusal must come from the length.
  huge += std::string("\xbc\xb1\xa7\xb1", 4);
  for (const std::string& junk : {bad_magic, huge}) {
    const int fd = connect_local(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    EXPECT_TRUE(socket_ends(fd, 5s));
    ::close(fd);
  }
  // A socket name that would leave the sockets folder is refused: the
  // forwarded connection ends at once.
  const int fd = connect_local(forward("../ctl.sock"));
  // The connection itself succeeds because the adb server accepts it locally before it asks the
  // phone to open the socket.
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(socket_ends(fd, 5s));
  ::close(fd);
  EXPECT_EQ(phone.adb({"-s", phone.serial, "shell", "echo", "alive"}).out, "alive\n");
}

TEST_F(AdbPhoneTest, StateChangesShowInTheShell) {
  ASSERT_EQ(phone.ctl({"battery", "42"}).code, 0);
  EXPECT_NE(phone.adb({"-s", phone.serial, "shell", "dumpsys", "battery"}).out.find("  level: 42\n"), std::string::npos);
  ASSERT_EQ(phone.ctl({"screen", "720x1600", "320"}).code, 0);
  EXPECT_EQ(phone.adb({"-s", phone.serial, "shell", "wm", "size"}).out, "Physical size: 720x1600\n");
  // Without an angle, rotate turns the screen by one step: 720x1600 becomes 1600x720 and the
  // stored rotation becomes 1.
  EXPECT_EQ(phone.ctl({"rotate"}).out, "1600x720\n");
  EXPECT_NE(read_file(phone.dir / "phone.properties").find("display.rotation=1\n"), std::string::npos);
  ASSERT_EQ(phone.ctl({"model", "Renamed", "Phone"}).code, 0);
  EXPECT_EQ(phone.adb({"-s", phone.serial, "shell", "getprop", "ro.product.model"}).out, "Renamed Phone\n");
  // Values outside the range and unknown actions must end with a failing exit code, so that a
  // script can notice them.
  EXPECT_NE(phone.ctl({"battery", "101"}).code, 0);
  EXPECT_NE(phone.ctl({"no-such-action"}).code, 0);

  phone.adb({"-s", phone.serial, "shell", "input", "keyevent", "KEYCODE_BACK"});
  const auto events = orvane::phone_sim::testing::run({phone.phone_sim(), "events", "--dir", phone.dir.string()});
  // The back key has code 4, and one keyevent gives a down and an up. The exact comparison also
  // shows that the ctl changes above add nothing to this list.
  EXPECT_EQ(events.out, "key down 4\nkey up 4\n");
}

}  // namespace
