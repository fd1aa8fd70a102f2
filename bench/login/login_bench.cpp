// Login latency: Login() to OnLoginSuccess against the bundled server on
// loopback, and, in the same run, the floor of the same two requests (GET
// challenge, POST login) made with plain libcurl. Prints both and their
// ratio; the goal is a ratio of 1.3 or less. Nothing is asserted.
//
//   bench_login [iterations]     (run it inside a loopback-only namespace:
//   unshare -rn bash -c 'ip link set lo up && ./bench_login')
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kAddr[] = "127.0.0.1";
constexpr char kAccount[] = "bench";
constexpr char kPassword[] = "bench-pw";

struct Server {
  pid_t pid = -1;
  int portalPort = 0;
};

// Starts the server on ephemeral ports and reads its ready line.
Server startServer() {
  int fds[2];
  if (pipe(fds) != 0) std::exit(2);
  Server s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    execl(PORTAL_SERVER_BIN, PORTAL_SERVER_BIN, "--addr", kAddr, "--portal-port", "0", "--side-port", "0",
          "--udp-port", "0", "--account", "bench:bench-pw", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while (out.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  const size_t at = out.find("portal=");
  if (at == std::string::npos) {
    std::fprintf(stderr, "portal-server did not start: %s\n", out.c_str());
    std::exit(2);
  }
  s.portalPort = std::atoi(out.c_str() + at + 7);
  return s;
}

class Waiter : public auth::Callback {
 public:
  void OnError(int, const std::string& m) override { done("error: " + m); }
  void OnLoginSuccess(int, const std::string&) override { done(""); }
  void OnLogoutSuccess(int, const std::string&) override {}
  void OnStatus(const std::string&) override {}
  // Empty on success, else the failure.
  std::string wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return fired_; });
    fired_ = false;
    return outcome_;
  }

 private:
  void done(std::string outcome) {
    std::lock_guard lk(mu_);
    outcome_ = std::move(outcome);
    fired_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::string outcome_;
};

size_t collect(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

// One request with a fresh connection, as the module makes it.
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  net::GlobalInit();
  const Server server = startServer();
  const std::string base = std::string("http://") + kAddr + ":" + std::to_string(server.portalPort);

  // The module under test, set up as the window sets it.
  // These live until the process ends, like the tasks that reach them.
  static auth::AuthModule* module = new auth::AuthModule();
  static Waiter* waiter = new Waiter();
  module->SetCallback(waiter);
  module->SetServerConfig(kAddr, 80);
  {
    std::unique_lock lk(module->mu);
    module->CustomServerPort = server.portalPort;
    module->AuthMode = 2;
    module->PortalACID = "1";
    module->MacAddr = "00:11:22:33:44:55";
  }
  // A second module only builds the floor's login bodies.
  static auth::AuthModule* builder = new auth::AuthModule();
  {
    std::unique_lock lk(builder->mu);
    builder->AuthMode = 2;
    builder->PortalACID = "1";
    builder->MacAddr = "00:11:22:33:44:55";
  }

  curl_slist* getHeaders = curl_slist_append(nullptr, "Accept: application/json");
  curl_slist* postHeaders = nullptr;
  for (const char* h : {"Content-Type: application/x-www-form-urlencoded",
                        "User-Agent: Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.1 (KHTML, like Gecko) "
                        "Chrome/21.0.1180.89 Safari/537.1",
                        "Accept: text/plain", "Connection: close", "Expect:"}) {
    postHeaders = curl_slist_append(postHeaders, h);
  }

  auto moduleLogin = [&] {
    const auto t0 = Clock::now();
    if (auto err = module->Login(kAccount, kPassword)) {
      std::fprintf(stderr, "Login: %s\n", err->c_str());
      std::exit(1);
    }
    const std::string outcome = waiter->wait();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!outcome.empty()) {
      std::fprintf(stderr, "login failed: %s\n", outcome.c_str());
      std::exit(1);
    }
    // The task clears its running flag just after the report.
    for (;;) {
      {
        std::shared_lock lk(module->mu);
        if (!module->loginRunning) break;
      }
      std::this_thread::yield();
    }
    return ms;
  };

  auto floorLogin = [&] {
    const auto t0 = Clock::now();
    const std::string ch = curlRequest(base + "/cgi-bin/get_challenge?username=" + kAccount, nullptr, getHeaders);
    auto j = nlohmann::json::parse(ch, nullptr, false);
    {
      std::unique_lock lk(builder->mu);
      builder->Challenge = j.is_object() ? j.value("challenge", "") : "";
      builder->PortalUserIP = j.is_object() ? j.value("client_ip", "") : "";
    }
    const std::string body = builder->buildPortalLoginCmd(kAccount, kPassword).value();
    const std::string answer = curlRequest(base + "/cgi-bin/mirn_portal", &body, postHeaders);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (answer.find("\"ok\"") == std::string::npos) {
      std::fprintf(stderr, "floor login refused: %s\n", answer.c_str());
      std::exit(1);
    }
    return ms;
  };

  for (int i = 0; i < 10; ++i) {  // warm-up
    moduleLogin();
    floorLogin();
  }
  std::vector<double> mod, flo;
  for (int i = 0; i < iterations; ++i) {  // interleaved, so drift hits both alike
    mod.push_back(moduleLogin());
    flo.push_back(floorLogin());
  }

  std::printf("login (Login -> OnLoginSuccess), %d iterations against %s\n", iterations, base.c_str());
  std::printf("  module : median %.3f ms  mean %.3f ms\n", median(mod), mean(mod));
  std::printf("  floor  : median %.3f ms  mean %.3f ms  (GET challenge + POST login, plain libcurl)\n", median(flo),
              mean(flo));
  std::printf("  ratio  : %.2fx (median; goal <= 1.30x)\n", median(mod) / median(flo));
  std::fflush(stdout);

  curl_slist_free_all(getHeaders);
  curl_slist_free_all(postHeaders);
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  return 0;
}
