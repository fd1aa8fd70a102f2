// The libcurl client against the bundled server's side port: headers kept
// as sent, bodies skipped on request, redirects followed only when asked,
// and transport errors that read the same every time.
#include "net/http.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/strings.h"
#include "support/portal_server.h"

namespace net {
namespace {

// Runs the HTTP client against a real local server and checks what its results carry: status,
// body, headers, kind of failure and error text. The fixture's tests share one server, which is
// reset and given the /hop and /target routes before each of them; a test that needs other answers
// sets its own scenario first. Tests build a client from an Options value, send requests to
// addresses made by url(), and may then read the server's request log. The error and pinning
// suites stand outside the fixture: they use a port with no server of the test's own, two https
// servers they start themselves, or plain text.
class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::PortalServer();
    // Kept as text instead of asserted here, so that SetUp fails every test of the suite with the
    // reason before it touches the server.
    if (auto err = server_->start()) startError_ = *err;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(startError_.empty()) << startError_;
    // A value in the return means an error, hence ASSERT_FALSE. The reset matters because the
    // server outlives each test: the connection test expects exactly four logged requests, so none
    // may remain from an earlier test.
    ASSERT_FALSE(server_->reset());
    ASSERT_FALSE(server_->setScenario({{"routes",
                                        {{"/hop",
                                          {{"status", 302},
                                           {"body", "moved"},
                                           {"headers", {{"X-Zeta", "1"}, {"Location", "/target"}, {"x-alpha", "2"}}}}},
                                         {"/target", {{"status", 200}, {"body", "arrived"}}}}}}));
  }
  std::string url(const std::string& path) const { return server_->sideURL() + path; }

  // Static because the suite-level functions have no fixture object; owned here from
  // SetUpTestSuite to TearDownTestSuite.
  static testsupport::PortalServer* server_;
  static std::string startError_;
};

testsupport::PortalServer* HttpClient::server_ = nullptr;
std::string HttpClient::startError_;

TEST_F(HttpClient, RedirectHandedBackWithItsHeaders) {
  Options o;
  o.reuseConnections = false;
  auto r = Client(o).Get(url("/hop"));
  ASSERT_TRUE(r) << r.error();
  // No option asks for redirects to be followed, so the 302 itself is the result and /target is
  // not requested.
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  // Lookup ignores case: "location" finds "Location" and "X-ALPHA" finds "x-alpha". A header that
  // is absent reads as an empty string, not as an error.
  EXPECT_EQ(r->header("location"), "/target");
  EXPECT_EQ(r->header("X-ALPHA"), "2");
  EXPECT_EQ(r->header("absent"), "");
  // Names are kept as the server wrote them.
  std::vector<std::string> names;
  for (const auto& [name, value] : r->headers) {
    if (common::ToLowerASCII(name) == "x-zeta" || common::ToLowerASCII(name) == "x-alpha") names.push_back(name);
  }
  // Sorted so that the order of arrival does not matter; capital X comes before small x in ASCII,
  // which puts "X-Zeta" ahead of "x-alpha".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"X-Zeta", "x-alpha"}));
}

TEST_F(HttpClient, OneShotClientFollowsRedirects) {
  auto r = newOneShotClient(5000, kMaxTextAnswer).Get(url("/hop"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->header("X-Zeta"), "");  // only the last answer's headers are kept
}

TEST_F(HttpClient, HeadersOnlyLeavesTheBodyUnread) {
  Options o;
  o.reuseConnections = false;
  // Status and headers must still arrive in full; only the body "moved" is left out of the result.
  auto r = Client(o).Do("GET", url("/hop"), {}, {}, /*readBody=*/false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/target");
  EXPECT_EQ(r->body, "");
}

TEST_F(HttpClient, ABoundedReadKeepsTheFirstBytesAndSaysTheBodyWasCut) {
  ASSERT_FALSE(
      server_->setScenario({{"routes", {{"/big", {{"status", 200}, {"body", std::string(300000, 'x') + "end"}}}}}}));
  Options o;
  o.reuseConnections = false;
  // The body is 300000 + 3 = 300003 bytes. A limit of 1000 cuts it, a limit equal to its length
  // does not count as a cut, and a limit of 0 means no limit.
  struct Case {
    size_t limit;
    size_t want;
    bool cut;
  } cases[] = {{1000, 1000, true}, {300003, 300003, false}, {400000, 300003, false}, {0, 300003, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    BodyRead read;
    read.limit = c.limit;
    auto r = Client(o).Do("GET", url("/big"), {}, {}, read);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.want);
    // Unlike maxBodyBytes, which fails the request, reaching this limit is still a success, so
    // bodyCut is how a caller learns that the text is incomplete.
    EXPECT_EQ(r->bodyCut, c.cut);
    EXPECT_EQ(r->body.substr(0, 5), "xxxxx");
  }
}

TEST_F(HttpClient, TheCallerDecidesFromStatusAndHeadersWhetherTheBodyIsRead) {
  Options o;
  o.reuseConnections = false;
  for (bool want : {true, false}) {
    // Starts at 0 so that the later check for 302 also proves the callback ran.
    long seenStatus = 0;
    std::string seenLocation;
    BodyRead read;
    // Called with the status and headers before the body is read; its return value decides whether
    // the body is kept. It captures locals by reference, so it must not be used after this loop
    // pass.
    read.wanted = [&](long status, const Headers& headers) {
      seenStatus = status;
      for (const auto& [n, v] : headers) {
        if (common::ToLowerASCII(n) == "location") seenLocation = v;
      }
      return want;
    };
    auto r = Client(o).Do("GET", url("/hop"), {}, {}, read);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(seenStatus, 302);
    EXPECT_EQ(seenLocation, "/target");
    EXPECT_EQ(r->body, want ? "moved" : "");
  }
}

TEST_F(HttpClient, ReusingClientKeepsItsConnectionAndTheOtherDoesNot) {
  Options reuse;
  reuse.reuseConnections = true;
  // Connections can only be reused within one Client object, so both clients live across the loop
  // instead of being made anew for each request.
  const Client shared(reuse);
  Options fresh;
  fresh.reuseConnections = false;
  const Client single(fresh);
  // The calls alternate, so the log reads shared, single, shared, single: entries 0 and 2 belong
  // to the reusing client, 1 and 3 to the other.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(shared.Get(url("/target")));
    ASSERT_TRUE(single.Get(url("/target")));
  }
  std::vector<int64_t> conns;
  // An entry without a connection number becomes -1; if all lacked one, the inequality check below
  // would fail rather than pass by accident.
  for (const auto& e : server_->requests()) conns.push_back(e.value("conn", int64_t{-1}));
  ASSERT_EQ(conns.size(), 4u);
  EXPECT_EQ(conns[0], conns[2]);  // the reusing client's two requests
  EXPECT_NE(conns[1], conns[3]);  // one connection per request
}

// A body over the client's bound fails the request as kTooLarge, whether
// its length was announced (refused before the body) or not (a chunked
// answer that never ends, cut off at the bound); one at the bound passes.
TEST_F(HttpClient, BodyOverTheBoundIsAFailureOfItsOwnKind) {
  const std::string atBound(1000, 'a');
  ASSERT_FALSE(server_->setScenario({{"routes",
                                      {{"/exact", {{"body", atBound}}},
                                       {"/long", {{"body", atBound + "b"}}},
                                       {"/endless", {{"body", "x"}, {"endless", true}}}}}}));
  Options o;
  o.reuseConnections = false;
  o.timeoutMs = 20000;
  // The bound is 1000 bytes: /exact with 1000 passes, /long with 1001 fails, and /endless fails
  // once it has sent too much.
  o.maxBodyBytes = atBound.size();
  const Client client(o);

  auto exact = client.Get(url("/exact"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body, atBound);
  EXPECT_EQ(exact.failure(), Failure::kNone);

  for (const char* path : {"/long", "/endless"}) {
    auto r = client.Get(url(path));
    ASSERT_FALSE(r) << path;
    // A failed result alone would also fit a timeout on /endless; the kind shows that the bound
    // ended it.
    EXPECT_TRUE(r.tooLarge()) << path << ": " << r.error();
    // The text names the bound and not the size received, so it is the same for both paths apart
    // from the URL.
    EXPECT_EQ(r.error(), "Get \"" + url(path) + "\": " + TooLargeText(atBound.size())) << path;
  }
  // The same requests without a bound: the long one arrives whole.
  auto unbounded = Client(Options{.reuseConnections = false}).Get(url("/long"));
  ASSERT_TRUE(unbounded) << unbounded.error();
  EXPECT_EQ(unbounded->body.size(), atBound.size() + 1);
}

TEST(HttpClientErrors, TransportErrorNamesMethodAndURLAndReadsTheSameEachTime) {
  Options o;
  o.reuseConnections = false;
  o.timeoutMs = 2000;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without leaving the machine.
  const std::string target = "http://127.0.0.1:1/x";
  auto first = Client(o).Get(target);
  auto second = Client(o).Post(target, "a=1");
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.failure(), Failure::kTransport);
  EXPECT_TRUE(common::HasPrefix(first.error(), "Get \"" + target + "\": ")) << first.error();
  EXPECT_TRUE(common::HasPrefix(second.error(), "Post \"" + target + "\": ")) << second.error();
  // Skips "Get " (4 characters) and "Post " (5), so the quoted URL and the reason after it must
  // match exactly.
  EXPECT_EQ(first.error().substr(4), second.error().substr(5));
  // libcurl's own connect message can include the elapsed milliseconds, which would make the text
  // differ from one attempt to the next.
  EXPECT_EQ(first.error().find(" ms"), std::string::npos) << first.error();
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// Two https servers, each with a key of its own: the key learnt from one
// lets requests to it through and refuses the other before anything is
// sent; the same check holds although the certificate is not verified.
TEST(HttpClientPinning, TheKeyLearntFromOneServerAdmitsItAndRefusesAnother) {
  testsupport::PortalServerOptions so;
  so.https = true;
  testsupport::PortalServer first(so), second(so);
  ASSERT_FALSE(first.start());
  ASSERT_FALSE(second.start());
  const auto challengeURL = [](testsupport::PortalServer& s) {
    return "https://" + common::JoinHostPort(s.addr(), s.portalPort()) + "/cgi-bin/get_challenge?username=u";
  };

  Options o;
  o.verifyTLS = false;
  o.reuseConnections = false;
  o.learnServerKey = true;
  auto learnt = Client(o).Get(challengeURL(first));
  ASSERT_TRUE(learnt) << learnt.error();
  const std::string key = learnt->serverKey;
  ASSERT_EQ(key.rfind("sha256//", 0), 0u) << key;
  // The prefix "sha256//" has 8 characters, and a 32-byte SHA-256 digest takes 44 in base64 with
  // its padding.
  EXPECT_EQ(key.size(), 8u + 44u);
  // The same key every time the same server is asked; another server's
  // differs.
  auto again = Client(o).Get(challengeURL(first));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->serverKey, key);
  auto other = Client(o).Get(challengeURL(second));
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other->serverKey, key);

  // Copied from o, so verifyTLS stays false and the pin alone can cause the refusal below.
  Options pinned = o;
  pinned.learnServerKey = false;
  pinned.pinnedPublicKey = key;
  auto admitted = Client(pinned).Get(challengeURL(first));
  ASSERT_TRUE(admitted) << admitted.error();
  EXPECT_EQ(admitted->status, 200);

  // Counted after the learning request to the second server, which is already in its log; the
  // refused request must leave the number unchanged.
  const size_t asked = second.requestsTo("challenge").size();
  auto refused = Client(pinned).Get(challengeURL(second));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.keyMismatch());
  EXPECT_NE(refused.error().find(kTextKeyMismatch), std::string::npos) << refused.error();
  EXPECT_EQ(second.requestsTo("challenge").size(), asked) << "nothing reached the other server";
}

TEST(HttpClientPinning, PublicKeyPinOfTextWithoutACertificateIsEmpty) {
  // Empty text, text without a PEM block, and a PEM block whose content is no certificate all give
  // an empty pin instead of an error.
  for (const char* text : {"", "Cert:", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    EXPECT_EQ(PublicKeyPin(text), "") << text;
  }
}

}  // namespace
}  // namespace net
