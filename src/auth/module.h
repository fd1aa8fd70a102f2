// The one authentication object of the process. Callers hand it settings
// (Configure), start and end sessions (Login, Logout) and read its state
// (Status, Snapshot); it reports through the Callback it was given. Its
// fields and its lock are its own.
//
// Settings and sessions: Configure never disturbs a session. Taken while the
// module is idle, the settings count at once; taken while a login, a session
// or a logout is under way, they wait for the next Login. A session keeps
// the settings it was opened with, so its logout and its heartbeat reach the
// server that opened it.
//
// Lock order inside the package: a link method's lock, then the report lock,
// then mu, then the heartbeat's lock. mu is never held across a request, a
// tool run or a report. Every background task belongs to the module, which
// waits for them when it goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "auth/callback.h"
#include "auth/modes.h"
#include "auth/settings.h"
#include "common/result.h"
#include "common/signal.h"
#include "common/tasks.h"
#include "net/http.h"

namespace links {
class AuthPPPoE;
class Auth8021x;
class LinkReports;
}  // namespace links

namespace auth {

class Keepalive;
class AuthModuleTestPeer;  // tests only: reaches the state no verb shows

// Durations that tests shorten; the defaults are the product's.
struct Timings {
  std::chrono::milliseconds keepaliveFirstWait{10000};
  std::chrono::milliseconds keepalivePeriod{50000};
  std::chrono::milliseconds keepaliveDeadline{5000};
  std::chrono::milliseconds dialPause{200};
  // How often an established PPPoE or 802.1X link is looked at, through the
  // same tools that made it, to notice a drop nobody asked for.
  std::chrono::milliseconds linkWatchPeriod{15000};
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
// What Login answers while a login runs.
inline constexpr const char* kErrLoginInProgress = "login already in progress";

// Status of a login.
enum : int64_t { kIdle = 0, kLoggingIn = 1, kOnline = 2, kLoggingOut = 3 };

// The module's state at one moment, for a window or a status line.
struct State {
  int64_t AuthStatus = kIdle;
  bool loginRunning = false;   // a login's outcome is still to come
  bool logoutRunning = false;  // a logout's outcome is still to come
  // The settings and account of the current (or last) session, as they
  // were when it was opened.
  Settings session;
  std::string Account;
  int64_t LoginUserID = 0;
  std::string PortalUserIP;  // the client address the server reported
  // Over https: the public key of the certificate the portal showed to the
  // current (or last) session's login; empty over http.
  std::string ServerKey;
};

class AuthModule {
 public:
  AuthModule();
  explicit AuthModule(Timings t);
  ~AuthModule();
  AuthModule(const AuthModule&) = delete;
  AuthModule& operator=(const AuthModule&) = delete;

  // ---- settings and reports ----
  // The settings of the next login (at once when idle; see the top).
  void Configure(Settings s);
  // The settings the next login will use.
  Settings Configured() const;
  // Where the reports go; waits for a report in flight, so the old callback
  // is not called after this returns.
  void SetCallback(Callback* cb);

  // ---- sessions ----
  // Starts a login with the configured settings and returns at once; the
  // outcome arrives as a report. The account stays with the session (its
  // logout names it); the password is used by the login alone.
  common::MaybeError Login(const std::string& account, const std::string& password);
  common::MaybeError Logout();
  // Asks the portal of settings to end the account's session, one this
  // process did not open (a client started after the one that logged in
  // went away). Refused while a session of our own runs.
  common::MaybeError EndSession(const Settings& settings, const std::string& account);

  // ---- state ----
  int64_t Status() const;
  State Snapshot() const;

  // Loads the server's error-message translations from its side port.
  void FetchErrorMessages(const std::string& host);

  // ---- wire steps of the current login (also used by tests and tools) ----
  common::Result<std::string> getChallenge(const std::string& account);
  common::Result<std::string> buildLoginCmd(const std::string& account, const std::string& password);
  common::Result<std::string> buildPortalLoginCmd(const std::string& account, const std::string& password);
  common::Result<std::string> sendAuthRequest(const std::string& path, const std::string& body);
  void handleLoginResponse(const std::string& answer);
  std::string translateError(const std::string& answer);

  const Timings timings;

 private:
  friend class Keepalive;
  friend class AuthModuleTestPeer;
  class LinkSink;

  // Runs the action with the callback when one is set, without mu held.
  void safeCallback(const std::function<void(Callback&)>& action);
  // A change of the module's fields and the report that tells of it, as one
  // step: change runs under the exclusive lock (returning false declines,
  // and nothing is reported), the report right after it, and no other
  // step's report can come between the two. So reports always arrive in
  // the order of the changes they describe.
  void settle(const std::function<bool()>& change, const std::function<void(Callback&)>& report);

  // The same as the public handleLoginResponse for a login that a Logout
  // may have cancelled: the cancel and the move to online are decided under
  // one lock, so a Logout either finds the session online (and ends it) or
  // cancels it here, where the session the server has just opened is
  // logged off again.
  void handleLoginResponse(const std::string& answer, const common::Signal& cancel);

  // The heartbeat's answer said the server no longer knows the session that
  // was opened under the number sentFor: unless that session has ended or
  // been replaced meanwhile, the module goes idle, stops the heartbeat and
  // reports OnError(kCodeSessionLost). Called by the heartbeat's task.
  void SessionUnknownToServer(uint64_t sentFor);

  // Reports of the link methods: state change, then the report to the window.
  void LinkProgress(const std::string& message);
  void LinkUp(const std::string& message);
  void LinkDown(const std::string& message);

  void portalLoginTask(common::Signal signal, std::string account, std::string password);
  // mine: the session number Login gave the task.
  void pppoeLoginTask(uint64_t mine, common::Signal signal, std::shared_ptr<links::AuthPPPoE> p, std::string account,
                      std::string password);
  void eapolLoginTask(uint64_t mine, common::Signal signal, std::shared_ptr<links::Auth8021x> a, std::string account,
                      std::string password);
  void endLinkLogin(uint64_t mine);
  // After a link login that held: looks at the link every linkWatchPeriod
  // until the session mine ends or is replaced, and reports a drop
  // (OnError(kCodeLinkLost, lostText)). Runs on the login's own task.
  template <typename Link>
  void watchLink(uint64_t mine, const common::Signal& signal, const std::shared_ptr<Link>& link, const char* lostText);
  // Wakes the link watchers, which then look whether their session still
  // stands; after a Logout, a new Login and when the module goes.
  void wakeLinkWatch();
  // A logout of what is online now; call with mu held exclusively.
  common::MaybeError startLogout();
  void portalLogoutTask(uint64_t sentFor);
  // The hang-up of a link method, off the caller's thread.
  template <typename Link>
  void linkLogoutTask(uint64_t sentFor, std::shared_ptr<Link> link);
  // Path and body of the portal logout request for the current session.
  std::pair<std::string, std::string> portalLogoutRequest();
  void reportError(int code, const std::string& message);
  // "scheme://host[:port]path" from the current settings; call with mu held.
  std::string urlFor(const std::string& path) const;
  // The client of a portal request: plain http, or https checking the
  // pinned key when there is one, else learning the key the server shows.
  net::Client clientFor(bool https, const std::string& pinnedKey) const;
  // Nothing is under way: no login, no session, no logout.
  bool quietLocked() const;
  // What the link methods report to.
  links::LinkReports* linkReports();

  // Guards every field below.
  mutable std::shared_mutex mu;

  Settings cur_;        // of the current (or last) session, read by the wire steps
  Settings next_;       // what Configure set last; the next Login takes it
  std::string Account;  // the current session's account
  int64_t AuthStatus = kIdle;
  int64_t LoginUserID = 0;
  std::string PortalUserIP;
  std::string ServerKey;
  std::string Challenge;  // bytes of the current token
  std::map<std::string, std::string> ErrorMessages;
  std::shared_ptr<Keepalive> keepalive;
  std::shared_ptr<links::Auth8021x> auth8021x;
  std::shared_ptr<links::AuthPPPoE> pppoeAuth;
  Callback* callback = nullptr;
  net::Client httpClient;
  common::Signal loginCancel;
  bool loginRunning = false;
  // From a Logout that has something to end until its outcome is reported.
  bool logoutRunning = false;
  // Moves on with every Login; a logout's outcome acts only while the
  // number it was sent under is still current.
  uint64_t session = 0;

  std::recursive_mutex reportMu_;
  // Only around the link watchers' wait, never together with mu by them.
  std::mutex linkWatchMu_;
  std::condition_variable linkWatchCv_;
  // What the link methods report to; it passes their reports on to us.
  std::unique_ptr<LinkSink> linkSink_;
  // Last, so the tasks are joined before any member they use goes.
  common::TaskGroup tasks_;
};

// The shared HTTPS client for portal requests, made once on first use.
const net::Client& sharedHTTPSClient();

}  // namespace auth
