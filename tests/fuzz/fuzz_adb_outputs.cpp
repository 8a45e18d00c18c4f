// The other adb outputs the app and the engine read: `adb mdns services`,
// `ip route`, `adb forward tcp:0` and `wm size`.
#include "app/adb_program/adb_program.h"
#include "engine/session/agent.h"
#include "engine/session/session.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  for (const auto& [name, address] : adb_program::parse_mdns_transports(text)) {
    fuzz::check(!name.empty() && !address.empty(), "an mDNS transport has a name and an address");
  }
  (void)adb_program::parse_ip_from_route(text);
  auto port = engine::parse_forward_port(text);
  if (port) fuzz::check(*port != 0, "a forward port is not zero");
  auto screen = engine::parse_screen_size(text);
  if (screen) fuzz::check(screen->width > 0 && screen->height > 0, "a screen has a size");
  (void)adb_program::adb_says_gone(text);
  (void)adb_program::connect_succeeded(text);
  return 0;
}
