// Service names announced on the local network ("adb-<serial>-<id>._adb-tls-connect._tcp").
#include "app/adb_program/adb_program.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

// Takes a serial out of an arbitrary service name. An empty string is found in any text, so the
// search proves nothing without the non-empty check before it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto serial = adb_program::parse_adb_serial(text);
  if (serial) {
    fuzz::check(!serial->empty(), "a serial is not empty");
    fuzz::check(text.find(*serial) != std::string_view::npos, "the serial is part of the name");
  }
  return 0;
}
