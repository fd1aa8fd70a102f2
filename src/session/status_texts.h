// The status and message lines the client shows, written once for the
// window (App) and the console mode, and the running client's answer to the
// channel's "status" request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/module.h"

namespace session {

// The status line.
inline constexpr const char* kTextIdle = "未连接";
inline constexpr const char* kTextLoggingIn = "正在登录...";
inline constexpr const char* kTextLoginFailed = "登录失败";
inline constexpr const char* kTextLoggingOut = "正在注销...";
inline constexpr const char* kTextError = "错误";
inline constexpr const char* kTextOnline = "已连接";
inline constexpr const char* kTextDisconnected = "已断开";
inline constexpr const char* kTextSearchingServer = "正在查找认证服务器...";
inline constexpr const char* kTextCheckingNetwork = "正在检测网络状态...";
// What 登录 says while the start-up search still shows its progress in the
// server field.
inline constexpr const char* kTextWaitForSearch = "正在查找认证服务器, 请稍候再登录";

// The server field shows start-up progress, not a server: such a text must
// never reach the settings file or the wire.
inline bool IsProgressText(std::string_view text) {
  return text == kTextSearchingServer || text == kTextCheckingNetwork;
}
// The message line.
// Where the auth module refuses a login because a logout is still waiting for its
// answer (the window disables 登录 then, so only a race gets here).
inline constexpr const char* kTextLogoutInProgress = "正在注销, 请稍候再登录";
inline constexpr const char* kTextLoginOk = "登录成功!";
inline constexpr const char* kTextLoggedOut = "已注销";

// The status line for the auth module's state.
inline const char* StatusTextFor(int64_t authStatus) {
  switch (authStatus) {
    case auth::kLoggingIn: return kTextLoggingIn;
    case auth::kOnline: return kTextOnline;
    case auth::kLoggingOut: return kTextLoggingOut;
    default: return kTextIdle;
  }
}

// The answer to "status" on the one-client channel: "online " or "offline ",
// then the status line ("online 已连接").
inline constexpr const char* kStatusOnline = "online";
inline constexpr const char* kStatusOffline = "offline";
inline std::string StatusAnswer(int64_t authStatus) {
  return std::string(authStatus == auth::kOnline ? kStatusOnline : kStatusOffline) + " " + StatusTextFor(authStatus);
}

}  // namespace session
