// Which login failures end an unattended run: the reports as the auth module
// words them for each method.
#include "session/refusal.h"

#include <gtest/gtest.h>

#include "auth/callback.h"

namespace {

TEST(IsCredentialRefusal, OnlyAnExplicitRefusalOfTheCredentialsIsFinal) {
  struct Case {
    int code;
    const char* message;
    bool final;
  } cases[] = {
      // The portal's password_error.
      {1, "登录失败: 用户名或密码错误", true},
      // Portal failures that may pass: an IP mismatch, a proxy page naming a
      // web address or an empty answer, an E-code, any other text.
      {2, "登录失败: IP地址错误", false},
      {3, "登录失败: 需要Web认证，请打开浏览器完成认证", false},
      {99, "登录失败: E2531: challenge expired", false},
      {99, "登录失败: <html><body>502 Bad Gateway</body></html>", false},
      {99, "登录失败: 用户不存在或已欠费", false},
      {0, "登录失败: 获取Challenge失败: Couldn't connect to server", false},
      {0, "登录已取消", false},
      {auth::kCodeSessionLost, auth::kTextSessionLost, false},
      // The link methods: the tools' "wrong password" answers are final, a
      // dial that failed for another reason is not.
      {1, "PPPoE认证失败: 用户名或密码错误 (691)", true},
      {3, "802.1X认证失败: 用户名或密码错误 (691)", true},
      {1, "PPPoE认证失败: 无法连接服务器", false},
      {1, "PPPoE拨号失败: exit status 4", false},
      {3, "802.1X认证失败: NetworkManager 未运行", false},
      // The same words elsewhere decide nothing.
      {0, "注销失败: 用户名或密码错误", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(session::IsCredentialRefusal(c.code, c.message), c.final);
  }
}

}  // namespace
