// Portal logins and logouts against the bundled authentication server on
// loopback: what the server received and checked, and what the window hears.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "auth/keepalive.h"
#include "auth/module.h"
#include "common/strings.h"
#include "auth_helpers.h"
#include "support/module_peer.h"
#include "support/portal_server.h"

namespace auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::CallbackRecorder;
using testsupport::Report;

// Also written out in the expected logout bodies and the challenge URL below, so a change here has
// to be made there too.
constexpr char kAccount[] = "stu01";
constexpr char kPassword[] = "Pw-&<7x%q";  // distinctive, and needs escaping

// One server serves the whole suite, since starting it for each test would be slow; SetUp resets
// it, so requests, beats, sessions and scenarios of one test don't reach the next. Each test makes
// its own module and recorder, sets a scenario where it needs one, and compares what the recorder
// heard with what the server logged.
class PortalLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::PortalServerOptions o;
    o.dual = true;  // plain HTTP and TLS on the portal port
    o.accounts = {{kAccount, kPassword}};
    server_ = new testsupport::PortalServer(o);
    // The error is kept instead of checked here, so that SetUp fails each test with the reason.
    if (auto err = server_->start()) {
      startError_ = *err;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(startError_.empty()) << startError_;
    ASSERT_FALSE(server_->reset());
  }

  testsupport::PortalServer& server() { return *server_; }

  // A module set up as the window does before a portal login.
  AuthModule& module(CallbackRecorder* rec, Timings t = {}) {
    AuthModule& m = authtest::newModule(t);
    // Without a recorder the module runs with no callback, and a test has to ask for its state
    // instead.
    if (rec) m.SetCallback(rec);
    Settings s;
    s.ServerIP = server().addr();
    // The custom port below takes precedence over this one; with the custom port at 0, requests go
    // to ServerPort.
    s.ServerPort = 80;
    s.CustomServerPort = server().portalPort();
    s.PortalACID = "1";
    s.AuthMode = 2;
    s.PasswordMode = 9002;
    // Shows up as type=2 in the logout body as long as a custom port is set.
    s.ClientType = 2;
    s.MacAddr = "00:11:22:33:44:55";
    m.Configure(s);
    return m;
  }

  // A failed ASSERT leaves this helper, not the test that called it; the test goes on with the
  // failure recorded.
  void scenario(const json& doc) { ASSERT_FALSE(server().setScenario(doc)); }

  std::string portalBase() const { return "http://" + server_->addr() + ":" + std::to_string(server_->portalPort()); }

  // Login and its outcome, with the module finished afterwards.
  Report loginOutcome(AuthModule& m, CallbackRecorder& rec, const std::string& password = kPassword) {
    // Login returns an error just when it refuses to start; how it went comes later as a report.
    // EXPECT is used since ASSERT can't leave a function that returns a value.
    EXPECT_FALSE(m.Login(kAccount, password));
    Report r = rec.waitOutcome();
    // The running flag is cleared after the last report. Without this wait, a Login right after
    // the outcome could be refused as already in progress.
    EXPECT_TRUE(authtest::loginFinished(m));
    return r;
  }

  static testsupport::PortalServer* server_;
  static std::string startError_;
};

testsupport::PortalServer* PortalLogin::server_ = nullptr;
std::string PortalLogin::startError_;

// Headers as the server got them, without the two that HTTP itself needs.
std::vector<std::pair<std::string, std::string>> partHeaders(const json& entry) {
  // Names keep the spelling and the order in which they arrived; lower case serves for the
  // comparison alone.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : entry.at("headers")) {
    const std::string name = h.at(0).get<std::string>();
    if (common::ToLowerASCII(name) == "host" || common::ToLowerASCII(name) == "content-length") continue;
    out.emplace_back(name, h.at(1).get<std::string>());
  }
  return out;
}

TEST_F(PortalLogin, LoginThenLogoutWithEveryFieldAcceptedByTheServer) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec);
  // The server sends this text with its success answer, and the module has to pass it on unchanged
  // as the report's message.
  scenario({{"suc_msg", "欢迎使用"}});
  // A report runs without the module's lock: a handler may take it.
  std::atomic<bool> lockHeldDuringReport{false};
  rec.onReport = [&](const Report&) {
    // Were the lock held during a report, a handler that asks the module for its state would wait
    // for itself. The result goes into an atomic, as reports come from the module's own task.
    if (!AuthModuleTestPeer::LockIsFree(m)) lockHeldDuringReport = true;
  };

  const Report r = loginOutcome(m, rec);
  EXPECT_EQ(r.kind, Report::LoginSuccess) << testsupport::Describe(r);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "欢迎使用");
  EXPECT_EQ(authtest::statusOf(m), kOnline);
  const auto all = rec.reports();
  // Two status reports and the outcome are the least a successful login gives.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].message, "正在获取认证挑战...");
  EXPECT_EQ(all[1].message, "正在发送登录请求...");

  const json logins = server().requestsTo("login");
  ASSERT_EQ(logins.size(), 1u);
  // The server's own verdict on the form it received. Each default below is a failing value, so a
  // field the server leaves out fails the test as well.
  const json& check = logins[0].at("check");
  EXPECT_TRUE(check.value("ok", false)) << check.dump();
  EXPECT_TRUE(check.value("hmd5_ok", false));
  EXPECT_TRUE(check.value("chksum_ok", false));
  EXPECT_TRUE(check.value("info_ok", false));
  EXPECT_TRUE(check.value("info_password_ok", false));
  EXPECT_TRUE(check.value("body_sorted", false));
  EXPECT_EQ(check.value("mac", json()), "00:11:22:33:44:55");
  {
    // The address the server saw, from the challenge answer, went into the form.
    const std::string portalUserIP = m.Snapshot().PortalUserIP;
    // The settings hold no user address, so the one in the form can have come from nowhere but the
    // server's challenge answer.
    EXPECT_EQ(portalUserIP, logins[0].value("peer_addr", ""));
    EXPECT_EQ(check.value("ip", ""), portalUserIP);
    EXPECT_FALSE(AuthModuleTestPeer::Challenge(m).empty());
  }

  ASSERT_FALSE(m.Logout());
  const Report out = rec.waitOutcome();
  EXPECT_EQ(out.kind, Report::LogoutSuccess) << testsupport::Describe(out);
  EXPECT_EQ(out.message, "注销成功");
  // Read without waiting: the module has to be idle before it reports the logout, or a handler
  // would see the old state.
  EXPECT_EQ(authtest::statusOf(m), kIdle);
  // A custom portal port is set, so the logout carries ClientType.
  const json logouts = server().requestsTo("logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].value("body", ""), "action=logout&username=stu01&ac_id=1&type=2");
  EXPECT_TRUE(logouts[0].at("check").value("was_online", false));

  // Every request had a connection of its own and exactly the headers it
  // should carry.
  const json reqs = server().requests();
  // In order: the challenge, the login, the logout. The indexes below rely on this.
  ASSERT_EQ(reqs.size(), 3u);
  // A reused connection would show up twice over: as a repeated port or connection number in these
  // sets, and as a conn_request above 1.
  std::set<int> peerPorts;
  std::set<int64_t> conns;
  for (const auto& e : reqs) {
    peerPorts.insert(e.value("peer_port", 0));
    conns.insert(e.value("conn", int64_t{-1}));
    EXPECT_EQ(e.value("conn_request", 0), 1) << e.dump();
    EXPECT_TRUE(e.value("headers_in_order", false));
  }
  EXPECT_EQ(peerPorts.size(), 3u);
  EXPECT_EQ(conns.size(), 3u);

  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(partHeaders(reqs[0]), (H{{"Accept", "application/json"}})) << reqs[0].at("headers").dump();
  const H postHeaders{
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.1 (KHTML, like Gecko) Chrome/21.0.1180.89 "
       "Safari/537.1"},
      {"Accept", "text/plain"},
      {"Connection", "close"},
  };
  // Login and logout are the two POSTs and carry the same headers. Both lists are sorted, so the
  // comparison is about content and not about order.
  for (int i : {1, 2}) {
    auto got = partHeaders(reqs[i]);
    std::sort(got.begin(), got.end());
    auto want = postHeaders;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << reqs[i].at("headers").dump();
  }
  // Read last, so that it covers the reports of the login and of the logout.
  EXPECT_FALSE(lockHeldDuringReport.load());
}

TEST_F(PortalLogin, ASessionTheServerForgetsEndsWithItsReportAndTheHeartbeatStops) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec, authtest::fastHeartbeat());
  // Under this scenario the server tells a beat whose session it doesn't know, which is how the
  // module learns that its session is gone.
  scenario({{"name", "udp_session"}});
  // Counts anew at each call, over the beats logged since the last reset.
  const auto unknownBeats = [&] {
    size_t n = 0;
    for (const auto& b : server().beats()) n += b.value("session_unknown", false) ? 1 : 0;
    return n;
  };

  ASSERT_EQ(loginOutcome(m, rec).kind, Report::LoginSuccess);
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return server().beats().size() >= 2; }, authtest::kWaitLimit, authtest::kWaitPoll));
  EXPECT_EQ(unknownBeats(), 0u) << "the server knows the session it opened";
  std::shared_ptr<Keepalive> ka;
  // The test holds its own reference, so the record can still be asked after the session has
  // ended.
  ka = AuthModuleTestPeer::Heartbeat(m);
  ASSERT_TRUE(ka);

  // The server forgets every session (and answers beats normally until the
  // scenario is back).
  ASSERT_FALSE(server().reset());
  // The reset took the scenario away too; without it the server would go on answering as if the
  // session were alive, and no loss would be reported.
  scenario({{"name", "udp_session"}});
  // Compares kind, code and text at once. Nobody called Logout here: the report comes from the
  // heartbeat's finding.
  EXPECT_EQ(rec.waitOutcome(), testsupport::ErrorReport(kCodeSessionLost, kTextSessionLost));
  EXPECT_EQ(authtest::statusOf(m), kIdle);
  EXPECT_FALSE(ka->isRunning());
  ASSERT_TRUE(testsupport::WaitFor([&] { return ka->activeTasks() == 0; }, authtest::kWaitLimit, authtest::kWaitPoll));
  // Counted after the last task has ended, when no further beat can come.
  EXPECT_EQ(unknownBeats(), 1u) << "no beat after the one that said so";
  // Nothing is left to log off.
  EXPECT_EQ(m.Logout(), std::optional<std::string>(kErrNotOnline));
  EXPECT_TRUE(server().requestsTo("logout").empty());

  // A new login beats again, and the server knows it.
  ASSERT_EQ(loginOutcome(m, rec).kind, Report::LoginSuccess);
  // The one unknown beat is still in the list, so a size above 1 + 1 means at least two other
  // beats.
  EXPECT_TRUE(testsupport::WaitFor([&] { return server().beats().size() > unknownBeats() + 1; }, authtest::kWaitLimit,
                                   authtest::kWaitPoll));
  EXPECT_EQ(unknownBeats(), 1u);
  m.Logout();
  // The server is shared, so the logout is awaited; otherwise its request could arrive in the next
  // test.
  rec.waitOutcome();
}

TEST_F(PortalLogin, HeartbeatCarriesModeFourAndTheUserNumberUntilLogout) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec, authtest::fastHeartbeat());
  // A plain answer with a user number; the server still checks the request.
  scenario({{"routes", {{"login", {{"body", "login_ok uid=4321"}}}}}});

  const Report r = loginOutcome(m, rec);
  ASSERT_EQ(r.kind, Report::LoginSuccess) << testsupport::Describe(r);
  EXPECT_EQ(r.message, "login_ok uid=4321");
  EXPECT_TRUE(server().requestsTo("login").at(0).at("check").value("ok", false));
  // Taken from the uid= part of the plain text answer.
  EXPECT_EQ(m.Snapshot().LoginUserID, 4321);
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return server().beats().size() >= 2; }, authtest::kWaitLimit, authtest::kWaitPoll));
  for (const auto& b : server().beats()) {
    // Twenty bytes give 40 hex digits: 0 to 15 are the user number, 16 to 31 the time, 32 to 39
    // the mode. 4321 is 0x10e1, so its lowest byte e1 comes first. The time changes and isn't
    // compared here.
    const std::string hex = b.value("hex", "");
    ASSERT_EQ(hex.size(), 40u);
    EXPECT_EQ(hex.substr(0, 16), "e110000000000000");  // 4321 little-endian
    EXPECT_EQ(hex.substr(32, 8), "04000000");
  }

  std::shared_ptr<Keepalive> ka;
  ka = AuthModuleTestPeer::Heartbeat(m);
  ASSERT_TRUE(ka);
  ASSERT_FALSE(m.Logout());
  // Checked before the outcome is awaited: Logout itself stops the heartbeat and doesn't leave
  // that to the server's answer.
  EXPECT_FALSE(ka->isRunning());
  EXPECT_EQ(rec.waitOutcome().kind, Report::LogoutSuccess);
  ASSERT_TRUE(testsupport::WaitFor([&] { return ka->activeTasks() == 0; }, authtest::kWaitLimit, authtest::kWaitPoll));
  // Read once no task is active, since a beat in progress at the stop is still sent and counted.
  const size_t beats = server().beats().size();
  EXPECT_EQ(static_cast<int64_t>(beats), ka->heartbeatCountValue());
  EXPECT_GE(ka->proxyFlagValue(), 0);  // the server answers with 40 bytes

  // A second login starts the same record again; the heartbeat is not doubled.
  const Report again = loginOutcome(m, rec);
  ASSERT_EQ(again.kind, Report::LoginSuccess);
  // The same pointer, so the record was restarted and not replaced; its count therefore covers
  // both sessions.
  EXPECT_EQ(AuthModuleTestPeer::Heartbeat(m), ka);
  EXPECT_TRUE(ka->isRunning());
  EXPECT_EQ(ka->activeTasks(), 1);
  m.Logout();
  rec.waitOutcome();
}

TEST_F(PortalLogin, TheHeartbeatFollowsTheSessionToAnotherServer) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec, authtest::fastHeartbeat());
  ASSERT_EQ(loginOutcome(m, rec).kind, Report::LoginSuccess);
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return server().beats().size() >= 1; }, authtest::kWaitLimit, authtest::kWaitPoll));
  ASSERT_FALSE(m.Logout());
  ASSERT_EQ(rec.waitOutcome().kind, Report::LogoutSuccess);
  const size_t firstBeats = server().beats().size();

  // The next session is with another server.
  testsupport::PortalServerOptions o;
  o.accounts = {{kAccount, kPassword}};
  // Lives as long as this test, which is why the session with it is closed and the outcome awaited
  // at the end.
  testsupport::PortalServer other(o);
  ASSERT_FALSE(other.start());
  // With equal addresses the heartbeat's server() would read the same for both sessions and
  // couldn't show that it moved.
  if (other.addr() == server().addr()) {
    GTEST_SKIP() << "needs a second server on its own address; under Wine one server runs beside the tests";
  }
  const std::string addr = other.addr();
  const int port = other.portalPort();
  // Changed between two sessions, while the module still holds the heartbeat of the first one.
  // Restarting that record as it is would send beats to the old address.
  authtest::reconfigure(m, [&](Settings& s) {
    s.ServerIP = addr;
    s.CustomServerPort = port;
  });
  ASSERT_EQ(loginOutcome(m, rec).kind, Report::LoginSuccess);
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return other.beats().size() >= 2; }, authtest::kWaitLimit, authtest::kWaitPoll));
  // The old server's count must stand still while the new one's grows; a growing count alone
  // wouldn't rule out beats to both.
  EXPECT_EQ(server().beats().size(), firstBeats) << "no beat to the first session's server";
  EXPECT_EQ(AuthModuleTestPeer::Heartbeat(m)->server(), addr);
  EXPECT_EQ(m.Status(), kOnline);
  m.Logout();
  rec.waitOutcome();
}

TEST_F(PortalLogin, LogoutWithoutCustomPortSendsTypeOne) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec);
  const int port = server().portalPort();
  // The same portal port, now reached through ServerPort. ClientType is still 2, but without a
  // custom port the logout sends type=1.
  authtest::reconfigure(m, [port](Settings& s) {
    s.ServerPort = port;
    s.CustomServerPort = 0;
  });
  ASSERT_EQ(loginOutcome(m, rec).kind, Report::LoginSuccess);
  ASSERT_FALSE(m.Logout());
  EXPECT_EQ(rec.waitOutcome().message, "注销成功");
  const json logouts = server().requestsTo("logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].value("body", ""), "action=logout&username=stu01&ac_id=1&type=1");
  EXPECT_EQ(authtest::statusOf(m), kIdle);
  // Nothing left to log out.
  EXPECT_EQ(m.Logout(), std::optional<std::string>("not online"));
}

TEST_F(PortalLogin, LogoutAnswerWithoutConfirmationIsReportedAsIs) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec);
  ASSERT_EQ(loginOutcome(m, rec).kind, Report::LoginSuccess);
  // Set after the login, so that the login itself gets the server's normal answers.
  scenario({{"routes", {{"logout", {{"body", "  already gone \n"}}}}}});
  ASSERT_FALSE(m.Logout());
  const Report r = rec.waitOutcome();
  EXPECT_EQ(r.kind, Report::LogoutSuccess);
  // Spaces and the line end around the answer are cut off. An answer the module doesn't recognise
  // still counts as a finished logout, with the server's words as the message.
  EXPECT_EQ(r.message, "already gone");
  EXPECT_EQ(authtest::statusOf(m), kIdle);
}

TEST_F(PortalLogin, FailedLogoutRequestKeepsLoggingOutState) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec);
  ASSERT_EQ(loginOutcome(m, rec).kind, Report::LoginSuccess);
  scenario({{"routes", {{"logout", {{"drop", true}}}}}});
  ASSERT_FALSE(m.Logout());
  const Report r = rec.waitOutcome();
  EXPECT_EQ(r.kind, Report::Error);
  EXPECT_EQ(r.code, 0);
  // Just the beginning is compared, because the cause after the URL comes from the network layer
  // and can differ between systems.
  EXPECT_TRUE(common::HasPrefix(r.message, "注销失败: Post \"" + portalBase() + "/cgi-bin/mirn_portal\": "))
      << r.message;
  // With no answer it is unknown whether the server closed the session, so the status goes neither
  // back to online nor to idle. A further Logout is then refused, as it needs the online state.
  EXPECT_EQ(authtest::statusOf(m), kLoggingOut);
  EXPECT_EQ(m.Logout(), std::optional<std::string>("not online"));
}

TEST_F(PortalLogin, RefusalsGiveTheirCodeAndMessage) {
  // How an answer becomes a code: 1 for a wrong name or password, 2 for an address error, 3 for an
  // empty answer or a web page, 99 for a refusal with the server's own text. With E2901 in the
  // table its translation replaces the whole text "E2901: ..."; E7777 isn't in the table, so the
  // server's text stays.
  struct Case {
    const char* name;
    std::optional<std::string> loginBody;  // none: the server's own answer
    std::optional<std::string> errorTable;
    const char* password;
    int code;
    std::string message;
  } cases[] = {
      {"wrong password, server's own answer", std::nullopt, std::nullopt, "wrong", 99, "登录失败: E2901: 认证失败"},
      {"wrong password, translated", std::nullopt, R"({"E2901":"密码不对，请重试"})", "wrong", 99,
       "登录失败: 密码不对，请重试"},
      {"code not in the table", R"({"error":"x","error_msg":"E7777 nope"})", R"({"E2901":"t"})", kPassword, 99,
       "登录失败: E7777 nope"},
      {"password_error", "password_error", std::nullopt, kPassword, 1, "登录失败: 用户名或密码错误"},
      {"IP with err", "IP address err", std::nullopt, kPassword, 2, "登录失败: IP地址错误"},
      {"empty answer", "", std::nullopt, kPassword, 3, "登录失败: 需要Web认证，请打开浏览器完成认证"},
      {"html page", "<html><a href=\"http://10.0.0.1/\">go</a></html>", std::nullopt, kPassword, 3,
       "登录失败: 需要Web认证，请打开浏览器完成认证"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(server().reset());
    CallbackRecorder& rec = authtest::newRecorder();
    AuthModule& m = module(&rec);
    // A route that isn't named keeps the server's normal behaviour, so a case without a loginBody
    // tests its real refusal.
    json routes = json::object();
    if (c.loginBody) routes["login"] = {{"body", *c.loginBody}};
    if (c.errorTable) routes["/error_msg.json"] = {{"body", *c.errorTable}};
    scenario({{"routes", routes}});
    // The table has to be loaded before the login, since the refusal is translated when it
    // arrives. The load has ended when the call returns, so its console line can be read at once.
    if (c.errorTable) {
      testing::internal::CaptureStdout();
      m.FetchErrorMessages(server().addr());
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ErrorMsg] 已加载 1 条错误信息翻译\n");
    }
    const Report r = loginOutcome(m, rec, c.password);
    EXPECT_EQ(r.kind, Report::Error) << testsupport::Describe(r);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(authtest::statusOf(m), kIdle);
    // A refused login must not even create a heartbeat, let alone start one.
    EXPECT_FALSE(AuthModuleTestPeer::Heartbeat(m));
  }
}

TEST_F(PortalLogin, FailuresBeforeAnAnswerAreWrappedWithTheirStep) {
  const std::string base = portalBase();
  // Each prefix names the step that failed: getting the challenge, building the request, or
  // sending it. The empty token passes the first step, as its answer says "ok", and fails in the
  // second.
  struct Case {
    const char* name;
    json routes;
    int port;  // 0: the server's portal port
    std::string prefix;
  } cases[] = {
      {"challenge refused",
       {{"challenge", {{"body", R"({"error":"no_user"})"}}}},
       0,
       "获取挑战失败: challenge error: no_user"},
      {"challenge wrapped in a callback",
       {{"challenge", {{"body", R"(cb({"error":"ok","challenge":"t"}))"}}}},
       0,
       "获取挑战失败: parse challenge response failed: "},
      {"empty token",
       {{"challenge", {{"body", R"({"error":"ok","challenge":"","client_ip":"10.9.9.9"})"}}}},
       0,
       "构建登录请求失败: empty portal challenge"},
      {"login answer too slow",
       {{"login", {{"delay_ms", 3000}}}},
       0,
       "登录请求失败: Post \"" + base + "/cgi-bin/mirn_portal\": "},
      {"login connection dropped",
       {{"login", {{"drop", true}}}},
       0,
       "登录请求失败: Post \"" + base + "/cgi-bin/mirn_portal\": "},
      {"nothing listening", json::object(), 1,
       "获取挑战失败: Get \"http://" + server().addr() + ":1/cgi-bin/get_challenge?username=stu01\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(server().reset());
    scenario({{"routes", c.routes}});
    Timings t;
    // Well below the 3000 ms delay of the slow case, so that login runs into its limit and the
    // test stays short.
    t.httpTimeout = 400ms;
    CallbackRecorder& rec = authtest::newRecorder();
    AuthModule& m = module(&rec, t);
    if (c.port) authtest::reconfigure(m, [&](Settings& s) { s.CustomServerPort = c.port; });
    const Report r = loginOutcome(m, rec);
    EXPECT_EQ(r.kind, Report::Error) << testsupport::Describe(r);
    // Code 0 marks failures in which the server gave no verdict on the login; refusals have codes
    // from 1 up.
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(common::HasPrefix(r.message, c.prefix)) << r.message;
    // A prefix ending in ": " is followed by a cause that isn't fixed here, but it must not be
    // empty. The other prefixes already contain theirs.
    if (common::HasSuffix(c.prefix, ": ")) {
      EXPECT_GT(r.message.size(), c.prefix.size()) << "no cause after the step: " << r.message;
    }
    EXPECT_EQ(authtest::statusOf(m), kIdle);
  }
}

TEST_F(PortalLogin, LogoutDuringTheChallengeCancelsTheLogin) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec);
  // The delay keeps the challenge open long enough for the Logout; "times" 1 lets the second login
  // below run at normal speed.
  scenario({{"routes", {{"challenge", {{"delay_ms", 500}, {"times", 1}}}}}});
  std::mutex mu;
  std::condition_variable cv;
  bool asking = false;
  // Runs on the login's task, so the flag is passed to the test under a mutex. It shows that the
  // login has really begun, which the return of Login doesn't prove.
  rec.onReport = [&](const Report& r) {
    if (r.message == "正在获取认证挑战...") {
      std::lock_guard lk(mu);
      asking = true;
      cv.notify_all();
    }
  };
  ASSERT_FALSE(m.Login(kAccount, kPassword));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return asking; }));
  }
  // The return value says that there was no session to close, yet the call does cancel the running
  // login, as the report below shows.
  EXPECT_EQ(m.Logout(), std::optional<std::string>("not online"));
  const Report r = rec.waitOutcome();
  EXPECT_EQ(r.kind, Report::Error);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "登录已取消");
  ASSERT_TRUE(authtest::loginFinished(m));
  EXPECT_EQ(authtest::statusOf(m), kIdle);
  EXPECT_EQ(server().requestsTo("challenge").size(), 1u);
  // The cancel is noticed after the challenge and before the form is sent, so the server never
  // hears of a login.
  EXPECT_EQ(server().requestsTo("login").size(), 0u);

  // The next login gets a fresh signal and runs to its end.
  rec.onReport = nullptr;
  // The earlier cancel must not stick: a login that started with the old, fired signal would end
  // at once.
  const Report next = loginOutcome(m, rec);
  EXPECT_EQ(next.kind, Report::LoginSuccess) << testsupport::Describe(next);
}

TEST_F(PortalLogin, LogoutAtAnyStepOfALoginEndsItAndLeavesNoSessionOnTheServer) {
  // In the first case nothing has reached the login step, so there is nothing to undo. In the
  // second the server opens a session although the user has given up, and the module has to send a
  // logout of its own to close it.
  struct Case {
    const char* name;
    const char* slowRoute;  // the request the Logout lands in
    size_t loginRequests;   // the server heard a login
    size_t logoutRequests;  // the session it opened was closed again
  } cases[] = {
      {"while the challenge is asked for", "challenge", 0, 0},
      {"while the server opens the session", "login", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(server().reset());
    // 600 ms leaves time for the Logout to land inside the request; with "times" 1 a repeated
    // request wouldn't be slowed.
    scenario({{"routes", {{c.slowRoute, {{"delay_ms", 600}, {"times", 1}}}}}});
    CallbackRecorder& rec = authtest::newRecorder();
    AuthModule& m = module(&rec);
    ASSERT_FALSE(m.Login(kAccount, kPassword));
    // The server logs a request as it arrives, before its delay.
    ASSERT_TRUE(testsupport::WaitFor([&] { return server().requestsTo(c.slowRoute).size() == 1; }, authtest::kWaitLimit,
                                     authtest::kWaitPoll));
    EXPECT_EQ(m.Logout(), std::optional<std::string>("not online"));
    const Report r = rec.waitOutcome();
    EXPECT_EQ(r, testsupport::ErrorReport(0, "登录已取消"));
    ASSERT_TRUE(authtest::loginFinished(m));
    EXPECT_EQ(authtest::statusOf(m), kIdle);
    {
      const auto ka = AuthModuleTestPeer::Heartbeat(m);
      // Both are fine: no heartbeat was created, or one exists and is stopped.
      EXPECT_TRUE(!ka || !ka->isRunning());
    }
    EXPECT_EQ(server().requestsTo("login").size(), c.loginRequests);
    EXPECT_EQ(server().requestsTo("logout").size(), c.logoutRequests);
    // The server's own list of sessions, which would show one left open even if the module thought
    // itself idle.
    EXPECT_TRUE(server().state().at("online").empty()) << server().state().dump();
    for (const auto& x : rec.reports()) EXPECT_NE(x.kind, Report::LoginSuccess) << testsupport::Describe(x);
  }
}

TEST_F(PortalLogin, ALateLogoutAnswerNeverEndsANewerLogin) {
  // Short heartbeat times, so a heartbeat wrongly stopped or left over would have its effect
  // within the test.
  Timings fast;
  fast.keepaliveFirstWait = 1ms;
  fast.keepalivePeriod = 20ms;
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec, fast);
  ASSERT_EQ(loginOutcome(m, rec).kind, Report::LoginSuccess);
  // Holds back the answer of the first logout alone; the one at the end of the test is answered at
  // once.
  scenario({{"routes", {{"logout", {{"delay_ms", 800}, {"times", 1}}}}}});
  ASSERT_FALSE(m.Logout());
  // The outcome of that logout is still on its way: a login now would be
  // the session it lands on.
  EXPECT_EQ(m.Login(kAccount, kPassword), std::optional<std::string>(kErrLogoutInProgress));
  EXPECT_EQ(rec.waitOutcome().kind, Report::LogoutSuccess);
  // Login is accepted directly after the outcome, so the module has to drop its logout-in-progress
  // state before it reports, not after.
  ASSERT_EQ(loginOutcome(m, rec).kind, Report::LoginSuccess);

  std::vector<Report::Kind> outcomes;
  // Status reports are left out, since the order of the outcomes is what matters: a late logout
  // would show up as a fourth entry or in the wrong place.
  for (const auto& r : rec.reports()) {
    if (r.kind != Report::Status) outcomes.push_back(r.kind);
  }
  EXPECT_EQ(outcomes, (std::vector<Report::Kind>{Report::LoginSuccess, Report::LogoutSuccess, Report::LoginSuccess}));
  EXPECT_EQ(authtest::statusOf(m), kOnline);
  EXPECT_EQ(server().state().at("online").size(), 1u);
  std::shared_ptr<Keepalive> ka;
  ka = AuthModuleTestPeer::Heartbeat(m);
  ASSERT_TRUE(ka);
  EXPECT_TRUE(ka->isRunning());
  // And the user can still end it.
  ASSERT_FALSE(m.Logout());
  EXPECT_EQ(rec.waitOutcome().kind, Report::LogoutSuccess);
  EXPECT_TRUE(server().state().at("online").empty());
}

TEST_F(PortalLogin, LogoutWhileIdleThenLoginRunsNormally) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec);
  // A Logout with nothing to end must leave no cancel signal behind that would hit the login after
  // it.
  EXPECT_EQ(m.Logout(), std::optional<std::string>("not online"));
  EXPECT_EQ(loginOutcome(m, rec).kind, Report::LoginSuccess);
  EXPECT_EQ(server().requestsTo("logout").size(), 0u);
}

TEST_F(PortalLogin, SecondLoginWhileOneRunsIsRefusedWithoutReport) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec);
  // Keeps the first login busy while the second one is tried.
  scenario({{"routes", {{"challenge", {{"delay_ms", 300}}}}}});
  ASSERT_FALSE(m.Login(kAccount, kPassword));
  // The refusal goes to the caller as a return value. A report would be taken for the outcome of
  // the login that is still running.
  EXPECT_EQ(m.Login(kAccount, kPassword), std::optional<std::string>("login already in progress"));
  EXPECT_EQ(rec.waitOutcome().kind, Report::LoginSuccess);
  ASSERT_TRUE(authtest::loginFinished(m));
  int outcomes = 0;
  // Adds 1 for each report that isn't a status, so a total of 1 means the refused call gave none.
  for (const auto& r : rec.reports()) outcomes += r.kind != Report::Status;
  EXPECT_EQ(outcomes, 1);
  EXPECT_EQ(server().requestsTo("challenge").size(), 1u);
}

TEST_F(PortalLogin, WithoutCallbackLoginAndLogoutStillRun) {
  AuthModule& m = module(nullptr);
  ASSERT_FALSE(m.Login(kAccount, kPassword));
  // With no callback there is no outcome to wait for; the running flag shows the end of the login
  // instead.
  ASSERT_TRUE(authtest::loginFinished(m));
  EXPECT_EQ(authtest::statusOf(m), kOnline);
  ASSERT_FALSE(m.Logout());
  // The logout goes on after the call has returned and nothing announces its end, so the status is
  // polled.
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return authtest::statusOf(m) == kIdle; }, authtest::kWaitLimit, authtest::kWaitPoll));
  EXPECT_EQ(server().requestsTo("logout").size(), 1u);
}

TEST_F(PortalLogin, HttpsLoginUsesTheSharedClient) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec);
  // The port stays the same: the server takes plain HTTP and TLS on one port, so this setting
  // alone decides which is used.
  authtest::reconfigure(m, [](Settings& s) { s.UseHTTPS = true; });
  const Report r = loginOutcome(m, rec);
  EXPECT_EQ(r.kind, Report::LoginSuccess) << testsupport::Describe(r);
  for (const auto& e : server().requests()) EXPECT_TRUE(e.value("tls", false)) << e.dump();
  // The challenge and the login. The count also guards the loop above, which would pass on an
  // empty list.
  EXPECT_EQ(server().requests().size(), 2u);
}

TEST_F(PortalLogin, OlderFormGoesToDoLogin) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec);
  // These two settings together choose the older form, which is sent to another route than the
  // login of the other tests.
  authtest::reconfigure(m, [](Settings& s) {
    s.AuthMode = 0;
    s.PasswordMode = 1;
  });
  const Report r = loginOutcome(m, rec);
  EXPECT_EQ(r.kind, Report::LoginSuccess) << testsupport::Describe(r);
  const json older = server().requestsTo("do_login");
  ASSERT_EQ(older.size(), 1u);
  EXPECT_TRUE(older[0].at("check").value("ok", false)) << older[0].dump();
  // The user number comes from the server's answer; the default -1 makes a missing uid show up as
  // a difference.
  EXPECT_EQ(m.Snapshot().LoginUserID, older[0].value("uid", int64_t{-1}));
}

TEST_F(PortalLogin, NoConsoleLineCarriesThePassword) {
  CallbackRecorder& rec = authtest::newRecorder();
  AuthModule& m = module(&rec);
  // The table maps a code to a number where a text is expected, which makes the load fail and
  // print its error line.
  scenario({{"routes", {{"/error_msg.json", {{"body", "{\"E1\":5}"}}}}}});
  // The capture spans a failed table load, a successful login, a logout and a refused login, so
  // the lines of each path are searched.
  testing::internal::CaptureStdout();
  m.FetchErrorMessages(server().addr());
  const Report ok = loginOutcome(m, rec);
  m.Logout();
  rec.waitOutcome();
  // Refused, as the server knows another password; an error path is where a request is easily
  // printed whole. Its end is awaited before the capture closes, so no late line is missed.
  loginOutcome(m, rec, "another-Secret");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ok.kind, Report::LoginSuccess);
  EXPECT_TRUE(common::HasPrefix(out, "[ErrorMsg] 解析失败: ")) << out;
  EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
  EXPECT_EQ(out.find("another-Secret"), std::string::npos) << out;
}

TEST_F(PortalLogin, ErrorTableLoaderReportsOnTheConsoleOnly) {
  struct Case {
    json route;
    // The count in the last line follows the table's size: two entries give "2". A list in place
    // of an object is a parse error.
    std::string line;  // expected output, or its beginning when it ends in ": "
  } cases[] = {
      {{{"status", 404}}, "[ErrorMsg] HTTP 404\n"},
      {{{"body", "[1]"}}, "[ErrorMsg] 解析失败: "},
      {{{"body", R"({"E2901":"a","E2531":"b"})"}}, "[ErrorMsg] 已加载 2 条错误信息翻译\n"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(server().reset());
    scenario({{"routes", {{"/error_msg.json", c.route}}}});
    // No callback is set: the loader's result is on the console and, for the texts it read, in the
    // module.
    AuthModule& m = module(nullptr);
    testing::internal::CaptureStdout();
    m.FetchErrorMessages(server().addr());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(common::HasPrefix(out, c.line)) << out;
    // back() needs a non-empty string, which the prefix check above calls for but as an EXPECT
    // doesn't enforce.
    EXPECT_EQ(out.back(), '\n');
  }
  // Unreachable: nothing listens on 8090 of this loopback address.
  AuthModule& m = module(nullptr);
  testing::internal::CaptureStdout();
  m.FetchErrorMessages("127.0.0.254");
  EXPECT_TRUE(common::HasPrefix(testing::internal::GetCapturedStdout(),
                                "[ErrorMsg] 获取失败: Get \"http://127.0.0.254:8090/error_msg.json\": "));
  // A failed load leaves the table of a new module empty, so refusals are then shown in the
  // server's own words.
  EXPECT_TRUE(AuthModuleTestPeer::ErrorMessages(m).empty());
}

}  // namespace
}  // namespace auth
