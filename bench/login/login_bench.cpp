// Login latency: Login() to OnLoginSuccess against the bundled server, and in
// the same run its floor, the same two requests (GET challenge, POST login)
// made inline with plain libcurl. Prints median, p90 and mean of both, their
// ratio beside the goal, where the client's time goes, and what the login's
// own work (encodings, cipher, digests) costs without the network. Nothing is
// asserted: timings depend on the machine.
//
//   bench_login [iterations]
//
// On Linux it starts the server itself; run it inside a loopback-only
// namespace, like the tests:
//   unshare -rn bash -c 'ip link set lo up && ./bench_login'
// Under Wine it attaches to the native server named by ROZ_TEST_SERVER_ADDR
// and ROZ_TEST_SERVER_PORT (scripts/bench.sh --wine does all that).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/callback.h"
#include "auth/module.h"
#include "crypto/encode.h"
#include "support/module_peer.h"
#include "support/portal_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kAccount[] = "bench";
constexpr char kPassword[] = "bench-pw";
constexpr double kGoal = 1.05;

double msSince(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The reports of one login, with the moment each came.
class Waiter : public auth::Callback {
 public:
  void OnError(int, const std::string& m) override { done("error: " + m); }
  void OnLoginSuccess(int, const std::string&) override { done(""); }
  void OnLogoutSuccess(int, const std::string&) override {}
  void OnStatus(const std::string&) override {
    std::lock_guard lk(mu_);
    if (statuses_ < 2) statusAt_[statuses_++] = Clock::now();
  }

  struct Outcome {
    std::string failure;  // empty on success
    Clock::time_point status[2];
    Clock::time_point reported;
  };
  Outcome wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return fired_; });
    fired_ = false;
    Outcome o{outcome_, {statusAt_[0], statusAt_[1]}, reportedAt_};
    statuses_ = 0;
    return o;
  }

 private:
  void done(std::string outcome) {
    std::lock_guard lk(mu_);
    reportedAt_ = Clock::now();
    outcome_ = std::move(outcome);
    fired_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::string outcome_;
  int statuses_ = 0;
  Clock::time_point statusAt_[2];
  Clock::time_point reportedAt_;
};

size_t collect(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

// One request on a fresh connection, as the module makes it.
std::string curlRequest(const std::string& url, const std::string* body, curl_slist* headers) {
  CURL* h = curl_easy_init();
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
  }
  if (curl_easy_perform(h) != CURLE_OK) out = "<failed>";
  curl_easy_cleanup(h);
  return out;
}

struct Stats {
  double median, p90, mean;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], sum / static_cast<double>(v.size())};
}

double median(std::vector<double> v) { return stats(std::move(v)).median; }

// The server this run started, stopped on every way out.
testsupport::PortalServer* gServer = nullptr;

[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  if (gServer) gServer->stop();
  // The module's heartbeat still runs; the process ends here without
  // waiting for it.
  std::_Exit(status);
}

// The module set up as the window sets it for the portal on the server.
void configure(auth::AuthModule& m, const std::string& addr, int port) {
  auth::Settings s;
  s.ServerIP = addr;
  s.CustomServerPort = port;
  s.AuthMode = 2;
  s.PortalACID = "1";
  s.MacAddr = "00:11:22:33:44:55";
  m.Configure(s);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testsupport::PortalServerOptions so;
  so.accounts = {{kAccount, kPassword}};
  testsupport::PortalServer server(so);
  if (auto err = server.start()) {
    std::fprintf(stderr, "the bundled server did not start: %s\n", err->c_str());
    return 2;
  }
  gServer = &server;
  const std::string base = server.baseURL();

  // Made on the heap and never freed: the heartbeat it starts runs until the
  // process ends, and its end would only add a logout to the run.
  auto* module = new auth::AuthModule();
  auto* waiter = new Waiter();
  module->SetCallback(waiter);
  configure(*module, server.addr(), server.portalPort());
  // A second module only builds the floor's login bodies.
  auto* builder = new auth::AuthModule();
  configure(*builder, server.addr(), server.portalPort());

  curl_slist* getHeaders = curl_slist_append(nullptr, "Accept: application/json");
  curl_slist* postHeaders = nullptr;
  for (const char* h : {"Content-Type: application/x-www-form-urlencoded",
                        "User-Agent: Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.1 (KHTML, like Gecko) "
                        "Chrome/21.0.1180.89 Safari/537.1",
                        "Accept: text/plain", "Connection: close", "Expect:"}) {
    postHeaders = curl_slist_append(postHeaders, h);
  }

  struct ModuleRun {
    double total, toTask, challenge, loginAndReport, wake;
  };
  auto moduleLogin = [&] {
    const auto t0 = Clock::now();
    if (auto err = module->Login(kAccount, kPassword)) {
      std::fprintf(stderr, "Login: %s\n", err->c_str());
      finish(1);
    }
    const Waiter::Outcome o = waiter->wait();
    const auto t1 = Clock::now();
    if (!o.failure.empty()) {
      std::fprintf(stderr, "login failed: %s\n", o.failure.c_str());
      finish(1);
    }
    // The task ends its login with the report; the next Login may come at once.
    return ModuleRun{msSince(t0, t1), msSince(t0, o.status[0]), msSince(o.status[0], o.status[1]),
                     msSince(o.status[1], o.reported), msSince(o.reported, t1)};
  };

  struct FloorRun {
    double total, get, build, post;
  };
  auto floorLogin = [&] {
    const auto t0 = Clock::now();
    const std::string ch = curlRequest(base + "/cgi-bin/get_challenge?username=" + kAccount, nullptr, getHeaders);
    const auto t1 = Clock::now();
    auto j = nlohmann::json::parse(ch, nullptr, false);
    auth::AuthModuleTestPeer::SetChallenge(*builder, j.is_object() ? j.value("challenge", "") : "",
                                           j.is_object() ? j.value("client_ip", "") : "");
    const std::string body = builder->buildPortalLoginCmd(kAccount, kPassword).value();
    const auto t2 = Clock::now();
    const std::string answer = curlRequest(base + "/cgi-bin/mirn_portal", &body, postHeaders);
    const auto t3 = Clock::now();
    if (answer.find("\"ok\"") == std::string::npos) {
      std::fprintf(stderr, "floor login refused: %s\n", answer.c_str());
      finish(1);
    }
    return FloorRun{msSince(t0, t3), msSince(t0, t1), msSince(t1, t2), msSince(t2, t3)};
  };

  for (int i = 0; i < 10; ++i) {  // warm-up
    moduleLogin();
    floorLogin();
  }
  std::vector<double> mod, flo, toTask, challenge, loginAndReport, wake, get, build, post;
  for (int i = 0; i < iterations; ++i) {  // interleaved, so drift hits both alike
    const ModuleRun m = moduleLogin();
    const FloorRun f = floorLogin();
    mod.push_back(m.total);
    toTask.push_back(m.toTask);
    challenge.push_back(m.challenge);
    loginAndReport.push_back(m.loginAndReport);
    wake.push_back(m.wake);
    flo.push_back(f.total);
    get.push_back(f.get);
    build.push_back(f.build);
    post.push_back(f.post);
  }

  // The login's own work, without the network: the account's encoding and
  // the login body (cipher, digests, encodings), from a challenge at hand.
  std::vector<double> work;
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = Clock::now();
    const std::string encoded = crypto::MirnEncodeAccount(kAccount, 0);
    const std::string body = builder->buildPortalLoginCmd(kAccount, kPassword).value();
    work.push_back(msSince(t0, Clock::now()) * 1000.0);
    if (encoded.empty() || body.empty()) finish(1);
  }

  const Stats m = stats(mod), f = stats(flo);
  std::printf("login (Login -> OnLoginSuccess), %d logins against %s, each beside its floor\n", iterations,
              base.c_str());
  std::printf("  %-8s %10s %10s %10s\n", "", "median", "p90", "mean");
  std::printf("  %-8s %7.3f ms %7.3f ms %7.3f ms\n", "client", m.median, m.p90, m.mean);
  std::printf("  %-8s %7.3f ms %7.3f ms %7.3f ms   (the same two requests, plain libcurl, inline)\n", "floor", f.median,
              f.p90, f.mean);
  std::printf("  %-8s %8.2fx %9.2fx %9.2fx   goal <= %.2fx (median)\n", "ratio", m.median / f.median, m.p90 / f.p90,
              m.mean / f.mean, kGoal);
  std::printf("where the time goes (medians)\n");
  std::printf("  client: Login -> task running        %7.3f ms\n", median(toTask));
  std::printf("          challenge request + encoding %7.3f ms   floor: GET challenge   %7.3f ms\n", median(challenge),
              median(get));
  std::printf("          login body, request, report  %7.3f ms   floor: body + POST     %7.3f ms\n",
              median(loginAndReport), median(build) + median(post));
  std::printf("          report -> caller awake       %7.3f ms\n", median(wake));
  std::printf(
      "the login's own work without the network (account encoding, login body: XXTEA, Base64,\n"
      "HMAC-MD5, SHA-1), median of %zu: %.1f us\n",
      work.size(), median(work));
  std::fflush(stdout);

  curl_slist_free_all(getHeaders);
  curl_slist_free_all(postHeaders);
  finish(0);
}
