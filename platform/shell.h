// Hand-offs to the desktop: open a folder or web address, show a file selected.
// None of these wait for the program they start; start failures are ignored
// and reported only as false.
#pragma once

#include <string>

namespace orvane::platform {

bool open_folder(const std::string& path);
bool open_address(const std::string& url);
bool reveal_file(const std::string& path);

}  // namespace orvane::platform
