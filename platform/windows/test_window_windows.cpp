// A program with one top-level window, for the window focus tests:
//   orvane_test_window TITLE [minimised]
// shows a window titled TITLE (an empty text: no title), minimised when asked,
// prints "ready" once it is shown and runs until killed or for a minute.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring title = argc > 1 ? argv[1] : L"";
  const bool minimised = argc > 2 && std::wstring(argv[2]) == L"minimised";
  WNDCLASSW wc{};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OrvaneTestWindow";
  if (!RegisterClassW(&wc)) return 2;
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 100, 100, 300, 200, nullptr,
                              nullptr, wc.hInstance, nullptr);
  if (hwnd == nullptr) {
    std::printf("no window: error %lu\n", GetLastError());
    return 3;
  }
  ShowWindow(hwnd, minimised ? SW_SHOWMINNOACTIVE : SW_SHOWNOACTIVATE);
  std::printf("ready\n");
  std::fflush(stdout);
  SetTimer(hwnd, 1, 60000, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER) break;
    DispatchMessageW(&msg);
  }
  return 0;
}
