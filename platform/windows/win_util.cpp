#include "platform/windows/win_util.h"

#include <fcntl.h>
#include <io.h>

#include <climits>

namespace orvane::platform::win {

namespace {

// Standard streams in binary mode, as on Linux: the C runtime opens them in
// text mode whatever the default for files is, and would turn every "\n" a
// program prints into "\r\n" (and read "\r\n" back as "\n"). Every
// program that uses this folder links this file.
[[maybe_unused]] const bool kBinaryStandardStreams = [] {
  for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
  return true;
}();

}  // namespace

std::wstring wide(std::string_view utf8_text) {
  if (utf8_text.empty() || utf8_text.size() > INT_MAX) return {};
  const int in_size = static_cast<int>(utf8_text.size());
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), in_size, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), in_size, out.data(), size);
  return out;
}

std::string utf8(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  const int in_size = static_cast<int>(utf16.size());
  int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_size, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_size, out.data(), size, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = utf8(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

}  // namespace orvane::platform::win
