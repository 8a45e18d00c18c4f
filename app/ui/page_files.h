// The desktop page's files (index.html, main.js, styles.css, icon.png), embedded
// in the program at build time.
#pragma once

#include <optional>
#include <string_view>

namespace orvane::ui {

struct PageFile {
  std::string_view name;       // "index.html"
  std::string_view mime_type;  // "text/html; charset=utf-8"
  std::string_view bytes;
};

// The file for a request path such as "", "/", "index.html" or "/main.js"
// (an empty path or "/" is index.html). Anything else, including paths with
// further folders, is nullopt.
std::optional<PageFile> page_file(std::string_view path);

}  // namespace orvane::ui
