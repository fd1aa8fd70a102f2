#include "session/refusal.h"

#include "common/strings.h"

namespace session {

bool IsCredentialRefusal(int code, const std::string& message) {
  // The portal's "password_error" is the one refusal code of the portal
  // that names the credentials (code 1 of its login answers).
  if (code == 1 && common::HasPrefix(message, "登录失败: ")) return true;
  // The link methods' tools say it in words, which their readers turn into
  // this text (the PPPoE and 802.1X errors, e.g. error 691).
  const bool link = common::HasPrefix(message, "PPPoE认证失败: ") || common::HasPrefix(message, "802.1X认证失败: ");
  return link && common::Contains(message, "用户名或密码错误");
}

}  // namespace session
