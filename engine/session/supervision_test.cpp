// Link supervision and diagnostics over the scripted stand-in adb.
#include <gtest/gtest.h>

#include <future>

#include "engine/session/pipeline_watch.h"
#include "engine/session/control.h"
#include "engine/session/control_fixture.h"
#include "engine/session/link.h"
#include "engine/session/supervision.h"

namespace orvane::engine {
namespace {

using namespace std::chrono_literals;
using testing::ControlFixture;
using testing::FakeAgent;
using testing::kSerial;
using testing::SessionFixture;
using testing::kToken;

// Must equal the hardware_serial that test_setup gives the session. It names the phone itself,
// while kSerial names the Wi-Fi transport the session starts on, so a test can move the phone to
// another transport and still have it recognised.
const std::string HW = "R5CT1234";  // the fixture's hardware serial

// Builds what `adb devices` prints: the header, then one serial, a tab and the state per line.
// Every entry is in state "device", and an empty list leaves the header alone, meaning that no
// phone is attached.
std::string devices(const std::vector<std::string>& serials) {
  std::string out = "List of devices attached\n";
  for (const auto& s : serials) out += s + "\tdevice\n";
  return out;
}

// Backdates down_since, so a test gets a link that has been down for 61 s without waiting. It
// writes attempting as well: a call without the third argument clears a flag set earlier.
void mark_down(ViewerContext& ctx, std::chrono::milliseconds ago, bool attempting = false) {
  ctx.link.with([&](LinkState& l) {
    l.down_since = std::chrono::steady_clock::now() - ago;
    l.attempting = attempting;
  });
}

std::size_t count_calls(const SessionFixture& f, const std::string& line) {
  auto lines = f.adb.call_lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(MatchTransport, FoundCandidatesNone) {
  std::vector<std::string> list = {"198.51.100.5:5555", "emulator-5554", "adb-R5CT1234-abc._adb-tls-connect._tcp",
                                   "R5CT1234"};
  // With false the pick is for Wi-Fi: the mDNS name that contains the hardware serial wins,
  // although the bare serial is listed too. With true, below, the bare serial wins.
  auto wifi = match_transport(list, HW, false);
  EXPECT_EQ(wifi.kind, TransportPick::Kind::Found);
  EXPECT_EQ(wifi.serial, "adb-R5CT1234-abc._adb-tls-connect._tcp");
  auto usb = match_transport(list, HW, true);
  EXPECT_EQ(usb.kind, TransportPick::Kind::Found);
  EXPECT_EQ(usb.serial, "R5CT1234");
  // No entry carries ZZZ, so the result is a list of candidates instead of a match. For USB the
  // address with a port and the _adb-tls-connect name drop out, which leaves two of the four
  // entries.
  auto other = match_transport(list, "ZZZ", true);
  EXPECT_EQ(other.kind, TransportPick::Kind::Candidates);
  EXPECT_EQ(other.candidates, (std::vector<std::string>{"emulator-5554", "R5CT1234"}));
  // A network address is no candidate for the cable, so a list holding nothing else gives None
  // rather than an empty Candidates.
  EXPECT_EQ(match_transport({"198.51.100.5:5555"}, HW, true).kind, TransportPick::Kind::None);
}

TEST(MdnsTarget, FirstLineOfThePhonesTlsService) {
  std::string services =
      "List of discovered mdns services\n"
      "adb-OTHER-x\t_adb-tls-connect._tcp\t198.51.100.7:40001\n"
      "adb-R5CT1234-y\t_adb-tls-pairing._tcp\t198.51.100.9:39999\n"
      "adb-R5CT1234-y\t_adb-tls-connect._tcp\t198.51.100.9:41234\n"
      "adb-R5CT1234-y\t_adb-tls-connect._tcp\t198.51.100.9:5\n";
  // Both the serial and the service type have to fit. The first entry belongs to another phone and
  // the second is the pairing service, whose port 39999 is not for connecting; the third fits, and
  // the later one with port 5 is ignored.
  EXPECT_EQ(mdns_connect_target(services, HW), "198.51.100.9:41234");
  EXPECT_EQ(mdns_connect_target(services, "NOPE"), std::nullopt);
}

TEST(Reconnect, WifiWithoutAddressIsUnpairedWithoutAdb) {
  SessionFixture f;
  // The catch-all answers any adb command that has no script of its own. The empty call list below
  // therefore shows that none was tried, not that one failed.
  f.adb.otherwise({});
  // test_setup sets no wifi_address and no typed target is passed, so there is nothing to connect
  // to and the attempt ends before its first look.
  auto outcome = attempt_reconnect(f.ctx, false);
  ASSERT_TRUE(std::holds_alternative<LinkFailure>(outcome));
  EXPECT_EQ(std::get<LinkFailure>(outcome).code, "unpaired");
  EXPECT_TRUE(f.adb.calls().empty());
  EXPECT_EQ(reconnect_json(outcome),
            "{\"ok\":false,\"reason\":\"unpaired\",\"message\":\"This phone isn't paired for Wi-Fi. Pair it in "
            "Orvane first.\"}");
}

TEST(Reconnect, PhoneBackUnderNewAddressIsFoundBySerialAndControlRestarts) {
  ControlFixture f([](SessionSetup& s) { s.config.wifi_address = "127.0.0.1:5555"; });
  const std::string fresh = "198.51.100.9:41000";
  mark_down(*f.ctx, 10s);
  uint16_t old_port = f.agent.port;
  FakeAgent second;
  testing::script_control_agent(f, second, fresh);
  // The first look finds no phone, which makes the loop connect to the configured address; the
  // listing after that shows the phone under its new address.
  f.adb.on({"devices"}, {.out = devices({}), .times = 1});
  f.adb.on({"devices"}, {.out = devices({"emulator-5554", fresh})});
  f.adb.on({"-s", fresh, "shell", "getprop ro.serialno"}, {.out = HW + "\n"});
  f.adb.on({"mdns", "services"}, {.err = "unknown command mdns\n", .exit_code = 1});
  f.adb.otherwise({});
  platform::Socket phone;
  // Restarting control connects to the new agent while attempt_reconnect is still running, so the
  // accept needs a thread of its own. It is joined before phone is read.
  std::thread accept([&] { phone = second.accept(); });
  auto outcome = attempt_reconnect(f.ctx, false);
  accept.join();
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << std::get<LinkFailure>(outcome).message;
  EXPECT_EQ(std::get<std::string>(outcome), fresh);
  EXPECT_EQ(reconnect_json(outcome), "{\"ok\":true,\"transport\":\"" + fresh + "\",\"kind\":\"wifi\"}");
  EXPECT_EQ(f.ctx->current_serial(), fresh);
  EXPECT_FALSE(f.ctx->link_is_down());
  EXPECT_EQ(count_calls(f, "connect 127.0.0.1:5555"), 1u);
  // The old forward is removed under the old serial, since it belongs to that transport, while the
  // agent with this session's token is ended through the new one.
  EXPECT_EQ(count_calls(f, "-s " + std::string(kSerial) + " forward --remove tcp:" + std::to_string(old_port)), 1u);
  EXPECT_EQ(count_calls(f, "-s " + fresh + " shell pkill -f 'ControlStreamMain.*" + kToken + "'"), 1u);
  EXPECT_EQ(f.events("link", "reconnect_starting")[0]["via"], "wifi");
  EXPECT_EQ(f.events("link", "reconnected")[0]["transport"], fresh);
  // The new channel starts counting again and reaches the new agent.
  ASSERT_TRUE(send_control(*f.ctx, protocol::KIND_KEY, 0, 4).ok());
  std::array<uint8_t, 24> bytes{};
  (void)platform::set_read_timeout(phone, 5'000);
  // Reads one whole control header of 24 bytes. Its sequence is 0 because the restarted channel
  // does not carry on the old count.
  ASSERT_TRUE(platform::read_exact(phone, bytes.data(), bytes.size()).ok());
  EXPECT_EQ(protocol::decode_control_header(bytes)->sequence, 0u);
  // The old agent's connection was ended.
  uint8_t byte;
  // A read of 0 bytes means that the peer closed the connection. value_or(1) turns a read error
  // into a failed check, so an error is not mistaken for the end.
  EXPECT_EQ(platform::read_some(f.phone, &byte, 1).value_or(1), 0u);
}

// A clock for the reconnect loop that moves only when the loop pauses, so that
// slow adb runs (a loaded machine, a sanitizer build) change nothing.
void use_pause_clock(ViewerContext& ctx) {
  // Both functions share this time through the shared_ptr, which keeps it alive after
  // use_pause_clock returns. ctx is held by reference and has to outlive them.
  auto t = std::make_shared<SteadyTime>(std::chrono::steady_clock::now());
  ctx.link_clock.now = [t] { return *t; };
  // Moves the time on by exactly the requested pause and returns at once, so 20 pauses of 50 ms
  // cover a 1000 ms deadline in almost no real time. The result tells the loop whether the session
  // is stopping.
  ctx.link_clock.pause = [t, &ctx](std::chrono::milliseconds limit) {
    *t += limit;
    return ctx.stopping.load();
  };
}

TEST(Reconnect, SameTargetAtMostOncePerSpacingThenNotFound) {
  SessionFixture f([](SessionSetup& s) {
    s.config.wifi_address = "127.0.0.1:5555";
    s.timings.reconnect_deadline = 1000ms;
    s.timings.reconnect_poll = 50ms;
    s.timings.connect_spacing = 400ms;
  });
  use_pause_clock(*f.ctx);
  f.adb.on({"devices"}, {.out = devices({"198.51.100.3:5555"})});
  // A transport is listed, but its serial is another phone's, so it is turned down at each look
  // and the loop runs on to its deadline.
  f.adb.on({"-s", "198.51.100.3:5555", "shell", "getprop ro.serialno"}, {.out = "SOMEONE-ELSE\n"});
  f.adb.on({"mdns", "services"}, {.out = "adb-R5CT1234-y\t_adb-tls-connect._tcp\t198.51.100.9:41234\n"});
  f.adb.otherwise({});
  auto outcome = attempt_reconnect(f.ctx, false);
  ASSERT_TRUE(std::holds_alternative<LinkFailure>(outcome));
  EXPECT_EQ(std::get<LinkFailure>(outcome).code, "not_found");
  // mDNS does announce the phone here, so the failure is the plain message and not the request for
  // a new address.
  EXPECT_EQ(std::get<LinkFailure>(outcome).message, kWifiNotFoundMessage);
  // The discovered address wins over the configured one, at most once per 400 ms in one second.
  EXPECT_EQ(count_calls(f, "connect 127.0.0.1:5555"), 0u);
  // The fourth connect would be due at 1200 ms, past the deadline of 1000 ms.
  EXPECT_EQ(count_calls(f, "connect 198.51.100.9:41234"), 3u);  // at 0, 400 and 800 ms
  auto link = f.ctx->link.with([](LinkState& l) { return l; }).value();
  EXPECT_FALSE(link.attempting);
  EXPECT_EQ(link.error, std::string(kWifiNotFoundMessage));
  ASSERT_TRUE(link.down_since.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - *link.down_since, 1s);  // the idle minute restarted
  EXPECT_EQ(f.events("link", "reconnect_failed")[0]["message"], std::string(kWifiNotFoundMessage));
}

TEST(Reconnect, EndsAtItsDeadlineWhenEachLookOutlastsTheSpacing) {
  SessionFixture f([](SessionSetup& s) {
    s.config.wifi_address = "198.51.100.9:41234";
    s.timings.reconnect_deadline = 300ms;
    s.timings.connect_spacing = 0ms;  // every look finds the last connect older than the spacing
  });
  f.adb.on({"devices"}, {.out = devices({})});
  f.adb.otherwise({});
  // Runs on its own thread so that the test can give up after 60 s; the attempt itself is due to
  // end after about 300 ms.
  auto outcome = std::async(std::launch::async, [&] { return attempt_reconnect(f.ctx, false); });
  bool ended = outcome.wait_for(60s) == std::future_status::ready;
  // The future of std::async waits in its destructor. If the failing ASSERT below left the test
  // with the loop still running, the test would hang there.
  if (!ended) f.ctx->signal_stop();  // the loop sees it after its next connect
  ASSERT_TRUE(ended) << "the reconnect loop ran past its deadline";
  auto result = outcome.get();
  ASSERT_TRUE(std::holds_alternative<LinkFailure>(result));
  EXPECT_EQ(std::get<LinkFailure>(result).code, "not_found");
}

TEST(Reconnect, SlowConnectEndsWithinTheDeadlinePlusOneConnectThenIdleCloseFollows) {
  // Each `adb connect` outlasts both the spacing and the whole deadline.
  bool closed = false;
  // closed is captured by reference and declared before the fixture, so it still exists when the
  // fixture's destructor stops the session.
  SessionFixture f([&](SessionSetup& s) {
    s.config.wifi_address = "127.0.0.1:5555";
    s.timings.reconnect_deadline = 300ms;
    s.timings.reconnect_poll = 50ms;
    s.timings.connect_spacing = 100ms;
    s.timings.idle_close = 1ms;
    s.window.request_close = [&] { closed = true; };
  });
  f.adb.on({"devices"}, {.out = devices({})});
  f.adb.on({"mdns", "services"}, {.out = "adb-R5CT1234-y\t_adb-tls-connect._tcp\t127.0.0.1:5555\n"});
  // A running connect is not cut short: the 300 ms deadline passes inside this one of 600 ms, and
  // the loop ends when it returns. That is why exactly one connect is counted below.
  f.adb.on({"connect", "127.0.0.1:5555"}, {.delay_ms = 600});
  f.adb.otherwise({});
  auto attempt = std::async(std::launch::async, [&] { return attempt_reconnect(f.ctx, false); });
  // A loop that never looks at its deadline would still be connecting.
  ASSERT_EQ(attempt.wait_for(20s), std::future_status::ready);
  auto outcome = attempt.get();
  ASSERT_TRUE(std::holds_alternative<LinkFailure>(outcome));
  EXPECT_EQ(std::get<LinkFailure>(outcome).code, "not_found");
  EXPECT_EQ(count_calls(f, "connect 127.0.0.1:5555"), 1u);
  EXPECT_FALSE(f.ctx->link.with([](LinkState& l) { return l.attempting; }).value());
  // With the attempt over, the idle close is no longer held off: mDNS knew
  // the phone, so there is no new address to ask the user for.
  ASSERT_TRUE(testing::eventually([&] { return close_if_idle(*f.ctx); }));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(f.ctx->stopping.load());
}

TEST(Reconnect, LinkReportsTheFullMinuteWhileAnAttemptRunsWithTheLinkUp) {
  SessionFixture f;
  // Sets just the flag and leaves down_since empty, as when a reconnect runs while the old
  // transport still works. The running attempt holds the close off, so the full 60000 ms is
  // reported; with the flag cleared and the link up there is nothing to count down, and the value
  // is 0.
  f.ctx->link.with([](LinkState& l) { l.attempting = true; });
  auto json = nlohmann::json::parse(link_status_json(*f.ctx));
  EXPECT_EQ(json["state"], "up");
  EXPECT_EQ(json["closing_in_ms"], 60000);
  f.ctx->link.with([](LinkState& l) { l.attempting = false; });
  EXPECT_EQ(nlohmann::json::parse(link_status_json(*f.ctx))["closing_in_ms"], 0);
}

TEST(Reconnect, StoppingSessionAnswersStopped) {
  SessionFixture f;
  f.adb.on({"devices"}, {.out = devices({})});
  f.adb.otherwise({});
  // Set before the attempt begins. The start is still logged with its "usb" path, and the outcome
  // is "stopped" rather than "not_found", so a closing session does not look like a missing phone.
  f.ctx->stopping.store(true);
  auto outcome = attempt_reconnect(f.ctx, true);
  ASSERT_TRUE(std::holds_alternative<LinkFailure>(outcome));
  EXPECT_EQ(std::get<LinkFailure>(outcome).code, "stopped");
  EXPECT_EQ(f.events("link", "reconnect_starting")[0]["via"], "usb");
}

TEST(Reconnect, PhoneBackOnANewPortNobodyAnnouncesAsksForTheAddressAndTheTypedOneIsTried) {
  ControlFixture f([](SessionSetup& s) {
    s.config.wifi_address = "127.0.0.1:5555";
    s.timings.reconnect_deadline = 1000ms;
    s.timings.reconnect_poll = 100ms;
    s.timings.idle_close = 1ms;
  });
  use_pause_clock(*f.ctx);
  mark_down(*f.ctx, 10s);
  // Used up by the first look. Later looks get the catch-all's empty output, which lists no phone
  // either.
  f.adb.on({"devices"}, {.out = devices({}), .times = 1});
  // mDNS knows nothing of the phone.
  f.adb.on({"mdns", "services"}, {.out = "List of discovered mdns services\n"});
  f.adb.otherwise({});
  auto outcome = attempt_reconnect(f.ctx, false);
  ASSERT_TRUE(std::holds_alternative<LinkFailure>(outcome));
  // The phone is neither listed nor announced, so the failure names the address that was tried and
  // sets ask_address. Had mDNS known the phone, the plain not-found message would be used.
  EXPECT_EQ(std::get<LinkFailure>(outcome).message, new_address_message("127.0.0.1:5555"));
  auto link = nlohmann::json::parse(link_status_json(*f.ctx));
  EXPECT_EQ(link["ask_address"], true);
  EXPECT_EQ(link["closing_in_ms"], 0);
  EXPECT_EQ(link["error"], new_address_message("127.0.0.1:5555"));
  // The window waits for the user's answer instead of closing under it.
  std::this_thread::sleep_for(5ms);
  // The 5 ms sleep outlasts the idle_close of 1 ms and no attempt is running, so ask_address is
  // what keeps the window open here.
  EXPECT_FALSE(close_if_idle(*f.ctx));

  // The user types the phone's new address: it is connected as typed (not
  // where mDNS points meanwhile) and the phone is found there.
  const std::string fresh = "127.0.0.1:41000";
  FakeAgent second;
  testing::script_control_agent(f, second, fresh);
  f.adb.on({"devices"}, {.out = devices({}), .times = 1});
  f.adb.on({"devices"}, {.out = devices({fresh})});
  f.adb.on({"-s", fresh, "shell", "getprop ro.serialno"}, {.out = HW + "\n"});
  f.adb.on({"mdns", "services"}, {.out = "adb-R5CT1234-y\t_adb-tls-connect._tcp\t127.0.0.1:5\n"});
  // Forgets the first attempt's calls, so the connect counts below belong to the typed address
  // alone.
  f.adb.clear_calls();
  platform::Socket phone;
  std::thread accept([&] { phone = second.accept(); });
  // The third argument takes the place of the configured address for this attempt. The accept
  // thread has to be running already, because the attempt connects to the second agent before it
  // returns.
  auto typed = attempt_reconnect(f.ctx, false, typed_wifi_target("127.0.0.1", "41000"));
  accept.join();
  ASSERT_TRUE(std::holds_alternative<std::string>(typed)) << std::get<LinkFailure>(typed).message;
  EXPECT_EQ(std::get<std::string>(typed), fresh);
  EXPECT_EQ(count_calls(f, "connect 127.0.0.1:41000"), 1u);
  EXPECT_EQ(count_calls(f, "connect 127.0.0.1:5"), 0u);
  // Success withdraws the question. If ask_address stayed set, the next loss of the link would
  // find the idle close still held off.
  EXPECT_FALSE(f.ctx->link.with([](LinkState& l) { return l.ask_address; }).value());
  EXPECT_FALSE(f.ctx->link_is_down());
}

TEST(Reconnect, ATypedAddressServesAPhoneSavedWithoutOne) {
  SessionFixture f([](SessionSetup& s) {
    s.timings.reconnect_deadline = 200ms;
    s.timings.reconnect_poll = 50ms;
  });
  use_pause_clock(*f.ctx);
  f.adb.otherwise({});
  // Without a wifi_address this phone would end as "unpaired"; the typed target is enough to let
  // the attempt run.
  auto outcome = attempt_reconnect(f.ctx, false, typed_wifi_target("127.0.0.1", "41000"));
  ASSERT_TRUE(std::holds_alternative<LinkFailure>(outcome));
  // The message names the typed address, as that is the one that was tried.
  EXPECT_EQ(std::get<LinkFailure>(outcome).message, new_address_message("127.0.0.1:41000"));
  EXPECT_EQ(count_calls(f, "connect 127.0.0.1:41000"), 1u);
}

TEST(Reconnect, TypedAddressesThatAreNotOneNeverReachAdb) {
  struct Case {
    std::string host, port;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases = {
      {"192.0.2.44", "37015", "192.0.2.44:37015"},
      {"pixel-8.local", "5555", "pixel-8.local:5555"},
      {"192.0.2.44", "0", std::nullopt},
      {"192.0.2.44", "65536", std::nullopt},
      {"192.0.2.44", "+80", std::nullopt},
      {"192.0.2.44", "", std::nullopt},
      {"192.0.2.444", "80", std::nullopt},
      {"192.0.2", "80", std::nullopt},
      {"", "80", std::nullopt},
      {"-s", "80", std::nullopt},
      {"host;rm", "80", std::nullopt},
      {"a b", "80", std::nullopt},
      {"a..b", "80", std::nullopt},
      {"127.0.0.1:5555", "80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(typed_wifi_target(c.host, c.port), c.target) << c.host << " " << c.port;
}

TEST(Resume, ThePhoneListedAgainResumesTheSessionWithoutAClick) {
  ControlFixture f;
  mark_down(*f.ctx, 5s);
  // Not listed yet: nothing happens.
  f.adb.on({"devices"}, {.out = devices({}), .times = 1});
  // While a reconnect runs, that reconnect finds it: no second one here.
  f.adb.on({"devices"}, {.out = devices({kSerial})});
  f.adb.otherwise({});
  // This call uses up the empty listing, so the phone counts as listed from here on.
  EXPECT_FALSE(resume_if_back(f.ctx));
  EXPECT_TRUE(f.ctx->link_is_down());
  f.ctx->link.with([](LinkState& l) { l.attempting = true; });
  // The phone is listed now, so it is the attempting flag that makes this call return false. Two
  // attempts at once would both restart the session on the same phone.
  EXPECT_FALSE(resume_if_back(f.ctx));
  f.ctx->link.with([](LinkState& l) { l.attempting = false; });

  // The same serial: the scripted forward leads to the fixture's agent again.
  platform::Socket phone;
  // Resuming opens the control channel again, so somebody has to accept on the agent's listener
  // while resume_if_back runs.
  std::thread accept([&] { phone = f.agent.accept(); });
  EXPECT_TRUE(resume_if_back(f.ctx));
  accept.join();
  EXPECT_FALSE(f.ctx->link_is_down());
  EXPECT_FALSE(f.ctx->link.with([](LinkState& l) { return l.attempting; }).value());
  EXPECT_EQ(f.events("link", "resumed")[0]["transport"], kSerial);
  // The control channel runs again, on the new agent.
  ASSERT_TRUE(send_control(*f.ctx, protocol::KIND_KEY, 0, 4).ok());
  // With the link up there is nothing to resume.
  f.adb.clear_calls();
  EXPECT_FALSE(resume_if_back(f.ctx));
  // The link state is checked before adb is asked, so a pass with the link up costs no adb run.
  EXPECT_TRUE(f.adb.calls().empty());
}

TEST(Resume, ThePhoneBackOnTheCableIsFoundByItsSerial) {
  ControlFixture f;
  mark_down(*f.ctx, 5s);
  FakeAgent second;
  testing::script_control_agent(f, second, HW);
  // The session was on kSerial, which is not listed. The cable's transport is named by the
  // hardware serial itself, so it is taken and the emulator is left alone; current_serial then
  // moves to HW.
  f.adb.on({"devices"}, {.out = devices({"emulator-5554", HW})});
  f.adb.otherwise({});
  platform::Socket phone;
  std::thread accept([&] { phone = second.accept(); });
  EXPECT_TRUE(resume_if_back(f.ctx));
  accept.join();
  EXPECT_EQ(f.ctx->current_serial(), HW);
}

TEST(UsbSwitch, CableGoneChangesNothing) {
  SessionFixture f;
  // Only the Wi-Fi transport is listed. The switch looks for the cable before it touches the
  // session, so a failure leaves the serial as it was and logs no switch.
  f.adb.on({"devices"}, {.out = devices({kSerial})});
  f.adb.otherwise({});
  auto outcome = switch_to_usb(f.ctx);
  EXPECT_EQ(usb_switch_json(outcome),
            "{\"ok\":false,\"reason\":\"not_found\",\"message\":\"The cable is not connected any more. Nothing "
            "changed - this window is still on Wi-Fi.\"}");
  EXPECT_EQ(f.ctx->current_serial(), kSerial);
  EXPECT_TRUE(f.events("link", "switched_to_usb").empty());
}

TEST(UsbOffer, EventsOnlyOnChangesAndNoneAfterDecline) {
  SessionFixture f;
  f.adb.on({"devices"}, {.out = devices({kSerial, HW}), .times = 2});
  f.adb.on({"devices"}, {.out = devices({kSerial})});
  f.adb.otherwise({});
  // Four passes see the cable present, present, gone, gone. Only the first and the third are
  // changes, which gives one event of each kind.
  for (int i = 0; i < 4; ++i) watch_usb_offer(*f.ctx);
  EXPECT_EQ(f.events("link", "usb_offer_available").size(), 1u);
  EXPECT_EQ(f.events("link", "usb_offer_gone").size(), 1u);
  // While the link is down nothing is looked at.
  mark_down(*f.ctx, 1s);
  f.adb.clear_calls();
  watch_usb_offer(*f.ctx);
  EXPECT_TRUE(f.adb.calls().empty());
  // Declined: no more offers this session.
  f.ctx->link.with([](LinkState& l) { l.down_since.reset(); });
  decline_usb_offer(*f.ctx);
  // The link was marked up again above, so the decline alone keeps this pass from asking adb.
  watch_usb_offer(*f.ctx);
  EXPECT_TRUE(f.adb.calls().empty());
  EXPECT_EQ(f.events("link", "usb_offer_declined").size(), 1u);
  EXPECT_NE(link_status_json(*f.ctx).find("\"usb_offer\":false"), std::string::npos);
}

TEST(IdleClose, AfterTheIdleTimeUnlessAnAttemptRuns) {
  bool closed = false;
  SessionFixture f([&](SessionSetup& s) { s.window.request_close = [&] { closed = true; }; });
  // One second short of the default idle time of 60 s; the 61 s used below is one second past it.
  mark_down(*f.ctx, 59s);
  EXPECT_FALSE(close_if_idle(*f.ctx));
  mark_down(*f.ctx, 61s, true);
  // Time enough has passed, but an attempt is running. The status agrees and reports the full
  // 60000 ms instead of a time already run out.
  EXPECT_FALSE(close_if_idle(*f.ctx));
  EXPECT_NE(link_status_json(*f.ctx).find("\"closing_in_ms\":60000"), std::string::npos);
  mark_down(*f.ctx, 61s, false);
  EXPECT_TRUE(close_if_idle(*f.ctx));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(f.ctx->stopping.load());
  EXPECT_EQ(f.events("link", "idle_close").size(), 1u);
}

TEST(Diagnostics, AgentLogLinesSetCounters) {
  SessionFixture f;
  // The two lines after this one carry no session token and are still counted or parsed: telling
  // sessions apart is the log reader's work, done before this function is called.
  update_android_metrics(*f.ctx, std::string("1700000000.1 I/OrvaneVideo: ") + kToken +
                                     " tick fps_x10=598 max_encode_age_us=12000 frames=3");
  update_android_metrics(*f.ctx, "I/OrvaneAudio: x fatal capture stopped");
  update_android_metrics(*f.ctx, "I/OrvaneVideo: x tick fps_x10=99999999999999999999999");  // overflow: unchanged
  auto m = f.ctx->host_metrics.with([](HostMetrics& h) { return h; }).value();
  EXPECT_EQ(m.android_video_fps_x10, 598u);
  EXPECT_EQ(m.android_encode_age_us, 12000u);
  // The first line has no write time, and a counter whose name is missing keeps its value, here
  // the initial 0.
  EXPECT_EQ(m.android_write_us, 0u);
  EXPECT_EQ(m.android_fatal_errors, 1u);
  // The first occurrence of the name counts, so "a=1 a=2" gives 1; a name not followed by digits
  // gives no value.
  EXPECT_EQ(metric_from_log_line("a=1 a=2", "a="), 1u);
  EXPECT_EQ(metric_from_log_line("a=x", "a="), std::nullopt);
}

TEST(Diagnostics, SnapshotHas38MembersInOrder) {
  SessionFixture f;
  f.ctx->host_metrics.with([&](HostMetrics& h) {
    h.control_messages = 7;
    h.last_video_read_ms = 1;  // long ago: a positive gap
  });
  f.ctx->browser_metrics.with([](BrowserMetrics& b) { b.control_reconnects = 3; });
  // Lets the session's clock get past the 1 ms stored above, so that the gap comes out greater
  // than 0.
  std::this_thread::sleep_for(5ms);
  // snapshot_detail returns the members without braces. ordered_json keeps them in text order,
  // whereas plain json sorts by key and would make the first and last key checks meaningless.
  auto json = nlohmann::ordered_json::parse("{" + snapshot_detail(*f.ctx) + "}");
  ASSERT_EQ(json.size(), 38u);
  EXPECT_EQ(json.begin().key(), "host_video_bytes");
  EXPECT_EQ(std::prev(json.end()).key(), "browser_control_reconnects");
  EXPECT_EQ(json["host_control_messages"], 7);
  EXPECT_EQ(json["browser_control_reconnects"], 3);
  EXPECT_GT(json["host_video_gap_ms"].get<int64_t>(), 0);
  EXPECT_EQ(json["host_audio_gap_ms"], 0);  // never read
  // Once poisoned, the host metrics can't be read, and the snapshot falls back to zeros instead of
  // failing: the 7 set above is reported as 0.
  f.ctx->host_metrics.poison();
  auto zeros = nlohmann::json::parse("{" + snapshot_detail(*f.ctx) + "}");
  EXPECT_EQ(zeros["host_control_messages"], 0);
}

TEST(Diagnostics, LoopSnapshotsThenClosesTheIdleSession) {
  SessionFixture f([](SessionSetup& s) {
    s.timings.diagnostics_tick = 100ms;
    s.timings.idle_close = 350ms;
  });
  auto loop = std::async(std::launch::async, [&] { run_diagnostics(f.ctx); });
  // A pass with the link up leaves a snapshot.
  ASSERT_TRUE(testing::eventually([&] { return !f.events("pipeline", "snapshot").empty(); }));
  // Starts the idle time only after one snapshot was seen, so the 350 ms cannot run out before the
  // loop has made a pass with the link up.
  mark_down(*f.ctx, 0ms);
  // Counted after the link is marked down, so a snapshot that falls between the two lines is not
  // charged to the idle time.
  const auto before = f.events("pipeline", "snapshot").size();
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.ctx->stopping.load());
  EXPECT_EQ(f.events("link", "idle_close").size(), 1u);
  // Passes come 100 ms apart or later, never sooner: at most four snapshots
  // fit in the 350 ms before the idle close (fewer on a loaded machine).
  EXPECT_LE(f.events("pipeline", "snapshot").size() - before, 4u);
}

TEST(Diagnostics, LogReaderKeepsThisSessionsLines) {
  SessionFixture f;
  std::string ours = std::string("1700000000.125  4242  4250 I OrvaneVideo: ") + kToken + " tick fps_x10=300 max_write_us=77";
  // The first line has another session's token and must be dropped. The second ends in CR LF, and
  // the logged message has to equal ours without either.
  f.adb.on_glob("-s " + std::string(kSerial) + " logcat -v epoch -T 1 OrvaneVideo:I OrvaneAudio:I OrvaneControl:I *:S",
                {.out = "1700000000.125  4243  4251 I OrvaneVideo: othertoken tick fps_x10=1\n" + ours + "\r\n"});
  start_android_diagnostics(f.ctx);
  ASSERT_TRUE(testing::eventually([&] { return !f.events("android", "agent").empty(); }));
  // Gives a wrongly kept line time to reach the log; without the wait, the count of 1 could be
  // taken too early to notice it.
  std::this_thread::sleep_for(50ms);
  auto lines = f.events("android", "agent");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["message"], ours);
  EXPECT_EQ(f.events("android", "logcat_ready").size(), 1u);
  auto m = f.ctx->host_metrics.with([](HostMetrics& h) { return h; }).value();
  // A value of 1 here would mean that the other session's line had been counted.
  EXPECT_EQ(m.android_video_fps_x10, 300u);
  EXPECT_EQ(m.android_write_us, 77u);
}

}  // namespace
}  // namespace orvane::engine
