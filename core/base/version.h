// The product's version: the desktop app and the mirroring engine are shipped
// together and report the same number.
#pragma once

#include <string_view>

namespace orvane {

inline constexpr std::string_view kProductVersion = "1.0.0";

}  // namespace orvane
