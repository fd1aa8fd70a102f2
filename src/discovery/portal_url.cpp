// The portal's address in a gateway's redirect.
//
// Location values come from whatever box sits between us and the Internet, so
// they are parsed by a small URL-reference parser of our own with the usual
// rules (relative references allowed, percent escapes checked, the host's port
// digits only) rather than handed to a library that guesses schemes or
// completes hosts.
#include "discovery/portal_url.h"

#include <limits>
#include <string_view>

#include "common/console.h"
#include "common/strings.h"

namespace discovery {

namespace {

// The page a gateway redirects to is "index_<AC ID>.html".
constexpr std::string_view kMarker = "index_";

// ---- URL references ----

// The component a text belongs to decides which bytes may stand unescaped.
enum class Component { Host, Zone, Path, UserPassword, Fragment };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether byte c has to be percent-escaped in the component.
bool shouldEscape(unsigned char c, Component mode) {
  if (isAlnum(c)) return false;
  if (mode == Component::Host || mode == Component::Zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Component::Path: return c == '?';
        case Component::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Component::Fragment: return false;
        default: return true;
      }
    default: break;
  }
  if (mode == Component::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*': return false;
      default: break;
    }
  }
  return true;
}

// Decodes %XX escapes. None when an escape is malformed, or when a host holds
// a byte that is not allowed there (a host may escape only non-ASCII bytes,
// and "%25" that starts an IPv6 zone).
std::optional<std::string> unescape(std::string_view s, Component mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      std::string_view esc = s.substr(i, 3);
      if (mode == Component::Host && v < 0x80 && esc != "%25") return std::nullopt;
      if (mode == Component::Zone && esc != "%25" && v != ' ' && shouldEscape(v, Component::Host)) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((mode == Component::Host || mode == Component::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

std::string escape(std::string_view s, Component mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Whether s, as received, is already a valid escaped form of its component,
// in which case printing keeps it as it came.
bool validEncoded(std::string_view s, Component mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%': break;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// ":" followed by digits only, or nothing at all.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (unsigned char c : p.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Digits only (checked by the caller); none when the number does not fit.
std::optional<int64_t> parsePortNumber(std::string_view digits) {
  int64_t v = 0;
  for (unsigned char c : digits) {
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

// The host of an authority, decoded; port and IPv6 brackets still in it.
std::optional<std::string> parseHost(std::string_view host) {
  std::string_view colonPort;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return std::nullopt;
    if (colonPort.size() > 1 && !parsePortNumber(colonPort.substr(1))) return std::nullopt;
    // "%25" starts the zone of a scoped IPv6 address, which may escape more
    // than a host may.
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Component::Host);
      auto h2 = unescape(host.substr(zone, close - zone), Component::Zone);
      auto h3 = unescape(host.substr(close), Component::Host);
      if (!h1 || !h2 || !h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return std::nullopt;
    if (colonPort.size() > 1 && !parsePortNumber(colonPort.substr(1))) return std::nullopt;
  }
  return unescape(host, Component::Host);
}

// Host name and port of a decoded host: the port is what follows the last
// colon when it is digits only; brackets around an IPv6 address go.
std::pair<std::string, std::string> splitHostPort(const std::string& hostPort) {
  std::string host = hostPort;
  std::string port;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && validOptionalPort(std::string_view(host).substr(colon))) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

// A parsed URL reference. Texts marked decoded have their escapes resolved;
// the raw forms are kept for printing the reference back.
struct URLRef {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // "scheme:rest" where rest does not start with "/"
  bool hasUser = false;
  std::string host;       // decoded, with port and brackets
  bool omitHost = false;  // "scheme:/path": no authority at all
  std::string path;       // decoded
  std::string rawPath;
  bool forceQuery = false;  // a lone "?" at the end
  std::string rawQuery;
  std::string rawFragment;

  // The canonical text: scheme, host, path, query and fragment.
  std::string canonical() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (!opaque.empty()) {
      out += opaque;
    } else {
      if (!scheme.empty() || !host.empty() || hasUser) {
        if (!(omitHost && host.empty() && !hasUser) && (!host.empty() || !path.empty() || hasUser)) {
          out += "//";
        }
        out += escape(host, Component::Host);
      }
      std::string p = validEncoded(rawPath, Component::Path) ? rawPath : escape(path, Component::Path);
      if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
      if (out.empty()) {
        // A first segment with a colon would read back as a scheme.
        std::string_view first = std::string_view(p).substr(0, p.find('/'));
        if (first.find(':') != std::string_view::npos) out += "./";
      }
      out += p;
    }
    if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
    if (!rawFragment.empty()) {
      auto frag = unescape(rawFragment, Component::Fragment);
      out += "#";
      out += validEncoded(rawFragment, Component::Fragment) ? rawFragment : escape(*frag, Component::Fragment);
    }
    return out;
  }
};

// Splits off "scheme:" when the text starts with one. False for a text that
// starts with ":" (a scheme cannot be empty).
bool splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  scheme.clear();
  rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;  // cannot start a scheme: no scheme
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = common::ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    return true;
  }
  return true;
}

std::optional<URLRef> parseURLRef(std::string_view raw) {
  // Control bytes never belong in a URL; a header carrying them is garbage.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLRef u;
  std::string_view rest = raw;
  std::string_view frag;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    frag = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (!unescape(frag, Component::Fragment)) return std::nullopt;
  u.rawFragment = std::string(frag);

  if (!splitScheme(rest, u.scheme, rest)) return std::nullopt;

  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "a:b/c" without a scheme would be ambiguous; such a text is no
    // relative reference.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }

  bool twoSlashes = rest.substr(0, 2) == "//";
  if (twoSlashes && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostPart = authority.substr(at + 1);
      if (!validUserinfo(userinfo)) return std::nullopt;
      size_t colon = userinfo.find(':');
      if (!unescape(userinfo.substr(0, colon), Component::UserPassword)) return std::nullopt;
      if (colon != std::string_view::npos && !unescape(userinfo.substr(colon + 1), Component::UserPassword)) {
        return std::nullopt;
      }
      u.hasUser = true;
    }
    auto host = parseHost(hostPart);
    if (!host) return std::nullopt;
    u.host = std::move(*host);
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omitHost = true;
  }

  auto path = unescape(rest, Component::Path);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  u.rawPath = std::string(rest);
  return u;
}

}  // namespace

std::string parseACIDFromPath(const std::string& path) {
  size_t at = path.rfind(kMarker);
  if (at == std::string::npos) return std::string();
  // Every digit after the marker counts, not only the first run:
  // "index_1_v2.html" carries 12. Bytes of multi-byte UTF-8 characters are
  // never ASCII digits, so a byte walk sees the same digits as a character
  // walk.
  std::string digits;
  for (size_t i = at + kMarker.size(); i < path.size(); ++i) {
    if (isDigit(static_cast<unsigned char>(path[i]))) digits.push_back(path[i]);
  }
  return digits;
}

namespace {

// The reference as a browser follows it from base: a host without a scheme
// takes the base's scheme; a reference without a host takes the base's
// scheme and host, and its path is read from the base's directory.
URLRef resolveAgainst(const URLRef& base, URLRef ref) {
  if (!ref.scheme.empty()) return ref;
  if (!ref.host.empty() || ref.hasUser) {
    ref.scheme = base.scheme;
    return ref;
  }
  URLRef r = base;
  r.rawFragment = ref.rawFragment;
  if (ref.path.empty()) {
    if (!ref.rawQuery.empty() || ref.forceQuery) {
      r.rawQuery = ref.rawQuery;
      r.forceQuery = ref.forceQuery;
    }
    return r;
  }
  r.rawQuery = ref.rawQuery;
  r.forceQuery = ref.forceQuery;
  if (ref.path[0] == '/') {
    r.path = ref.path;
    r.rawPath = ref.rawPath;
  } else {
    r.path = base.path.substr(0, base.path.rfind('/') + 1) + ref.path;
    r.rawPath = base.rawPath.substr(0, base.rawPath.rfind('/') + 1) + ref.rawPath;
    if (r.path.empty() || r.path[0] != '/') {
      r.path = "/" + r.path;
      r.rawPath = "/" + r.rawPath;
    }
  }
  return r;
}

std::optional<URLRef> parseLocation(const std::string& location, std::string& parsedText) {
  parsedText = location;
  std::optional<URLRef> u = parseURLRef(parsedText);
  // "10.0.0.1:8080/index_1.html" is no URL reference; with "http://" in
  // front it is. A value that already names a scheme is not second-guessed.
  if (!u && location.find("://") == std::string::npos) {
    parsedText = "http://" + location;
    u = parseURLRef(parsedText);
  }
  return u;
}

// report: the console lines of a discovery; off when a probe only asks
// whether an answer points at a portal.
std::optional<PortalDiscoveryInfo> infoFrom(const URLRef& u, const std::string& parsedText, bool report = true) {
  PortalDiscoveryInfo info;
  auto [host, port] = splitHostPort(u.host);
  info.ServerIP = host;
  info.UseHTTPS = u.scheme == "https";
  info.ServerPort = info.UseHTTPS ? 443 : 80;
  if (!port.empty()) {
    // The authority's port was checked to be digits that fit when parsed.
    if (auto n = parsePortNumber(port)) info.ServerPort = *n;
  }

  info.ACID = parseACIDFromPath(u.path);
  if (info.ACID.empty()) {
    // Some gateways put the page name in the query or fragment: take the
    // digits after the first marker anywhere in the whole URL.
    std::string whole = u.canonical();
    size_t at = whole.find(kMarker);
    if (at != std::string::npos) {
      for (size_t i = at + kMarker.size(); i < whole.size(); ++i) {
        if (isDigit(static_cast<unsigned char>(whole[i]))) info.ACID.push_back(whole[i]);
      }
    }
  }

  if (!info.ACID.empty()) {
    info.ACID = common::TrimSpace(info.ACID);
    if (!report) return info;
    common::Out("[Portal] 发现认证服务器: " + info.ServerIP + ":" + std::to_string(info.ServerPort) +
                " ACID=" + info.ACID + " HTTPS=" + common::BoolText(info.UseHTTPS) + "\n");
    return info;
  }
  if (report) common::Out("[Portal] 未检测到index_X.html, 发现失败: " + parsedText + "\n");
  return std::nullopt;
}

}  // namespace

std::optional<PortalDiscoveryInfo> parsePortalURL(const std::string& location) {
  std::string parsedText;
  std::optional<URLRef> u = parseLocation(location, parsedText);
  if (!u) return std::nullopt;
  return infoFrom(*u, parsedText);
}

namespace {

std::optional<PortalDiscoveryInfo> parseAtProbe(const std::string& location, const std::string& probeURL, bool report) {
  std::string parsedText;
  std::optional<URLRef> u = parseLocation(location, parsedText);
  if (!u) return std::nullopt;
  if (u->scheme.empty()) {
    std::optional<URLRef> base = parseURLRef(probeURL);
    if (base && !base->scheme.empty() && !base->host.empty()) {
      *u = resolveAgainst(*base, *u);
      parsedText = u->canonical();
    }
  }
  return infoFrom(*u, parsedText, report);
}

}  // namespace

std::optional<PortalDiscoveryInfo> parsePortalURL(const std::string& location, const std::string& probeURL) {
  return parseAtProbe(location, probeURL, /*report=*/true);
}

bool namesPortalPage(const std::string& location, const std::string& probeURL) {
  auto info = parseAtProbe(location, probeURL, /*report=*/false);
  return info && !info->ServerIP.empty();
}

}  // namespace discovery
