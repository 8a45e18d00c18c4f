// The headless app server's request head: request line and header lines.
#include "app/serve_ui/serve_ui.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::size_t content_length = 0;
  auto request = serve_ui::parse_request_head(fuzz::as_text(data, size), &content_length);
  if (request) fuzz::check(request->path.find('?') == std::string::npos, "the path keeps no query");
  return 0;
}
