// A notice for a person at the desktop, where there is no window to show
// it in: a message box.
#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace platform {

bool ShowNotice(const std::string& title, const std::string& body) {
  return ::MessageBoxW(nullptr, Widen(body).c_str(), Widen(title).c_str(), MB_OK | MB_ICONINFORMATION) != 0;
}

}  // namespace platform
