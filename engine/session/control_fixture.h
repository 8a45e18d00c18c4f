// Test fixture: a session whose control channel leads, through the stand-in
// adb, to a fake control agent listening on loopback.
#pragma once

#include <array>
#include <string>
#include <thread>

#include "core/protocol/protocol.h"
#include "engine/session/agent.h"
#include "engine/session/test_fixture.h"

namespace orvane::engine::testing {

// Scripts the control agent's start for `serial` so that it reaches `agent`.
inline void script_control_agent(SessionFixture& f, const FakeAgent& agent,
                                 const std::string& serial = kSerial) {
  f.adb.on_glob("-s " + serial + " exec-out sh -c *ControlStreamMain*", {.out = kReady, .hang = true});
  f.adb.on({"-s", serial, "forward", "tcp:0", "localabstract:orvane_control_" + std::string(kToken)},
           {.out = std::to_string(agent.port) + "\n"});
  f.adb.on_glob("-s * forward --remove *", {});
}

struct ControlFixture : SessionFixture {
  FakeAgent agent;
  platform::Socket phone;  // the fake agent's end of the channel

  explicit ControlFixture(const std::function<void(SessionSetup&)>& adjust = {}) : SessionFixture(adjust) {
    script_control_agent(*this, agent);
    std::thread accept([&] { phone = agent.accept(); });
    auto started = start_control_agent(ctx);
    accept.join();
    EXPECT_TRUE(started.ok()) << started.error();
    (void)platform::set_read_timeout(phone, 5'000);
  }

  protocol::ControlRecord read_record() {
    std::array<uint8_t, 24> bytes{};
    EXPECT_TRUE(platform::read_exact(phone, bytes.data(), bytes.size()).ok());
    return protocol::decode_control_header(bytes).value();
  }

  // True when nothing arrives on the agent's end within `millis`.
  bool quiet_for(uint32_t millis) {
    (void)platform::set_read_timeout(phone, millis);
    uint8_t byte = 0;
    auto n = platform::read_some(phone, &byte, 1);
    (void)platform::set_read_timeout(phone, 5'000);
    return !n.ok();
  }
};

}  // namespace orvane::engine::testing
