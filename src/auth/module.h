// The one authentication object of the process: server settings,
// credentials, access method, login state, the heartbeat and link-method
// objects it owns, its HTTP clients and its lock.
//
// Lock order: a link-method object's lock, then the report lock, then mu,
// then the heartbeat's lock. mu is never held across a request, a tool run
// or a report. Every background task belongs to the module, which waits for
// them when it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <string>

#include "auth/callback.h"
#include "auth/modes.h"
#include "common/result.h"
#include "common/signal.h"
#include "common/tasks.h"
#include "links/link_reports.h"
#include "net/http.h"

namespace links {
class AuthPPPoE;
class Auth8021x;
}  // namespace links

namespace auth {

class Keepalive;

// Durations that tests shorten; the defaults are the product's.
struct Timings {
  std::chrono::milliseconds keepaliveFirstWait{10000};
  std::chrono::milliseconds keepalivePeriod{50000};
  std::chrono::milliseconds keepaliveDeadline{5000};
  std::chrono::milliseconds dialPause{200};
  // The module's plain-HTTP client: whole request, and connection set-up.
  std::chrono::milliseconds httpTimeout{10000};
  std::chrono::milliseconds httpConnectTimeout{5000};
};

// What Logout answers when there is no session to end (and no link method
// chosen); a login still running has been told to stop all the same.
inline constexpr const char* kErrNotOnline = "not online";
// What Login answers while a logout is still waiting for its outcome: the
// late outcome would otherwise land on the new login.
inline constexpr const char* kErrLogoutInProgress = "logout in progress";

// Status of a login, as AuthStatus holds it.
enum : int64_t { kIdle = 0, kLoggingIn = 1, kOnline = 2, kLoggingOut = 3 };

class AuthModule : public links::LinkReports {
 public:
  AuthModule();
  explicit AuthModule(Timings t);
  ~AuthModule() override;
  AuthModule(const AuthModule&) = delete;
  AuthModule& operator=(const AuthModule&) = delete;

  // ---- settings and reports ----
  void SetServerConfig(const std::string& host, int64_t port);
  void SetCredentials(const std::string& account, const std::string& password);
  void SetCallback(Callback* cb);
  // Runs the action with the callback when one is set, without mu held.
  void safeCallback(const std::function<void(Callback&)>& action);
  // A change of the module's fields and the report that tells of it, as one
  // step: change runs under the exclusive lock (returning false declines,
  // and nothing is reported), the report right after it, and no other
  // step's report can come between the two. So reports always arrive in
  // the order of the changes they describe.
  void settle(const std::function<bool()>& change, const std::function<void(Callback&)>& report);

  // ---- login and logout ----
  common::Error Login(const std::string& account, const std::string& password);
  common::Error Logout();

  // The heartbeat's answer said the server no longer knows the session that
  // was opened under the number sentFor: unless that session has ended or
  // been replaced meanwhile, the module goes idle, stops the heartbeat and
  // reports OnError(kCodeSessionLost). Called by the heartbeat's task.
  void SessionUnknownToServer(uint64_t sentFor);

  // ---- wire steps (also used by tests and tools) ----
  common::Result<std::string> getChallenge(const std::string& account);
  common::Result<std::string> buildLoginCmd(const std::string& account, const std::string& password);
  common::Result<std::string> buildPortalLoginCmd(const std::string& account, const std::string& password);
  common::Result<std::string> sendAuthRequest(const std::string& path, const std::string& body);
  void handleLoginResponse(const std::string& answer);
  // The same for a login that a Logout may have cancelled: the cancel and
  // the move to online are decided under one lock, so a Logout either
  // finds the session online (and ends it) or cancels it here, where the
  // session the server has just opened is logged off again.
  void handleLoginResponse(const std::string& answer, const common::Signal& cancel);
  std::string translateError(const std::string& answer);
  void FetchErrorMessages(const std::string& host);

  // The lock guarding every field below. Writers take it exclusively.
  mutable std::shared_mutex mu;

  std::string ServerIP;
  int64_t ServerPort = 80;
  std::string Account;
  std::string Password;
  int64_t AuthMode = 0;
  int64_t PasswordMode = 1;
  int64_t ClientType = 2;
  int64_t IPv6AuthMode = 0;
  int64_t AccountEncodeIdx = 0;
  int64_t CustomServerPort = 0;
  std::string PortalACID;
  bool UseHTTPS = false;
  std::string PortalSwitchIP;
  std::string PortalUserIP;
  std::string PortalESSID;
  bool AllowNatPostIP = false;
  bool PortalIPFmtInt = false;
  bool AutoOffline = false;
  bool DisableExpendProto = false;
  bool AutoUseEncryptKeeplive = true;
  bool NotPostHostMac = false;
  int64_t AuthStatus = kIdle;
  int64_t LoginUserID = 0;
  uint32_t OnlineIP = 0;
  std::string Challenge;  // bytes of the current token
  int64_t TimeDiff = 0;
  int64_t TimeDiffIPv6 = 0;
  std::string ClientIP;
  std::string ClientIPv6;
  std::string BindServerIP;
  std::string BindServerIPv6;
  std::string MacAddr;
  std::map<std::string, std::string> ErrorMessages;
  std::shared_ptr<Keepalive> keepalive;
  bool Use8021x = false;
  bool UsePPPoE = false;
  std::shared_ptr<links::Auth8021x> auth8021x;
  std::shared_ptr<links::AuthPPPoE> pppoeAuth;
  Callback* callback = nullptr;
  net::Client httpClient;
  common::Signal cancelChan;
  bool loginRunning = false;
  // From a Logout that has something to end until its outcome is reported.
  bool logoutRunning = false;
  // Moves on with every Login; a logout's outcome acts only while the
  // number it was sent under is still current.
  uint64_t session = 0;

  const Timings timings;

 private:
  // Reports of the link methods: state change, then the report to the window.
  void LinkProgress(const std::string& message) override;
  void LinkUp(const std::string& message) override;
  void LinkDown(const std::string& message) override;

  void portalLoginTask(common::Signal signal, std::string account, std::string password);
  // mine: the session number Login gave the task.
  void pppoeLoginTask(uint64_t mine, common::Signal signal, std::shared_ptr<links::AuthPPPoE> p, std::string account,
                      std::string password);
  void eapolLoginTask(uint64_t mine, common::Signal signal, std::shared_ptr<links::Auth8021x> a, std::string account,
                      std::string password);
  void endLinkLogin(uint64_t mine);
  void portalLogoutTask(uint64_t sentFor);
  // The hang-up of a link method, off the caller's thread.
  template <typename Link>
  void linkLogoutTask(uint64_t sentFor, std::shared_ptr<Link> link);
  // Path and body of the portal logout request for the current settings.
  std::pair<std::string, std::string> portalLogoutRequest();
  void reportError(int code, const std::string& message);
  // "scheme://host[:port]path" from the current settings; call with mu held.
  std::string urlFor(const std::string& path) const;
  const net::Client& clientFor(bool https);

  std::recursive_mutex reportMu_;
  // Last, so the tasks are joined before any member they use goes.
  common::TaskGroup tasks_;
};

// The shared HTTPS client for portal requests, made once on first use.
const net::Client& sharedHTTPSClient();

}  // namespace auth
