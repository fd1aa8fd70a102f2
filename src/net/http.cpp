// The libcurl side of net::Client. Every request gets its own easy handle,
// so one Client may serve several threads at once; clients that keep
// connections for reuse share them through a curl share handle with locks.
// libcurl is reached through its table (net/curl_api.h).
#include "net/http.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/strings.h"
#include "net/curl_api.h"

namespace net {

namespace {

// "GET" -> "Get", as error texts name the method.
std::string methodWord(const std::string& method) {
  std::string out = common::ToLowerASCII(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return common::ToLowerASCII(a) == common::ToLowerASCII(b); }

struct Transfer {
  Response resp;
  const BodyRead* bodyRead = nullptr;
  bool readBody = true;
  long status = 0;  // of the answer whose headers are arriving
  // The body was left unread, or cut at the caller's bound, by our own
  // choice: curl then reports a write error that is none.
  bool stoppedOnPurpose = false;
  size_t maxBody = 0;  // Options::maxBodyBytes; 0: no bound
  bool overBound = false;
};

// "HTTP/1.1 302 Found" -> 302; 0 when the line carries no code.
long statusOfLine(std::string_view line) {
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long code = 0;
  size_t i = sp + 1;
  for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
  return i == sp + 4 ? code : 0;
}

// Header lines arrive one at a time. A status line starts a new response
// (after a redirect or a 100 Continue), so only the last response's headers
// are kept.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t total = size * count;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (common::HasPrefix(line, "HTTP/")) {
    t->resp.headers.clear();
    t->status = statusOfLine(line);
    return total;
  }
  if (line.empty()) {
    // The end of one answer's headers. Interim answers (1xx) are followed
    // by the real one; only that one decides whether its body is read.
    if (t->status >= 200 && t->bodyRead && t->bodyRead->read && t->bodyRead->wanted) {
      t->readBody = t->bodyRead->wanted(t->status, t->resp.headers);
    }
    return total;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return total;
  t->resp.headers.emplace_back(std::string(line.substr(0, colon)), common::TrimSpace(line.substr(colon + 1)));
  return total;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->readBody) {
    // The caller wants the headers only: returning less than given makes
    // curl abort the transfer and close the connection.
    t->stoppedOnPurpose = true;
    return 0;
  }
  const size_t limit = t->bodyRead ? t->bodyRead->limit : 0;
  if (limit > 0 && t->resp.body.size() + n > limit) {
    // The caller reads only the first limit bytes (a gateway's page): keep
    // what fits and stop reading here, in the same way.
    t->resp.body.append(data, limit - t->resp.body.size());
    t->resp.bodyCut = true;
    t->stoppedOnPurpose = true;
    return 0;
  }
  // A body without a length (chunked, or one that never ends) is stopped
  // here, before the piece that would take it over the bound is kept.
  if (t->maxBody > 0 && (n > t->maxBody || t->resp.body.size() > t->maxBody - n)) {
    t->overBound = true;
    return 0;
  }
  t->resp.body.append(data, n);
  return n;
}

// curl's connect errors carry the time spent ("... port 9 after 1 ms: ...");
// the same failure should read the same every time, so that part goes.
std::string withoutElapsedTime(std::string text) {
  constexpr std::string_view kAfter = " after ";
  size_t at = 0;
  while ((at = text.find(kAfter, at)) != std::string::npos) {
    size_t i = at + kAfter.size();
    const size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i > digits && text.compare(i, 3, " ms") == 0) {
      text.erase(at, i + 3 - at);
    } else {
      at += kAfter.size();
    }
  }
  return text;
}

struct EasyHandle {
  explicit EasyHandle(const CurlApi& api) : c(api), h(api.easy_init()) {}
  ~EasyHandle() {
    if (h) c.easy_cleanup(h);
    c.slist_free_all(headers);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  const CurlApi& c;
  CURL* h;
  curl_slist* headers = nullptr;
};

}  // namespace

// A curl share handle holding the connection cache (and resolved names) of
// one client. curl asks for the locks itself around every use.
struct ConnectionPool {
  const CurlApi& c;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit ConnectionPool(const CurlApi& api) : c(api) {
    share = c.share_init();
    if (!share) return;
    c.share_setopt(share, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock);
    c.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock);
    c.share_setopt(share, CURLSHOPT_USERDATA, this);
    c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~ConnectionPool() {
    if (share) c.share_cleanup(share);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionPool*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ConnectionPool*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

std::string Response::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return {};
}

Client::Client(Options o) : opts_(o) {
  if (!opts_.reuseConnections) return;
  // Without libcurl there is no pool; every request says why.
  if (const CurlApi* c = Curl()) pool_ = std::make_shared<ConnectionPool>(*c);
}

namespace {

// What every transfer sets, whatever the client: the URL, where errors and
// the answer go, http(s) only, HTTP/1.1 only.
void setUpTransfer(const CurlApi& c, CURL* h, const std::string& url, char* errbuf, Transfer& t) {
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  // Time-outs must not use signals: requests run on many threads.
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 only, so "Connection: close" keeps its meaning on https too.
  c.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBodyData);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
}

// The client's options: time-outs, redirects, TLS checks, proxy, keep-alive
// and whether connections are kept for reuse (in pool).
void applyOptions(const CurlApi& c, CURL* h, const Options& opts, const ConnectionPool* pool) {
  if (opts.timeoutMs > 0) c.easy_setopt(h, CURLOPT_TIMEOUT_MS, opts.timeoutMs);
  if (opts.connectTimeoutMs > 0) c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, opts.connectTimeoutMs);

  if (opts.followRedirects) {
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }

  if (!opts.verifyTLS) {
    c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  // Without the environment's proxy: an empty proxy name switches curl's
  // own reading of http_proxy and friends off, and "*" exempts every host.
  if (!opts.useEnvProxy) {
    c.easy_setopt(h, CURLOPT_PROXY, "");
    c.easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  if (opts.tcpKeepAliveSec > 0) {
    c.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    c.easy_setopt(h, CURLOPT_TCP_KEEPIDLE, opts.tcpKeepAliveSec);
    c.easy_setopt(h, CURLOPT_TCP_KEEPINTVL, opts.tcpKeepAliveSec);
  }
  if (opts.maxIdleConnections > 0) c.easy_setopt(h, CURLOPT_MAXCONNECTS, opts.maxIdleConnections);
  if (opts.idleTimeoutSec > 0) c.easy_setopt(h, CURLOPT_MAXAGE_CONN, opts.idleTimeoutSec);
  // An announced length over the bound is refused before any of the body
  // arrives; onBodyData stops the rest.
  if (opts.maxBodyBytes > 0) {
    c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.maxBodyBytes));
  }

  if (!opts.pinnedPublicKey.empty()) c.easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, opts.pinnedPublicKey.c_str());
  if (opts.learnServerKey) c.easy_setopt(h, CURLOPT_CERTINFO, 1L);

  const bool ownConnection = !opts.pinnedPublicKey.empty() || opts.learnServerKey;
  if (opts.reuseConnections && !ownConnection) {
    if (pool && pool->share) c.easy_setopt(h, CURLOPT_SHARE, pool->share);
  } else {
    // A new connection for this request, closed when it ends.
    c.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    c.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
}

// Request headers. A header the caller names replaces curl's own of that
// name (so a custom Accept replaces "Accept: */*"). curl would add
// "Expect: 100-continue" to larger POSTs; an empty "Expect:" stops that.
void addHeaders(EasyHandle& e, const Headers& headers) {
  bool callerSetExpect = false;
  for (const auto& [name, value] : headers) {
    if (sameName(name, "Expect")) callerSetExpect = true;
    // "Name;" is curl's way to send a header with an empty value; "Name:"
    // would remove it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    e.headers = e.c.slist_append(e.headers, line.c_str());
  }
  if (!callerSetExpect) e.headers = e.c.slist_append(e.headers, "Expect:");
  e.c.easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
}

// The method, and the body for methods that carry one. curl reads the body
// from the caller's string, which outlives the transfer.
void setMethodAndBody(const CurlApi& c, CURL* h, const std::string& method, const std::string& body) {
  if (method == "GET") {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    c.easy_setopt(h, CURLOPT_POST, 1L);
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    c.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  } else if (method == "HEAD") {
    c.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) {
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      c.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
  }
}

// Why a transfer failed, in curl's words: its detailed message when it left
// one, else the code's general text.
std::string failureText(const CurlApi& c, CURLcode rc, const char* errbuf) {
  std::string why = errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(rc));
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  return withoutElapsedTime(why);
}

// The answer of a finished transfer: its status code with the headers and
// body gathered while it ran.
Response collectResponse(const CurlApi& c, CURL* h, Transfer& t, bool learnKey) {
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = status;
  if (learnKey) {
    // The server's own certificate comes first in the chain; its "Cert"
    // field is the certificate in PEM form.
    curl_certinfo* info = nullptr;
    if (c.easy_getinfo(h, CURLINFO_CERTINFO, &info) == CURLE_OK && info && info->num_of_certs > 0) {
      for (curl_slist* f = info->certinfo[0]; f; f = f->next) {
        const std::string_view field(f->data);
        if (field.substr(0, 5) == "Cert:") t.resp.serverKey = PublicKeyPin(std::string(field.substr(5)));
      }
    }
  }
  return std::move(t.resp);
}

}  // namespace

std::string PublicKeyPin(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!in) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return {};
  // The key as curl compares it: the DER form of the whole
  // SubjectPublicKeyInfo, algorithm included.
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (len <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "sha256//" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

std::string TooLargeText(size_t maxBodyBytes) {
  return "answer larger than " + std::to_string(maxBodyBytes) + " bytes";
}

Reply Client::Do(const std::string& method, const std::string& url, const Headers& headers, const std::string& body,
                 const BodyRead& bodyRead) const {
  using R = common::Result<Response>;
  const std::string failPrefix = methodWord(method) + " \"" + url + "\": ";
  std::string why;
  const CurlApi* c = Curl(&why);
  if (!c) return Reply(R::Err(failPrefix + why), Failure::kTransport);

  // Held for the whole transfer so the pool outlives the handle using it.
  std::shared_ptr<ConnectionPool> pool = pool_;
  EasyHandle e(*c);
  if (!e.h) return Reply(R::Err(failPrefix + "cannot create a curl handle"), Failure::kTransport);

  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.bodyRead = &bodyRead;
  t.readBody = bodyRead.read;
  // A caller that reads only a first part, or none, takes the cut: no error
  // for a body that is longer.
  t.maxBody = bodyRead.limit > 0 || !bodyRead.read ? 0 : opts_.maxBodyBytes;
  setUpTransfer(*c, e.h, url, errbuf, t);
  applyOptions(*c, e.h, opts_, pool.get());
  if (t.maxBody == 0 && opts_.maxBodyBytes > 0) c->easy_setopt(e.h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{0});
  addHeaders(e, headers);
  setMethodAndBody(*c, e.h, method, body);

  const CURLcode rc = c->easy_perform(e.h);
  const bool abortedOnPurpose = rc == CURLE_WRITE_ERROR && t.stoppedOnPurpose;
  if (t.maxBody > 0 && (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && t.overBound))) {
    t.resp.body = std::string();
    return Reply(R::Err(failPrefix + TooLargeText(opts_.maxBodyBytes)), Failure::kTooLarge);
  }
  if (rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
    return Reply(R::Err(failPrefix + kTextKeyMismatch), Failure::kKeyMismatch);
  }
  if (rc != CURLE_OK && !abortedOnPurpose) {
    return Reply(R::Err(failPrefix + failureText(*c, rc, errbuf)), Failure::kTransport);
  }
  return Reply(R::Ok(collectResponse(*c, e.h, t, opts_.learnServerKey)));
}

Client newOneShotClient(long timeoutMs, size_t maxBodyBytes) {
  Options o;
  o.timeoutMs = timeoutMs;
  o.maxBodyBytes = maxBodyBytes;
  o.reuseConnections = false;
  o.followRedirects = true;
  o.verifyTLS = false;
  o.useEnvProxy = false;
  return Client(o);
}

}  // namespace net
