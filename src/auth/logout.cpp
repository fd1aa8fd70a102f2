// Logging off: cancel a running portal login, stop the heartbeat, then hang
// up the link-layer method or ask the portal to log the account off.
#include <mutex>
#include <thread>

#include "auth/keepalive.h"
#include "auth/answers.h"
#include "auth/module.h"
#include "common/strings.h"
#include "crypto/encode.h"
#include "links/dot1x.h"
#include "links/pppoe.h"

namespace auth {

common::MaybeError AuthModule::Logout() {
  std::unique_lock lk(mu);
  // Fired on every call, so a login still under way stops at its next look.
  if (!loginCancel->fired()) loginCancel->fire();
  auto result = startLogout();
  lk.unlock();
  // A watched link's watcher ends now rather than at its next look.
  wakeLinkWatch();
  return result;
}

common::MaybeError AuthModule::EndSession(const Settings& settings, const std::string& account) {
  std::unique_lock lk(mu);
  if (!quietLocked()) return "a session of this client is under way";
  cur_ = settings;
  Account = account;
  // The portal's session, taken as ours for its logout.
  AuthStatus = kOnline;
  return startLogout();
}

common::MaybeError AuthModule::startLogout() {
  if (logoutRunning) return kErrLogoutInProgress;
  if (AuthStatus != kOnline && !cur_.UsePPPoE && !cur_.Use8021x) return kErrNotOnline;

  // Lock order allows this: the module's lock before the heartbeat's. Stop
  // never waits for a beat.
  if (keepalive) keepalive->Stop();

  // The hang-up waits for the link method's own lock, which a dial holds
  // while it runs, so it goes to a task of its own and the caller (the
  // window) never waits; the fired signal has already told the dial to end.
  if (cur_.UsePPPoE && pppoeAuth) {
    pppoeAuth->Cancel();  // takes no lock: ends the dial's tool at once
    logoutRunning = true;
    AuthStatus = kLoggingOut;
    tasks_.Spawn([this, sentFor = session, p = pppoeAuth] { linkLogoutTask(sentFor, p); });
    return std::nullopt;
  }
  if (cur_.Use8021x && auth8021x) {
    auth8021x->Cancel();
    logoutRunning = true;
    AuthStatus = kLoggingOut;
    tasks_.Spawn([this, sentFor = session, a = auth8021x] { linkLogoutTask(sentFor, a); });
    return std::nullopt;
  }

  AuthStatus = kLoggingOut;
  logoutRunning = true;
  const uint64_t sentFor = session;
  tasks_.Spawn([this, sentFor] { portalLogoutTask(sentFor); });
  return std::nullopt;
}

template <typename Link>
void AuthModule::linkLogoutTask(uint64_t sentFor, std::shared_ptr<Link> link) {
  // Reports "PPPoE已断开" / "802.1X已断开" itself, which makes the state idle
  // and ends the logout in the same step.
  link->Logout();
  // Should the object not have reported, the logout still ends here, unless
  // a new login has begun meanwhile.
  std::unique_lock lk(mu);
  if (session == sentFor && logoutRunning) {
    AuthStatus = kIdle;
    logoutRunning = false;
  }
}

std::pair<std::string, std::string> AuthModule::portalLogoutRequest() {
  std::shared_lock lk(mu);
  const Settings& s = cur_;
  if (s.AuthMode == kModePortal) {
    return {"/cgi-bin/mirn_portal",
            "action=logout&username=" + crypto::URLEncode(crypto::MirnEncodeAccount(Account, s.AccountEncodeIdx)) +
                "&ac_id=" + s.PortalACID +
                "&type=" + (s.CustomServerPort == 0 ? std::string("1") : std::to_string(s.ClientType))};
  }
  if (s.AuthMode == kModeOlderXor) return {"/cgi-bin/do_radius_logout", ""};
  return {"/cgi-bin/do_logout", ""};
}

void AuthModule::portalLogoutTask(uint64_t sentFor) {
  const auto [path, body] = portalLogoutRequest();
  auto answer = sendAuthRequest(path, body);

  // The outcome belongs to the session it was sent for; a later login is
  // left alone (Login refuses while this runs, so that is a safeguard).
  if (!answer) {
    return settle(
        [&] {
          logoutRunning = false;
          return session == sentFor;
        },
        [&](Callback& c) { c.OnError(0, "注销失败: " + answer.error()); });
  }
  // Any answer counts as logged off; "logout_ok" only picks the wording.
  const std::string message = logoutMessage(*answer);
  settle(
      [&] {
        logoutRunning = false;
        if (session != sentFor) return false;
        AuthStatus = kIdle;
        return true;
      },
      [&](Callback& c) { c.OnLogoutSuccess(0, message); });
}

}  // namespace auth
