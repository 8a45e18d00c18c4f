// Hand-offs to the desktop: open a folder or web address, show a file selected.
// None of these wait for the program they start to finish; a failure is
// reported only as false. `open_folder` waits a moment for the opener's
// verdict where the system gives one (xdg-open's exit code; explorer.exe's
// means nothing, so there only a failed start counts).
#pragma once

#include <string>

namespace orvane::platform {

bool open_folder(const std::string& path);
bool open_address(const std::string& url);
bool reveal_file(const std::string& path);

}  // namespace orvane::platform
