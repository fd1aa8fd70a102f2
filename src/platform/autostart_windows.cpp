// Starting with the user's session on Windows: a value under the user's Run
// key, which Explorer starts at log-on. The user's own key needs no
// administrator rights; a value is replaced in one step.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kValueName[] = L"rozivoveru";

// A Windows path cannot hold a double quote, so quotes around it are enough
// for a path with blanks.
std::wstring command(const std::string& exePath) { return L"\"" + Widen(exePath) + L"\" " + Widen(kStartMinimizedArg); }

std::string failure(const char* what, LSTATUS status) {
  wchar_t* buf = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring msg = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ')) msg.pop_back();
  return std::string(what) + " HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\rozivoveru: " +
         (msg.empty() ? "Windows error " + std::to_string(status) : Narrow(msg));
}

}  // namespace

common::MaybeError SetStartWithSystem(bool on, const std::string& exePath) {
  if (!on) {
    const LSTATUS st = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName);
    if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) return std::nullopt;
    return failure("remove", st);
  }
  if (exePath.empty()) return std::string("the program's own path is unknown");
  const std::wstring cmd = command(exePath);
  HKEY key = nullptr;
  LSTATUS st = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (st != ERROR_SUCCESS) return failure("open", st);
  st = ::RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                        static_cast<DWORD>((cmd.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  if (st != ERROR_SUCCESS) return failure("write", st);
  return std::nullopt;
}

StartEntry StartWithSystemEntry(const std::string& exePath) {
  DWORD bytes = 0;
  LSTATUS st = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  if (st == ERROR_FILE_NOT_FOUND) return StartEntry::kNone;
  if (st != ERROR_SUCCESS || bytes < sizeof(wchar_t)) return StartEntry::kOther;
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  st = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
  if (st != ERROR_SUCCESS) return StartEntry::kOther;
  value.resize(wcsnlen(value.c_str(), value.size()));
  // Paths differ in case only when they name the same file.
  return ::CompareStringOrdinal(value.c_str(), -1, command(exePath).c_str(), -1, TRUE) == CSTR_EQUAL
             ? StartEntry::kCurrent
             : StartEntry::kOther;
}

}  // namespace platform
