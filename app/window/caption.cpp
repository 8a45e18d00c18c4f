/*
 * Picks the title bar colours by an exact, case-sensitive match on "dark".
 */
#include "app/window/window.h"

namespace orvane::window {

CaptionColors caption_colors(std::string_view theme) {
  if (theme == "dark") return {"#070914", "#F7F8FF", "#070914", true};
  return {"#F3F5FF", "#101426", "#D6DCF5", false};
}

}  // namespace orvane::window
