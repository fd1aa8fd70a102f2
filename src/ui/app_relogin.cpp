// 自动登录: the login at start, and logging in again while the box is
// ticked, where the window follows the same session policy as the console
// mode. The policy decides; this file feeds it the window's reports and
// carries out its steps on the UI thread.
#include <chrono>
#include <mutex>

#include "common/strings.h"
#include "session/access_method.h"
#include "session/policy.h"
#include "ui/app.h"

namespace ui {

void App::startPolicy() {
  stopPolicy();
  policy_.emplace(reloginDurations_);
  // The login the user just started is the policy's first; its outcome
  // comes as a report.
  policy_->Handle({.kind = session::Event::Kind::Start}, session::Clock::now());
}

void App::loginAtStart() {
  if (!autoLoginCheck.checked || !savePwdCheck.checked) return;
  // Nothing to log in with: no dialog asks for it before anyone looks.
  if (common::TrimSpace(accountEntry.text).empty() || passwordEntry.text.empty()) return;
  if (session::AccessMethodFor(protocolRadio.selected).needsServer) {
    loginAtStartPending_ = true;  // applyPortalInfo logs in
    return;
  }
  onLogin();
}

void App::stopPolicy() {
  // A login, 注销 or unticking 自动登录 also ends the wait for the portal
  // setting.
  loginAtStartPending_ = false;
  policy_.reset();
  {
    std::lock_guard<std::mutex> lock(reloginTimer_->mu);
    ++reloginTimer_->armed;  // a timer that waits is no longer wanted
  }
  reloginTimer_->cv.notify_all();
}

void App::policyEvent(const session::Event& e) {
  if (!policy_) return;
  if (!autoLoginCheck.checked) {
    stopPolicy();
    return;
  }
  const session::Step step = policy_->Handle(e, session::Clock::now());
  if (step.finalRefusal) {
    infoLabel.SetText(infoLabel.text + " (服务器拒绝了用户名或密码, 不再自动重试)");
    stopPolicy();
    return;
  }
  if (step.reloginAfter) {
    infoLabel.SetText(infoLabel.text + " (" + session::PauseText(*step.reloginAfter) + "后重新登录)");
  }
  if (step.wakeAt) armRelogin(*step.wakeAt);
  if (step.action == session::Step::Do::Login && !isLoggingIn.load() && moduleStatus() == auth::kIdle) {
    // The form as it is now: what the user changed meanwhile counts.
    if (!beginLogin()) stopPolicy();
  }
}

void App::armRelogin(session::TimePoint at) {
  uint64_t mine;
  {
    std::lock_guard<std::mutex> lock(reloginTimer_->mu);
    mine = ++reloginTimer_->armed;
  }
  reloginTimer_->cv.notify_all();
  tasks_.Spawn([this, timer = reloginTimer_, mine, at] {
    std::unique_lock<std::mutex> lock(timer->mu);
    timer->cv.wait_until(lock, at, [&] { return timer->ending || timer->armed != mine; });
    if (timer->ending || timer->armed != mine) return;
    lock.unlock();
    onUi([this, timer, mine] {
      {
        std::lock_guard<std::mutex> lock(timer->mu);
        if (timer->armed != mine) return;  // stopped or armed again meanwhile
      }
      policyEvent({.kind = session::Event::Kind::Timer});
    });
  });
}

}  // namespace ui
