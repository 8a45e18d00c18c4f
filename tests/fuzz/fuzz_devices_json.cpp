// The saved phones (devices.json).
#include "app/devices/devices.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

// Parses the input as a device list, writes the list out and parses that again, expecting an equal
// list; input the parser refuses ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto devices = devices::parse_devices(fuzz::as_text(data, size));
  if (!devices) return 0;
  auto text = devices::format_devices(*devices);
  fuzz::check(text.ok(), "parsed devices can be written");
  auto again = devices::parse_devices(*text);
  fuzz::check(again.ok() && *again == *devices, "written devices read back the same");
  return 0;
}
