// The client without a window: `rozivoveru --login` logs in with the saved
// settings (single ones overridden for the run by options, never saved),
// stays in the foreground, keeps the session up and logs in again when it
// drops, and says each change of state as one line with the local time on
// standard error, in the window's words. What it does after each event is
// the session policy's decision (session/policy.h); this file wires the
// policy to the auth module, the portal probe and the terminal.
//
// It ends with
//   0  logged off on request (a stop signal, or "logout" on the channel);
//   1  the logoff on request failed, or no server was found;
//   2  the server refused the account or password (never tried again, so an
//      account is never locked by retries), or the settings lack what a
//      login needs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/callback.h"
#include "auth/module.h"
#include "common/result.h"
#include "config/config.h"
#include "discovery/probes.h"
#include "session/policy.h"
#include "session/test_switches.h"

namespace console {

// The options after --login.
struct ConsoleOptions {
  std::optional<std::string> method;  // "portal", "pppoe" or "8021x"
  std::optional<std::string> server;  // "HOST" or "HOST:PORT"
  std::optional<std::string> account;
  bool passwordStdin = false;  // the password is the first line of standard input
  bool verbose = false;        // also the auth module's progress and diagnostics
};
// The error names the option at fault, in the console's words.
common::Result<ConsoleOptions> ParseConsoleOptions(const std::vector<std::string>& args);

// Durations of the console mode; the defaults are the product's
// (session::TimingsFromEnvironment reads the test switches).
using ConsoleTimings = session::Timings;

class ConsoleMode : public auth::Callback {
 public:
  ConsoleMode(ConsoleOptions opts, ConsoleTimings timings, std::string configKey);
  ~ConsoleMode() override;

  // Runs until the session is logged off on request or cannot be had; the
  // exit status.
  int Run();
  // What a logoff on request came to: nothing when the session was ended
  // (or there was none), else why it was not.
  using StopDone = std::function<void(const common::MaybeError&)>;
  // Logs off and ends Run (any thread; a signal's, the channel's). done,
  // when given, is called on Run's thread with the outcome as the run ends.
  void RequestStop(StopDone done = {});
  // The channel's "status" answer (any thread).
  std::string StatusAnswer() const;

  // ---- reports of the auth module (its tasks) ----
  void OnError(int code, const std::string& message) override;
  void OnLoginSuccess(int code, const std::string& message) override;
  void OnLogoutSuccess(int code, const std::string& message) override;
  void OnStatus(const std::string& message) override;

 private:
  struct Event {
    enum Kind { LoginOk, Error, LogoutOk, Progress, PortalShown } kind;
    int code = 0;
    std::string message;
  };
  void push(Event e);
  // Reads the settings, the options and standard input into the module;
  // an exit status when a login cannot even start.
  std::optional<int> prepare();
  // The portal server by discovery, tried again after each pause until
  // found; nothing when a stop was asked for meanwhile.
  std::optional<discovery::PortalDiscoveryInfo> discoverWithBackoff();
  void startLogin();
  int loop();
  // Hands one event to the policy and carries out the steps it answers
  // (a logoff's immediate answer goes back to the policy at once); the exit
  // status when the run ends.
  std::optional<int> act(session::Policy& policy, session::Event e);
  // Says an auth module report on the terminal and hands it to the policy.
  std::optional<int> onReport(session::Policy& policy, const Event& e);
  // What the probe's thread shares with the mode. The thread is detached (a
  // probe may take its full timeout, and the mode's end does not wait for
  // it), so it holds the state, and queues an event only while ending is
  // not set, under the state's lock. Lock order: this lock, then mu_.
  struct ProbeState {
    std::mutex mu;
    std::condition_variable cv;
    bool probing = false;  // a portal session is online: the probe looks
    bool ending = false;   // the mode is going: the thread ends
  };
  // While a portal session is online, asks the probes every
  // portalProbePeriod and queues PortalShown when a gateway redirects.
  static void probeLoop(std::shared_ptr<ProbeState> state, ConsoleMode* mode, std::chrono::milliseconds period);
  void setProbing(bool on);

  const ConsoleOptions opts_;
  const ConsoleTimings timings_;
  config::ConfigManager configMgr_;
  std::unique_ptr<auth::AuthModule> module_;
  std::string account_, password_;
  // The saved portal, when this run logs in to it: a login that succeeds
  // there marks it as logged in to and keeps an https portal's key.
  bool toSavedPortal_ = false;
  void rememberTrustedPortal();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool stopAsked_ = false;
  std::vector<StopDone> stopDone_;
  // Read and written by Run's thread only.
  std::string lastError_;     // the last error line said, for the outcome
  bool stopHandled_ = false;  // the stop was handed to the policy
  std::optional<session::TimePoint> wakeAt_;
  const std::shared_ptr<ProbeState> probe_ = std::make_shared<ProbeState>();
};

// `rozivoveru --logout` when no client runs: asks the portal of the saved
// settings to log the saved account off. The exit status: 0 logged off,
// 1 the request failed, 3 nothing to log off (no saved account, or a link
// method, whose connection only a running client holds).
int LogoutSavedAccount(const std::string& configKey);

}  // namespace console
