// Random sequences of what a user does with the window (登录, 注销, 清除配置,
// another method, another server text, hiding and showing the window),
// against the bundled server with slow and refusing answers mixed in and a
// stand-in nmcli for PPPoE. After each sequence settles, what the window
// shows must be true: it matches the server's view and the heartbeat, the
// buttons match the state, and no report came for an action that a later
// one had superseded. The UI thread's longest wait is measured.
//
// The seed of each run is in the test's name (and printed on failure); a
// longer soak: ROZ_SEQUENCE_SOAK=<number of seeds>.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "auth/keepalive.h"
#include "auth/module.h"
#include "links/link_fixtures.h"
#include "links/wired_iface.h"
#include "support/module_peer.h"
#include "support/portal_server.h"
#include "support/thread_waits_linux.h"
#include "ui/dispatch.h"
#include "ui/portal_app_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The reports of the module, passed on to the window, and the user's
// presses, in one log in the order they happened.
class Tap : public auth::Callback {
 public:
  // A press is logged before the window acts on it (its report may come
  // before the press returns); NotStarted follows when nothing was started.
  enum Kind { PressLogin, LoginNotStarted, PressLogout, LogoutNotStarted, LoginSuccess, LogoutSuccess, Error };
  struct Event {
    Kind kind;
    std::string text;
  };

  ui::App* app = nullptr;

  void OnError(int code, const std::string& m) override {
    add({Error, m});
    app->OnError(code, m);
  }
  void OnLoginSuccess(int code, const std::string& m) override {
    add({LoginSuccess, m});
    app->OnLoginSuccess(code, m);
  }
  void OnLogoutSuccess(int code, const std::string& m) override {
    add({LogoutSuccess, m});
    app->OnLogoutSuccess(code, m);
  }
  void OnStatus(const std::string& m) override { app->OnStatus(m); }

  void add(Event e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

const char* kindName(Tap::Kind k) {
  switch (k) {
    case Tap::PressLogin: return "press 登录";
    case Tap::LoginNotStarted: return "登录 started nothing";
    case Tap::PressLogout: return "press 注销";
    case Tap::LogoutNotStarted: return "注销 started nothing";
    case Tap::LoginSuccess: return "OnLoginSuccess";
    case Tap::LogoutSuccess: return "OnLogoutSuccess";
    case Tap::Error: return "OnError";
  }
  return "?";
}

// Every report must answer an action still waiting for one: a login
// success a 登录 that no later 注销 superseded, a logout success a 注销.
// Empty when the log keeps to that; otherwise what broke it.
std::string checkReports(const std::vector<Tap::Event>& log) {
  bool loginPending = false, logoutPending = false, logoutCoversLogin = false;
  bool loginBefore = false, logoutBefore = false;  // as they were before the last press
  for (size_t i = 0; i < log.size(); ++i) {
    const Tap::Event& e = log[i];
    const std::string at = "event " + std::to_string(i) + " (" + kindName(e.kind) + " " + e.text + ")";
    switch (e.kind) {
      case Tap::PressLogin:
        loginBefore = loginPending;
        loginPending = true;
        break;
      case Tap::LoginNotStarted: loginPending = loginBefore; break;
      case Tap::PressLogout:
        logoutBefore = logoutPending;
        logoutPending = true;
        logoutCoversLogin = loginPending;
        break;
      case Tap::LogoutNotStarted: logoutPending = logoutBefore; break;
      case Tap::LoginSuccess:
        if (!loginPending) return at + ": no 登录 waits for it";
        // A login that started after a 注销 still in flight would meet its
        // late answer; one that was already under way may still come up,
        // and the 注销 then ends it.
        if (logoutPending && !logoutCoversLogin) return at + ": a logout was still in flight";
        loginPending = false;
        break;
      case Tap::LogoutSuccess:
        if (!logoutPending) return at + ": no 注销 waits for it";
        logoutPending = false;
        loginPending = false;
        break;
      case Tap::Error:
        if (e.text.rfind("注销失败", 0) == 0) {
          logoutPending = false;
        } else {
          loginPending = false;
        }
        break;
    }
  }
  return {};
}

// A window's App with the bundled server and the stand-in nmcli.
class WindowWithServer : public portaltest::PortalAppTest {
 protected:
  void SetUp() override {
    PortalAppTest::SetUp();
    testsupport::PortalServerOptions o;
    o.accounts = {{"demo", "demo123"}};
    server.emplace(o);
    ASSERT_FALSE(server->start());
    // PPPoE through NetworkManager, with a stand-in nmcli whose dial takes
    // as long as the dial-time file says and whose link state is a file.
    net.add("eth0", "1\n", "52:54:00:12:34:56\n");
    links::SetNetClassDir(net.path());
    setDialSeconds("0.05");
    tools.tool("nmcli",
               "[ \"$1\" = --wait ] && shift 2\n"
               "case \"$1 $2\" in\n"
               "  'connection up') sleep \"$(cat " +
                   Q(dialFile()) + ")\"; echo up > " + Q(linkFile()) +
                   ";;\n"
                   "  'connection down') echo down > " +
                   Q(linkFile()) +
                   ";;\n"
                   // The list of active profiles: ours while the link is up.
                   "  '-t -f') grep -q '^up' " +
                   Q(linkFile()) +
                   " && echo tamrix-pppoe;;\n"
                   "esac\nexit 0");
  }
  void TearDown() override {
    PortalAppTest::TearDown();
    links::SetNetClassDir(links::kSysClassNet);
  }

  static std::string Q(const std::string& s) { return linktest::StandIns::quote(s); }
  std::string dialFile() const { return tools.keep("dial-seconds"); }
  std::string linkFile() const { return tools.keep("link-state"); }
  void setDialSeconds(const std::string& s) { platform::WriteFile(dialFile(), s, 0644); }
  bool linkUp() const {
    auto r = platform::ReadFile(linkFile());
    return r && r->rfind("up", 0) == 0;
  }
  std::string serverText() const { return server->addr() + ":" + std::to_string(server->portalPort()); }

  // Runs one piece of the UI thread's work and keeps the longest time it
  // spent blocked (not the time a busy machine kept it from a core).
  template <typename F>
  void onUiThread(F&& f, const char* what = "runPending") {
    const testsupport::ThreadWaits waits;
    f();
    const Clock::duration took = waits.blocked();
    if (took > longest) {
      longest = took;
      longestWhat = what;
    }
  }
  // Lets the UI thread run what the tasks posted, for a while.
  void pump(std::chrono::milliseconds d) {
    const Clock::time_point end = Clock::now() + d;
    do {
      onUiThread([] { ui::runPending(); });
      std::this_thread::sleep_for(2ms);
    } while (Clock::now() < end);
  }

  int64_t status(ui::App& app) { return app.authModule->Status(); }
  bool engineBusy(ui::App& app) {
    const auth::State st = app.authModule->Snapshot();
    return st.loginRunning || st.logoutRunning;
  }
  bool windowBusy(ui::App& app) {
    return app.statusLabel.text == "正在登录..." || app.statusLabel.text == "正在注销..." || !app.dialogs.empty();
  }

  void pressLogout(ui::App& app) {
    onUiThread(
        [&] {
          tap.add({Tap::PressLogout, ""});
          app.onLogout();
          if (app.statusLabel.text != "正在注销...") tap.add({Tap::LogoutNotStarted, ""});
        },
        "注销");
  }

  // The window as the program starts it, with short heartbeat periods,
  // after start-up's search (which finds nothing on loopback) has ended.
  ui::App& startApp(std::chrono::milliseconds httpTimeout = 5s) {
    ui::AppOptions opts;
    opts.timings.keepaliveFirstWait = 1ms;
    opts.timings.keepalivePeriod = 30ms;
    opts.timings.keepaliveDeadline = 300ms;
    opts.timings.dialPause = 1ms;
    opts.timings.httpTimeout = httpTimeout;
    ui::App& app = makeApp(opts);
    app.assetsDownloaded = true;  // no branding downloads in the way
    tap.app = &app;
    app.authModule->SetCallback(&tap);
    EXPECT_TRUE(ui::waitUntil([&] { return !app.dialogs.empty() || app.statusLabel.text == "未连接"; }, 20s));
    while (!app.dialogs.empty()) app.answerDialog(false);
    app.serverEntry.SetText(serverText());
    app.accountEntry.SetText("demo");
    app.passwordEntry.SetText("demo123");
    return app;
  }

  // One random action of a user, as the window allows it.
  void act(ui::App& app, std::mt19937& rng, std::ostringstream& trace) {
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    switch (pick(11)) {
      case 10:
        // A quick second click: 注销 and, as soon as the window lets it, 登录.
        if (!app.logoutBtn.enabled) break;
        trace << "注销+登录 ";
        pressLogout(app);
        pump(std::chrono::milliseconds(pick(20)));
        [[fallthrough]];
      case 0:
      case 1:
      case 2:
        if (!app.loginBtn.enabled) break;
        trace << "登录 ";
        app.accountEntry.SetText("demo");
        app.passwordEntry.SetText(pick(6) == 0 ? "wrong" : "demo123");
        onUiThread(
            [&] {
              tap.add({Tap::PressLogin, ""});
              app.onLogin();
              // Input missing, or the auth module refused. (Reports reach the window
              // through the queue, so nothing has moved the status on yet.)
              if (app.statusLabel.text != "正在登录...") tap.add({Tap::LoginNotStarted, ""});
            },
            "登录");
        break;
      case 3:
      case 4:
        if (!app.logoutBtn.enabled) break;
        trace << "注销 ";
        pressLogout(app);
        break;
      case 5:
        trace << "清除配置 ";
        onUiThread([&] { app.onClearConfig(); }, "清除配置");
        break;
      case 6: {
        const char* choice = pick(3) == 0 ? "PPPoE" : "Portal";
        trace << choice << " ";
        onUiThread([&] { app.protocolRadio.SetSelected(choice); }, "method");
        break;
      }
      case 7: {
        const int which = pick(4);
        const std::string text = which == 0 ? "127.0.0.1:1" : which == 1 ? "" : serverText();
        trace << "server[" << text << "] ";
        app.serverEntry.SetText(text);
        break;
      }
      case 8: {
        // The server or the dial turns slow, or back to normal.
        const int which = pick(5) == 0 ? 4 : pick(4);
        nlohmann::json routes = nlohmann::json::object();
        if (which == 0) routes["challenge"] = {{"delay_ms", 700}};
        if (which == 1) routes["login"] = {{"delay_ms", 700}};
        if (which == 2) routes["logout"] = {{"delay_ms", 700}};
        setDialSeconds(which == 3 ? "1.5" : "0.05");
        trace << "scenario" << which << " ";
        ASSERT_FALSE(server->setScenario({{"routes", routes}}));
        break;
      }
      case 9:
        if (app.windowShown) {
          trace << "hide ";
          app.windowShown = false;
        } else {
          trace << "show ";
          onUiThread([&] { app.showWindow(); });
        }
        break;
    }
    // Whatever dialog came up is answered one way or the other.
    while (!app.dialogs.empty()) {
      const bool yes = pick(2) == 0;
      trace << (yes ? "[yes] " : "[no] ");
      onUiThread([&] { app.answerDialog(yes); }, "dialog");
    }
    pump(std::chrono::milliseconds(pick(120)));
  }

  std::optional<testsupport::PortalServer> server;
  linktest::FakeNetDir net;
  linktest::StandIns tools;
  Tap tap;  // outlives the App, which the fixture ends in TearDown
  Clock::duration longest{};
  const char* longestWhat = "";
};

class UserSequences : public WindowWithServer, public testing::WithParamInterface<unsigned> {};

TEST_P(UserSequences, EndInATrueState) {
  const unsigned seed = GetParam();
  std::mt19937 rng(seed);
  ui::App& app = startApp();

  std::ostringstream trace;
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 12; ++i) {
      act(app, rng, trace);
      if (HasFatalFailure()) return;
    }
    trace << "| ";

    // Settles: no login or logout in flight, no dialog, no busy status.
    ASSERT_TRUE(ui::waitUntil(
        [&] {
          while (!app.dialogs.empty()) app.answerDialog(false);
          return !engineBusy(app) && !windowBusy(app);
        },
        30s))
        << "seed " << seed << ": never settled; actions: " << trace.str() << "status " << app.statusLabel.text;
    pump(150ms);

    const bool shownOnline = app.statusLabel.text == "已连接";
    const bool engineOnline = status(app) == auth::kOnline;
    const bool pppoe = app.authModule->Snapshot().session.UsePPPoE;
    const std::shared_ptr<auth::Keepalive> ka = auth::AuthModuleTestPeer::Heartbeat(*app.authModule);
    const bool portalSession = !server->state().at("online").empty();
    const bool beating = ka && ka->isRunning();
    const size_t beatsBefore = server->beats().size();
    pump(120ms);
    const bool beatsGrow = server->beats().size() > beatsBefore;

    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + "; actions: " + trace.str() +
                 "; status " + app.statusLabel.text + " / " + app.infoLabel.text);
    EXPECT_EQ(shownOnline, engineOnline);
    EXPECT_EQ(portalSession, shownOnline && !pppoe) << server->state().dump();
    EXPECT_EQ(linkUp(), shownOnline && pppoe);
    EXPECT_EQ(beating, shownOnline && !pppoe);
    EXPECT_EQ(beatsGrow, shownOnline && !pppoe);
    EXPECT_EQ(app.loginBtn.enabled, !shownOnline);
    EXPECT_EQ(app.logoutBtn.enabled, shownOnline);
    EXPECT_EQ(checkReports(tap.events()), "");
    if (HasFailure()) return;
  }
  // Measured, not judged here: the stall tests hold the UI thread to its
  // budget; this shows what the mix of actions cost.
  std::printf("seed %u: longest wait of the UI thread %.1f ms (%s)\n", seed,
              std::chrono::duration<double, std::milli>(longest).count(), longestWhat);
}

std::vector<unsigned> seeds() {
  unsigned n = 4;
  if (const char* soak = std::getenv("ROZ_SEQUENCE_SOAK")) n = static_cast<unsigned>(std::max(1, std::atoi(soak)));
  std::vector<unsigned> out;
  for (unsigned i = 1; i <= n; ++i) out.push_back(i * 7919u);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, UserSequences, testing::ValuesIn(seeds()),
                         [](const testing::TestParamInfo<unsigned>& p) { return "seed" + std::to_string(p.param); });

}  // namespace

namespace {

// The window keeps drawing while the network is slow: no piece of the UI
// thread's work blocks on a request, a dial, the disk or a lock held across
// one. A frame's budget is 16 ms; 100 ms is where a user sees a stall, and
// a wait on the slow server here would last seconds. What is measured is
// the time the thread was blocked, so a loaded machine does not count.
constexpr auto kStall = 100ms;

class UiThread : public WindowWithServer {
 protected:
  // What the user does meanwhile: types, changes nothing else, and the
  // window runs what the tasks posted.
  void keepUsing(ui::App& app, std::chrono::milliseconds d) {
    const Clock::time_point end = Clock::now() + d;
    int n = 0;
    while (Clock::now() < end) {
      onUiThread([&] { app.accountEntry.SetText(++n % 2 ? "demo" : "demo "); }, "typing");
      pump(20ms);
    }
    app.accountEntry.SetText("demo");
  }
};

TEST_F(UiThread, NeverStallsDuringATenSecondChallenge) {
  ASSERT_FALSE(server->setScenario({{"routes", {{"challenge", {{"delay_ms", 10000}, {"times", 1}}}}}}));
  ui::App& app = startApp(15s);
  onUiThread([&] { app.onLogin(); }, "登录");
  ASSERT_EQ(app.statusLabel.text, "正在登录...");
  keepUsing(app, 2s);
  // 注销 during the challenge: the login stops when the answer comes.
  onUiThread([&] { app.onLogout(); }, "注销");
  ASSERT_TRUE(ui::waitUntil(
      [&] {
        onUiThread([&] { app.accountEntry.SetText("demo"); });
        return app.infoLabel.text == "登录已取消";
      },
      30s))
      << app.statusLabel.text << " / " << app.infoLabel.text;
  EXPECT_TRUE(server->state().at("online").empty());
  EXPECT_LT(longest, kStall) << std::chrono::duration<double, std::milli>(longest).count() << " ms in " << longestWhat;
}

// A PPPoE link that goes down by itself is shown as a drop (the window's
// error line names it) and, with 自动登录 ticked, dialled again.
TEST_F(WindowWithServer, APPPoELinkThatDropsIsShownAndDialledAgain) {
  ui::AppOptions opts;
  opts.timings.dialPause = 1ms;
  opts.timings.linkWatchPeriod = 20ms;
  opts.relogin.firstPause = 50ms;
  opts.relogin.maxPause = 200ms;
  ui::App& app = makeApp(opts);
  app.assetsDownloaded = true;
  app.protocolRadio.SetSelected("PPPoE");
  app.accountEntry.SetText("demo");
  app.passwordEntry.SetText("demo123");
  app.autoLoginCheck.SetChecked(true);
  app.onLogin();
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已连接"; }, 30s)) << app.infoLabel.text;
  ASSERT_TRUE(linkUp());

  platform::WriteFile(linkFile(), "down\n", 0644);
  std::vector<std::string> seen;
  ASSERT_TRUE(ui::waitUntil(
      [&] {
        const std::string now = app.statusLabel.text + " | " + app.infoLabel.text;
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        return linkUp() && app.statusLabel.text == "已连接";
      },
      30s))
      << app.statusLabel.text << " / " << app.infoLabel.text;
  bool shownAsDrop = false;
  for (const auto& s : seen) shownAsDrop |= s.find("错误 | 连接已断开: PPPoE拨号连接已中断") == 0;
  EXPECT_TRUE(shownAsDrop) << testing::PrintToString(seen);
  app.onLogout();
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已断开"; }, 30s));
}

TEST_F(UiThread, NeverStallsDuringAPPPoEDialThatHangs) {
  setDialSeconds("600");
  ui::App& app = startApp();
  onUiThread([&] { app.protocolRadio.SetSelected("PPPoE"); });
  onUiThread([&] { app.onLogin(); }, "登录");
  ASSERT_EQ(app.statusLabel.text, "正在登录...");
  keepUsing(app, 2s);
  // 注销 ends the hanging dial; before, it waited behind it on this thread.
  onUiThread([&] { app.onLogout(); }, "注销");
  EXPECT_EQ(app.statusLabel.text, "正在注销...");
  ASSERT_TRUE(ui::waitUntil(
      [&] {
        onUiThread([&] { app.accountEntry.SetText("demo"); });
        return app.statusLabel.text == "已断开";
      },
      30s))
      << app.statusLabel.text << " / " << app.infoLabel.text;
  EXPECT_FALSE(linkUp());
  EXPECT_TRUE(app.loginBtn.enabled);
  EXPECT_LT(longest, kStall) << std::chrono::duration<double, std::milli>(longest).count() << " ms in " << longestWhat;
}

}  // namespace
