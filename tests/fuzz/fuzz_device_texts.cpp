// The phone's answers shown as device facts: `dumpsys battery`, `df`,
// `/proc/uptime`, getprop values, and the number readers under them.
#include "app/adb_program/adb_program.h"
#include "core/base/utf8.h"
#include "core/text/text.h"
#include "core/text/text.h"
#include "engine/session/session.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  (void)adb_program::parse_battery_level(text);
  auto free_kb = adb_program::parse_free_space_kb(text);
  if (free_kb) (void)adb_program::format_gb(*free_kb);
  (void)adb_program::format_uptime(text);

  // adb output reaches the engine decoded (broken sequences replaced), as here.
  auto lossy = utf8::lossy(text);
  fuzz::check(utf8::is_valid(lossy), "the lossy reading is UTF-8");
  auto name = engine::device_name_from_model(lossy);
  if (name) {
    fuzz::check(!name->empty(), "a device name is not empty");
    fuzz::check(utf8::is_valid(*name), "a device name is UTF-8");
    for (unsigned char c : *name) fuzz::check(c >= 0x20 && c != 0x7F, "a device name has no control bytes");
  }
  (void)text::trim(text);
  (void)text::words(text);
  (void)text::parse_unsigned(text, 1000);
  (void)text::parse_unsigned(text);
  return 0;
}
