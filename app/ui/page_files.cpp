/*
 * Looks up a request path in a fixed table of four embedded files and returns the matching entry,
 * whose views point into the program's own data.
 */
#include "app/ui/page_files.h"

#include <array>
#include <cstddef>

extern const unsigned char orvane_page_index_html[];
extern const std::size_t orvane_page_index_html_size;
extern const unsigned char orvane_page_main_js[];
extern const std::size_t orvane_page_main_js_size;
extern const unsigned char orvane_page_styles_css[];
extern const std::size_t orvane_page_styles_css_size;
extern const unsigned char orvane_page_icon_png[];
extern const std::size_t orvane_page_icon_png_size;

namespace orvane::ui {
namespace {

// The size is passed along because the bytes need not end in a NUL and a PNG may contain some.
std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

std::optional<PageFile> page_file(std::string_view path) {
  // The table is local, but the views in a returned copy refer to static arrays and stay valid.
  const std::array<PageFile, 4> files{{
      {"index.html", "text/html; charset=utf-8", bytes_of(orvane_page_index_html, orvane_page_index_html_size)},
      {"main.js", "text/javascript; charset=utf-8", bytes_of(orvane_page_main_js, orvane_page_main_js_size)},
      {"styles.css", "text/css; charset=utf-8", bytes_of(orvane_page_styles_css, orvane_page_styles_css_size)},
      {"icon.png", "image/png", bytes_of(orvane_page_icon_png, orvane_page_icon_png_size)},
  }};
  // Strips one slash only: "//index.html" becomes "/index.html", which matches no name.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& f : files) {
    if (f.name == path) return f;
  }
  return std::nullopt;
}

}  // namespace orvane::ui
