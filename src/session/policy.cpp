#include "session/policy.h"

#include <algorithm>

namespace session {

std::string PauseText(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s >= 1 ? std::to_string(s) + "秒" : std::to_string(d.count()) + "毫秒";
}

Step Policy::Handle(const Event& e, TimePoint now) {
  using K = Event::Kind;
  // Only a login that held, with nobody ending it, is watched; a timer or
  // the auth module's answer to a logoff changes nothing about that.
  if (e.kind != K::Timer && e.kind != K::LogoffAnswer) online_ = false;

  Step s;
  switch (e.kind) {
    case K::Start:
      loggingIn_ = true;
      s.action = Step::Do::Login;
      break;

    case K::StopAsked:
      if (!stopping_) s = beginStop(now);
      break;

    case K::LogoffAnswer:
      if (!stopping_) {
        // The logoff after the portal page came back: with nothing left on
        // the server to end, the next login is all there is to do.
        if (e.answer == LogoffAnswer::NotOnline || e.answer == LogoffAnswer::Refused) s = scheduleRelogin(now);
        break;
      }
      switch (e.answer) {
        case LogoffAnswer::Started:
        case LogoffAnswer::InProgress: loggingOff_ = true; break;
        case LogoffAnswer::NotOnline:
          // A login under way has been told to stop and says so itself;
          // otherwise there is nothing to end.
          if (!loggingIn_) s = Step{.action = Step::Do::Exit, .exitStatus = kExitLoggedOff};
          break;
        case LogoffAnswer::Refused: s = Step{.action = Step::Do::Exit, .exitStatus = kExitFailed}; break;
      }
      break;

    case K::Timer:
      if (stopping_) {
        if (stopBy_ && now >= *stopBy_) {
          s = Step{.action = Step::Do::Exit, .exitStatus = kExitFailed, .logoffTimedOut = true};
        }
      } else if (reloginAt_ && now >= *reloginAt_) {
        reloginAt_.reset();
        loggingIn_ = true;
        s.action = Step::Do::Login;
      }
      break;

    case K::LoginOk:
      loggingIn_ = false;
      onlineSince_ = now;
      // Online after all while stopping (the logoff came too early to find
      // the session): end this one too.
      if (stopping_) {
        s = beginStop(now);
      } else {
        online_ = true;
      }
      break;

    case K::Failed:
      loggingIn_ = false;
      if (stopping_) {
        // A logoff that failed, or the login that the stop cancelled.
        s = Step{.action = Step::Do::Exit, .exitStatus = loggingOff_ ? kExitFailed : kExitLoggedOff};
      } else if (e.finalRefusal) {
        s = Step{.action = Step::Do::Exit, .exitStatus = kExitRefused, .finalRefusal = true};
      } else {
        s = scheduleRelogin(now);
      }
      break;

    case K::PortalShown:
      // The session is gone at the gateway; what the server still holds of
      // it is logged off, and the outcome brings the next login.
      if (!stopping_) s.action = Step::Do::Logoff;
      break;

    case K::LoggedOff:
      loggingIn_ = false;
      if (stopping_) {
        s = Step{.action = Step::Do::Exit, .exitStatus = kExitLoggedOff};
      } else {
        // The link went down without being asked to.
        s = scheduleRelogin(now);
      }
      break;
  }
  return finish(s);
}

Step Policy::scheduleRelogin(TimePoint now) {
  if (onlineSince_ && now - *onlineSince_ >= d_.resetAfter) pause_ = d_.firstPause;
  onlineSince_.reset();
  reloginAt_ = now + pause_;
  Step s;
  s.reloginAfter = pause_;
  pause_ = std::min(pause_ * 2, d_.maxPause);
  return s;
}

Step Policy::beginStop(TimePoint now) {
  stopping_ = true;
  stopBy_ = now + d_.stopWait;
  reloginAt_.reset();
  return Step{.action = Step::Do::Logoff};
}

Step Policy::finish(Step s) const {
  if (s.action != Step::Do::Exit) s.wakeAt = stopping_ ? stopBy_ : reloginAt_;
  s.watch = online_;
  return s;
}

}  // namespace session
