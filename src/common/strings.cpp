/*
 * Trims, compares, formats and wipes strings, and splits or joins hosts and ports. The functions
 * share no changing state. SplitHostPort takes brackets off an IPv6 address and JoinHostPort,
 * through URLHost, puts them back.
 */
#include "common/strings.h"

#include <cstdio>
#include <vector>

namespace common {

namespace {
// A fixed list rather than the C library's isspace, whose answer depends on the locale.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// substr clamps to the text's end, so a shorter text simply compares unequal.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The measuring pass uses up ap, so the second pass needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  // A negative count means a formatting error, which gives an empty string just as empty output
  // does.
  if (n > 0) {
    // One extra byte for the terminating zero, which the assign below leaves out.
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
    out.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string HexLower(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::pair<std::string, int64_t>> SplitHostPort(const std::string& s) {
  auto colon = s.rfind(':');
  if (!s.empty() && s[0] == '[') {
    // "[2001:db8::1]:8443": the port follows the closing bracket.
    const auto close = s.find(']');
    // In "[2001:db8::1]:8443" the bracket is at 12 and the last colon at 13, so it passes. "[::1]"
    // fails because its last colon is inside the brackets, and "[]:80" because nothing is between
    // them.
    if (close == std::string::npos || close + 1 != colon || close < 2) return std::nullopt;
    // The one-letter host "h" lets the plain branch check the port, so its rules stand in one
    // place: ":8443" is parsed as "h:8443".
    auto port = SplitHostPort("h" + s.substr(colon));
    if (!port) return std::nullopt;
    return std::make_pair(s.substr(1, close - 1), port->second);
  }
  if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return std::nullopt;
  if (s.find(':') != colon) return std::nullopt;  // more than one colon
  int64_t port = 0;
  for (size_t i = colon + 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    port = port * 10 + (s[i] - '0');
    // Checked after each digit, so a long run of digits is refused before the number can overflow.
    if (port > 65535) return std::nullopt;
  }
  // Catches "0" and "000", which pass the digit loop.
  if (port == 0) return std::nullopt;
  return std::make_pair(s.substr(0, colon), port);
}

std::string URLHost(const std::string& host) {
  // An IPv6 address has at least two colons ("::1"); a text with one is a
  // host with its port, as a user may type it, and is left alone.
  const size_t colon = host.find(':');
  if (colon == std::string::npos || host.find(':', colon + 1) == std::string::npos) return host;
  if (host[0] == '[') return host;
  return "[" + host + "]";
}

std::string JoinHostPort(const std::string& host, int64_t port) { return URLHost(host) + ":" + std::to_string(port); }

void WipeString(std::string& s) {
  // Growing to the capacity does not reallocate, and it brings leftover bytes past the old length
  // within the loop's reach.
  s.resize(s.capacity());
  // Through a volatile pointer: stores to a buffer that is emptied right
  // after would otherwise be dropped as useless.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace common
