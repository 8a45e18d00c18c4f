// Bringing another process's top-level window to the front on Windows.
#include "platform/window_focus.h"

#include <string>

#include "platform/windows/win_util.h"

namespace orvane::platform {
namespace {

// State of one EnumWindows pass, which consider receives through its LPARAM: pid and preferred go
// in, taken and fallback come out. preferred is only a view, so its text must outlive the pass.
struct Search {
  DWORD pid = 0;
  std::string_view preferred;
  HWND taken = nullptr;
  HWND fallback = nullptr;
};

// Returning TRUE moves on to the next top-level window; FALSE ends the enumeration.
BOOL CALLBACK consider(HWND hwnd, LPARAM data) {
  auto& search = *reinterpret_cast<Search*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(hwnd, &owner);
  if (owner != search.pid || !IsWindowVisible(hwnd)) return TRUE;
  wchar_t buffer[128] = {};
  const int length = GetWindowTextW(hwnd, buffer, 128);
  const std::string title = win::utf8(std::wstring_view(buffer, length > 0 ? static_cast<size_t>(length) : 0));
  // A prefix match: "Orvane Connect" takes "Orvane Connect - Pixel". An empty preference would
  // match every title, so it is left to the fallback.
  if (!search.preferred.empty() && title.rfind(search.preferred, 0) == 0) {
    search.taken = hwnd;
    return FALSE;
  }
  // Keeps the first titled window but goes on looking, since a preferred one may still follow.
  if (search.fallback == nullptr && !title.empty()) search.fallback = hwnd;
  return TRUE;
}

// Windows lets only the foreground thread hand the foreground on: for the
// time of the call this thread shares the input state of the foreground
// window's thread and of the target's.
bool force_foreground(HWND target) {
  HWND current = GetForegroundWindow();
  if (current == nullptr) return false;
  const DWORD self = GetCurrentThreadId();
  const DWORD foreground_thread = GetWindowThreadProcessId(current, nullptr);
  const DWORD target_thread = GetWindowThreadProcessId(target, nullptr);
  // A thread cannot attach to itself; the flag makes sure only an attachment made here is undone
  // below.
  const bool attached_foreground =
      self != foreground_thread && AttachThreadInput(self, foreground_thread, TRUE) != FALSE;
  bool raised = false;
  if (self == target_thread || foreground_thread == target_thread) {
    BringWindowToTop(target);
    raised = SetForegroundWindow(target) != FALSE;
  } else {
    const bool attached_target = AttachThreadInput(self, target_thread, TRUE) != FALSE;
    BringWindowToTop(target);
    raised = SetForegroundWindow(target) != FALSE;
    if (attached_target) AttachThreadInput(self, target_thread, FALSE);
  }
  if (attached_foreground) AttachThreadInput(self, foreground_thread, FALSE);
  // The target may be in front even when the call reported failure.
  return raised || GetForegroundWindow() == target;
}

}  // namespace

bool focus_process_window(uint32_t pid, std::string_view preferred_title) {
  if (pid == 0) return false;
  Search search;
  search.pid = pid;
  search.preferred = preferred_title;
  EnumWindows(consider, reinterpret_cast<LPARAM>(&search));
  HWND window = search.taken != nullptr ? search.taken : search.fallback;
  if (window == nullptr) return false;
  // SetForegroundWindow does not restore a minimised window, so this comes first.
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  // Input states are joined only once the plain request is refused.
  if (SetForegroundWindow(window)) return true;
  return force_foreground(window);
}

}  // namespace orvane::platform
