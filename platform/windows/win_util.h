// Small helpers shared by the Windows implementation files: UTF-8 <-> UTF-16
// at every system call, the system's error texts, deadlines.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/deadline.h"

namespace orvane::platform::win {

// UTF-16 of UTF-8 text; invalid sequences become U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string utf8(std::wstring_view utf16);

// A path from UTF-8 text (the narrow form every module of ours uses).
inline std::filesystem::path path_of(std::string_view utf8_text) { return std::filesystem::path(wide(utf8_text)); }

// The system's description of an error code (GetLastError, WSAGetLastError),
// without the trailing line break; the number when the system has none.
std::string error_text(DWORD code);
inline std::string last_error_text() { return error_text(GetLastError()); }

inline HANDLE as_handle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
inline intptr_t as_intptr(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

// Milliseconds for a wait of `limit`, rounded up so a wake-up never comes
// early; never INFINITE.
inline DWORD wait_millis(std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace orvane::platform::win
