// The virtual phone's parts without adb: message framing, the shell's parser
// and commands, the phone's files and process table.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/temp_home.h"
#include "tools/phone-sim/adb_message.h"
#include "tools/phone-sim/events.h"
#include "tools/phone-sim/phone.h"
#include "tools/phone-sim/release.h"
#include "tools/phone-sim/shell_commands.h"
#include "tools/phone-sim/shell_line.h"

namespace ps = orvane::phone_sim;
namespace fs = std::filesystem;
using orvane::testing::TempHome;
using orvane::testing::read_file;
using orvane::testing::write_file;

namespace {

// The 24-byte header is decoded without its payload, and the limit passed beside it caps the
// length the header may claim. The 27 bytes below are that header plus the three of "abc".
TEST(AdbMessage, HeaderRoundTripAndRefusals) {
  const std::string msg = ps::encode_message(ps::kWrte, 7, 9, "abc");
  ASSERT_EQ(msg.size(), 27u);
  auto h = ps::decode_header(std::string_view(msg).substr(0, 24), ps::kMaxPayload);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->command, ps::kWrte);
  EXPECT_EQ(h->arg0, 7u);
  EXPECT_EQ(h->arg1, 9u);
  EXPECT_EQ(h->length, 3u);
  // The checksum is the plain sum of the payload bytes: 97 + 98 + 99 = 294.
  EXPECT_EQ(h->checksum, static_cast<uint32_t>('a' + 'b' + 'c'));
  EXPECT_EQ(ps::command_name(h->command), "WRTE");

  std::string bad_magic = msg.substr(0, 24);
  // Byte 20 begins the sixth 32-bit word, the magic, which must be the bitwise inverse of the
  // command. One flipped bit is enough to break that match.
  bad_magic[20] ^= 1;
  EXPECT_FALSE(ps::decode_header(bad_magic, ps::kMaxPayload).ok());
  EXPECT_FALSE(ps::decode_header(std::string_view(msg).substr(0, 24), 2).ok());  // payload above the limit
  // A header one byte short must give an error; the decoder may not read past the 23 bytes it was
  // handed.
  EXPECT_FALSE(ps::decode_header(std::string_view(msg).substr(0, 23), ps::kMaxPayload).ok());
}

// In the banner ';' ends a property and '=' splits key from value, so both turn into '_' inside a
// value. Left alone, "Bad;model=x" would read as an extra property called model.
TEST(AdbMessage, BannerKeepsItsSyntax) {
  const auto banner = ps::connect_banner(
      {{"ro.product.name", "n"}, {"ro.product.model", "Bad;model=x"}, {"ro.product.device", "d"}}, "shell_v2");
  EXPECT_EQ(banner, "device::ro.product.name=n;ro.product.model=Bad_model_x;ro.product.device=d;features=shell_v2");
}

// A packet is one id byte, a four-byte length and the data, so "hello" takes 10 bytes and the
// empty CloseStdin 5. Packets may arrive cut anywhere, and the reader has to keep the part it
// already holds.
TEST(AdbMessage, ShellPacketsSplitAcrossWrites) {
  const std::string both = ps::shell_packet(ps::ShellPacket::Stdin, "hello") + ps::shell_packet(ps::ShellPacket::CloseStdin, "");
  ps::ShellPacketReader reader;
  ps::ShellPacket id{};
  std::string data;
  // Seven bytes are the whole five-byte header and "he", so the length is known but the data is
  // not all there.
  reader.buffer = both.substr(0, 7);
  // Three results are kept apart: an error for a refused packet, false for one still incomplete,
  // true for one taken off the front of the buffer.
  EXPECT_FALSE(*reader.next(id, data));
  // The rest is appended, not assigned: the first seven bytes must still be in the buffer after
  // the false result.
  reader.buffer += both.substr(7);
  ASSERT_TRUE(*reader.next(id, data));
  EXPECT_EQ(id, ps::ShellPacket::Stdin);
  EXPECT_EQ(data, "hello");
  ASSERT_TRUE(*reader.next(id, data));
  EXPECT_EQ(id, ps::ShellPacket::CloseStdin);
  // Assigning replaces the whole buffer. The packet is complete, but its 100 bytes exceed the
  // limit of 10 passed to next(), which is an error and not a request for more input.
  reader.buffer = ps::shell_packet(ps::ShellPacket::Stdin, std::string(100, 'x'));
  EXPECT_FALSE(reader.next(id, data, 10).ok());
}

// Puts each word in brackets and answers each variable lookup with its name in angle brackets, so
// a test sees both where words end and what was expanded: ${A}b becomes [<A>b]. The command index
// must exist in the pipeline; it is not checked here.
std::string words_of(const ps::Pipeline& p, std::size_t command) {
  std::string out;
  for (const auto& w : p.commands[command].words) {
    out += "[" + ps::expand_word(w, [](const std::string& n) { return "<" + n + ">"; }) + "]";
  }
  return out;
}

TEST(ShellLine, WordsQuotesAndVariables) {
  struct Case {
    std::string line;
    std::string words;
  };
  // Single quotes keep redirects and spaces literal, and quoted parts that touch join into one
  // word, so 'it''s' gives its. A '$' with no name after it stays a plain character, and '#' at
  // the start of a word drops the rest of the line.
  const Case cases[] = {
      {"getprop ro.product.model", "[getprop][ro.product.model]"},
      {"sh '-c' 'CLASSPATH=/x.jar app_process / a.B 1 2>/dev/null'", "[sh][-c][CLASSPATH=/x.jar app_process / a.B 1 2>/dev/null]"},
      {"echo \"a \\\"b\\\" $HOME\" 'it''s' x\\ y", "[echo][a \"b\" <HOME>][its][x y]"},
      {"pkill -f ControlStreamMain.*abc", "[pkill][-f][ControlStreamMain.*abc]"},
      {"echo ${A}b $? # comment", "[echo][<A>b][<?>]"},
      {"echo a$", "[echo][a$]"},
  };
  for (const auto& c : cases) {
    auto parsed = ps::parse_shell_line(c.line);
    ASSERT_TRUE(parsed.ok()) << c.line << ": " << parsed.error();
    // Quoted separators must not split the line, so every case has to give exactly one pipeline
    // before its first command is compared.
    ASSERT_EQ(parsed->size(), 1u) << c.line;
    EXPECT_EQ(words_of((*parsed)[0], 0), c.words) << c.line;
  }
}

// The line gives four pipelines: export, app_process, echo ok and echo no. Index 0 is the export,
// so the checks begin at 1.
TEST(ShellLine, AssignmentsRedirectsAndLists) {
  auto parsed = ps::parse_shell_line(
      "export ANDROID_LOG_TAGS=\"''\"; CLASSPATH=/a.jar app_process / X 2>/dev/null >out 2>&1 && echo ok || echo no &");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->size(), 4u);
  const auto& start = (*parsed)[1].commands[0];
  // NAME=value before the command name is kept as an assignment for that command and not as one of
  // its words.
  ASSERT_EQ(start.assignments.size(), 1u);
  EXPECT_EQ(start.assignments[0].first, "CLASSPATH");
  // Redirects keep the order they were written in, because it changes the result: 2>&1 after >out
  // sends stderr to out, while the same two reversed would not.
  ASSERT_EQ(start.redirects.size(), 3u);
  EXPECT_EQ(start.redirects[0].fd, 2);
  // With no number in front, '>' stands for descriptor 1.
  EXPECT_EQ(start.redirects[1].fd, 1);
  EXPECT_EQ(start.redirects[2].kind, ps::Redirect::Kind::Duplicate);
  // A connector is stored on the pipeline that follows it: "&&" on echo ok, "||" on echo no.
  // Whoever runs the list looks at the previous status before starting that pipeline.
  EXPECT_EQ((*parsed)[2].connector, ps::Pipeline::Connector::IfSuccess);
  EXPECT_EQ((*parsed)[3].connector, ps::Pipeline::Connector::IfFailure);
  EXPECT_TRUE((*parsed)[3].background);

  // A '|' joins two commands inside one pipeline, while a newline starts another. The blank line
  // adds no empty pipeline, so the count is 2.
  auto piped = ps::parse_shell_line("dumpsys battery | grep level\n\necho next");
  ASSERT_TRUE(piped.ok()) << piped.error();
  ASSERT_EQ(piped->size(), 2u);
  EXPECT_EQ((*piped)[0].commands.size(), 2u);

  // The refused forms are command substitution in both spellings, an unclosed quote, a separator
  // with no command on one side, and a redirect without a target.
  for (const char* bad : {"echo $(id)", "echo `id`", "echo 'open", "; echo", "echo &&", "| grep", "echo >", "echo a || || b"}) {
    EXPECT_FALSE(ps::parse_shell_line(bad).ok()) << bad;
  }
}

// Gives each test its own temporary home and a prepared phone inside it, so state changed by one
// test does not reach the next.
class PhoneTest : public ::testing::Test {
 protected:
  PhoneTest() : phone(ps::PhoneOptions{home.root() / "p", "Test Phone", "SER123", "", "java"}) {
    // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(phone.prepare().ok());
  }
  // Runs a line; stdout, and the exit status in `status`.
  std::string run(const std::string& line, int* status = nullptr, std::string* err = nullptr) {
    ps::CaptureOutput out;
    // The session is new on each call, so what it holds ends with the line. What the phone itself
    // keeps, such as a wm size override, lasts until the test ends.
    ps::ShellSession session{phone, {}, 0, false};
    const int code = ps::run_shell_line(session, line, out);
    if (status != nullptr) *status = code;
    // The caller's string is overwritten, so it holds the stderr of the latest run that was given
    // it.
    if (err != nullptr) *err = out.err_text;
    return out.out_text;
  }
  // Must stay declared before phone: members are built in this order and phone's options use
  // home.root(). Destruction runs the other way, so the folder outlives the phone.
  TempHome home;
  ps::Phone phone;
};

TEST_F(PhoneTest, PropertiesAndScreen) {
  EXPECT_EQ(run("getprop ro.product.model"), "Test Phone\n");
  EXPECT_EQ(run("getprop ro.serialno"), "SER123\n");
  // An unknown property prints an empty line and no error text on stdout.
  EXPECT_EQ(run("getprop no.such.key"), "\n");
  EXPECT_NE(run("getprop").find("[ro.build.version.sdk]: [35]"), std::string::npos);
  EXPECT_EQ(run("getprop ro.build.version.release"), "15\n");

  EXPECT_EQ(run("wm size"), "Physical size: 1080x2340\n");
  EXPECT_EQ(run("wm size 720x1560 && wm size"), "Physical size: 1080x2340\nOverride size: 720x1560\n");
  // The state file carries the natural size with the override; readers rotate.
  (void)phone.update([](ps::PhoneState& s) { s.rotation = 1; });
  const std::string props = read_file(phone.folder().properties());
  EXPECT_NE(props.find("display.width=720\n"), std::string::npos);
  EXPECT_NE(props.find("display.rotation=1\n"), std::string::npos);
  // Rotation 1 swaps the sides, so the 720x1560 override reads as 1560x720 here while the file
  // above still says width 720.
  EXPECT_EQ(ps::logical_size(phone.state()), std::make_pair(1560, 720));
  run("wm size reset");
  EXPECT_EQ(run("wm size"), "Physical size: 1080x2340\n");
  int status = 0;
  // Read as width x height, this is width 0 and height 10, which must fail.
  run("wm size 0x10", &status);
  EXPECT_NE(status, 0);
}

TEST(Release, SdkLevelsPropertiesAndFramework) {
  // Accepted levels run from 33 to 36. The list tries the neighbours on both sides, empty text,
  // trailing letters, a leading zero and a sign.
  for (const char* bad : {"32", "37", "", "3x", "034x", "-35"}) EXPECT_FALSE(ps::parse_sdk(bad)) << bad;
  EXPECT_EQ(ps::parse_sdk("33"), 33);
  EXPECT_EQ(ps::parse_sdk("36"), 36);

  TempHome home;
  ps::PhoneOptions options{home.root() / "p", "Test Phone", "SER123", "", "java"};
  // The level is set before the Phone is built from these options; the release name follows from
  // it, 33 giving "13" where the fixture's default 35 gives "15".
  options.sdk = 33;
  ps::Phone phone(options);
  ASSERT_TRUE(phone.prepare().ok());
  EXPECT_EQ(phone.state().props.at("ro.build.version.sdk"), "33");
  EXPECT_EQ(phone.state().props.at("ro.build.version.release"), "13");
  // The leading newline pins a whole line. Without it, ro.build.version.sdk=33 would satisfy the
  // search too.
  EXPECT_NE(read_file(phone.folder().properties()).find("\nsdk=33\n"), std::string::npos);

  // The release's framework sits next to the host jar; a release not built is left out.
  const fs::path agent = home.root() / "agent";
  fs::create_directories(agent / "levels/34/system/framework");
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // lookup below.
  std::ofstream(agent / "levels/34/system/framework/framework.jar") << "jar";
  const std::string host_jar = (agent / "orvane-agent-host.jar").string();
  EXPECT_EQ(ps::release_framework_jar(host_jar, 34), (agent / "levels/34/system/framework/framework.jar").string());
  EXPECT_FALSE(ps::release_framework_jar(host_jar, 33));
  // With no host jar path there is no folder to search beside, so even level 34, which exists
  // here, gives nothing.
  EXPECT_FALSE(ps::release_framework_jar("", 34));
}

TEST_F(PhoneTest, PropertiesFileEscapesForJava) {
  (void)phone.update([](ps::PhoneState& s) { s.props["ro.product.model"] = "Caf\xc3\xa9 = x\\y"; });
  EXPECT_NE(read_file(phone.folder().properties()).find("ro.product.model=Caf\\u00e9 \\= x\\\\y\n"), std::string::npos);
}

TEST_F(PhoneTest, MaintenanceOutputs) {
  // The newlines on both sides pin the complete line, two-space indent included.
  EXPECT_NE(run("dumpsys battery").find("\n  level: 87\n"), std::string::npos);
  (void)phone.update([](ps::PhoneState& s) { s.battery_level = 100; });
  EXPECT_NE(run("dumpsys battery").find("\n  level: 100\n"), std::string::npos);

  const std::string df = run("df /data");
  // Skips the heading line, so the fourth column read below is the available space of /data.
  const auto second = df.substr(df.find('\n') + 1);
  std::istringstream cols(second);
  std::string fs_name, total, used, avail;
  cols >> fs_name >> total >> used >> avail;
  EXPECT_EQ(avail, "90781072");

  const std::string uptime = run("cat /proc/uptime");
  // std::stod stops at the space and reads the first number only; it throws if the text does not
  // start with a number.
  EXPECT_GE(std::stod(uptime), 0.0);
  EXPECT_NE(uptime.find(' '), std::string::npos);

  EXPECT_NE(run("ip route").find(" src 192.0.2.20"), std::string::npos);
  (void)phone.update([](ps::PhoneState& s) { s.wifi_up = false; });
  // With Wi-Fi down the route vanishes altogether: empty output, not a route without an address.
  EXPECT_EQ(run("ip route"), "");
}

TEST_F(PhoneTest, CompanionGrant) {
  // Starts at -1 so that the 0 expected below has to come from the command.
  int status = -1;
  std::string err;
  EXPECT_EQ(run("pm grant com.vobra.app android.permission.WRITE_SECURE_SETTINGS", &status, &err), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  (void)phone.update([](ps::PhoneState& s) { s.companion_installed = false; });
  run("pm grant com.vobra.app android.permission.WRITE_SECURE_SETTINGS", &status, &err);
  // Removing the companion turns the same grant into status 255 with the exception on stderr, and
  // takes the package out of the list as well.
  EXPECT_EQ(status, 255);
  EXPECT_NE(err.find("java.lang.IllegalArgumentException: Unknown package: com.vobra.app"), std::string::npos);
  EXPECT_EQ(run("pm list packages vobra"), "");
}

TEST_F(PhoneTest, StatusesRedirectsAndErrors) {
  int status = 0;
  std::string err;
  EXPECT_EQ(run("nosuch arg", &status, &err), "");
  // 127 is the shell's usual status for a command it cannot find.
  EXPECT_EQ(status, 127);
  EXPECT_EQ(err, "/system/bin/sh: nosuch: inaccessible or not found\n");
  // The failed status passes over the skipped echo a and reaches "||", so echo b runs; $? then
  // shows that echo's 0, not the earlier failure.
  EXPECT_EQ(run("false && echo a || echo b; echo $?"), "b\n0\n");
  // The redirect on sh covers what its inner line writes: "err" goes to the inner stderr, which is
  // already /dev/null.
  EXPECT_EQ(run("sh -c 'echo out; echo err >&2' 2>/dev/null", &status, &err), "out\n");
  EXPECT_EQ(err, "");
  // Here the inner stderr is the outer stdout, so the text comes back from run() and not in err.
  EXPECT_EQ(run("sh -c 'echo err >&2' 2>&1", &status, &err), "err\n");
  // exit ends the whole line, so the second command does not run and its own status cannot replace
  // the 3.
  EXPECT_EQ(run("exit 3; echo never", &status), "");
  EXPECT_EQ(status, 3);
  EXPECT_EQ(run("dumpsys battery | grep level"), "  level: 87\n");
  EXPECT_EQ(run("echo $(id)", &status, &err), "");
  // A line the parser refuses gives status 2 and no output, with the reason on stderr.
  EXPECT_EQ(status, 2);
  EXPECT_NE(err.find("not supported"), std::string::npos);
  // Plain and exported variables both expand later in the same line, and with no space between
  // them 1 and 2 form one word.
  EXPECT_EQ(run("A=1; export B=2; echo $A$B"), "12\n");
}

TEST_F(PhoneTest, FilesStayInsideThePhone) {
  // fs() is the host folder that stands for the phone's "/", so files placed here appear to its
  // commands under absolute phone paths.
  write_file(phone.folder().fs() / "data/local/tmp/a.jar", "x");
  int status = 0;
  std::string err;
  EXPECT_EQ(run("cat /data/local/../local/tmp/./a.jar"), "x");
  run("rm -f /data/local/tmp/a.jar", &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(phone.folder().fs() / "data/local/tmp/a.jar"));
  // With -f a file that is already gone still counts as success; the plain rm that follows reports
  // it with status 1.
  run("rm -f /data/local/tmp/a.jar", &status);
  EXPECT_EQ(status, 0);
  run("rm /data/local/tmp/a.jar", &status, &err);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("No such file or directory"), std::string::npos);

  // ".." never climbs above the phone's root, and a link out of it is refused.
  EXPECT_EQ(*phone.host_path("/../../etc/passwd"), phone.folder().fs() / "etc/passwd");
  // The link lies in the phone's tree but points at the host's /etc. Cleaning ".." out of the text
  // would not catch it; the resolved target has to be checked.
  fs::create_symlink("/etc", phone.folder().fs() / "out");
  EXPECT_FALSE(phone.host_path("/out/passwd").ok());
  // Phone paths must be absolute; a relative one is an error and is not resolved against a guessed
  // folder.
  EXPECT_FALSE(phone.host_path("relative").ok());
  run("cat /out/passwd", &status);
  EXPECT_EQ(status, 1);
  // A redirect opens its target through the shell and not through a command such as cat, so it
  // needs a check of its own.
  run("echo x > /out/new", &status);
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(fs::exists("/etc/new"));
}

TEST_F(PhoneTest, InputBecomesEvents) {
  // Keys may be given by name or number, KEYCODE_HOME being 3. The tap's 10.4 is shown as 10, and
  // %s in typed text stands for a space.
  run("input keyevent KEYCODE_HOME 4; input tap 10.4 20; input text hello%sworld");
  std::istringstream lines(read_file(phone.folder().events()));
  std::vector<std::string> short_form;
  for (std::string line; std::getline(lines, line);) {
    // Log lines without a short form are skipped, so other entries in the events file do not
    // disturb the comparison.
    if (auto e = ps::describe_event(line)) short_form.push_back(*e);
  }
  const std::vector<std::string> want = {"key down 3", "key up 3", "key down 4", "key up 4",
                                         "touch down 10 20", "touch up 10 20", "text hello world"};
  EXPECT_EQ(short_form, want);
  int status = 0;
  run("input keyevent NOT_A_KEY", &status);
  EXPECT_EQ(status, 1);
  // The power key switches the panel.
  run("input keyevent 26");
  // Key 26 toggles, so this relies on the panel being on at the start. KEYCODE_WAKEUP below must
  // leave it on.
  EXPECT_FALSE(phone.state().display_on);
  run("input keyevent KEYCODE_WAKEUP");
  EXPECT_TRUE(phone.state().display_on);
}

TEST(Events, ShortFormsOfTheHostLayersLines) {
  // Android packs the pointer index into the second byte of a motion action: 261 is 0x105, index 1
  // with action 5, pointer-down. Coordinates are rounded, 539.6 to 540, while the scroll amount
  // keeps its digits.
  const std::pair<const char*, const char*> cases[] = {
      {"1700000000000 motion action=2 source=4098 count=1 id0=0 tool0=1 x0=539.6 y0=1170.0 pressure0=1.0",
       "touch move 540 1170"},
      {"1 motion action=261 source=4098 count=2 id0=0 tool0=1 x0=1.0 y0=2.0 pressure0=1.0 id1=1 tool1=1 x1=3.0 y1=4.0 pressure1=1.0",
       "touch pointer-down 1 2 3 4"},
      {"1 motion action=8 source=8194 count=1 id0=0 tool0=3 x0=5.0 y0=6.0 pressure0=1.0 vscroll0=-1.500",
       "scroll 5 6 -1.500"},
      {"1 key action=1 code=66 meta=0 flags=2 source=257 repeat=0 unicode=10 down=1 time=1", "key up 66"},
      {"1 power mode=0", "panel off"},
      {"1 power mode=2", "panel on"},
      {"1 agent start held dev.halvero.agent.VideoStreamMain", "agent start held dev.halvero.agent.VideoStreamMain"},
  };
  for (const auto& [line, want] : cases) {
    const auto got = ps::describe_event(line);
    ASSERT_TRUE(got.has_value()) << line;
    EXPECT_EQ(*got, want);
  }
  // A line of a kind with no short form gives no value, which callers take as "leave it out".
  EXPECT_FALSE(ps::describe_event("1 wakelock acquire tag=orvane:panel-off").has_value());
}

TEST_F(PhoneTest, LogcatFiltersFormatsAndTail) {
  write_file(phone.folder().logcat(),
             "      1700000000.100  101  102 I OrvaneVideo: tok tick fps_x10=300\n"
             "1700000000.200 101 102 D OrvaneVideo: tok debug\n"
             "1700000000.300 103 103 I Other   : noise\n"
             "1700000000.400 104 104 E OrvaneControl: tok fatal x\n");
  EXPECT_EQ(run("logcat -d -v epoch OrvaneVideo:I OrvaneControl:I '*:S'"),
            "1700000000.100   101   102 I OrvaneVideo: tok tick fps_x10=300\n"
            "1700000000.400   104   104 E OrvaneControl: tok fatal x\n");
  // -t 1 takes the last line and ends without -d.
  EXPECT_EQ(run("logcat -v raw -t 1"), "tok fatal x\n");
  // -s silences the tags not named, as '*:S' does. The spaces that pad the tag in the file are not
  // part of its name.
  EXPECT_EQ(run("logcat -d -v brief -s Other"), "I/Other(103): noise\n");
  // The way adb sends logcat: an exported (empty) tag list, then exec.
  EXPECT_EQ(run("export ANDROID_LOG_TAGS=\"''\"; exec logcat '-v' 'raw' '-d' 'Other:V' '*:S'"), "noise\n");
  int status = 0;
  run("logcat -v nonsense -d", &status);
  EXPECT_EQ(status, 1);
}

TEST_F(PhoneTest, PkillEndsOnlyMatchingProcesses) {
  const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  // The real child is sleep 30; the second argument is the command line the phone shows in ps and
  // matches in pkill. The two differ only in their 40-character endings.
  auto first = phone.start_process({"sleep", "30"}, "app_process / dev.halvero.agent.VideoStreamMain 1080 2340 8000000 " + a);
  auto second = phone.start_process({"sleep", "30"}, "app_process / dev.halvero.agent.VideoStreamMain 1080 2340 8000000 " + b);
  ASSERT_TRUE(first.ok() && second.ok());
  // Nothing reads the children's output here, so the test closes the descriptors start_process()
  // handed over.
  for (int fd : {first->stdout_fd, first->stderr_fd, second->stdout_fd, second->stderr_fd}) ::close(fd);
  int status = -1;
  run("pkill -f VideoStreamMain.*" + a, &status);
  EXPECT_EQ(status, 0);
  // Five seconds is well under the sleep's 30, so an end within it comes from pkill and not from
  // the child finishing.
  EXPECT_TRUE(phone.wait_process(first->pid, std::chrono::seconds(5)).has_value());
  // No value means still running when the 200 ms ran out.
  EXPECT_FALSE(phone.wait_process(second->pid, std::chrono::milliseconds(200)).has_value());
  EXPECT_NE(run("ps").find(b), std::string::npos);
  run("pkill -f VideoStreamMain.*" + a, &status);
  EXPECT_EQ(status, 1);  // nothing left to match
  // The whole pattern has to match: b's ending is in the table, but behind VideoStreamMain. The
  // quoted and unquoted parts form one argument.
  run("pkill -f 'ControlStreamMain.*'" + b, &status);
  EXPECT_EQ(status, 1);
  // Ends the process that pkill rightly left alone, so its sleep does not outlast the test.
  phone.kill_all();
  EXPECT_TRUE(phone.wait_process(second->pid, std::chrono::seconds(5)).has_value());
}

TEST_F(PhoneTest, AppProcessNeedsItsArchive) {
  int status = 0;
  std::string err;
  // The assignment in front of the command supplies the archive path; with no such file, the
  // failure shows up as a class that cannot be found.
  run("CLASSPATH=/data/local/tmp/missing.jar app_process / dev.halvero.agent.VideoStreamMain 1 2 3 t", &status, &err);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("ClassNotFoundException"), std::string::npos);
  // The quotes get the ';' past the shell parser, so it is app_process that has to refuse the
  // name.
  run("app_process / 'bad;name'", &status, &err);
  EXPECT_EQ(status, 1);
}

TEST_F(PhoneTest, BugreportWritesAnArchive) {
  std::string err;
  EXPECT_EQ(run("bugreportz -v", nullptr, &err), "");
  // The version goes to stderr, so stdout above stays empty.
  EXPECT_EQ(err, "1.1\n");
  const std::string out = run("bugreportz -p");
  ASSERT_EQ(out.rfind("BEGIN:/bugreports/", 0), 0u);
  const auto ok = out.find("\nOK:");
  ASSERT_NE(ok, std::string::npos);
  // "\nOK:" is four characters, so the path starts at ok + 4, and the length leaves out the final
  // newline. With 50 characters and ok at 20, it takes 25 from position 24, up to but not
  // including the last one.
  const std::string path = out.substr(ok + 4, out.size() - ok - 5);
  const std::string zip = read_file(*phone.host_path(path));
  ASSERT_GT(zip.size(), 100u);
  // The first four bytes are the signature of a ZIP local file header.
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  // The property is searched for in the raw archive bytes, so this holds only while that entry is
  // stored without compression.
  EXPECT_NE(zip.find("[ro.serialno]: [SER123]"), std::string::npos);
}

}  // namespace
