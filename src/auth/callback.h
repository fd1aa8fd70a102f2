#pragma once

#include <cstdint>
#include <string>

namespace auth {

// OnError codes beyond the login refusals of answers.h (1, 2, 3, 99): a
// session that was online has ended without a logout asked for here (the
// heartbeat's answer says the server no longer knows it). The module is idle
// again when this arrives.
inline constexpr int kCodeSessionLost = 10;
// Its message, as the window's message line shows it.
inline constexpr const char* kTextSessionLost = "连接已断开: 服务器已注销本次在线会话";

// A PPPoE or 802.1X link that was up has gone down without a hang-up asked
// for here (the cable pulled, the access server ending the dial): the
// module is idle again when this arrives. Its message names the method.
inline constexpr int kCodeLinkLost = 11;
inline constexpr const char* kTextPPPoELost = "连接已断开: PPPoE拨号连接已中断";
inline constexpr const char* kText8021xLost = "连接已断开: 802.1X认证连接已中断";

// An https portal showed a certificate whose public key is not the one
// remembered from the first login that succeeded there: nothing was sent.
// The message carries net::kTextKeyMismatch.
inline constexpr int kCodeKeyChanged = 12;

// What the window learns from the authentication module. Calls arrive on
// background tasks.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual void OnError(int code, const std::string& message) = 0;
  virtual void OnLoginSuccess(int code, const std::string& message) = 0;
  virtual void OnLogoutSuccess(int code, const std::string& message) = 0;
  virtual void OnStatus(const std::string& message) = 0;
};

}  // namespace auth
