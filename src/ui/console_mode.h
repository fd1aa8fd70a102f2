// The client without a window: `rozivoveru --login` logs in with the saved
// settings (single ones overridden for the run by options, never saved),
// stays in the foreground, keeps the session up and logs in again when it
// drops, and says each change of state as one line with the local time on
// standard error, in the window's words.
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/callback.h"
#include "auth/module.h"
#include "common/result.h"
#include "config/config.h"

namespace ui {

// The options after --login.
struct ConsoleOptions {
  std::optional<std::string> method;  // "portal", "pppoe" or "8021x"
  std::optional<std::string> server;  // "HOST" or "HOST:PORT"
  std::optional<std::string> account;
  bool passwordStdin = false;  // the password is the first line of standard input
  bool verbose = false;        // also the engine's progress and diagnostics
};
// The error names the option at fault, in the console's words.
common::Result<ConsoleOptions> ParseConsoleOptions(const std::vector<std::string>& args);

// Durations of the console mode; the defaults are the product's.
struct ConsoleTimings {
  auth::Timings engine{};
  // The pause before the first login again after a session dropped; each
  // further one doubles it up to maxPause. A session that stayed online for
  // resetAfter starts again from firstPause.
  std::chrono::milliseconds firstPause{5000};
  std::chrono::milliseconds maxPause{300000};
  std::chrono::milliseconds resetAfter{3600000};
  // How long a logoff on request may take before the process ends anyway.
  std::chrono::milliseconds stopWait{5000};
  // How often a portal session looks whether the gateway sends it to the
  // portal page again (then the session is gone whatever the heartbeat says).
  std::chrono::milliseconds portalProbePeriod{60000};
};

class ConsoleMode : public auth::Callback {
 public:
  ConsoleMode(ConsoleOptions opts, ConsoleTimings timings, std::string configKey);
  ~ConsoleMode() override;

  // Runs until the session is logged off on request or cannot be had; the
  // exit status.
  int Run();
  // Logs off and ends Run (any thread; a signal's, the channel's).
  void RequestStop();
  // The channel's "status" answer (any thread).
  std::string StatusAnswer() const;

  // ---- reports of the engine (its tasks) ----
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
  void startLogin();
  int loop();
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

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool stopAsked_ = false;
  const std::shared_ptr<ProbeState> probe_ = std::make_shared<ProbeState>();
};

// `rozivoveru --logout` when no client runs: asks the portal of the saved
// settings to log the saved account off. The exit status: 0 logged off,
// 1 the request failed, 3 nothing to log off (no saved account, or a link
// method, whose connection only a running client holds).
int LogoutSavedAccount(const std::string& configKey);

// The console mode's durations from the test switches (see
// console_test_switches.cpp), the defaults where none is set.
ConsoleTimings ConsoleTimingsFromEnvironment();

}  // namespace ui
