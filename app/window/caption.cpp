#include <string>

#include "app/window/window.h"

namespace orvane::window {

CaptionColors caption_colors(std::string_view theme) {
  if (theme == "dark") return {"#070914", "#F7F8FF", "#070914", true};
  return {"#F3F5FF", "#101426", "#D6DCF5", false};
}

std::string caption_css(std::string_view theme) {
  const CaptionColors c = caption_colors(theme);
  const std::string bg(c.background), fg(c.text), border(c.border);
  return "headerbar.orvane-caption, headerbar.orvane-caption:backdrop {"
         " background: " + bg + "; background-image: none; color: " + fg + ";"
         " border-color: " + border + "; box-shadow: none; }\n"
         "headerbar.orvane-caption .title, headerbar.orvane-caption button,"
         " headerbar.orvane-caption button image { color: " + fg + "; }\n"
         "headerbar.orvane-caption button:hover { background: alpha(" + fg + ", 0.12); background-image: none;"
         " border-color: transparent; box-shadow: none; }\n"
         "window.orvane-main decoration { border: 1px solid " + border + "; }\n";
}

}  // namespace orvane::window
