// The operating system this build is for, fixed when it is compiled: code that
// takes a different path on another system asks this constant, never the
// machine it happens to run on.
#pragma once

namespace orvane::platform {

enum class System { Linux, Windows };

#if defined(_WIN32)
inline constexpr System kThisSystem = System::Windows;
#else
inline constexpr System kThisSystem = System::Linux;
#endif

}  // namespace orvane::platform
