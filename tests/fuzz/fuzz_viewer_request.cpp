// The engine viewer server's request head, and the query readers its routes use.
#include "engine/server/drop.h"
#include "engine/server/server.h"
#include "tests/fuzz/fuzz.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto request = engine::parse_request_head(text);
  for (const auto& [name, value] : request.headers) {
    for (char c : name) fuzz::check(!(c >= 'A' && c <= 'Z'), "header names are lower-cased");
  }
  auto query_at = request.target.find('?');
  // For "/a?fps=30" query_at is 2 and the query is "fps=30"; without a '?' it is empty. The view
  // points into request.target, so request must outlive it.
  std::string_view query = query_at == std::string::npos ? std::string_view{}
                                                         : std::string_view(request.target).substr(query_at + 1);
  // The results are dropped: the readers only have to return for whatever the query holds, the
  // empty key included.
  for (std::string_view key : {"via", "action", "code", "fps", "w", "h", ""}) {
    (void)engine::query_value(query, key);
    (void)engine::query_u32(query, key);
  }
  if (auto files = engine::parse_drop_query(query)) {
    for (const auto& file : *files) {
      fuzz::check(file.name != "." && file.name != ".." && !file.name.empty(), "a drop name is a file's name");
      for (char c : file.name) {
        // Where char is signed, a byte of 0x80 or more would be negative and fail u >= 0x20; the
        // cast lets such bytes pass.
        auto u = static_cast<unsigned char>(c);
        fuzz::check(u >= 0x20 && u != 0x7f && c != '/' && c != '\\', "a drop name stays in its folder");
      }
    }
  }
  auto escaped = engine::html_escape(text);
  fuzz::check(escaped.find('<') == std::string::npos && escaped.find('"') == std::string::npos,
              "escaped text carries no markup");
  return 0;
}
