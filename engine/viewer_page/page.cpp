/*
 * Returns views straight onto byte arrays linked into the program, without copying; the arrays
 * have static storage, so the views stay valid.
 */
#include "engine/viewer_page/page.h"

#include <cstddef>

extern const unsigned char orvane_viewer_page_html[];
extern const std::size_t orvane_viewer_page_html_size;
extern const unsigned char orvane_viewer_logo_png[];
extern const std::size_t orvane_viewer_logo_png_size;

namespace orvane::engine::viewer_page {

std::string_view page_template() {
  return {reinterpret_cast<const char*>(orvane_viewer_page_html), orvane_viewer_page_html_size};
}

std::string_view logo_png() {
  // The explicit size is needed because PNG data contains zero bytes.
  return {reinterpret_cast<const char*>(orvane_viewer_logo_png), orvane_viewer_logo_png_size};
}

}  // namespace orvane::engine::viewer_page
