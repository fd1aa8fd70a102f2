// The session policy as tables: each case feeds a run's events at given
// times and checks every step the policy answers. No auth module, no process, no
// waiting: the time is an argument.
#include "session/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace session {
namespace {

using namespace std::chrono_literals;
using K = Event::Kind;
using Do = Step::Do;

// The expected times follow from these values. Doubling from firstPause gives 5, 10, 20, 40, 80
// and 160 s; the next would be 320 s, so maxPause holds it at 300 s. A stop asked at 100 s must be
// over by 105 s because of stopWait. Changing a value here means working out the rows again.
constexpr Durations kDurations{.firstPause = 5s, .maxPause = 300s, .resetAfter = 3600s, .stopWait = 5s};

// One event at a time after the start, and the step expected for it.
struct Row {
  // An offset from the start, not from the row before. Rows of a case never go back in time, but
  // may share a time, as when the answer to a logoff comes in the same second as the request.
  Duration at;  // since the run began
  Event event;
  Do action;
  // Left empty, it must be empty in the step too. A timer that fires early therefore repeats
  // wakeAt but announces no new pause.
  std::optional<Duration> reloginAfter = std::nullopt;  // the back-off the step announces
  // A pending deadline has to be repeated by every step until it is met: a timer at 12 s during a
  // stop due by 15 s still expects 15 s.
  std::optional<Duration> wakeAt = std::nullopt;        // since the run began; none: no timer
  // Rows are filled by position, so a row that sets watch has to write a 0 here first.
  int exitStatus = 0;
  // Compared on every row, so leaving it out demands false. It is true where a login succeeds with
  // no stop pending; a login that lands after a stop gets a Logoff and false.
  bool watch = false;
};

// The same event also reports a cancelled login or a failed logoff, so its outcome depends on the
// rows before it: a 5 s pause after a first login failure, kExitFailed once a requested logoff has
// started.
Event failed(bool final = false) { return Event{.kind = K::Failed, .finalRefusal = final}; }
// Feeds back the result of a Logoff step as an event of its own. Started and InProgress leave the
// run waiting for LoggedOff, while NotOnline means no such event will follow.
Event answer(LogoffAnswer a) { return Event{.kind = K::LogoffAnswer, .answer = a}; }

struct Case {
  std::string name;
  // Order matters: all rows go to one policy, so removing or moving one changes what the later
  // ones should expect.
  std::vector<Row> rows;
};

// Gives failure messages a readable action name. With no default label, compilers that warn about
// unhandled enumerators can point out a new action.
std::string show(Do d) {
  switch (d) {
    case Do::Wait: return "Wait";
    case Do::Login: return "Login";
    case Do::Logoff: return "Logoff";
    case Do::Exit: return "Exit";
  }
  // Two actions missing from the switch would both become "?" and compare equal, hiding a
  // mismatch, so each new action needs its own case.
  return "?";
}

TEST(SessionPolicy, StepsOfWholeRuns) {
  // Several rows sit exactly on a limit. The login at 617 s lost at 4217 s lasted 3600 s, which
  // already counts as long enough to reset the pause, and a timer at the deadline itself acts,
  // where an earlier one only waits on.
  const Case cases[] = {
      {"a run that stays online and is stopped",
       {
           {0s, {K::Start}, Do::Login},
           {1s, {K::LoginOk}, Do::Wait, {}, {}, 0, /*watch=*/true},
           {100s, {K::StopAsked}, Do::Logoff, {}, 105s},
           {100s, answer(LogoffAnswer::Started), Do::Wait, {}, 105s},
           {101s, {K::LoggedOff}, Do::Exit, {}, {}, kExitLoggedOff},
       }},
      {"a passing failure is retried after a pause that doubles up to the most",
       {
           {0s, {K::Start}, Do::Login},
           {1s, failed(), Do::Wait, 5s, 6s},
           {3s, {K::Timer}, Do::Wait, {}, 6s},  // woken early: nothing yet
           {6s, {K::Timer}, Do::Login},
           {7s, failed(), Do::Wait, 10s, 17s},
           {17s, {K::Timer}, Do::Login},
           {18s, failed(), Do::Wait, 20s, 38s},
       }},
      {"the pause stops growing at its most",
       {
           {0s, {K::Start}, Do::Login},
           {0s, failed(), Do::Wait, 5s, 5s},
           {5s, {K::Timer}, Do::Login},
           {5s, failed(), Do::Wait, 10s, 15s},
           {15s, {K::Timer}, Do::Login},
           {15s, failed(), Do::Wait, 20s, 35s},
           {35s, {K::Timer}, Do::Login},
           {35s, failed(), Do::Wait, 40s, 75s},
           {75s, {K::Timer}, Do::Login},
           {75s, failed(), Do::Wait, 80s, 155s},
           {155s, {K::Timer}, Do::Login},
           {155s, failed(), Do::Wait, 160s, 315s},
           {315s, {K::Timer}, Do::Login},
           {315s, failed(), Do::Wait, 300s, 615s},
           {615s, {K::Timer}, Do::Login},
           {615s, failed(), Do::Wait, 300s, 915s},
       }},
      {"a session that held an hour starts the back-off afresh; a shorter one does not",
       {
           {0s, {K::Start}, Do::Login},
           {0s, failed(), Do::Wait, 5s, 5s},
           {5s, {K::Timer}, Do::Login},
           {6s, {K::LoginOk}, Do::Wait, {}, {}, 0, true},
           {606s, failed(), Do::Wait, 10s, 616s},  // lost after 10 minutes: the pause goes on doubling
           {616s, {K::Timer}, Do::Login},
           {617s, {K::LoginOk}, Do::Wait, {}, {}, 0, true},
           {4217s, failed(), Do::Wait, 5s, 4222s},  // held an hour: from the first pause again
       }},
      {"a refusal of the account or password ends the run at once",
       {
           {0s, {K::Start}, Do::Login},
           {1s, failed(/*final=*/true), Do::Exit, {}, {}, kExitRefused},
       }},
      {"a link going down by itself brings a new login",
       {
           {0s, {K::Start}, Do::Login},
           {1s, {K::LoginOk}, Do::Wait, {}, {}, 0, true},
           {50s, {K::LoggedOff}, Do::Wait, 5s, 55s},
           {55s, {K::Timer}, Do::Login},
       }},
      {"the portal page again: what the server holds is logged off, then a new login",
       {
           {0s, {K::Start}, Do::Login},
           {1s, {K::LoginOk}, Do::Wait, {}, {}, 0, true},
           {60s, {K::PortalShown}, Do::Logoff},
           {60s, answer(LogoffAnswer::Started), Do::Wait},
           {61s, {K::LoggedOff}, Do::Wait, 5s, 66s},
           {66s, {K::Timer}, Do::Login},
       }},
      {"the portal page again with nothing left on the server",
       {
           {0s, {K::Start}, Do::Login},
           {1s, {K::LoginOk}, Do::Wait, {}, {}, 0, true},
           {60s, {K::PortalShown}, Do::Logoff},
           {60s, answer(LogoffAnswer::NotOnline), Do::Wait, 5s, 65s},
       }},
      {"a stop during a login waits for the login's own end",
       {
           {0s, {K::Start}, Do::Login},
           {1s, {K::StopAsked}, Do::Logoff, {}, 6s},
           {1s, answer(LogoffAnswer::NotOnline), Do::Wait, {}, 6s},
           {2s, failed(), Do::Exit, {}, {}, kExitLoggedOff},  // the cancelled login
       }},
      {"a stop while waiting to log in again ends at once",
       {
           {0s, {K::Start}, Do::Login},
           {1s, failed(), Do::Wait, 5s, 6s},
           {2s, {K::StopAsked}, Do::Logoff, {}, 7s},
           {2s, answer(LogoffAnswer::NotOnline), Do::Exit, {}, {}, kExitLoggedOff},
       }},
      {"a login that lands after the stop is logged off too",
       {
           {0s, {K::Start}, Do::Login},
           {1s, {K::StopAsked}, Do::Logoff, {}, 6s},
           {1s, answer(LogoffAnswer::NotOnline), Do::Wait, {}, 6s},
           {2s, {K::LoginOk}, Do::Logoff, {}, 7s},
           {2s, answer(LogoffAnswer::Started), Do::Wait, {}, 7s},
           {3s, {K::LoggedOff}, Do::Exit, {}, {}, kExitLoggedOff},
       }},
      {"a logoff on request that fails or takes too long ends with status 1",
       {
           {0s, {K::Start}, Do::Login},
           {1s, {K::LoginOk}, Do::Wait, {}, {}, 0, true},
           {10s, {K::StopAsked}, Do::Logoff, {}, 15s},
           {10s, answer(LogoffAnswer::Started), Do::Wait, {}, 15s},
           {12s, {K::Timer}, Do::Wait, {}, 15s},
           {15s, {K::Timer}, Do::Exit, {}, {}, kExitFailed},
       }},
      {"a failed logoff on request",
       {
           {0s, {K::Start}, Do::Login},
           {1s, {K::LoginOk}, Do::Wait, {}, {}, 0, true},
           {10s, {K::StopAsked}, Do::Logoff, {}, 15s},
           {10s, answer(LogoffAnswer::Started), Do::Wait, {}, 15s},
           {11s, failed(), Do::Exit, {}, {}, kExitFailed},
       }},
      {"the auth module refusing the logoff on request",
       {
           {0s, {K::Start}, Do::Login},
           {1s, {K::LoginOk}, Do::Wait, {}, {}, 0, true},
           {10s, {K::StopAsked}, Do::Logoff, {}, 15s},
           {10s, answer(LogoffAnswer::Refused), Do::Exit, {}, {}, kExitFailed},
       }},
      {"a second stop changes nothing; the portal page while stopping is ignored",
       {
           {0s, {K::Start}, Do::Login},
           {1s, {K::LoginOk}, Do::Wait, {}, {}, 0, true},
           {10s, {K::StopAsked}, Do::Logoff, {}, 15s},
           {10s, answer(LogoffAnswer::InProgress), Do::Wait, {}, 15s},
           {11s, {K::StopAsked}, Do::Wait, {}, 15s},
           {11s, {K::PortalShown}, Do::Wait, {}, 15s},
           {12s, {K::LoggedOff}, Do::Exit, {}, {}, kExitLoggedOff},
       }},
  };

  // Read once, only as an origin. Every time passed on is t0 plus an offset, so the results don't
  // depend on when or how fast the test runs.
  const TimePoint t0 = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new policy for each case keeps a grown pause or a pending stop from leaking into the next.
    Policy policy(kDurations);
    int i = 0;
    for (const Row& r : c.rows) {
      // Counts from 0, so "row 2" in a failure is the third line of the case.
      SCOPED_TRACE("row " + std::to_string(i++));
      const Step s = policy.Handle(r.event, t0 + r.at);
      // EXPECT lets the remaining rows run after a mismatch. Since they build on the same policy,
      // later failures in a case may only follow from the first.
      EXPECT_EQ(show(s.action), show(r.action));
      EXPECT_EQ(s.reloginAfter, r.reloginAfter);
      // Turns the row's offset into a point in time: 105s becomes t0 + 105s. An empty offset must
      // match an empty wakeAt, so an unexpected timer fails as well.
      EXPECT_EQ(s.wakeAt, r.wakeAt ? std::optional<TimePoint>(t0 + *r.wakeAt) : std::nullopt);
      // The status is compared for Exit alone; the 0 in other rows claims nothing about the step.
      if (r.action == Do::Exit) {
        EXPECT_EQ(s.exitStatus, r.exitStatus);
      }
      EXPECT_EQ(s.watch, r.watch);
    }
  }
}

}  // namespace
}  // namespace session
