// The SDK repository manifest and the platform tools' zip archive, as the app
// reads them from the network before anything is checked.
#include "app/platform_tools/platform_tools.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto offer = platform_tools::parse_repository(text, "https://dl.example/android/repository/repository2-1.xml", "windows");
  if (offer) {
    fuzz::check(offer->sha1.size() == 40, "an offer carries a whole SHA-1");
    fuzz::check(platform_tools::is_repository_address(offer->archive_url), "an offer's archive address is http(s)");
    fuzz::check(offer->size > 0 && offer->size <= platform_tools::kMaxArchiveBytes, "an offer's size is bounded");
  }
  auto files = platform_tools::extract_files(text, "platform-tools/", platform_tools::kToolFiles);
  if (files) fuzz::check(files->size() == platform_tools::kToolFiles.size(), "an archive answers every file or fails");
  return 0;
}
