// A modal error message box without an owner window, for programs that have
// no window of their own to report in (the engine's fatal errors).
#pragma once

#include <string>

namespace orvane::platform {

// Shows the box and returns once the user closed it. Returns false, showing
// nothing, where no desktop is available.
bool message_box(const std::string& caption, const std::string& text);

// A question with Yes and No, the question icon, no owner window. True only
// when the user answered Yes; false for No, a closed box, or no desktop.
bool ask_yes_no(const std::string& caption, const std::string& text);

}  // namespace orvane::platform
