// When to log in again, how long to wait before it, and when to give up: the
// decisions of a client that keeps a session up with nobody watching, as a
// step function. A front (the console mode, the window) feeds it what
// happened and the time it happened, and carries out the step it answers:
// start a login, log off, wait, or end. It touches no auth module, no clock and
// no thread, so every decision can be tested as a table.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace session {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::milliseconds;

// The durations of the policy; the defaults are the product's.
struct Durations {
  // The pause before the first login again after a session dropped or a
  // login failed for a reason that may pass; each further one doubles it up
  // to maxPause. A session that stayed online for resetAfter starts again
  // from firstPause.
  Duration firstPause{5000};
  Duration maxPause{300000};
  Duration resetAfter{3600000};
  // How long a logoff on request may take before the run ends anyway; at
  // least one request's time-out (the auth module's is 10 s).
  Duration stopWait{12000};
};

// What the auth module answered at once when it was asked to log off.
enum class LogoffAnswer {
  Started,     // the logoff runs; its outcome follows as LoggedOff or Failed
  NotOnline,   // nothing to end (a login under way has been told to stop)
  InProgress,  // a logoff already runs; its outcome follows
  Refused,     // the auth module refused for another reason
};

struct Event {
  enum class Kind {
    Start,         // the run begins
    LoginOk,       // a login succeeded
    Failed,        // a login or a logoff failed, or the session was lost
    LoggedOff,     // a logoff ended (ours, or a link method going down)
    PortalShown,   // the gateway sends the machine to the portal page again
    StopAsked,     // the user (a signal, the channel) asks to log off and end
    LogoffAnswer,  // the auth module's immediate answer to a Logoff step
    Timer,         // the wake-up time of the last step has come
  };
  Kind kind = Kind::Start;
  // Failed: the server refused the account or the password; trying again
  // would only lock the account.
  bool finalRefusal = false;
  LogoffAnswer answer = LogoffAnswer::Started;  // LogoffAnswer only
};

struct Step {
  enum class Do {
    Wait,    // nothing to do now
    Login,   // start a login
    Logoff,  // ask the auth module to log off; feed its answer back
    Exit,    // end the run with exitStatus
  };
  Do action = Do::Wait;
  int exitStatus = 0;
  // Why, for the front's words: a new login was scheduled after this pause;
  // the run ends for a final refusal; the logoff on request took too long.
  std::optional<Duration> reloginAfter;
  bool finalRefusal = false;
  bool logoffTimedOut = false;
  // When the front must send a Timer event; none: only events wake it.
  std::optional<TimePoint> wakeAt;
  // A session is online and nobody is ending it: watch it for drops.
  bool watch = false;
};

// A pause in the words of both fronts: "5秒", "300毫秒".
std::string PauseText(Duration d);

// The exit statuses of a run.
inline constexpr int kExitLoggedOff = 0;  // logged off on request
inline constexpr int kExitFailed = 1;     // the logoff on request failed or timed out
inline constexpr int kExitRefused = 2;    // the server refused the account or password

class Policy {
 public:
  explicit Policy(Durations d = {}) : d_(d), pause_(d.firstPause) {}

  Step Handle(const Event& e, TimePoint now);

 private:
  Step scheduleRelogin(TimePoint now);
  Step beginStop(TimePoint now);
  Step finish(Step s) const;

  const Durations d_;
  Duration pause_;
  std::optional<TimePoint> onlineSince_, reloginAt_, stopBy_;
  bool stopping_ = false;    // a stop was asked for and acted on
  bool loggingOff_ = false;  // and the auth module took the logoff
  bool loggingIn_ = false;   // a login's outcome is still to come
  bool online_ = false;      // a login held and nobody is ending it
};

}  // namespace session
