// Desktop hand-offs on Windows: the shell opens folders and web addresses
// (ShellExecuteW) and shows a file selected in Explorer
// (SHOpenFolderAndSelectItems).
#include "platform/shell.h"

#include "platform/windows/win_util.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace orvane::platform {

namespace {

fs::path absolute_of(const std::string& path) {
  std::error_code ec;
  fs::path given = win::path_of(path);
  auto abs = fs::absolute(given, ec);
  return ec ? given : abs.lexically_normal();
}

// The shell's handlers may be COM objects, which ShellExecuteW expects the
// calling thread to have set up (Microsoft's documentation asks for it):
// commands run on worker threads that have not. A thread already set up
// otherwise keeps its own.
struct ShellApartment {
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ShellApartment() {
    if (SUCCEEDED(init)) CoUninitialize();
  }
};

bool shell_open(const std::wstring& target) {
  ShellApartment com;
  auto rc = reinterpret_cast<intptr_t>(
      ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return rc > 32;  // smaller values are the shell's error codes
}

bool starts_with_ignoring_case(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool open_folder(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  fs::path folder = absolute_of(path);
  // Only a folder: the shell would run a program handed to it here.
  if (!fs::is_directory(folder, ec)) return false;
  return shell_open(folder.wstring());
}

bool open_address(const std::string& url) {
  // Web addresses only: anything else handed to the shell could start a program.
  if (!starts_with_ignoring_case(url, "https://") && !starts_with_ignoring_case(url, "http://")) return false;
  return shell_open(win::wide(url));
}

bool reveal_file(const std::string& path) {
  if (path.empty()) return false;
  fs::path full = absolute_of(path);
  bool shown = false;
  {
    ShellApartment com;
    if (PIDLIST_ABSOLUTE item = ILCreateFromPathW(full.c_str())) {
      shown = SUCCEEDED(SHOpenFolderAndSelectItems(item, 0, nullptr, 0));
      ILFree(item);
    }
  }
  // The file is gone or Explorer did not answer: open its folder instead.
  return shown || open_folder(win::utf8(full.parent_path().wstring()));
}

}  // namespace orvane::platform
