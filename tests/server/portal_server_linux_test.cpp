// The bundled authentication server as a process on loopback: what it
// accepts, what it refuses, what it records and how scenarios change it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/constants.h"
#include "login_body.h"
#include "support/portal_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Fetch;
using testsupport::HttpReply;
using testsupport::PortalServer;
using testsupport::PortalServerOptions;

// Starts the real server and talks to it over HTTP, TLS, raw TCP and UDP, then reads its request
// log and state back to see what it recorded. A portal login takes two steps: challengeToken
// fetches a token, and postLogin sends a body that portalLoginBody built with it. Tests on the
// PlainServer fixture share one process and rely on a reset before each test; the rest start a
// server with options of their own. Ports such as 8080 are fixed, and scenarios sent to the
// control port change the answers.
constexpr const char* kAlicePassword = "Pa55word&<x>";
const std::vector<std::string> kPortalHeaders = {"Content-Type: application/x-www-form-urlencoded",
                                                 "Accept: text/plain", "Connection: close"};

// Parsing without exceptions lets a bad answer come back as an empty token, so the caller fails on
// its own check rather than on a thrown error.
std::string challengeToken(PortalServer& s, const std::string& user) {
  HttpReply r = Fetch("GET", s.baseURL() + "/cgi-bin/get_challenge?username=" + user, "", {"Accept: application/json"});
  json j = json::parse(r.body, nullptr, false);
  EXPECT_EQ(r.status, 200) << r.error;
  return j.is_object() ? j.value("challenge", "") : "";
}

servertest::LoginParts aliceParts(const std::string& token) {
  servertest::LoginParts p;
  p.account = "alice";
  p.password = kAlicePassword;
  p.token = token;
  return p;
}

// A refused login also answers with status 200, so the verdict is in the body. An answer that is
// not JSON comes back as a JSON string; indexing that by key throws, so test is_object() first
// where plain text is possible.
json postLogin(PortalServer& s, const std::string& body) {
  HttpReply r = Fetch("POST", s.baseURL() + "/cgi-bin/mirn_portal", body, kPortalHeaders);
  EXPECT_EQ(r.status, 200) << r.error;
  json j = json::parse(r.body, nullptr, false);
  return j.is_discarded() ? json(r.body) : j;
}

// One raw exchange on a fresh connection: what the server answers to bytes
// no HTTP client would send.
std::string rawExchange(const std::string& addr, int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  // Limits each receive to three seconds, so a server that keeps the connection open cannot hang
  // the test.
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  // After sending, the write side is shut down so that the server sees the end of input instead of
  // waiting for more. A failed connect gives an empty string, the same as no answer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// One heartbeat datagram; the reply, or none within the wait.
std::optional<std::string> beat(const std::string& addr, int64_t uid, int64_t time, uint32_t mode, int waitMs) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(PortalServer::kUdpPort);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  // Splits milliseconds into seconds and microseconds: 300 gives 0 and 300000, 3000 gives 3 and 0.
  timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The datagram has 20 bytes, low byte first in each field: uid at 0, time at 8, mode at 16. For
  // uid 12345, which is 0x3039, it starts with 39 30.
  std::string pkt(20, '\0');
  for (int i = 0; i < 8; i++) pkt[i] = static_cast<char>(uid >> (8 * i));
  for (int i = 0; i < 8; i++) pkt[8 + i] = static_cast<char>(time >> (8 * i));
  for (int i = 0; i < 4; i++) pkt[16 + i] = static_cast<char>(mode >> (8 * i));
  ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // A negative count covers the timeout as well as any socket error; an empty datagram would still
  // count as a reply.
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Keeps one server process for the whole suite, with two accounts and the gateway on port 8081.
// Since the process is shared, a test may set scenarios freely but must not count on anything an
// earlier test left behind.
class PlainServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PortalServerOptions o;
    o.accounts = {{"demo", "demo123"}, {"alice", kAlicePassword}};
    o.gateway = true;
    o.gatewayPort = 8081;
    server_ = new PortalServer(o);
    // start() hands back an error text on failure and nothing on success, which is why the
    // assertion expects false; setScenario() and reset() are tested the same way.
    auto err = server_->start();
    ASSERT_FALSE(err) << *err;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // Without this reset, requests, sessions and scenarios of the previous test would remain, and
    // the exact counts in the tests would be wrong.
    ASSERT_FALSE(server_->reset());
  }
  PortalServer& srv() { return *server_; }
  static PortalServer* server_;
};
PortalServer* PlainServer::server_ = nullptr;

TEST_F(PlainServer, LoginBuiltLikeTheClientIsAcceptedAndLoggedWithoutThePassword) {
  std::string token = challengeToken(srv(), "alice");
  // The length is asserted first, because challengeToken returns an empty string when the answer
  // held no token.
  ASSERT_EQ(token.size(), 64u);
  std::string body = servertest::portalLoginBody(aliceParts(token));
  json answer = postLogin(srv(), body);
  EXPECT_EQ(answer["error"], "ok");
  EXPECT_EQ(answer["res"], "ok");
  EXPECT_EQ(answer["suc_msg"], "login_ok");
  EXPECT_EQ(answer["client_ip"], "127.0.0.1");

  // The log is read only after the answer has arrived, and exactly one entry is expected, so index
  // 0 below is this login.
  auto logins = srv().requestsTo("login");
  ASSERT_EQ(logins.size(), 1u);
  const json& check = logins[0]["check"];
  for (const char* flag : {"ok", "hmd5_ok", "chksum_ok", "info_ok", "info_password_ok", "fields_ok", "body_sorted"}) {
    EXPECT_TRUE(check[flag].get<bool>()) << flag << " in " << check.dump();
  }
  EXPECT_EQ(
      check["info"],
      json({{"username", "alice"}, {"password", "***"}, {"ip", "127.0.0.1"}, {"acid", "1"}, {"enc_ver", "mirn_bx1"}}));
  // Searches the whole log, not just this entry, for the start of the password; the shorter piece
  // is found even if the special characters after it were escaped.
  EXPECT_EQ(srv().log().dump().find("Pa55word"), std::string::npos) << "a password reached the log";
  const std::string logged = logins[0]["body"];
  // The "&" on both sides shows that the mask replaced the entire value and left the neighbouring
  // fields alone.
  EXPECT_NE(logged.find("&info=***&"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("ZEBQ1"), std::string::npos) << "the enciphered info reached the log";
  EXPECT_EQ(srv().state()["online"][0]["account"], "alice");

  // The token served one login; the same body again is refused.
  EXPECT_EQ(postLogin(srv(), body)["error_msg"], "E2534: 认证挑战无效");

  HttpReply out = Fetch("POST", srv().baseURL() + "/cgi-bin/mirn_portal", "action=logout&username=alice&ac_id=1&type=1",
                        kPortalHeaders);
  EXPECT_EQ(out.body, "logout_ok");
  // was_online is recorded with the logout request and tells whether a session was there to end,
  // whereas the next line looks at the state afterwards.
  EXPECT_TRUE(srv().requestsTo("logout")[0]["check"]["was_online"].get<bool>());
  EXPECT_TRUE(srv().state()["online"].empty());
}

TEST_F(PlainServer, SpoiledLoginsAreRefusedAndLoggedAsSuch) {
  struct Case {
    const char* name;
    void (*spoil)(servertest::LoginParts&);
    const char* errorMsg;
    const char* flag;
  };
  const Case cases[] = {
      {"wrong hmd5", [](servertest::LoginParts& p) { p.hmd5 = std::string(32, '0'); }, "E2901: 认证失败", "hmd5_ok"},
      {"tampered info",
       [](servertest::LoginParts& p) {
         std::string info = servertest::encodeInfo(servertest::loginInfoJson(p), p.token);
         // The prefix "{ZEBQ1}" fills indexes 0 to 6, so index 10 is the fourth character of the
         // encoded text. Choosing between A and B guarantees a real change. The checksum is
         // computed later over the changed info, so it still fits.
         info[10] = info[10] == 'A' ? 'B' : 'A';
         p.info = info;
       },
       "E2533: 登录信息无效", "info_ok"},
      {"wrong chksum", [](servertest::LoginParts& p) { p.chksum = std::string(40, 'f'); }, "E2532: 校验失败",
       "chksum_ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a clean log for the count of one below, and a fresh token is fetched after
    // the reset.
    ASSERT_FALSE(srv().reset());
    auto parts = aliceParts(challengeToken(srv(), "alice"));
    c.spoil(parts);
    json answer = postLogin(srv(), servertest::portalLoginBody(parts));
    EXPECT_EQ(answer["error"], "login_error");
    EXPECT_EQ(answer["error_msg"], c.errorMsg);
    auto logins = srv().requestsTo("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_FALSE(logins[0]["check"]["ok"].get<bool>());
    EXPECT_FALSE(logins[0]["check"][c.flag].get<bool>());
    // A refusal must leave no session behind, whichever check failed.
    EXPECT_TRUE(srv().state()["online"].empty());
  }
}

TEST_F(PlainServer, OlderLoginFormIsCheckedAndItsPasswordMasked) {
  // The password is put into the body unescaped, which works for the two values used here because
  // they hold only letters and digits.
  auto older = [&](const std::string& pw) {
    return Fetch("POST", srv().baseURL() + "/cgi-bin/do_login",
                 "username=demo&password=" + pw + "&drop=0&type=2&n=120&mac=&mbytes=0&minutes=0", kPortalHeaders)
        .body;
  };
  EXPECT_EQ(older("demo123"), "login_ok uid=10001");
  EXPECT_EQ(older("demo124"), "password_error");
  auto logins = srv().requestsTo("do_login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0]["check"]["form"], "plain");
  EXPECT_EQ(logins[0]["body"], "username=demo&password=***&drop=0&type=2&n=120&mac=&mbytes=0&minutes=0");
  // "demo12" is common to the right and the wrong password but is not part of the user name, so
  // one search covers both.
  EXPECT_EQ(srv().log().dump().find("demo12"), std::string::npos);
  EXPECT_EQ(Fetch("POST", srv().baseURL() + "/cgi-bin/do_logout", "", kPortalHeaders).body, "logout_ok");
  EXPECT_EQ(Fetch("POST", srv().baseURL() + "/cgi-bin/do_radius_logout", "", kPortalHeaders).body, "logout_ok");
  // The failed login came after the good one, so this also shows that a wrong password does not
  // end an existing session.
  EXPECT_TRUE(srv().requestsTo("do_logout")[0]["check"]["was_online"].get<bool>());
}

TEST_F(PlainServer, LogKeepsHeaderOrderAndShowsEachConnection) {
  // The header names are deliberately out of alphabetical order: a log that sorted them, or kept
  // them in a sorted map, would fail the comparison below.
  Fetch("GET", srv().baseURL() + "/cgi-bin/get_challenge?username=demo", "",
        {"X-Zulu: 1", "Accept: application/json", "X-Alpha: 2"});
  Fetch("GET", srv().baseURL() + "/cgi-bin/get_challenge?username=demo", "", {"Accept: application/json"});
  auto reqs = srv().requestsTo("challenge");
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<std::string> names;
  for (const auto& h : reqs[0]["headers"]) names.push_back(h[0]);
  // Host comes first although the test did not pass it. The exact list also fails if the client
  // adds any other header.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Zulu", "Accept", "X-Alpha"}));
  EXPECT_TRUE(reqs[0]["headers_in_order"].get<bool>());
  EXPECT_EQ(reqs[0]["query"], "username=demo");
  // The two fetches must use separate connections, each with its own source port, and the second
  // request is therefore number 1 on its connection.
  EXPECT_NE(reqs[0]["peer_port"], reqs[1]["peer_port"]);
  EXPECT_NE(reqs[0]["conn"], reqs[1]["conn"]);
  EXPECT_EQ(reqs[1]["conn_request"], 1);
  EXPECT_FALSE(reqs[0]["tls"].get<bool>());
}

TEST_F(PlainServer, PresetsAndRoutesSetAnyAnswer) {
  struct Case {
    const char* preset;
    const char* endpoint;
    std::string want;
  };
  // Bodies are compared whole, including the empty ones and the JSON that is cut off on purpose,
  // so the server must send a preset's text as it is.
  const Case cases[] = {
      {"password_error", "login", "password_error"},
      {"error_code", "login", R"({"error":"login_error","error_msg":"E2901: 认证失败"})"},
      {"ip_error", "login", "IP address error"},
      {"empty_answer", "login", ""},
      {"already_online", "login", "已经登录"},
      {"login_ok_uid", "login", "login_ok uid=12345"},
      {"bad_json", "login", R"({"error":"ok","res":)"},
      {"challenge_error", "challenge", R"({"error":"fail","error_msg":"challenge refused","client_ip":"127.0.0.1"})"},
      {"logout_other", "logout", "logout_error: user not online"},
      {"logout_empty", "logout", ""},
  };
  // Each target is written as path, bar, body, and is split at the first bar. The challenge ends
  // in the bar, so its body is empty.
  const std::map<std::string, std::pair<std::string, std::string>> requests = {
      {"login", {"POST", "/cgi-bin/mirn_portal|action=login&username=demo"}},
      {"challenge", {"GET", "/cgi-bin/get_challenge?username=demo|"}},
      {"logout", {"POST", "/cgi-bin/mirn_portal|action=logout&username=demo&ac_id=1&type=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    ASSERT_FALSE(srv().setScenario({{"name", c.preset}}));
    // at() throws for an endpoint without an entry, so a new row with another endpoint needs one
    // in requests too.
    const auto& [method, target] = requests.at(c.endpoint);
    auto bar = target.find('|');
    HttpReply r = Fetch(method, srv().baseURL() + target.substr(0, bar), target.substr(bar + 1), kPortalHeaders);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
  }

  // A route override: status, header, content type and placeholders, used
  // up after "times" requests.
  ASSERT_FALSE(srv().setScenario({{"routes",
                                   {{"challenge",
                                     {{"body", "busy {{client_ip}}"},
                                      {"status", 503},
                                      {"content_type", "text/x-test"},
                                      {"headers", {{"X-Reason", "test"}}},
                                      {"times", 1}}}}}}));
  HttpReply first = Fetch("GET", srv().baseURL() + "/cgi-bin/get_challenge?username=demo");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, "busy 127.0.0.1");
  EXPECT_EQ(first.header("X-Reason"), "test");
  EXPECT_EQ(first.header("Content-Type"), "text/x-test");
  // The override was good for one request, so the same URL now gets the normal answer again
  // without a new scenario.
  HttpReply second = Fetch("GET", srv().baseURL() + "/cgi-bin/get_challenge?username=demo");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(json::parse(second.body)["error"], "ok");
}

TEST_F(PlainServer, WrappedChallengeStillHandsOutAUsableToken) {
  ASSERT_FALSE(srv().setScenario({{"name", "challenge_jsonp"}}));
  HttpReply r = Fetch("GET", srv().baseURL() + "/cgi-bin/get_challenge?username=alice");
  ASSERT_EQ(r.body.rfind("jsonp_1700000000({", 0), 0u) << r.body;
  // Cutting after the first parenthesis leaves "{...})", and dropping the last character leaves
  // plain JSON. This relies on the answer ending in ")" with no semicolon or newline after it.
  std::string inner = r.body.substr(r.body.find('(') + 1);
  inner.pop_back();
  std::string token = json::parse(inner)["challenge"];
  // A successful login shows that the wrapper changes only the form of the answer: the token
  // inside was really issued.
  EXPECT_EQ(postLogin(srv(), servertest::portalLoginBody(aliceParts(token)))["error"], "ok");
}

TEST_F(PlainServer, SlowAndDroppedAnswers) {
  // A field next to the name is applied together with the preset. The 5000 ms delay is far above
  // the client's 300 ms limit, so the fetch must time out.
  ASSERT_FALSE(srv().setScenario({{"name", "slow_challenge"}, {"delay_ms", 5000}}));
  HttpReply slow = Fetch("GET", srv().baseURL() + "/cgi-bin/get_challenge?username=demo", "", {}, 300);
  EXPECT_EQ(slow.status, 0);
  // Leaving out the first letter matches both "Timeout" and "timeout".
  EXPECT_NE(slow.error.find("imeout"), std::string::npos) << slow.error;
  auto reqs = srv().requestsTo("challenge");
  ASSERT_EQ(reqs.size(), 1u) << "the request is logged while its answer is held back";
  EXPECT_EQ(reqs[0]["delay_ms"], 5000);

  ASSERT_FALSE(srv().setScenario({{"routes", {{"login", {{"drop", true}}}}}}));
  HttpReply dropped = Fetch("POST", srv().baseURL() + "/cgi-bin/mirn_portal", "action=login", kPortalHeaders);
  // Status 0 with an error text means that no HTTP response arrived, which is how a dropped
  // connection differs from an error answer.
  EXPECT_EQ(dropped.status, 0);
  EXPECT_FALSE(dropped.error.empty());
}

TEST_F(PlainServer, ControlRefusesBadDocumentsAndKeepsTheScenario) {
  ASSERT_FALSE(srv().setScenario({{"name", "password_error"}}));
  // The documents fail in different ways: broken syntax, an unknown preset, a wrong type, a value
  // out of range and an unknown key.
  for (const std::string doc : {"{not json", R"({"name":"no_such_preset"})", R"({"routes":{"login":{"status":"x"}}})",
                                R"({"udp":{"length":-1}})", R"({"colour":"blue"})"}) {
    SCOPED_TRACE(doc);
    HttpReply r = Fetch("POST", srv().sideURL() + "/__control/scenario", doc, srv().controlHeaders());
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(json::parse(r.body)["error"].get<std::string>().empty());
  }
  // Read after all five refusals: the preset from the start must still be in force, so a document
  // has to be checked as a whole before any of it is applied.
  json current = json::parse(Fetch("GET", srv().sideURL() + "/__control/scenario", "", srv().controlHeaders()).body);
  EXPECT_EQ(current["routes"]["login"]["body"], "password_error");
  // Control requests do not enter the request log.
  EXPECT_TRUE(srv().log().empty());
}

// A web page could reach the control port through the browser (a form
// post, or a DNS name of its own pointed at 127.0.0.1): without the token
// from the owner-only file, or with a Host that is not loopback, nothing is
// changed.
TEST_F(PlainServer, ControlNeedsTheTokenAndALoopbackHost) {
  struct stat st {};
  ASSERT_EQ(::stat(srv().controlTokenFile().c_str(), &st), 0);
  // The mask keeps only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first control header is the complete token line, so it can be put into the header lists
  // below as it stands.
  const std::string token = srv().controlHeaders().front();
  const std::string side = std::to_string(PortalServer::kSidePort);
  struct Case {
    std::vector<std::string> headers;
    long status;
  };
  // The rows vary one thing at a time: first the token is absent, short or of full length but
  // wrong, then the right token comes with a foreign name, a wrong port, no port or a port that is
  // no number. The last four must pass, which keeps the check from refusing everything.
  const Case cases[] = {
      {{}, 403},
      {{"X-Control-Token: 0123"}, 403},
      {{"X-Control-Token: " + std::string(64, 'a')}, 403},
      {{token, "Host: rebound.example:" + side}, 403},
      {{token, "Host: 127.0.0.1.nip.example:" + side}, 403},
      {{token, "Host: localhost:" + std::to_string(PortalServer::kSidePort + 1)}, 403},
      {{token, "Host: localhost"}, 403},  // port 80 meant
      {{token, "Host: 127.0.0.1:x"}, 403},
      {{token}, 200},  // curl's Host: the server's own 127.0.0.N and port
      {{token, "Host: localhost:" + side}, 200},
      {{token, "Host: [::1]:" + side}, 200},
      {{token, "Host: 127.0.0.1:" + side}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.headers));
    HttpReply r = Fetch("POST", srv().sideURL() + "/__control/scenario", R"({"name":"password_error"})", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The scenario is read back with the proper headers, since the status alone would not show
    // whether a refused request had still changed something.
    json current = json::parse(Fetch("GET", srv().sideURL() + "/__control/scenario", "", srv().controlHeaders()).body);
    EXPECT_EQ(current["routes"].contains("login"), c.status == 200) << current.dump();
    // Removes the preset that an accepted row has set; otherwise the next refused row would find a
    // login route and fail.
    ASSERT_FALSE(srv().reset());
  }
  // The log and the state are not read without the token either.
  EXPECT_EQ(Fetch("GET", srv().sideURL() + "/__control/log").status, 403);
  EXPECT_EQ(Fetch("GET", srv().sideURL() + "/__control/state").status, 403);
  EXPECT_EQ(Fetch("POST", srv().sideURL() + "/__control/reset", "{}").status, 403);
}

TEST_F(PlainServer, HeartbeatsAreRecordedAndAnsweredPerScenario) {
  // An absent len means that no reply is expected, and an absent word means that the word is not
  // compared. The 39-byte reply has none to compare, because the word takes bytes 36 to 39 and
  // needs 40.
  struct Case {
    const char* preset;
    std::optional<size_t> len;
    std::optional<uint32_t> word;
  };
  const Case cases[] = {{"normal", 40, 1},
                        {"udp_none", std::nullopt, std::nullopt},
                        {"udp_short", 39, std::nullopt},
                        {"udp_word1", 40, 1},
                        {"udp_word2", 40, 2},
                        // user 12345 is not online
                        {"udp_session", 40, crypto::constants::kBeatSessionUnknown}};
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    ASSERT_FALSE(srv().reset());
    ASSERT_FALSE(srv().setScenario({{"name", c.preset}}));
    // Where silence is expected the whole wait is spent, so it is kept at 300 ms; where a reply is
    // due, 3000 ms is only an upper limit.
    auto reply = beat(srv().addr(), 12345, now, 4, c.len ? 3000 : 300);
    ASSERT_EQ(reply.has_value(), c.len.has_value());
    if (reply) {
      EXPECT_EQ(reply->size(), *c.len);
      if (c.word) {
        uint32_t w = 0;
        // Puts the word together low byte first: 02 00 00 00 gives 2. The cast to unsigned char
        // keeps a byte above 0x7F from spreading its sign into the upper bits.
        for (int i = 0; i < 4; i++) w |= static_cast<uint32_t>(static_cast<unsigned char>((*reply)[36 + i])) << (8 * i);
        EXPECT_EQ(w, *c.word);
      }
    }
    auto beats = srv().beats();
    // The beat is recorded even when the scenario sends no reply, so the count holds for every
    // row.
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0]["uid"], 12345);
    EXPECT_EQ(beats[0]["beat_time"], now);
    EXPECT_EQ(beats[0]["mode"], 4);
    EXPECT_EQ(beats[0]["len"], 20);
    // Sixteen hex digits are the first 8 bytes, the uid: 12345 is 0x3039, sent as 39 30 and six
    // zero bytes.
    EXPECT_EQ(beats[0]["hex"].get<std::string>().substr(0, 16), "3930000000000000");
  }
}

TEST_F(PlainServer, GatewayRedirectsToThePortalPage) {
  const std::string a = srv().addr();
  struct Case {
    json gateway;
    long status;
    std::string location;
  };
  // An empty object shows the defaults. Port 443 with https is left out of the URL because it is
  // that scheme's default, while 8443 is written out. A given location is sent unchanged, even a
  // relative one.
  const std::vector<Case> cases = {
      {json::object(), 302, "http://" + a + ":8080/index_1.html"},
      {{{"scheme", "https"}, {"port", 443}, {"page", "index_23.html?x=1"}}, 302, "https://" + a + "/index_23.html?x=1"},
      {{{"host", "127.0.0.9"}, {"port", 8443}, {"scheme", "https"}}, 302, "https://127.0.0.9:8443/index_1.html"},
      {{{"location", "/index_5.html"}, {"status", 307}}, 307, "/index_5.html"},
      {{{"mode", "no_location"}}, 302, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway.dump());
    ASSERT_FALSE(srv().setScenario({{"gateway", c.gateway}}));
    // Both the probe path and the root must be redirected, so the answer does not depend on the
    // path asked for.
    for (const std::string path : {"/connecttest.txt", "/"}) {
      HttpReply r = Fetch("GET", srv().gatewayURL(path));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("Location"), c.location);
    }
  }
  ASSERT_FALSE(srv().setScenario({{"name", "gateway_online"}}));
  HttpReply online = Fetch("GET", srv().gatewayURL());
  EXPECT_EQ(online.status, 200);
  EXPECT_EQ(online.body, "Microsoft Connect Test");
  HttpReply page = Fetch("GET", srv().gatewayURL("/index_1.html"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("上网认证"), std::string::npos);
  EXPECT_EQ(srv().requestsTo("probe").size(), 11u);
}

TEST_F(PlainServer, GatewayPagesSendTheBrowserToThePortal) {
  const std::string a = srv().addr();
  const std::string portal = "http://" + a + ":8080/index_1.html";
  struct Case {
    json gateway;
    long status;
    std::string inBody;  // a part of the page
  };
  // Each row names a piece of the page that holds the portal address in one notation. The escape
  // rows replace punctuation such as the colon, slash and underscore but leave the dots of the
  // address. The IPv6 host must gain brackets, and the stall row looks for text up to the end of
  // the head, so the held-back part has to arrive too.
  const std::vector<Case> cases = {
      {{{"mode", "page"}}, 200, "<meta http-equiv=\"refresh\" content=\"0;url=" + portal + "\">"},
      {{{"mode", "page"}, {"page_form", "meta_upper"}},
       200,
       "<META HTTP-EQUIV=Refresh CONTENT='0; URL=" + portal + "'>"},
      {{{"mode", "page"}, {"page_form", "location_href"}}, 200, "location.href='" + portal + "';"},
      {{{"mode", "page"}, {"page_form", "window_location"}}, 200, "window.location = \"" + portal + "\";"},
      {{{"mode", "page"}, {"page_form", "location_replace"}}, 200, "window.location.replace(\"" + portal + "\")"},
      {{{"mode", "page"}, {"page_form", "top_location"}}, 200, "top.self.location.href = '" + portal + "';"},
      {{{"mode", "page"}, {"page_form", "location_assign"}}, 200, "location.assign('" + portal + "');"},
      {{{"mode", "page"}, {"page_form", "none"}}, 200, "<p>请先登录。</p>"},
      {{{"mode", "no_location"}, {"page_form", "meta"}}, 302, "content=\"0;url=" + portal + "\""},
      {{{"mode", "online"}, {"page_form", "location_href"}}, 200, "location.href='" + portal + "'"},
      {{{"mode", "page"}, {"escape", "named"}},
       200,
       "url=http&colon;&sol;&sol;" + a + "&colon;8080&sol;index&lowbar;1.html"},
      {{{"mode", "page"}, {"escape", "decimal"}},
       200,
       "url=http&#58;&#47;&#47;" + a + "&#58;8080&#47;index&#95;1.html"},
      {{{"mode", "page"}, {"escape", "hex"}},
       200,
       "url=http&#x3A;&#x2F;&#x2F;" + a + "&#x3A;8080&#x2F;index&#x5F;1.html"},
      {{{"mode", "page"}, {"host", "::1"}, {"scheme", "https"}}, 200, "url=https://[::1]:8080/index_1.html\""},
      {{{"mode", "page"}, {"location", "/index_4.html"}}, 200, "url=/index_4.html\""},
      {{{"mode", "page"}, {"body", "go to {{portal_url}} ({{ac_id}})"}}, 200, "go to " + portal + " (1)"},
      {{{"mode", "page"}, {"pad_before", 70000}},
       200,
       "-->"
       "<meta http-equiv=\"refresh\""},
      {{{"mode", "page"}, {"stall_ms", 200}}, 200, "content=\"0;url=" + portal + "\"></head>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway.dump());
    ASSERT_FALSE(srv().setScenario({{"gateway", c.gateway}}));
    HttpReply r = Fetch("GET", srv().gatewayURL("/connecttest.txt"));
    EXPECT_EQ(r.status, c.status) << r.error;
    // These pages must lead to the portal by their content alone, so there is no Location header,
    // not even with status 302.
    EXPECT_EQ(r.header("Location"), "");
    EXPECT_NE(r.body.find(c.inBody), std::string::npos) << r.body.substr(0, 400);
    if (c.gateway.contains("pad_before")) {
      // The padding has to come before the tag: the position of the tag, not just the size of the
      // page, must exceed 70000.
      EXPECT_GT(r.body.find("<meta http-equiv=\"refresh\""), 70000u);
    }
    if (c.gateway.value("page_form", "") == "none") {
      // The form "none" must not give the portal away in any way, so even the letters "http" may
      // not occur.
      EXPECT_EQ(r.body.find("http"), std::string::npos);
    }
  }
  // setScenario returns the error text, so true means refused: an unknown page form, an unknown
  // escape, a negative padding and an unknown mode.
  EXPECT_TRUE(srv().setScenario({{"gateway", {{"page_form", "iframe"}}}}));
  EXPECT_TRUE(srv().setScenario({{"gateway", {{"escape", "url"}}}}));
  EXPECT_TRUE(srv().setScenario({{"gateway", {{"pad_before", -1}}}}));
  EXPECT_TRUE(srv().setScenario({{"gateway", {{"mode", "intercept"}}}}));
}

TEST(PortalServerIpv6, TheTcpPortsAlsoAnswerOnTheIpv6Loopback) {
  PortalServerOptions o;
  o.gateway = true;
  o.dual = true;
  o.ipv6Loopback = true;
  PortalServer s(o);
  ASSERT_FALSE(s.start());
  HttpReply side = Fetch("GET", "http://[::1]:8090/setting.json");
  EXPECT_EQ(side.status, 200) << side.error;
  // The dual option puts TLS on the portal port, hence https here, while the side port and the
  // gateway are asked in plain HTTP.
  HttpReply portal = Fetch("GET", "https://[::1]:8080/cgi-bin/get_challenge?username=demo");
  EXPECT_EQ(portal.status, 200) << portal.error;
  EXPECT_EQ(json::parse(portal.body, nullptr, false).value("client_ip", ""), "::1");
  HttpReply probe = Fetch("GET", "http://[::1]:" + std::to_string(s.gatewayPort()) + "/connecttest.txt");
  EXPECT_EQ(probe.status, 302) << probe.error;
  auto reqs = s.requests();
  // The order of the log follows the fetches: side port, portal, gateway. Index 1 is therefore the
  // one made over TLS.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r.value("peer_addr", ""), "::1");
  EXPECT_TRUE(reqs[1]["tls"].get<bool>());
  // IPv4 as before.
  EXPECT_EQ(Fetch("GET", s.sideURL() + "/setting.json").status, 200);
}

// Reads four bytes, high byte first, as PNG stores its numbers: 00 00 01 04 gives 260. The caller
// must make sure that the text reaches at least offset + 4.
uint32_t pngDimension(const std::string& png, size_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(png[offset + i]);
  return v;
}

TEST_F(PlainServer, BuiltInSideFiles) {
  json table = json::parse(Fetch("GET", srv().sideURL() + "/error_msg.json").body);
  EXPECT_EQ(table["E2901"], "认证失败：账号或密码错误");
  for (const auto& [code, text] : table.items()) EXPECT_TRUE(text.is_string()) << code;
  EXPECT_EQ(Fetch("GET", srv().sideURL() + "/setting.json").body, R"({"auth_type":"portal,pppoe,802.1x"})");
  struct Png {
    const char* path;
    uint32_t w, h;
  };
  for (const Png& p : {Png{"/logo.png", 260, 64}, Png{"/icon.png", 64, 64}}) {
    HttpReply r = Fetch("GET", srv().sideURL() + p.path);
    ASSERT_EQ(r.status, 200) << p.path;
    // The fields read below end at byte 24, so this must stop the test before pngDimension would
    // read past a short body.
    ASSERT_GT(r.body.size(), 24u);
    EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Width starts at 16, after the 8-byte signature and the length and type of the first chunk, 4
    // bytes each; height follows at 20.
    EXPECT_EQ(pngDimension(r.body, 16), p.w);
    EXPECT_EQ(pngDimension(r.body, 20), p.h);
    EXPECT_EQ(r.header("Content-Type"), "image/png");
  }
  // This server was started without a directory of files, so only the built-in ones exist and
  // other names give 404.
  EXPECT_EQ(Fetch("GET", srv().sideURL() + "/update.json").status, 404);
  EXPECT_EQ(Fetch("GET", srv().sideURL() + "/files/rozivoveru-win10.zip").status, 404);

  // A list of names applies several presets at once. The logo must still be served, since neither
  // preset names it.
  ASSERT_FALSE(srv().setScenario({{"name", {"setting_empty", "icon_404"}}}));
  HttpReply empty = Fetch("GET", srv().sideURL() + "/setting.json");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(Fetch("GET", srv().sideURL() + "/icon.png").status, 404);
  EXPECT_EQ(Fetch("GET", srv().sideURL() + "/logo.png").status, 200);
}

TEST_F(PlainServer, SurvivesGarbageAndConcurrentLogins) {
  const std::string a = srv().addr();
  for (int port : {8080, PortalServer::kSidePort, 8081}) {
    // The explicit length of 10 is needed because the bytes include a zero, where a plain literal
    // would end. The start looks like a TLS record but no valid handshake follows.
    rawExchange(a, port, std::string("\x16\x03\x01\x00\x05hello", 10));
    rawExchange(a, port, "GARBAGE\r\n\r\n");
    rawExchange(a, port, "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n");
    // Announces a body of almost 100 GB and sends three bytes. The answers to these exchanges are
    // ignored; what counts is that the server still works afterwards.
    rawExchange(a, port, "POST /cgi-bin/mirn_portal HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nabc");
    rawExchange(a, port, std::string("\0\xff\xfe\x00", 4));
  }
  // Three bytes are fewer than a heartbeat's 20. The server must record the datagram as malformed
  // rather than read fields that are not there.
  std::string shortBeat = "\x01\x02\x03";
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(PortalServer::kUdpPort);
  inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
  ::sendto(fd, shortBeat.data(), shortBeat.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(fd);
  // A body that is no form at all.
  HttpReply odd =
      Fetch("POST", srv().baseURL() + "/cgi-bin/mirn_portal", "action=login&info=%ZZ&&==&chksum", kPortalHeaders);
  // Bad escapes, empty pairs and a key without a value must end in an ordinary refusal with a JSON
  // answer.
  EXPECT_EQ(json::parse(odd.body)["error"], "login_error");

  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  // Twelve clients use the same account at once, each with a token of its own, so a new challenge
  // must not cancel the ones handed out just before.
  for (int i = 0; i < 12; i++) {
    threads.emplace_back([&] {
      std::string token = challengeToken(srv(), "alice");
      json answer = postLogin(srv(), servertest::portalLoginBody(aliceParts(token)));
      if (answer.is_object() && answer["error"] == "ok") accepted++;
    });
  }
  // All threads must be joined before the counter is read, and before the locals they hold by
  // reference go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 12);
  auto beats = srv().beats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_TRUE(beats[0]["malformed"].get<bool>());
}

TEST(PortalServerFiles, ServesTheDirectoryAndNothingOutsideIt) {
  // The served directory sits in a directory of the test's own, next to a
  // file that must never be served.
  testsupport::TempDir tmp("roz-files");
  const fs::path root = fs::path(tmp.path()) / "served";
  fs::create_directories(root / "files");
  // The explicit length keeps the zero byte and what follows it; built from the pointer alone, the
  // string would end after four bytes. A server that handled the file as text would fail the
  // comparison.
  std::string pkg("PK\x03\x04\0\xff binary", 14);
  std::ofstream(root / "update.json") << R"({"version":"9.9.9"})";
  std::ofstream(root / "files" / "pkg.zip", std::ios::binary) << pkg;
  // The process id makes the name differ between concurrent runs, and the file lies one level
  // above the served directory.
  std::ofstream(root.parent_path() / ("roz-secret-" + std::to_string(getpid()))) << "secret";
  // The link is inside the served directory but points out of it, so a check of the requested path
  // alone would not notice.
  fs::create_symlink(root.parent_path() / ("roz-secret-" + std::to_string(getpid())), root / "files" / "link.txt");

  PortalServerOptions o;
  o.filesDir = root.string();
  PortalServer s(o);
  ASSERT_FALSE(s.start());
  EXPECT_EQ(Fetch("GET", s.sideURL() + "/update.json").body, R"({"version":"9.9.9"})");
  HttpReply p = Fetch("GET", s.sideURL() + "/files/pkg.zip");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, pkg);
  EXPECT_EQ(p.header("Content-Type"), "application/zip");
  // Index 1 is the zip, the second request to the side port after update.json.
  EXPECT_EQ(s.requestsTo("side")[1]["response"], nullptr) << "binary bodies are logged by length only";
  const std::string secret = "roz-secret-" + std::to_string(getpid());
  // The paths cover a built-in image that a served directory hides, the link, parent steps both
  // plain and percent-encoded, and a directory. For the encoded one, two steps up from files lead
  // to the secret's directory.
  for (const std::string& path : std::vector<std::string>{"/logo.png", "/files/link.txt", "/../" + secret,
                                                          "/files/%2e%2e/%2e%2e/" + secret, "/files", "/.hidden"}) {
    EXPECT_EQ(Fetch("GET", s.sideURL() + path).status, 404) << path;
  }
}

TEST(PortalServerTls, PortalAndSidePortSpeakTheRightSchemes) {
  struct Case {
    bool https, dual;
    bool portalPlain;  // the portal port also takes plain HTTP
  };
  // With https the portal port takes TLS only; with dual it takes TLS and plain HTTP on the same
  // port number.
  for (const Case& c : {Case{true, false, false}, Case{false, true, true}}) {
    SCOPED_TRACE(c.https ? "--https" : "--dual");
    PortalServerOptions o;
    o.https = c.https;
    o.dual = c.dual;
    PortalServer s(o);
    ASSERT_FALSE(s.start());
    const std::string portal = "://" + s.addr() + ":8080/cgi-bin/get_challenge?username=demo";
    HttpReply tls = Fetch("GET", "https" + portal);
    EXPECT_EQ(tls.status, 200) << tls.error;
    EXPECT_EQ(json::parse(tls.body)["error"], "ok");
    // Status 0 stands for no HTTP response at all: the TLS-only port does not answer a plain
    // request with an error page.
    EXPECT_EQ(Fetch("GET", "http" + portal).status, c.portalPlain ? 200 : 0);
    // The side port must take both schemes in either mode. TLS goes first, which the indexes into
    // the log below depend on.
    for (bool https : {true, false}) {
      HttpReply side = Fetch("GET", s.sideURL(https) + "/setting.json");
      EXPECT_EQ(side.status, 200) << (https ? "https: " : "http: ") << side.error;
    }
    auto reqs = s.requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_TRUE(reqs[0]["tls"].get<bool>());
    // The number of entries depends on whether the plain portal request was served, so the two
    // side requests are found from the end: the TLS one is next to last, the plain one last.
    EXPECT_TRUE(reqs[reqs.size() - 2]["tls"].get<bool>());
    EXPECT_FALSE(reqs.back()["tls"].get<bool>());
  }
}

}  // namespace
