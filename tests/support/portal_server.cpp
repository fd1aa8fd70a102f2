/*
 * Starts an authentication server, or attaches to a running one, and talks to it over HTTP with
 * libcurl. start() either resets the server named in the environment or probes loopback addresses,
 * spawns the binary and waits for its ready line and token. That sets addr_ and token_, which the
 * URLs and the control requests are built from, so it has to succeed before they are used. Fetch()
 * returns failures as data: setScenario() and reset() turn them into errors, log() and state()
 * into test failures.
 */
#include "support/portal_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/child_process_linux.h"
#endif

namespace testsupport {

namespace {

using nlohmann::json;

// Callers can't tell an unset variable from an empty one; both count as not given.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// libcurl's global setup must come before the first handle, and call_once keeps that true when
// several threads call Fetch() at the same time.
void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl aborts the transfer unless the callback returns the full number of bytes it was handed.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// libcurl passes one complete header line per call: "Content-Type: text/plain\r\n" is stored as
// the pair Content-Type and text/plain. The blank line that closes the headers has no colon and
// stores nothing.
size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<HttpReply*>(ud);
  std::string line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) r->headers.clear();  // a new response (after 100 Continue)
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    r->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

#ifndef _WIN32
// Binds and closes again at once, so a true result is only a hint: another program can take the
// port before the server does. start() copes with that through bindFailed.
bool canBind(const std::string& addr, int port, int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  int one = 1;
  // Without this, a TCP port with old connections in TIME_WAIT would count as taken.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

std::string serverBinary() {
  // The environment variable wins over the path compiled in.
  std::string bin = env("ROZ_PORTAL_SERVER_BIN");
#ifdef PORTAL_SERVER_BIN
  if (bin.empty()) bin = PORTAL_SERVER_BIN;
#endif
  return bin;
}
#endif

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return {};
}

HttpReply Fetch(const std::string& method, const std::string& url, const std::string& body,
                const std::vector<std::string>& headers, long timeoutMs) {
  curlInitOnce();
  HttpReply r;
  CURL* c = curl_easy_init();
  if (!c) {
    r.error = "curl_easy_init failed";
    return r;
  }
  curl_slist* hl = nullptr;
  // libcurl copies the strings but keeps a pointer to the list, which therefore has to live until
  // the transfer is over.
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // This replaces only the method word in the request; whether a body is sent or expected depends
  // on the options below.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // A POST with an empty body needs these options too, so that libcurl sends it as a real POST
  // with a length of 0. The data is not copied, and the explicit size lets it contain zero bytes.
  if (method == "POST" || !body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // Otherwise libcurl would wait for the body whose length a HEAD reply may announce but which
  // never comes.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  // "*" matches every host, so proxy variables in the environment have no effect on the exchange.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // "../" reaches the server as written
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Keeps libcurl from using signals for its timeouts, which would disturb programs with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  // The status is taken only from a finished exchange: after a timeout, body and headers may hold
  // part of a reply while status stays 0.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

PortalServer::PortalServer(PortalServerOptions opts) : opts_(std::move(opts)) {}

PortalServer::~PortalServer() {
  // A test that calls stop() itself leaves no child_ here, so checking the exit status is then its
  // own job. The output can still be read because dir_ is destroyed after this body.
  if (!external_ && child_) {
    int status = stop();
    if (status != 0) {
      ADD_FAILURE() << "portal-server on " << addr_ << " did not end cleanly (status " << status << "):\n" << output();
    }
  }
  stop();  // a lock taken by a start that failed
}

std::string PortalServer::baseURL() const {
  return std::string(opts_.https ? "https" : "http") + "://" + addr_ + ":" + std::to_string(opts_.portalPort);
}

std::string PortalServer::sideURL(bool https) const {
  return std::string(https ? "https" : "http") + "://" + addr_ + ":" + std::to_string(kSidePort);
}

std::string PortalServer::gatewayURL(const std::string& path) const {
  return "http://" + addr_ + ":" + std::to_string(opts_.gatewayPort) + path;
}

common::MaybeError PortalServer::start() {
  std::string extAddr = env("ROZ_TEST_SERVER_ADDR");
  if (!extAddr.empty()) {
    external_ = true;
    addr_ = extAddr;
    // The ports are written into opts_, so the URLs and the port getters describe the attached
    // server from here on.
    if (!env("ROZ_TEST_SERVER_PORT").empty()) opts_.portalPort = std::atoi(env("ROZ_TEST_SERVER_PORT").c_str());
    if (!env("ROZ_TEST_SERVER_GATEWAY_PORT").empty())
      opts_.gatewayPort = std::atoi(env("ROZ_TEST_SERVER_GATEWAY_PORT").c_str());
    // What only a server started for this test can do.
    if (opts_.https || !opts_.filesDir.empty() || !opts_.extraArgs.empty()) {
      return std::string(
          "this test needs its own server (--https, --files or extra options): "
          "the shared one of ROZ_TEST_SERVER_ADDR cannot serve it");
    }
    // reset() builds its request from addr_ and token_ and looks at external_, so all three are
    // set before it runs. It also serves as the check that the server answers.
    token_ = env("ROZ_TEST_SERVER_TOKEN");
    if (auto err = reset()) return "the server given by ROZ_TEST_SERVER_ADDR does not answer: " + *err;
    return std::nullopt;
  }
#ifdef _WIN32
  return std::string("set ROZ_TEST_SERVER_ADDR: on Windows the bundled server runs on the Linux side");
#else
  if (serverBinary().empty()) return std::string("no portal-server binary (PORTAL_SERVER_BIN)");
  try {
    dir_.emplace("roz-portal-server");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  outPath_ = *dir_ / "output.txt";
  if (opts_.ipv6Loopback) {
    // Taken before the search because ::1 is the same for all candidates, and kept while the loop
    // moves from one to the next.
    if (auto err = lockIpv6Loopback()) return err;
  }
  // Spread the programs that run at the same time over the addresses, so
  // they rarely probe the same one.
  const int first = static_cast<int>(getpid() % 240);
  std::string lastError = "no free loopback address";
  for (int i = 0; i < 250; i++) {
    std::string candidate = "127.0.0." + std::to_string(2 + (first + i) % 250);
    if (!canBind(candidate, kSidePort, SOCK_STREAM) || !canBind(candidate, kUdpPort, SOCK_DGRAM) ||
        (opts_.portalPort != 0 && !canBind(candidate, opts_.portalPort, SOCK_STREAM)) ||
        (opts_.gateway && !canBind(candidate, opts_.gatewayPort, SOCK_STREAM))) {
      continue;
    }
    bool bindFailed = false;
    auto err = spawnOn(candidate, &bindFailed);
    if (!err) return std::nullopt;
    // Kept for the case that the addresses run out, so the caller sees the last bind failure and
    // not just that none was free.
    lastError = *err;
    if (!bindFailed) return err;  // another program took the address between probe and start
  }
  return lastError;
#endif
}

#ifndef _WIN32
common::MaybeError PortalServer::lockIpv6Loopback() {
  const std::string path = (std::filesystem::temp_directory_path() / "roz-portal-server-ipv6-loopback.lock").string();
  // O_CLOEXEC keeps the descriptor out of programs started later; a copy there would hold the lock
  // even after stop() closes this one.
  ipv6Lock_ = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (ipv6Lock_ < 0) return "cannot open " + path + ": " + std::strerror(errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  // LOCK_NB makes flock return at once when the lock is held, so the loop can watch its deadline;
  // a blocking call could wait forever.
  while (::flock(ipv6Lock_, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(ipv6Lock_);
      ipv6Lock_ = -1;
      return "another test program held " + path + " for 300 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Returns nothing once the server is ready. bindFailed becomes true only when the child has ended
// and its output speaks of a failed listen or bind, which tells start() to try the next address;
// other errors end the search.
common::MaybeError PortalServer::spawnOn(const std::string& addr, bool* bindFailed) {
  std::vector<std::string> args = {serverBinary(),
                                   "--addr",
                                   addr,
                                   "--portal-port",
                                   std::to_string(opts_.portalPort),
                                   "--side-port",
                                   std::to_string(kSidePort),
                                   "--udp-port",
                                   std::to_string(kUdpPort),
                                   "--log",
                                   *dir_ / "log.jsonl",
                                   "--control-token-file",
                                   controlTokenFile()};
  if (opts_.https) args.push_back("--https");
  if (opts_.ipv6Loopback) {
    args.push_back("--addr6");
    args.push_back("::1");
  }
  if (opts_.dual) args.push_back("--dual");
  if (opts_.gateway) {
    args.push_back("--gateway");
    args.push_back("--gateway-port");
    args.push_back(std::to_string(opts_.gatewayPort));
  }
  if (!opts_.filesDir.empty()) {
    args.push_back("--files");
    args.push_back(opts_.filesDir);
  }
  for (const auto& [name, pw] : opts_.accounts) {
    args.push_back("--account");
    args.push_back(name + ":" + pw);
  }
  for (const auto& s : opts_.scenarios) {
    args.push_back("--scenario");
    args.push_back(s);
  }
  args.insert(args.end(), opts_.extraArgs.begin(), opts_.extraArgs.end());
  ChildOptions run;
  run.argv = args;
  run.out = outPath_;
  run.errToOut = true;
  auto child = std::make_shared<ChildProcess>();
  if (auto err = child->start(run)) return "cannot start " + args[0] + ": " + *err;
  // Stored before the wait, so that stop() and the destructor can end the child when a later step
  // fails.
  child_ = child;
  addr_ = addr;

  // Sanitizer builds start slowly on a busy machine; give it time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = ReadWholeFile(outPath_);
    if (out.find("portal-server listening on ") != std::string::npos) {
      // Read only after the ready line has appeared. The line end is cut off because the token
      // goes into a header line, where a line break would spoil the request.
      std::string token = ReadWholeFile(controlTokenFile());
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
      if (token.empty()) return "portal-server on " + addr + " wrote no control token";
      token_ = token;
      return std::nullopt;
    }
    if (!child_->running()) {
      // The child is already gone; dropping it keeps the destructor from reporting a second
      // failure for it.
      child_.reset();
      *bindFailed = out.find("cannot listen") != std::string::npos || out.find("cannot bind") != std::string::npos;
      return "portal-server on " + addr + " ended before it was ready:\n" + out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return "portal-server on " + addr + " was not ready within 60 s:\n" + ReadWholeFile(outPath_);
}
#else
common::MaybeError PortalServer::spawnOn(const std::string&, bool*) { return std::string("not on Windows"); }
#endif

std::vector<std::string> PortalServer::controlHeaders() const { return {"X-Control-Token: " + token_}; }

std::string PortalServer::controlTokenFile() const { return dir_ ? *dir_ / "control-token" : std::string(); }

// The child ends before the lock is released, so the next program to get the lock finds ::1 free.
// Further calls do nothing and return 0, as both members are cleared.
int PortalServer::stop() {
#ifndef _WIN32
  int status = 0;
  if (!external_ && child_) {
    status = child_->stop(std::chrono::seconds(15));
    child_.reset();
  }
  if (ipv6Lock_ >= 0) {
    ::close(ipv6Lock_);  // releases the lock
    ipv6Lock_ = -1;
  }
  return status;
#else
  return 0;
#endif
}

std::string PortalServer::output() const {
#ifndef _WIN32
  if (!outPath_.empty()) return ReadWholeFile(outPath_);
#endif
  return {};
}

common::MaybeError PortalServer::setScenario(const nlohmann::json& scenario) {
  auto headers = controlHeaders();
  headers.push_back("Content-Type: application/json");
  HttpReply r = Fetch("POST", sideURL() + "/__control/scenario", scenario.dump(), headers);
  // A failed transfer fills error and a refusal by the server fills body, so joining them shows
  // the reason in either case.
  if (r.status != 200) return "setScenario failed (" + std::to_string(r.status) + "): " + r.error + r.body;
  return std::nullopt;
}

common::MaybeError PortalServer::reset() {
  auto headers = controlHeaders();
  headers.push_back("Content-Type: application/json");
  HttpReply r = Fetch("POST", sideURL() + "/__control/reset", "{}", headers);
  if (r.status != 200) return "reset failed (" + std::to_string(r.status) + "): " + r.error + r.body;
  // A shared server was started without this test's --account and
  // --scenario options, and its reset returns to its own start state: hand
  // them over through the control document after every reset.
  if (external_ && (!opts_.accounts.empty() || !opts_.scenarios.empty())) {
    // For the account ann with password pw1 and the scenario slow, the document is
    // {"accounts":{"ann":"pw1"},"name":["slow"]}. A name listed twice keeps its last password.
    json doc = json::object();
    if (!opts_.accounts.empty()) {
      json accounts = json::object();
      for (const auto& [name, pw] : opts_.accounts) accounts[name] = pw;
      doc["accounts"] = accounts;
    }
    if (!opts_.scenarios.empty()) doc["name"] = opts_.scenarios;
    if (auto err = setScenario(doc)) return "applying the test's accounts and scenarios: " + *err;
  }
  return std::nullopt;
}

nlohmann::json PortalServer::log(const std::string& kind) {
  HttpReply r =
      Fetch("GET", sideURL() + "/__control/log" + (kind.empty() ? "" : "?kind=" + kind), "", controlHeaders());
  // With false as the last argument, malformed text gives a discarded value and no exception; that
  // is not an array, so the check below catches it together with a bad status.
  json j = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_array()) {
    ADD_FAILURE() << "reading the portal-server log failed (" << r.status << "): " << r.error << r.body;
    return json::array();
  }
  return j;
}

nlohmann::json PortalServer::requestsTo(const std::string& endpoint) {
  json out = json::array();
  for (const auto& e : requests()) {
    // An entry without an "endpoint" key counts as having an empty one.
    if (e.value("endpoint", "") == endpoint) out.push_back(e);
  }
  return out;
}

nlohmann::json PortalServer::state() {
  HttpReply r = Fetch("GET", sideURL() + "/__control/state", "", controlHeaders());
  json j = json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_object()) {
    ADD_FAILURE() << "reading the portal-server state failed (" << r.status << "): " << r.error << r.body;
    // An empty object lets the test run on after the recorded failure, as the empty array does in
    // log().
    return json::object();
  }
  return j;
}

}  // namespace testsupport
