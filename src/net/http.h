// A small HTTP client on libcurl. Each client carries the settings one Part
// of the program asks for (time-outs, reuse, redirects, proxy, TLS checks);
// every request uses its own curl handle, so a client may be shared by
// threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace net {

struct Options {
  long timeoutMs = 0;            // whole exchange, body included; 0 = none
  long connectTimeoutMs = 0;     // TCP (and TLS) set-up; 0 = curl's default
  bool reuseConnections = true;  // false: every request opens a new connection
  bool followRedirects = false;
  bool verifyTLS = true;        // false: certificate and host name not checked
  bool useEnvProxy = false;     // true: honour http_proxy/https_proxy/no_proxy
  long tcpKeepAliveSec = 0;     // 0 = off
  long maxIdleConnections = 0;  // 0 = curl's default
  long idleTimeoutSec = 0;      // 0 = curl's default
  // The largest body accepted, in bytes; 0 = no bound. Enforced while
  // receiving: an answer that announces more is refused before its body,
  // and one that sends more (chunked, or lying about its length) is cut off
  // at the bound. Either way the request fails with Failure::kTooLarge and
  // nothing beyond the bound is kept.
  size_t maxBodyBytes = 0;
  // https only. pinnedPublicKey ("sha256//" and the Base64 of the SHA-256 of
  // the key's DER form): the server's certificate must carry that public
  // key, checked during the handshake, before anything is sent, and even
  // when verifyTLS is off; another key fails with Failure::kKeyMismatch.
  // learnServerKey: the answer names the key the server showed
  // (Response::serverKey). Either one gives the request a connection of its
  // own, so a key is always that of this request's handshake.
  std::string pinnedPublicKey;
  bool learnServerKey = false;
};

// The bounds the program's requests use, by kind of answer.
inline constexpr size_t kMaxTextAnswer = 64 * 1024;            // JSON, login, logout, challenge, probes
inline constexpr size_t kMaxImage = 1024 * 1024;               // logo.png, icon.png
inline constexpr size_t kMaxUpdatePackage = 64 * 1024 * 1024;  // an update package

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  Headers headers;  // in arrival order, names as sent
  std::string body;
  // The body went on past the bound of the request (BodyRead::limit): body
  // holds its first limit bytes and the rest was never read.
  bool bodyCut = false;
  // With Options::learnServerKey over https: the public key of the server's
  // certificate, in the form pinnedPublicKey takes; empty when none was seen.
  std::string serverKey;
  // First value of a header, names compared without regard to case; empty
  // when absent.
  std::string header(const std::string& name) const;
};

// How much of an answer's body a request reads. Whatever comes from the
// network is read only up to a bound the caller chose.
struct BodyRead {
  bool read = true;
  // 0: the whole body; else reading stops once more than limit bytes came
  // (the connection is closed there, so a long or endless body cannot hold
  // the request).
  size_t limit = 0;
  // When set, asked once the final answer's status and headers are in:
  // false leaves the body unread (and closes the connection).
  std::function<bool(long status, const Headers& headers)> wanted;
};

// Why a request gave no response.
enum class Failure {
  kNone,
  kTransport,    // no answer: connection, time-out, TLS, protocol
  kTooLarge,     // the answer's body went over Options::maxBodyBytes
  kKeyMismatch,  // the certificate's public key is not Options::pinnedPublicKey
};

// The error text of a key mismatch, after the request's own words.
inline constexpr const char* kTextKeyMismatch = "服务器证书的公钥与上次成功登录时不同, 已拒绝连接";

// The pinnedPublicKey form of a PEM certificate's public key; empty when
// the text holds no certificate.
std::string PublicKeyPin(const std::string& pemCertificate);

// A response, or the error text and kind of failure. Used as the
// common::Result it is; failure() tells a body over its bound from the rest.
class Reply : public common::Result<Response> {
 public:
  Reply(common::Result<Response> r, Failure f = Failure::kNone) : common::Result<Response>(std::move(r)), failure_(f) {}
  Failure failure() const { return failure_; }
  bool tooLarge() const { return failure_ == Failure::kTooLarge; }
  bool keyMismatch() const { return failure_ == Failure::kKeyMismatch; }

 private:
  Failure failure_;
};

// The error text of a body over its bound: "answer larger than N bytes".
std::string TooLargeText(size_t maxBodyBytes);

// Connections a client keeps for reuse; shared by its copies.
struct ConnectionPool;

class Client {
 public:
  explicit Client(Options o = {});
  // readBody false: the body is not read (the connection is closed once the
  // headers are in).
  Reply Do(const std::string& method, const std::string& url, const Headers& headers = {}, const std::string& body = {},
           bool readBody = true) const {
    BodyRead r;
    r.read = readBody;
    return Do(method, url, headers, body, r);
  }
  Reply Do(const std::string& method, const std::string& url, const Headers& headers, const std::string& body,
           const BodyRead& bodyRead) const;
  Reply Get(const std::string& url, const Headers& headers = {}) const { return Do("GET", url, headers); }
  Reply Post(const std::string& url, const std::string& body, const Headers& headers = {}) const {
    return Do("POST", url, headers, body);
  }
  const Options& options() const { return opts_; }

 private:
  Options opts_;
  std::shared_ptr<ConnectionPool> pool_;  // only when reuseConnections
};

// A client made for one request: the caller's overall time-out and body
// bound, no reuse, no proxy, redirects followed, and for https no
// certificate or host check.
Client newOneShotClient(long timeoutMs, size_t maxBodyBytes);

}  // namespace net
