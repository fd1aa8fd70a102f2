// Windows only: the value under the user's Run key, read back with the
// registry's own call.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value "rozivoveru" under HKCU's Run key; none when it is not there.
std::optional<std::wstring> runValue() {
  wchar_t data[2048];
  DWORD bytes = sizeof data;
  const LSTATUS st = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"rozivoveru", RRF_RT_REG_SZ, nullptr, data, &bytes);
  if (st == ERROR_FILE_NOT_FOUND) return std::nullopt;
  EXPECT_EQ(st, ERROR_SUCCESS);
  if (st != ERROR_SUCCESS) return std::wstring(L"<unreadable>");
  return std::wstring(data);
}

TEST(WindowsAutostart, TheRunValueStartsTheProgramMinimizedAndGoesWhenUnticked) {
  // The test machine's own entry, if any, comes back afterwards.
  const std::optional<std::wstring> before = runValue();
  const std::string programs[] = {"C:\\Program Files\\上网认证\\rozivoveru.exe", "D:\\roz\\rozivoveru.exe"};
  for (const std::string& exe : programs) {
    SCOPED_TRACE(exe);
    ASSERT_EQ(SetStartWithSystem(true, exe), std::nullopt);
    EXPECT_EQ(runValue(), L"\"" + Widen(exe) + L"\" --minimized");
    EXPECT_EQ(StartWithSystemEntry(exe), StartEntry::kCurrent);
    EXPECT_EQ(StartWithSystemEntry("C:\\old\\rozivoveru.exe"), StartEntry::kOther);

    ASSERT_EQ(SetStartWithSystem(false, exe), std::nullopt);
    EXPECT_EQ(runValue(), std::nullopt);
    EXPECT_EQ(StartWithSystemEntry(exe), StartEntry::kNone);
    EXPECT_EQ(SetStartWithSystem(false, exe), std::nullopt) << "removing what is not there is no error";
  }
  if (before) {
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"rozivoveru", REG_SZ, before->c_str(),
                      static_cast<DWORD>((before->size() + 1) * sizeof(wchar_t)));
  }
}

}  // namespace
}  // namespace platform
