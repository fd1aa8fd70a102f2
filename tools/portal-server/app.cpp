/*
 * Answers HTTP requests as a login portal, a captive gateway or a source of side files, depending
 * on the role bits a server was installed with. Control paths branch off first and must get past
 * ControlRefusal; for the rest, classify names the endpoint, dispatch builds an Answer, and an
 * override taken from state_ may then change it. The endpoint methods also write into the shared
 * Ctx, whose log entry and placeholder values are read afterwards, so dispatch has to run before
 * the override body is filled in and before the entry goes to log_. Accounts, tokens and sessions
 * are kept in state_, which ties a challenge to the login that follows it.
 */
#include "app.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "crypto/encode.h"
#include "front.h"
#include "login_check.h"
#include "request_log.h"
#include "side_files.h"
#include "state.h"

namespace portalserver {

using nlohmann::json;

namespace {

// In bytes, and inclusive: a body of exactly 8192 is still logged as text.
constexpr size_t kMaxLoggedBody = 8192;

// The part of a Host header before its port, and the port (-1 when none).
std::pair<std::string, int> splitHost(const std::string& host) {
  std::string name = host;
  int port = -1;
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // A colon counts as the port separator only after any closing bracket. "localhost:8080" splits
  // into "localhost" and 8080, while the last colon of "[::1]" lies inside the brackets, so the
  // name stays whole and the port stays -1.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    name = host.substr(0, colon);
    const std::string digits = host.substr(colon + 1);
    // Five digits at most keep std::stoi below from overflowing. A bare trailing colon also ends
    // here, and ControlRefusal turns port 0 away.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return {name, 0};  // no port of ours
    }
    port = std::stoi(digits);
  }
  return {name, port};
}

bool loopbackName(const std::string& name) {
  if (name == "localhost" || name == "[::1]") return true;
  in_addr a{};
  return inet_pton(AF_INET, name.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Compares all of both, whatever differs first.
bool sameSecret(const std::string& a, const std::string& b) {
  // The lengths go into diff first because the loop walks a alone; without that, "ab" would equal
  // "abc". Differences are then gathered with OR and the loop has no early exit.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xE4 shifted right by 4 is 0xE, so 3 bytes. A
    // continuation byte such as 0x80 fits no pattern and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Also stops a sequence cut off by the end of the string, before the loop below would index
    // past it.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      // Each following byte must have the top bits 10.
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

// A body as the log shows it: the text when it is short UTF-8, else only its
// length (packages and pictures).
void logBody(json& entry, const char* key, const std::string& body) {
  entry[std::string(key) + "_len"] = body.size();
  if (body.size() <= kMaxLoggedBody && validUtf8(body)) {
    entry[key] = body;
  } else {
    // Null rather than an empty string, so that a withheld body can be told from an empty one,
    // which is logged as "".
    entry[key] = nullptr;
  }
}

std::string rolesName(int roles) {
  std::string out;
  // The order of this list fixes the order in the name: portal and gateway bits together give
  // "portal+gateway", and no bits give an empty string.
  for (auto [bit, name] : {std::pair{kRolePortal, "portal"}, {kRoleSide, "side"}, {kRoleGateway, "gateway"}}) {
    if (roles & bit) out += (out.empty() ? "" : "+") + std::string(name);
  }
  return out;
}

bool isPortalPage(const std::string& path) {
  // "/index.html" is exactly 11 characters, so at least one more is needed between "/index" and
  // ".html": "/index_1.html" matches and "/index.html" does not. The search from position 1
  // rejects a second slash.
  return path.rfind("/index", 0) == 0 && path.size() > 11 && path.compare(path.size() - 5, 5, ".html") == 0 &&
         path.find('/', 1) == std::string::npos;
}

std::string jsonAnswer(const json& j) { return DumpJson(j); }

}  // namespace

// What the endpoint methods share during one call of handle. It refers to the request and the log
// entry rather than owning them, so it must not outlive that call.
struct App::Ctx {
  const httplib::Request& req;
  std::string peer;
  int peerPort = 0;
  // Methods add their findings here, and handle logs the entry once they have returned.
  json& entry;
  // Values for FillPlaceholders. Some exist only after a certain endpoint has run, such as
  // "challenge" and "uid".
  std::map<std::string, std::string> vars;
};

// Every path of these methods goes to handle, which does its own routing. The roles are copied
// into the handler, so one App can serve several servers with different roles; the App must
// outlive them because the handler holds this.
void App::install(httplib::Server& server, int roles) {
  auto h = [this, roles](const httplib::Request& req, httplib::Response& res) { handle(roles, req, res); };
  server.Get(".*", h);
  server.Post(".*", h);
  server.Put(".*", h);
  server.Delete(".*", h);
  server.Options(".*", h);
  server.Patch(".*", h);
}

// Waits in slices of 5 ms so that setting stopping_ ends a long delay early. Zero returns at once.
void App::sleepMs(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The order of the tests decides when roles are combined. Portal endpoints come first, then portal
// pages, and the gateway then takes whatever is left, so "/x" under gateway plus side is "probe"
// and never "side". The names returned here are the ones dispatch compares against.
std::string App::classify(int roles, const httplib::Request& req) const {
  const std::string& p = req.path;
  if (roles & kRolePortal) {
    if (p == "/cgi-bin/get_challenge") return "challenge";
    if (p == "/cgi-bin/mirn_portal") {
      std::string action = FormValue(ParseForm(req.body), "action");
      // An action in the body wins over one in the query string.
      if (action.empty()) action = req.get_param_value("action");
      if (action == "login") return "login";
      if (action == "logout") return "logout";
      return "portal_unknown_action";
    }
    if (p == "/cgi-bin/do_login") return "do_login";
    if (p == "/cgi-bin/do_logout") return "do_logout";
    if (p == "/cgi-bin/do_radius_logout") return "do_radius_logout";
  }
  if ((roles & (kRolePortal | kRoleGateway)) && isPortalPage(p)) return "portal_page";
  // A captive gateway answers every plain request of a client that is not
  // logged on, whatever its path.
  if (roles & kRoleGateway) return "probe";
  if (roles & kRoleSide) return "side";
  // Reached only when neither the gateway nor the side role is set, since both return above.
  if ((roles & kRolePortal) && p == "/") return "portal_page";
  return "not_found";
}

void App::handle(int roles, const httplib::Request& req, httplib::Response& res) {
  try {
    // Tested before the log entry and the override lookup, so control requests neither appear in
    // the log nor take an override meant for a client.
    if (req.path.rfind("/__control/", 0) == 0) {
      auto conn = front_.find(req.remote_addr, req.remote_port);
      // With a relay connection, the port to compare is the one the client connected to, because
      // that is what its Host header names; the internal server's port would not match.
      if (auto why = ControlRefusal(req.get_header_value("Host"), req.get_header_value("X-Control-Token"),
                                    conn ? conn->localPort : req.local_port, controlToken_)) {
        res.status = 403;
        res.set_content(DumpJson({{"ok", false}, {"error", *why}}), "application/json");
        return;
      }
      control(req, res);
      return;
    }
    auto conn = front_.find(req.remote_addr, req.remote_port);
    json entry = {{"kind", "http"}, {"listener", rolesName(roles)}};
    int index = 0;
    std::optional<RawHead> head;
    if (conn) {
      // The raw head supplies the headers for the log below.
      head = conn->takeHead(req.method, req.target, &index);
      entry["local_port"] = conn->localPort;
      entry["tls"] = conn->tls;
      entry["peer_addr"] = conn->peerAddr;
      entry["peer_port"] = conn->peerPort;
      entry["conn"] = conn->id;
      entry["conn_request"] = index;
    } else {
      // Reached the internal server directly, without the relay.
      entry["local_port"] = req.local_port;
      entry["tls"] = false;
      entry["peer_addr"] = req.remote_addr;
      entry["peer_port"] = req.remote_port;
      entry["conn"] = nullptr;
      entry["conn_request"] = nullptr;
    }
    entry["method"] = req.method;
    entry["target"] = req.target;
    entry["path"] = req.path;
    // Taken from the raw target, so the query is logged still percent-encoded, without its
    // question mark.
    auto q = req.target.find('?');
    entry["query"] = q == std::string::npos ? "" : req.target.substr(q + 1);
    json headers = json::array();
    if (head) {
      // Pairs in an array, not an object, keep repeated names and their order.
      for (const auto& [k, v] : head->headers) headers.push_back({k, v});
    } else {
      for (const auto& [k, v] : req.headers) {
        // httplib puts these four into its header map itself; logged, they would look as if the
        // client had sent them.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        headers.push_back({k, v});
      }
    }
    entry["headers"] = headers;
    // False tells the reader that the list came from httplib's map, which does not preserve the
    // order on the wire.
    entry["headers_in_order"] = head.has_value();

    // Must come before the body is logged, since the endpoint selects how that body is masked.
    const std::string endpoint = classify(roles, req);
    entry["endpoint"] = endpoint;
    // Login bodies carry the password: the older forms as it is, the portal
    // form enciphered under a token that the log also shows.
    logBody(entry, "body",
            endpoint == "do_login" ? MaskOlderLoginBody(req.body)
            : endpoint == "login"  ? MaskPortalLoginBody(req.body)
                                   : req.body);

    // The peer comes from the entry, so behind the relay it is the client's address and not the
    // relay's own. Tokens and sessions are looked up by it.
    Ctx ctx{req, entry["peer_addr"].get<std::string>(), entry["peer_port"].get<int>(), entry, {}};
    ctx.vars = {{"client_ip", ctx.peer},
                {"addr", opts_.addr},
                {"portal_port", std::to_string(portalPort_.load())},
                {"ac_id", opts_.acId}};

    // Taken before dispatch because the login methods need to know whether their answer will be
    // replaced.
    auto ov = state_.takeRoute(endpoint, req.path);
    // True only if the override brings its own body. One that sets just a status or a delay leaves
    // the normal answer, and a login's normal effects, in place.
    const bool custom = ov && ov->body;
    // Runs even under a custom body, so the credentials are still checked and logged and
    // placeholders such as {challenge} have a value.
    Answer a = dispatch(endpoint, ctx, custom);
    if (ov) {
      entry["override"] = true;
      if (custom) {
        // Filled only now because dispatch may have added to vars.
        a.body = FillPlaceholders(*ov->body, ctx.vars);
        a.contentType = "text/plain; charset=utf-8";
        // Side files keep the type that belongs to their path, unless the override names one
        // below.
        if (endpoint == "side") a.contentType = ContentTypeFor(req.path);
      }
      if (!ov->contentType.empty()) a.contentType = ov->contentType;
      if (ov->status) a.status = *ov->status;
      // Added to the answer's own headers, not put in their place.
      for (const auto& h : ov->headers) a.headers.push_back(h);
      if (ov->delayMs) entry["delay_ms"] = ov->delayMs;
      if (ov->drop) entry["dropped"] = true;
      if (ov->endless) entry["endless"] = true;
    }
    entry["status"] = a.status;
    logBody(entry, "response", a.body);
    // Logged before any delay or sending, so the entry can be read while the client is still
    // waiting. It records the answer as planned, not whether the client received it.
    log_.add(entry);

    if (ov && ov->delayMs) sleepMs(ov->delayMs);
    // Set after the delay, so the two combine. A request that came without the relay has no
    // connection to mark.
    if (ov && ov->drop && conn) conn->drop = true;
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (ov && ov->endless) {
      // The body again and again, in 64 KiB pieces, until the client stops
      // reading or the server stops.
      std::string piece = a.body.empty() ? std::string(" ") : a.body;
      while (piece.size() < 64 * 1024) piece += piece;
      // The piece doubles until it reaches 64 KiB: a body of 100 bytes ends at 102400. An empty
      // body was replaced by a space because doubling nothing would loop forever. It is captured
      // by value since httplib calls the provider after handle has returned.
      res.set_chunked_content_provider(a.contentType, [this, piece](size_t, httplib::DataSink& sink) {
        if (stopping_ || !sink.is_writable()) return false;
        return sink.write(piece.data(), piece.size());
      });
    } else if (a.stallMs > 0) {
      // The body at once, then the answer held open without its end.
      res.set_chunked_content_provider(a.contentType,
                                       [this, body = a.body, stall = a.stallMs](size_t, httplib::DataSink& sink) {
                                         constexpr size_t kPiece = 16384;
                                         // Sent in pieces, the last one shorter: 40000 bytes go
                                         // out as 16384, 16384 and 7232. A failed write gives up
                                         // without waiting out the stall.
                                         for (size_t at = 0; at < body.size(); at += kPiece) {
                                           if (!sink.write(body.data() + at, std::min(kPiece, body.size() - at)))
                                             return false;
                                         }
                                         sleepMs(stall);
                                         // Ends the chunked body; until this call the client has
                                         // all the data but no end marker. sleepMs returns early
                                         // on shutdown, so a long stall does not hold the server
                                         // up.
                                         sink.done();
                                         return true;
                                       });
    } else {
      res.set_content(a.body, a.contentType);
    }
  } catch (const std::exception& e) {
    // Bad input never brings the server down; the request gets a 500.
    res.status = 500;
    res.set_content(std::string("internal error: ") + e.what(), "text/plain");
  }
}

// Maps a name from classify to its method; a new endpoint needs an entry in both. Names without a
// branch, "not_found" among them, fall through to the 404. Only the two logins are told about a
// custom body, as they alone skip work for it.
App::Answer App::dispatch(const std::string& endpoint, Ctx& ctx, bool custom) {
  if (endpoint == "challenge") return challenge(ctx);
  if (endpoint == "login") return portalLogin(ctx, custom);
  if (endpoint == "logout") return portalLogout(ctx);
  if (endpoint == "do_login") return olderLogin(ctx, custom);
  if (endpoint == "do_logout" || endpoint == "do_radius_logout") return olderLogout(ctx);
  if (endpoint == "portal_unknown_action") {
    return {400,
            jsonAnswer({{"error", "unknown_action"}, {"error_msg", "action must be login or logout"}}),
            "application/json",
            {}};
  }
  if (endpoint == "probe") return probe(ctx);
  if (endpoint == "portal_page") return portalPage(ctx);
  if (endpoint == "side") return sideFile(ctx);
  return {404, "404 page not found", "text/plain; charset=utf-8", {}};
}

App::Answer App::challenge(Ctx& ctx) {
  const std::string username = ctx.req.get_param_value("username");
  // Issued for this username and address together; portalLogin asks for tokens by the same pair,
  // so a login from another address is looked up under a different key.
  const std::string token = state_.issueToken(username, ctx.peer);
  // Lets an override body quote the token just issued.
  ctx.vars["challenge"] = token;
  ctx.entry["username"] = username;
  ctx.entry["challenge"] = token;
  json j = {{"error", "ok"},
            {"res", "ok"},
            {"challenge", token},
            {"client_ip", ctx.peer},
            {"online_ip", ctx.peer},
            {"expire", "600"},
            {"st", static_cast<int64_t>(std::time(nullptr))}};
  return {200, jsonAnswer(j), "application/json", {}};
}

// Gathers the tokens issued to this user and address, has CheckPortalLogin judge the body against
// them, and records the session only on success.
App::Answer App::portalLogin(Ctx& ctx, bool custom) {
  const std::string username = FormValue(ParseForm(ctx.req.body), "username");
  auto tokens = state_.tokensFor({username}, ctx.peer);
  Verdict v = CheckPortalLogin(ctx.req.body, state_.accounts(), tokens);
  // Done for failed logins too, and before the custom return, so a replaced answer still uses the
  // token.
  state_.consumeToken(v.token);
  ctx.entry["check"] = v.check;
  ctx.entry["check"]["ok"] = v.ok;
  // Leaves before state_.login: with a custom body no session is recorded and "uid" is not set,
  // even if the credentials were right.
  if (custom) return {};
  // A refused login is still HTTP 200; the client has to read the error field.
  if (!v.ok) {
    json j = {{"error", "login_error"}, {"res", "login_error"}, {"error_msg", v.errorText}, {"client_ip", ctx.peer}};
    return {200, jsonAnswer(j), "application/json", {}};
  }
  // The form may name the address to log on; without one, the peer's is used.
  std::string ip = FormValue(ParseForm(ctx.req.body), "ip");
  int64_t uid = state_.login(v.account, ip.empty() ? ctx.peer : ip);
  ctx.vars["uid"] = std::to_string(uid);
  ctx.entry["uid"] = uid;
  json j = {{"error", "ok"},
            {"res", "ok"},
            {"suc_msg", state_.sucMsg()},
            {"client_ip", ctx.peer},
            {"online_ip", ip.empty() ? ctx.peer : ip},
            {"uid", uid}};
  return {200, jsonAnswer(j), "application/json", {}};
}

App::Answer App::portalLogout(Ctx& ctx) {
  Form form = ParseForm(ctx.req.body);
  const auto accounts = state_.accounts();  // the match points into it
  AccountMatch m = FindAccount(accounts, FormValue(form, "username"));
  // The test on m.account comes first, so an unknown user is never dereferenced. The logout uses
  // the stored account name, not the spelling in the form.
  bool wasOnline = m.account && state_.logoutAccount(m.account->name);
  ctx.entry["check"] = {{"form", "portal_logout"},
                        {"username", FormValue(form, "username")},
                        {"account_found", m.account != nullptr},
                        {"ac_id", FormValue(form, "ac_id")},
                        {"type", FormValue(form, "type")},
                        {"was_online", wasOnline}};
  // The same answer whether or not anyone was online; the difference shows only in the log entry.
  return {200, "logout_ok", "text/plain; charset=utf-8", {}};
}

App::Answer App::olderLogin(Ctx& ctx, bool custom) {
  // The older forms send the account as typed; its challenge was asked for
  // under one of its encodings, so look the token up under every one.
  std::string name = QueryUnescape(ctx.req.body.substr(0, ctx.req.body.find('&')));
  // The name is the first field of the body: "username=bob&..." is cut at the ampersand,
  // unescaped, and loses its 9-character prefix here. Cutting before unescaping keeps an encoded
  // ampersand inside the name.
  if (name.rfind("username=", 0) == 0) name = name.substr(9);
  std::vector<std::string> names;
  // One candidate for each encoding kind from 0 to 4, all passed to the token lookup together.
  for (int kind = 0; kind <= 4; kind++) names.push_back(crypto::MirnEncodeAccount(name, kind));
  auto tokens = state_.tokensFor(names, ctx.peer);
  Verdict v = CheckOlderLogin(ctx.req.body, state_.accounts(), tokens);
  state_.consumeToken(v.token);
  ctx.entry["check"] = v.check;
  ctx.entry["check"]["ok"] = v.ok;
  if (custom) return {};
  if (!v.ok) return {200, "password_error", "text/plain; charset=utf-8", {}};
  // Always the peer's address, which is also what olderLogout releases.
  int64_t uid = state_.login(v.account, ctx.peer);
  ctx.vars["uid"] = std::to_string(uid);
  ctx.entry["uid"] = uid;
  return {200, "login_ok uid=" + std::to_string(uid), "text/plain; charset=utf-8", {}};
}

App::Answer App::olderLogout(Ctx& ctx) {
  // These logouts go by address alone; neither the body nor a username is consulted.
  int n = state_.logoutIp(ctx.peer);
  ctx.entry["check"] = {{"form", "older_logout"}, {"was_online", n > 0}};
  return {200, "logout_ok", "text/plain; charset=utf-8", {}};
}

namespace {

// The portal URL as a page writes it with character references.
std::string escapeForPage(const std::string& url, const std::string& how) {
  // An empty how leaves the URL unescaped. Otherwise four characters are replaced: an underscore
  // becomes "&lowbar;" for "named", "&#95;" for "decimal" and "&#x5F;" for anything else.
  if (how.empty()) return url;
  std::string out;
  for (char c : url) {
    const char* named = c == '&'   ? "&amp;"
                        : c == '_' ? "&lowbar;"
                        : c == '/' ? "&sol;"
                        : c == ':' ? "&colon;"
                                   : nullptr;
    if (!named) {
      out.push_back(c);
    } else if (how == "named") {
      out += named;
    } else if (how == "decimal") {
      out += "&#" + std::to_string(static_cast<int>(c)) + ";";
    } else {
      // The four characters have two-digit hex codes, so the result is 6 characters plus the
      // terminator and fits.
      char hex[8];
      std::snprintf(hex, sizeof hex, "&#x%X;", static_cast<unsigned>(c));
      out += hex;
    }
  }
  return out;
}

// A gateway's page that sends the browser to url, in one of the forms
// deployed gateways use.
std::string gatewayPage(const std::string& form, const std::string& url, int padBefore, int padAfter) {
  // The head is left open because some forms put their redirect inside it and others close it
  // first; each branch must close it itself.
  std::string head = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>认证</title>";
  // Filler ahead of the redirect moves it further into the page, past what a client reading only
  // the start would see.
  if (padBefore > 0) head += "<!--" + std::string(static_cast<size_t>(padBefore), '.') + "-->";
  std::string page;
  if (form == "meta") {
    page = head + "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\"></head><body></body></html>";
  } else if (form == "meta_upper") {
    page = head + "<META HTTP-EQUIV=Refresh CONTENT='0; URL=" + url + "'></head><body></body></html>";
  } else if (form == "location_href") {
    page = head + "</head><body><script>location.href='" + url + "';</script></body></html>";
  } else if (form == "window_location") {
    page = head + "</head><body><script type=\"text/javascript\">\nwindow.location = \"" + url +
           "\";\n</script></body></html>";
  } else if (form == "location_replace") {
    page = head + "<script>window.location.replace(\"" + url + "\")</script></head><body></body></html>";
  } else if (form == "top_location") {
    page = head + "</head><body><script>\ntop.self.location.href = '" + url + "';\n</script></body></html>";
  } else if (form == "location_assign") {
    page = head + "</head><body><script>location.assign('" + url + "');</script></body></html>";
  } else if (form == "none") {
    page = head + "</head><body><p>请先登录。</p></body></html>";
  } else {
    // Any other form, including the "link" that probe passes, gives a link to click and no
    // automatic redirect.
    page = head + "</head><body><a href=\"" + url + "\">portal</a></body></html>";
  }
  // Placed after the closing html tag, so it lengthens the page without moving the redirect.
  if (padAfter > 0) page += "<!--" + std::string(static_cast<size_t>(padAfter), '.') + "-->";
  return page;
}

}  // namespace

// Works out the portal URL first, then picks a body, then shapes the answer by mode. The URL is
// computed in every mode because placeholders and generated pages may use it.
App::Answer App::probe(Ctx& ctx) {
  GatewayAnswer g = state_.gateway();
  Answer a;
  a.status = g.status;
  a.stallMs = g.stallMs;
  std::string location;
  if (g.location) {
    // A configured location is taken as it is; the scheme, host, port and page settings are then
    // ignored.
    location = *g.location;
  } else {
    std::string scheme = !g.scheme.empty() ? g.scheme : (opts_.https ? "https" : "http");
    std::string host = !g.host.empty() ? g.host : opts_.addr;
    // -1 stands for the portal's own port, while 0 means that the URL carries no port.
    int port = g.port == -1 ? portalPort_.load() : g.port;
    std::string page = !g.page.empty() ? g.page : "index_" + opts_.acId + ".html";
    // The join below adds its own slash, so a leading one here would be doubled.
    if (!page.empty() && page[0] == '/') page.erase(0, 1);
    // A port that the scheme implies is left out: 443 vanishes under https but is written under
    // http.
    bool defaultPort = port == 0 || (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    // A bare IPv6 address needs brackets, or its colons would run into the port: "::1" becomes
    // "[::1]". One already bracketed is left alone.
    if (host.find(':') != std::string::npos && host[0] != '[') host = "[" + host + "]";
    location = scheme + "://" + host + (defaultPort ? "" : ":" + std::to_string(port)) + "/" + page;
  }
  ctx.entry["gateway"] = g.mode;
  // Must precede the FillPlaceholders call below, which reads it.
  ctx.vars["portal_url"] = location;
  std::string body;
  // A configured body wins over a generated page. Mode "page" without a form falls back to "meta".
  // If neither applies, the body stays empty and the mode supplies a default.
  if (!g.body.empty()) {
    body = FillPlaceholders(g.body, ctx.vars);
  } else if (!g.pageForm.empty() || g.mode == "page") {
    body = gatewayPage(g.pageForm.empty() ? "meta" : g.pageForm, escapeForPage(location, g.escape), g.padBefore,
                       g.padAfter);
  }
  // Returns before the HTML type and the Location header are set, so an online client gets the
  // Answer's default type.
  if (g.mode == "online") {
    a.body = !body.empty() ? body : "Microsoft Connect Test";
    return a;
  }
  if (g.mode == "redirect") {
    // The unescaped URL: character references have meaning only inside a page.
    a.headers.emplace_back("Location", location);
    ctx.entry["location"] = location;
  }
  a.contentType = "text/html; charset=utf-8";
  // The default link carries the portal URL only in redirect mode; otherwise its target is empty.
  a.body = !body.empty() ? body : gatewayPage("link", g.mode == "redirect" ? location : "", g.padBefore, g.padAfter);
  return a;
}

App::Answer App::portalPage(Ctx&) {
  return {200,
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>上网认证</title></head>"
          "<body><h1>上网认证</h1><p>请使用客户端登录。AC ID " +
              opts_.acId + "</p></body></html>",
          "text/html; charset=utf-8",
          {}};
}

App::Answer App::sideFile(Ctx& ctx) {
  auto f = files_.get(ctx.req.path);
  // Same text and type as the 404 from dispatch.
  if (!f) return {404, "404 page not found", "text/plain; charset=utf-8", {}};
  return {200, f->body, f->contentType, {}};
}

// Returns the reason for refusing, or nullopt to let the request through; handle sends the reason
// with a 403. All three checks have to pass: host name, port, then token.
std::optional<std::string> ControlRefusal(const std::string& host, const std::string& token, int localPort,
                                          const std::string& expectedToken) {
  // A browser sends the name it resolved as Host: a page whose DNS name
  // was pointed at 127.0.0.1 fails here even though it reached the port.
  auto [name, port] = splitHost(host);
  if (!loopbackName(name)) return "Host must name a loopback address or localhost";
  // A Host without a port means the HTTP default, so plain "localhost" is accepted only if the
  // connection came in on port 80.
  const int expectedPort = port < 0 ? 80 : port;
  // Port 0 is splitHost's mark for an unusable port and is refused whatever localPort is.
  if (port == 0 || expectedPort != localPort) return "Host names another port";
  // With no token configured everything is refused; otherwise a missing header, which reads as
  // empty, would match it.
  if (expectedToken.empty() || !sameSecret(token, expectedToken)) return "missing or wrong X-Control-Token";
  return std::nullopt;
}

// Called by handle only after ControlRefusal has agreed; it makes no access check of its own.
void App::control(const httplib::Request& req, httplib::Response& res) {
  auto reply = [&](int status, const json& j) {
    res.status = status;
    res.set_content(DumpJson(j), "application/json");
  };
  const std::string& p = req.path;
  if (p == "/__control/log" && req.method == "GET") {
    int64_t since = 0;
    // Text that is not a number gives 0, the same as leaving the parameter out, where a throwing
    // parser would end in handle's 500.
    if (req.has_param("since")) since = std::strtoll(req.get_param_value("since").c_str(), nullptr, 10);
    reply(200, log_.entries(req.get_param_value("kind"), since));
  } else if (p == "/__control/scenario" && req.method == "GET") {
    reply(200, state_.scenarioJson());
  } else if (p == "/__control/scenario" && (req.method == "POST" || req.method == "PUT")) {
    // The false turns off exceptions: bad JSON comes back as a discarded value and gets a 400
    // here.
    json doc = json::parse(req.body, nullptr, false);
    if (doc.is_discarded()) {
      reply(400, {{"ok", false}, {"error", "body is not JSON"}});
      return;
    }
    // A returned value is the error text; an empty one means success, and the reply then shows the
    // scenario now in force.
    if (auto err = state_.applyControl(doc)) {
      reply(400, {{"ok", false}, {"error", *err}});
      return;
    }
    reply(200, {{"ok", true}, {"scenario", state_.scenarioJson()}});
  } else if (p == "/__control/reset" && req.method == "POST") {
    // State and log are cleared together, so a new run starts with neither old sessions nor old
    // entries.
    state_.reset();
    log_.clear();
    reply(200, {{"ok", true}});
  } else if (p == "/__control/state" && req.method == "GET") {
    json s = state_.stateJson();
    // Connections are known to front_, not state_, so they are merged in here.
    s["connections"] = front_.connections();
    reply(200, s);
  } else {
    // A known path with the wrong method also ends here, as each branch tests both.
    reply(404, {{"ok", false}, {"error", "unknown control request; use GET log|scenario|state, POST scenario|reset"}});
  }
}

}  // namespace portalserver
