// Logging off: cancel a running portal login, stop the heartbeat, then hang
// up the link-layer method or ask the portal to log the account off.
#include <mutex>
#include <thread>

#include "auth/keepalive.h"
#include "auth/module.h"
#include "common/strings.h"
#include "crypto/encode.h"
#include "links/dot1x.h"
#include "links/pppoe.h"

namespace auth {

common::Error AuthModule::Logout() {
  std::unique_lock lk(mu);
  // Fired on every call, so a portal login still asking for its challenge
  // stops at its next look.
  if (!cancelChan->fired()) cancelChan->fire();

  if (AuthStatus != kOnline && !UsePPPoE && !Use8021x) return kErrNotOnline;

  // Lock order allows this: the module's lock before the heartbeat's.
  if (keepalive) keepalive->Stop();

  // The link-method objects take their own lock and then the module's, so
  // the module's lock is released around their hang-up.
  if (UsePPPoE && pppoeAuth) {
    auto p = pppoeAuth;
    lk.unlock();
    p->Logout();
    lk.lock();
    AuthStatus = kIdle;
    return std::nullopt;
  }
  if (Use8021x && auth8021x) {
    auto a = auth8021x;
    lk.unlock();
    a->Logout();
    lk.lock();
    AuthStatus = kIdle;
    return std::nullopt;
  }

  AuthStatus = kLoggingOut;
  std::thread([this] { portalLogoutTask(); }).detach();
  return std::nullopt;
}

void AuthModule::portalLogoutTask() {
  std::string path, body;
  {
    std::shared_lock lk(mu);
    if (AuthMode == kModePortal) {
      path = "/cgi-bin/mirn_portal";
      body = "action=logout&username=" + crypto::URLEncode(crypto::MirnEncodeAccount(Account, AccountEncodeIdx)) +
             "&ac_id=" + PortalACID + "&type=" + (CustomServerPort == 0 ? std::string("1") : std::to_string(ClientType));
    } else if (AuthMode == kModeOlderXor) {
      path = "/cgi-bin/do_radius_logout";
    } else {
      path = "/cgi-bin/do_logout";
    }
  }

  auto answer = sendAuthRequest(path, body);
  if (!answer) return reportError(0, "注销失败: " + answer.error());

  setAuthStatus(kIdle);
  // Any answer counts as logged off; "logout_ok" only picks the wording.
  const std::string message = common::Contains(*answer, "logout_ok") ? std::string("注销成功") : *answer;
  safeCallback([&](Callback& c) { c.OnLogoutSuccess(0, message); });
}

}  // namespace auth
