// Agent start and clean-up over the scripted stand-in adb, with a fake agent
// listening on loopback where the forward would lead.
#include <gtest/gtest.h>

#include <thread>

#include "core/protocol/protocol.h"
#include "engine/session/agent.h"
#include "engine/session/control.h"
#include "engine/session/link.h"
#include "engine/session/test_fixture.h"

namespace orvane::engine {
namespace {

using testing::SessionFixture;
using testing::kSerial;
using testing::kToken;
using testing::FakeAgent;
using testing::kReady;
using orvane::testing::StandinReply;


// Scripts the adb calls a start makes. The exec-out whose shell line contains `cls` answers with
// `start`, the forward to exactly `socket` prints `forward_out`, and a removal succeeds with no
// output. The exec-out rule is a glob because the archive path and the arguments surround the
// class name.
void script_agent(SessionFixture& f, const std::string& cls, const std::string& socket, const StandinReply& start,
                  const std::string& forward_out) {
  f.adb.on_glob("-s " + std::string(kSerial) + " exec-out sh -c *" + cls + "*", start);
  f.adb.on({"-s", kSerial, "forward", "tcp:0", "localabstract:" + socket}, {.out = forward_out});
  f.adb.on_glob("-s * forward --remove *", {});
  // A failed start looks at this list. With kSerial in it the failure counts as the agent's own
  // and the link stays up.
  f.adb.on({"devices"}, {.out = "List of devices attached\n" + std::string(kSerial) + "\tdevice\n"});
}

// The whole successful path: the readiness byte arrives, adb prints a port, the loopback connect
// succeeds, and one event records the result.
TEST(StartSocketAgent, ReadyForwardConnectAndLog) {
  SessionFixture f;
  FakeAgent agent;
  // `hang` keeps the scripted adb alive after the byte, as the real exec-out child stays up for as
  // long as its agent. The newline after the port checks that the output is trimmed before it is
  // parsed.
  script_agent(f, "VideoStreamMain", "orvane_video_x", {.out = kReady, .hang = true}, std::to_string(agent.port) + "\n");
  auto started = start_socket_agent(*f.ctx, "host_video", "VideoStreamMain", "orvane_video_x", "1 2 3 tok");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->port, agent.port);
  EXPECT_EQ(started->forward, "tcp:" + std::to_string(agent.port));
  auto calls = f.adb.calls();
  // The exec-out and the forward are the least a start runs; asserting it here also guards the
  // index below.
  ASSERT_GE(calls.size(), 2u);
  // The complete shell line must be one argument after `-c`. Split into words, the phone's shell
  // would run only the first as its script.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-s", kSerial, "exec-out", "sh", "-c",
                                                agent_shell_command(f.ctx->agent_path, "VideoStreamMain",
                                                                    "1 2 3 tok")}));
  auto ready = f.events("host_video", "agent_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["transport"], "adb-forward-localabstract");
  EXPECT_EQ(ready[0]["local_port"], agent.port);
  EXPECT_EQ(ready[0]["socket"], "orvane_video_x");
  // The agent's adb child keeps running until its owner ends it.
  EXPECT_FALSE(platform::has_exited(started->child));
  // end_agent kills and then reaps, so the exit is visible at once, with no waiting. The record's
  // destructor calls it again on the same agent, which must do no harm.
  end_agent(*started);
  EXPECT_TRUE(platform::has_exited(started->child));
}

// The cases fail at two steps. The first two never give the readiness byte, so their valid "1234"
// port must not matter; the last two are ready but get no usable port.
TEST(StartSocketAgent, FailuresKillTheChildAndSayWhy) {
  struct Case {
    std::string name;
    StandinReply start;
    std::string forward_out;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"exits at once", {.exit_code = 1}, "1234\n", "el agente Android no inicio: "},
      {"wrong byte", {.out = "X", .hang = true}, "1234\n", "el agente Android devolvio una confirmacion invalida"},
      {"port zero", {.out = kReady, .hang = true}, "0\n", "ADB devolvio un puerto invalido: 0"},
      {"port text", {.out = kReady, .hang = true}, "error: no\n", "ADB devolvio un puerto invalido: error: no"},
  };
  // A fresh fixture for each case keeps scripted replies, calls and events from carrying over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFixture f;
    script_agent(f, "AudioStreamMain", "orvane_audio_x", c.start, c.forward_out);
    auto begin = std::chrono::steady_clock::now();
    auto started = start_socket_agent(*f.ctx, "host_audio", "AudioStreamMain", "orvane_audio_x", "tok");
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(started.error().starts_with(c.error_prefix)) << started.error();
    // Four seconds is below the five a start may wait for readiness, so a pass means the start
    // reacted to the exit, the byte or the port instead of waiting for its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
    EXPECT_TRUE(f.events("link", "down").empty());  // the phone is still listed
  }
}

// Here adb itself exits with 1, unlike the bad port texts above, where the forward command
// succeeds and only its output is unusable.
TEST(StartSocketAgent, ForwardRefusedByAdb) {
  SessionFixture g;
  g.adb.on_glob("-s * exec-out *", {.out = kReady, .hang = true});
  // The spaces in front and the newline behind are there to be trimmed: the expected message holds
  // just "error: cannot bind".
  g.adb.on_glob("-s * forward tcp:0 *", {.err = "  error: cannot bind\n", .exit_code = 1});
  g.adb.on({"devices"}, {.out = "List of devices attached\n" + std::string(kSerial) + "\tdevice\n"});
  auto started = start_socket_agent(*g.ctx, "control", "ControlStreamMain", "orvane_control_x", "tok");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "ADB no pudo crear el tunel: error: cannot bind");
}

TEST(StartSocketAgent, NoReadinessWithinFiveSeconds) {
  SessionFixture f;
  // Neither a byte nor an exit ever comes, so only the readiness timeout can end this start. The
  // port text is filler, since the forward comes after readiness.
  script_agent(f, "VideoStreamMain", "orvane_video_x", {.hang = true}, "1\n");
  auto begin = std::chrono::steady_clock::now();
  auto started = start_socket_agent(*f.ctx, "host_video", "VideoStreamMain", "orvane_video_x", "a");
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "el agente Android no respondio en cinco segundos");
  // The lower bound leaves 100 ms for clock differences below the five seconds; the upper one
  // leaves room for a slow machine while still catching a second full wait.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(StartSocketAgent, NothingListeningBehindTheForward) {
  SessionFixture f;
  // The fake agent lives only inside the lambda. Its port was real a moment ago, but its listener
  // is gone by the time the start connects.
  uint16_t closed_port = [] {
    FakeAgent a;
    return a.port;
  }();
  script_agent(f, "VideoStreamMain", "orvane_video_x", {.out = kReady, .hang = true},
               std::to_string(closed_port) + "\n");
  auto started = start_socket_agent(*f.ctx, "host_video", "VideoStreamMain", "orvane_video_x", "a");
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().starts_with("no se pudo conectar el socket local de control: ")) << started.error();
  // The forward it made is removed again.
  auto lines = f.adb.call_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "-s " + std::string(kSerial) + " forward --remove tcp:" + std::to_string(closed_port)),
            lines.end());
}

// A failed start checks the device list and marks the link down when its phone is missing. From
// then on starts are refused until the link is up again.
TEST(StartSocketAgent, LinkDownIsMarkedOnceAndThenRefusesAtOnce) {
  SessionFixture f;
  f.adb.on_glob("-s * exec-out *", {.exit_code = 1});
  // Another device is listed, so the check has to look for this session's serial; a list that is
  // merely not empty proves nothing.
  f.adb.on({"devices"}, {.out = "List of devices attached\nother:5555\tdevice\n"});
  ASSERT_FALSE(start_socket_agent(*f.ctx, "host_video", "VideoStreamMain", "s", "a").ok());
  EXPECT_TRUE(f.ctx->link_is_down());
  auto down = f.events("link", "down");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0]["transport"], kSerial);

  // A second failure while down: refused before any adb call, no second event.
  f.adb.clear_calls();
  auto again = start_socket_agent(*f.ctx, "host_audio", "AudioStreamMain", "s", "a");
  EXPECT_EQ(again.error(), "el telefono no esta conectado");
  // Clearing the calls beforehand makes this exact: the refusal comes from the link state alone,
  // without asking adb again.
  EXPECT_TRUE(f.adb.calls().empty());
  // Two starts that failed at the same time (video and audio) both check the
  // list; only the first marks the link down.
  mark_link_down_if_gone(*f.ctx);
  // The check is called directly because a new start would be refused before reaching it. With the
  // down time already set it must not log again.
  EXPECT_EQ(f.events("link", "down").size(), 1u);
}

TEST(Cleanup, CommandsNameThisSessionOnly) {
  SessionFixture f;
  // Gives unscripted calls an empty success, so the test judges the recorded command lines and not
  // the replies.
  f.adb.otherwise({});
  kill_remote_agents(*f.ctx, "host_video", "VideoStreamMain");
  remove_forward(*f.ctx, "host_video", "tcp:4242");
  cleanup_stream_agent(f.ctx->adb, kSerial, f.ctx->agent_path);
  auto lines = f.adb.call_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The token after the class name limits the kill to this session; the class alone would also
  // match agents that another session runs on the same phone.
  EXPECT_EQ(lines[0], "-s " + std::string(kSerial) + " shell pkill -f 'VideoStreamMain.*" + kToken + "'");
  EXPECT_EQ(lines[1], "-s " + std::string(kSerial) + " forward --remove tcp:4242");
  EXPECT_EQ(lines[2], "-s " + std::string(kSerial) + " shell rm -f /data/local/tmp/orvane-connect-" + kToken + ".jar");
  // Clean-up that succeeds is silent; failures are what leave a line, as the next tests show.
  EXPECT_TRUE(f.log_lines().empty());
  // Whatever the pattern holds, the shell sees it as one quoted word.
  EXPECT_EQ(pkill_line("a'b $(x) *"), "pkill -f 'a'\\''b $(x) *'");
}

TEST(Cleanup, FailedForwardRemovalIsLogged) {
  SessionFixture f;
  f.adb.on_glob("* forward --remove *", {.err = "error: listener 'tcp:1' not found\n", .exit_code = 1});
  // The serial "other" differs from the context's own, which shows that the argument decides the
  // phone. That matters when the session has changed its transport since the forward was made.
  remove_forward_for(*f.ctx, "control", "other", "tcp:1");
  auto logged = f.events("control", "forward_remove_error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["message"], "error: listener 'tcp:1' not found");
  EXPECT_EQ(f.adb.call_lines()[0], "-s other forward --remove tcp:1");
}

TEST(Cleanup, HungCleanupCallsAreEndedAtTheirLimit) {
  SessionFixture f;
  f.adb.on_glob("* shell pkill *", {.hang = true});
  f.adb.on_glob("* forward --remove *", {.err = "slow\n", .exit_code = 1, .delay_ms = 100});
  // The scripted pkill never ends, so the 300 ms limit must end it, and the error names the limit
  // that was applied.
  auto hung = run_adb_within(f.ctx->adb, adb_args::shell(kSerial, "pkill -f x"), std::chrono::milliseconds(300));
  EXPECT_EQ(hung.error(), "adb no respondio en 300 ms");
  EXPECT_EQ(testing::running_children("pkill"), 0u);  // the hung adb child is gone
  // An adb that fails in time is still a result: after 100 ms of the five seconds it returns
  // status 1 with its error text untrimmed. Only a call that gives no result makes this an error.
  auto slow = run_adb_within(f.ctx->adb, adb_args::forward_remove(kSerial, "tcp:1"), std::chrono::seconds(5));
  ASSERT_TRUE(slow.ok()) << slow.error();
  EXPECT_EQ(slow->status, 1);
  EXPECT_EQ(slow->stderr_text, "slow\n");

  // The session's own clean-up goes through that limit: a hung transport
  // costs it one limit and a logged line, and leaves no adb child.
  kill_remote_agents(*f.ctx, "host_video", kVideoAgentClass);
  auto logged = f.events("host_video", "agent_cleanup_error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["message"], "adb no respondio en " + std::to_string(kCleanupAdbLimit.count()) + " ms");
  EXPECT_EQ(testing::running_children("pkill"), 0u);
}

// ---- The control channel ----

struct ControlFixture : SessionFixture {
  // Listening begins when the member is built, so its port is known before the constructor scripts
  // the forward.
  FakeAgent agent;
  platform::Socket phone;  // the fake control agent's end

  // Runs a real control start against the fake agent, so a test body begins with an active channel
  // and `phone` as its far end.
  ControlFixture() {
    script_agent(*this, "ControlStreamMain", "orvane_control_" + std::string(kToken), {.out = kReady, .hang = true},
                 std::to_string(agent.port) + "\n");
    // The start connects on this thread while the other one accepts. Joining before the body runs
    // guarantees that `phone` is set before a test reads or writes it.
    std::thread accept([&] { phone = agent.accept(); });
    auto started = start_control_agent(ctx);
    accept.join();
    EXPECT_TRUE(started.ok()) << started.error();
  }

  // Takes exactly one 24-byte record from the stream. A shorter or longer read would shift the
  // start of every record after it.
  protocol::ControlRecord read_record() {
    std::array<uint8_t, 24> bytes{};
    EXPECT_TRUE(platform::read_exact(phone, bytes.data(), bytes.size()).ok());
    return protocol::decode_control_header(bytes).value();
  }
};

TEST(ControlChannel, RecordsCarryTheCounterAndAreCounted) {
  ControlFixture f;
  EXPECT_EQ(f.events("control", "agent_starting").size(), 1u);
  // The 4 is expected back as `arg1`. The first sequence is 0 because a new channel's counter
  // starts there.
  ASSERT_TRUE(send_control(*f.ctx, protocol::KIND_KEY, 0, 4).ok());
  ASSERT_TRUE(send_control(*f.ctx, protocol::KIND_PING, 0).ok());
  auto first = f.read_record();
  auto second = f.read_record();
  EXPECT_EQ(first.kind, protocol::KIND_KEY);
  EXPECT_EQ(first.arg1, 4);
  EXPECT_EQ(first.sequence, 0u);
  EXPECT_EQ(second.kind, protocol::KIND_PING);
  EXPECT_EQ(second.sequence, 1u);
  // Both records count here, the ping as well as the key. This total belongs to the session,
  // whereas the sequence belongs to the channel.
  EXPECT_EQ(f.ctx->host_metrics.with([](HostMetrics& m) { return m.control_messages; }), 2u);
}

TEST(ControlChannel, StatusRecordsDrivePanelOff) {
  ControlFixture f;
  auto send = [&](std::array<uint8_t, 8> record) {
    ASSERT_TRUE(platform::write_all(f.phone, record.data(), record.size()).ok());
  };
  send(protocol::encode_status_record(protocol::STATUS_KIND_PANEL, 1));
  ASSERT_TRUE(testing::eventually([&] { return f.ctx->panel_off.load(); }));
  send(protocol::encode_status_record(3, 0));  // an unknown kind changes nothing
  // A record that changes nothing gives no signal to wait for, so the reader gets 50 ms to take it
  // before the flag is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(f.ctx->panel_off.load());
  // A refusal is counted and changes nothing else.
  send(protocol::encode_status_record(protocol::STATUS_KIND_PANEL, protocol::STATUS_PANEL_REFUSED));
  ASSERT_TRUE(testing::eventually([&] { return f.ctx->panel_refusals.load() == 1; }));
  // The phone refused the request, so the flag keeps the last state it actually reported.
  EXPECT_TRUE(f.ctx->panel_off.load());
  ASSERT_EQ(f.events("control", "panel_refused").size(), 1u);
  send({'X', 'R', 'S', '1', 1, 1, 1, 0});  // a wrong magic ends the reader
  // When the reader ends, nobody would learn of later panel changes, so the flag falls back to
  // false instead of keeping a stale "off".
  ASSERT_TRUE(testing::eventually([&] { return !f.ctx->panel_off.load(); }));
  ASSERT_TRUE(testing::eventually([&] { return !f.events("control", "status_desync").empty(); }));
  EXPECT_EQ(f.events("control", "status_desync")[0]["message"], "unexpected record");
  auto states = f.events("control", "panel_state");
  // Only the first record logged a state. The unknown kind, the refusal and the reset at the
  // reader's end add none.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["message"], "off");
}

TEST(ControlChannel, ThePhonesClipsAreKeptForThePageAndNeverLogged) {
  ControlFixture f;
  auto send = [&](const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(platform::write_all(f.phone, bytes.data(), bytes.size()).ok());
  };
  // Copies the clip out under its lock, since the reader thread may replace it at any moment.
  auto clip = [&] { return f.ctx->phone_clip.with([](PhoneClip& c) { return c; }).value(); };
  // The first text has characters of several bytes, so lengths must count bytes and not
  // characters. The second is exactly at the limit, which must still be accepted.
  const std::string first = "copié 📋 on the phone", second(protocol::MAX_CLIPBOARD_BYTES, 'x');
  send(protocol::encode_clipboard_status(first));
  ASSERT_TRUE(testing::eventually([&] { return clip().sequence == 1; }));
  EXPECT_EQ(clip().text, first);
  // The longest clip, an empty one (ignored) and a panel record right behind: the framing holds.
  send(protocol::encode_clipboard_status(second));
  send(protocol::encode_clipboard_status(""));
  auto off = protocol::encode_status_record(protocol::STATUS_KIND_PANEL, 1);
  send({off.begin(), off.end()});
  // The panel record was sent last, so once its effect shows, the reader has consumed both clips
  // before it. The sequence can then be checked without another wait: 2, not 3, because the empty
  // clip was not counted.
  ASSERT_TRUE(testing::eventually([&] { return f.ctx->panel_off.load(); }));
  EXPECT_EQ(clip().sequence, 2u);
  EXPECT_EQ(clip().text, second);
  // Searches for the plain ASCII start of the first clip, which is found however the log writes
  // the accented letter after it.
  for (const auto& line : f.log_lines()) EXPECT_EQ(line.dump().find("copi"), std::string::npos) << line;

  // A length past the limit is a broken stream: the reader stops there.
  auto head = protocol::encode_status_record(protocol::STATUS_KIND_CLIPBOARD, 0);
  std::vector<uint8_t> too_long(head.begin(), head.end());
  // The length follows the eight header bytes and no text is sent after it. The reader must
  // therefore reject the length itself; waiting for the text would hang.
  too_long.insert(too_long.end(), {0, 4, 0, 1});
  send(too_long);
  ASSERT_TRUE(testing::eventually([&] { return !f.events("control", "status_desync").empty(); }));
  EXPECT_EQ(f.events("control", "status_desync")[0]["message"], "unexpected clipboard record");
  EXPECT_EQ(clip().sequence, 2u);
}

TEST(ControlChannel, ANewControlAgentIsAskedForClipsWhenThePageWas) {
  ControlFixture f;
  // Asks the current agent and also leaves the wish in the context, where a later start finds it.
  ASSERT_TRUE(watch_phone_clipboard(*f.ctx).ok());
  // The same value is expected from both agents, sequence 0 included: each new channel starts its
  // counter again, and the request is the first record on it.
  const protocol::ControlRecord watch{protocol::KIND_CLIPBOARD, protocol::CLIPBOARD_WATCH, 0, 0, 0, 0};
  EXPECT_EQ(f.read_record(), watch);
  // The restarted agent connects anew, so `phone` is replaced by the new connection before the
  // second read.
  std::thread accept([&] { f.phone = f.agent.accept(); });
  ASSERT_TRUE(start_control_agent(f.ctx).ok());
  accept.join();
  EXPECT_EQ(f.read_record(), watch) << "the restarted agent watches too, without the page asking";
}

TEST(ControlChannel, StopSessionEndsAgentAndRemovesForward) {
  ControlFixture f;
  // Drops the calls of the fixture's own start, so that the count below covers the stop alone.
  f.adb.clear_calls();
  stop_session(*f.ctx);
  EXPECT_TRUE(f.ctx->stopping.load());
  EXPECT_FALSE(f.ctx->control.with([](std::optional<ActiveControl>& c) { return c.has_value(); }).value());
  auto lines = f.adb.call_lines();
  // One adb call is enough: the agent's adb child is killed as a local process, and only the
  // forward has to be removed through adb.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "-s " + std::string(kSerial) + " forward --remove tcp:" + std::to_string(f.agent.port));
  EXPECT_EQ(send_control(*f.ctx, protocol::KIND_PING, 0).error(), "el canal de control no esta activo");
  // The agent's end sees the connection close.
  uint8_t byte;
  // Zero bytes means the other side closed in order. Turning a read error into 1 makes it fail the
  // check instead of passing as a close.
  EXPECT_EQ(platform::read_some(f.phone, &byte, 1).value_or(1), 0u);
}

TEST(ControlChannel, PoisonedSlotRefusesTheStart) {
  SessionFixture f;
  FakeAgent agent;
  script_agent(f, "ControlStreamMain", "orvane_control_" + std::string(kToken), {.out = kReady, .hang = true},
               std::to_string(agent.port) + "\n");
  // A poisoned slot can no longer be used, so the start has nowhere to store its channel and must
  // fail although the agent itself is ready.
  f.ctx->control.poison();
  std::thread accept([&] { (void)agent.accept(); });
  auto started = start_control_agent(f.ctx);
  accept.join();
  EXPECT_EQ(started.error(), "estado de control bloqueado");
  // Sending reports the lock and not "no esta activo", so a poisoned slot stays distinguishable
  // from an empty one.
  EXPECT_EQ(send_control(*f.ctx, protocol::KIND_PING, 0).error(), "estado de control bloqueado");
}

}  // namespace
}  // namespace orvane::engine
