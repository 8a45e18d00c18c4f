// What the GTK web-view window shows its tests.
#pragma once

#include <string>

#include "platform/webview.h"

namespace orvane::platform::webview {

// The style sheet that puts a caption's colours on the window's title bar.
std::string caption_css(const Caption& caption);

}  // namespace orvane::platform::webview
