// The theme file (theme.json) as the app reads it at start.
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/prefs_home.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::put_file(fuzz::private_data_dir() / "theme.json", fuzz::as_text(data, size));
  (void)prefs::get_theme();
  return 0;
}
