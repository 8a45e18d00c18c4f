// The message box as the system's own, with the error icon, in front of
// other windows since it has no owner.
#include "platform/message_box.h"

#include "platform/windows/win_util.h"

namespace orvane::platform {

bool message_box(const std::string& caption, const std::string& text) {
  int rc = MessageBoxW(nullptr, win::wide(text).c_str(), win::wide(caption).c_str(),
                       MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
  return rc > 0;  // 0: no box could be shown (no desktop)
}

bool ask_yes_no(const std::string& caption, const std::string& text) {
  return MessageBoxW(nullptr, win::wide(text).c_str(), win::wide(caption).c_str(),
                     MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND | MB_TOPMOST) == IDYES;
}

}  // namespace orvane::platform
