/*
 * Turns the command line into an Options value, or into the help text or an error message.
 * ParseOptions walks the arguments once from left to right, and small lambdas fetch and check each
 * value. The file-local checks hold ports to 0 to 65535 and the IPv4 address to loopback. Nothing
 * is opened or bound here, so a bad argument ends the start before it has touched anything.
 */
#include "options.h"

#include "scenario.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace portalserver {

namespace {

// Accepts decimal digits alone: "+80", " 80" and "80x" are refused, and *out keeps its old value
// on failure. 0 passes, since it asks for any free port.
bool parsePort(const std::string& text, int* out) {
  // Five digits at most keep the number within int for atoi, which reports no overflow. "65536"
  // and "99999" get past this line and fall to the range check below.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int v = std::atoi(text.c_str());
  if (v < 0 || v > 65535) return false;
  *out = v;
  return true;
}

// Only loopback: the server is a stand-in for a campus gateway and must never
// be reachable from, or answer for, a real network.
bool isLoopbackV4(const std::string& text) {
  in_addr a{};
  // inet_pton takes a dotted quad and resolves no names, so "localhost" is refused here.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

std::string HelpText() {
  // The text is cut in two so that the preset list comes from PresetHelp(). The defaults quoted in
  // it are typed by hand: change them together with the initialisers in Options and the fallback
  // account in ParseOptions.
  return R"(portal-server: a stand-in campus authentication server on loopback, for
trying and testing the client "上网认证" (rozivoveru).

Usage: portal-server [options]

  --addr A               IPv4 address to bind, inside 127.0.0.0/8 (default 127.0.0.1)
  --addr6 ::1            also take the TCP ports (portal, side, gateway) on the IPv6
                         loopback address; the heartbeat stays on --addr
  --portal-port N        portal port: challenge, login, logout (default 80; 0 = any free port)
  --side-port N          side port with the client files (default 8090)
  --udp-port N           heartbeat port (default 3335)
  --https                the portal port speaks TLS (self-signed certificate made at
                         start); the side port then takes TLS and plain HTTP alike
  --dual                 the portal port takes TLS and plain HTTP alike
  --gateway              also answer captive-portal probes (GET /connecttest.txt, GET /,
                         any other GET) with a redirect to the portal page
  --gateway-port N       port of the probes (default 80; may equal the portal port)
  --account NAME:PASS    an account (repeatable); default one account demo / demo123
  --scenario S           a scenario preset name or a JSON scenario text (repeatable)
  --suc-msg TEXT         "suc_msg" of a successful portal login (default login_ok)
  --ac-id N              AC ID of the portal page index_N.html (default 1)
  --files DIR            serve the side-port files from DIR (error_msg.json, logo.png,
                         icon.png, setting.json, update.json, files/<package>); a file
                         missing there answers 404. Without it, built-in files are served
                         and update.json answers 404
  --log FILE             append every request and heartbeat to FILE as JSON lines
  --control-token-file F write the control token to F (mode 0600, replaced if there);
                         default: control-token in a new private directory under /tmp
  --verbose              print every log entry on standard output too
  --help                 this text

Trying the client by hand (as root, or in a private network namespace):

  portal-server --addr 127.0.0.1 --portal-port 80 --account alice:secret

then start the client, choose Portal, enter server 127.0.0.1, account alice and
password secret, and press 登录. With --gateway the client's discovery finds the
server by itself when its probe addresses are pointed at this server (the
environment variables ROZ_PROBE_CONNECTTEST_URL, ROZ_PROBE_WEBSITE_URL and
ROZ_PROBE_FIXED_URL, e.g. http://127.0.0.1/connecttest.txt).

Scenarios change the answers at run time: POST /__control/scenario with a JSON
body on any port of the server, GET /__control/log to read the request log,
POST /__control/reset to start afresh. Every control request must carry the
header "X-Control-Token: <token>" with the token the server wrote at start to
its token file (only its user can read it), and a Host header naming a
loopback address or localhost (with the port asked): a web page in a browser
can neither read the token nor, through a DNS name pointed at 127.0.0.1, pass
the Host check. Refused requests answer 403. Scenario presets:
)" + PresetHelp() +
         R"(

The server prints "portal-server listening on ADDR portal=P side=S udp=U ...
control-token=FILE" when it is ready, and stops on SIGINT or SIGTERM.
)";
}

// An empty result means either help or an error; main tells them apart by whether *helpText was
// filled. The first argument that settles the matter wins: "--help --bogus" gives the help,
// "--bogus --help" the error. A repeated option overwrites its earlier value, except that accounts
// and scenarios add up.
std::optional<Options> ParseOptions(int argc, char** argv, std::string* helpText, std::string* error) {
  Options o;
  // Takes i by reference: stepping it here makes the loop skip the value, which would otherwise be
  // read as an option of its own.
  auto need = [&](int& i, const std::string& name, std::string* value) {
    if (i + 1 >= argc) {
      *error = "missing value after " + name;
      return false;
    }
    *value = argv[++i];
    return true;
  };
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string v;
    // "--name=value" is accepted as well as "--name value".
    auto eq = a.find('=');
    // Only the first '=' splits: "--suc-msg=a=b" gives the name "--suc-msg" and the value "a=b".
    // An argument without the leading "--" is left whole.
    bool inlineValue = a.rfind("--", 0) == 0 && eq != std::string::npos;
    std::string name = inlineValue ? a.substr(0, eq) : a;
    auto value = [&](std::string* out) {
      if (inlineValue) {
        *out = a.substr(eq + 1);
        return true;
      }
      return need(i, name, out);
    };
    // Leaves the raw text in v, so the error message can quote what was typed.
    auto port = [&](int* out) {
      if (!value(&v)) return false;
      if (!parsePort(v, out)) {
        *error = "bad port for " + name + ": " + v;
        return false;
      }
      return true;
    };
    if (name == "--help" || name == "-h") {
      *helpText = HelpText();
      return std::nullopt;
    } else if (name == "--addr") {
      if (!value(&v)) return std::nullopt;
      if (!isLoopbackV4(v)) {
        *error = "--addr must be an IPv4 address inside 127.0.0.0/8: " + v;
        return std::nullopt;
      }
      o.addr = v;
    } else if (name == "--addr6") {
      if (!value(&v)) return std::nullopt;
      in6_addr a6{};
      if (inet_pton(AF_INET6, v.c_str(), &a6) != 1 || !IN6_IS_ADDR_LOOPBACK(&a6)) {
        *error = "--addr6 must be the IPv6 loopback address ::1: " + v;
        return std::nullopt;
      }
      o.addr6 = v;
    } else if (name == "--portal-port") {
      if (!port(&o.portalPort)) return std::nullopt;
    } else if (name == "--side-port") {
      if (!port(&o.sidePort)) return std::nullopt;
    } else if (name == "--udp-port") {
      if (!port(&o.udpPort)) return std::nullopt;
    } else if (name == "--gateway-port") {
      if (!port(&o.gatewayPort)) return std::nullopt;
    } else if (name == "--https") {
      o.https = true;
    } else if (name == "--dual") {
      o.dual = true;
    } else if (name == "--gateway") {
      o.gateway = true;
    } else if (name == "--verbose") {
      o.verbose = true;
    } else if (name == "--account") {
      if (!value(&v)) return std::nullopt;
      // The first colon separates the two, so a password may contain colons: "alice:a:b" is
      // account alice with password "a:b". "alice:" gives an empty password, and an empty name is
      // refused.
      auto colon = v.find(':');
      if (colon == std::string::npos || colon == 0) {
        *error = "--account needs NAME:PASSWORD";
        return std::nullopt;
      }
      o.accounts.push_back({v.substr(0, colon), v.substr(colon + 1)});
    } else if (name == "--scenario") {
      if (!value(&v)) return std::nullopt;
      // Kept as given; whether it names a preset or holds valid JSON is not checked here.
      o.scenarios.push_back(v);
    } else if (name == "--suc-msg") {
      if (!value(&o.sucMsg)) return std::nullopt;
    } else if (name == "--ac-id") {
      if (!value(&o.acId)) return std::nullopt;
    } else if (name == "--files") {
      if (!value(&o.filesDir)) return std::nullopt;
    } else if (name == "--log") {
      if (!value(&o.logFile)) return std::nullopt;
    } else if (name == "--control-token-file") {
      if (!value(&o.controlTokenFile)) return std::nullopt;
    } else {
      *error = "unknown option " + a + " (see --help)";
      return std::nullopt;
    }
  }
  // Added after the loop, so accounts given on the command line replace the demo account instead
  // of joining it.
  if (o.accounts.empty()) o.accounts.push_back({"demo", "demo123"});
  return o;
}

}  // namespace portalserver
