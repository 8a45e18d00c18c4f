// `adb devices` / `adb devices -l` output as the engine and the app read it,
// and the host:port endpoints typed by the user or printed by adb.
#include "app/adb_program/adb_program.h"
#include "core/adb/adb.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  for (const auto& device : adb::parse_devices(text)) {
    fuzz::check(!device.serial.empty() && !device.state.empty(), "a device line has a serial and a state");
    (void)device.model();
    (void)device.product();
  }
  (void)adb::ready_serials(text);
  (void)adb_program::parse_wireless_devices(text);

  auto endpoint = adb::AdbEndpoint::parse(text);
  if (endpoint) {
    auto again = adb::AdbEndpoint::parse(endpoint->text());
    fuzz::check(again.ok() && *again == *endpoint, "an endpoint reads back from its text");
  }
  return 0;
}
