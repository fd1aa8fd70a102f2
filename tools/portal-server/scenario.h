// What the server answers: the normal protocol answers unless a scenario
// overrides them. A scenario is data (JSON), so tests set any answer, status,
// delay or header without new server code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace portalserver {

// One endpoint's answer. Keys of Scenario::routes are endpoint names
// ("challenge", "login", "logout", "do_login", "do_logout",
// "do_radius_logout", "portal_page", "probe") or request paths ("/logo.png").
struct RouteOverride {
  std::optional<std::string> body;  // the raw answer; placeholders {{...}} filled in
  std::optional<int> status;
  int delayMs = 0;
  std::string contentType;  // empty: text/plain, or the normal answer's type
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop = false;  // close the connection instead of answering
  // Send the body over and over, chunked, until the client goes away (an
  // answer that never ends); an empty body sends blanks.
  bool endless = false;
  int times = 0;  // 0: every time; N: the next N requests only
};

struct UdpReply {
  bool none = false;  // send no reply
  int length = 40;    // reply length in bytes
  uint32_t word = 1;  // little-endian word at offset 36 (when length >= 40)
  int delayMs = 0;
  // A beat of no online session (by its user number, or by the address of
  // a session when the number is 0) is answered with the word
  // crypto::constants::kBeatSessionUnknown instead of word.
  bool checkSession = false;
};

// The captive gateway's answer to a probe.
struct GatewayAnswer {
  // "redirect" (302 with Location), "online" (200, "Microsoft Connect
  // Test"), "no_location" (302 without Location), "page" (200 with a page
  // that sends the browser to the portal, by default a meta refresh)
  std::string mode = "redirect";
  int status = 302;
  std::string scheme;                   // empty: https when the portal speaks TLS, else http
  std::string host;                     // empty: the server's address
  int port = -1;                        // -1: the portal port; 0: no port in the URL
  std::string page;                     // empty: "index_<ac-id>.html"
  std::optional<std::string> location;  // a raw Location, used as given (also in a page)
  // The answer's body as given, with {{portal_url}}, {{addr}},
  // {{portal_port}}, {{ac_id}} and {{client_ip}} filled in; wins over
  // page_form.
  std::string body;
  // The page that sends the browser to the portal URL: "meta",
  // "meta_upper", "location_href", "window_location", "location_replace",
  // "top_location", "location_assign", "none" (a page without any URL),
  // "link" (a plain link, which no browser follows by itself); empty: the
  // mode's own body.
  std::string pageForm;
  // The portal URL in the page written with HTML character references for
  // "&", "_", "/" and ":": "named" (&amp;), "decimal" (&#38;), "hex" (&#x26;).
  std::string escape;
  int padBefore = 0;  // bytes of filler (an HTML comment) before the page's URL
  int padAfter = 0;   // bytes of filler after the page
  // After the body, hold the answer open this long before ending it: a
  // client that reads the whole body waits; one that stops at a bound does
  // not. Cut short when the server stops.
  int stallMs = 0;
};

struct Scenario {
  std::map<std::string, RouteOverride> routes;
  UdpReply udp;
  GatewayAnswer gateway;
  std::optional<std::string> sucMsg;
  std::vector<std::string> presets;  // names applied, for GET /__control/scenario
};

// Applies a scenario document on top of s: "name" (a preset or a list of
// presets, with "delay_ms" as their parameter), then "routes", "udp",
// "gateway", "suc_msg". Nothing changes when it returns an error.
common::MaybeError ApplyScenario(Scenario& s, const nlohmann::json& doc);

// A preset name or a JSON text, as given on the command line.
common::MaybeError ApplyScenarioText(Scenario& s, const std::string& text);

nlohmann::json ScenarioToJson(const Scenario& s);

// One line per preset, for --help.
std::string PresetHelp();

// Replaces each "{{name}}" whose name is in vars.
std::string FillPlaceholders(std::string text, const std::map<std::string, std::string>& vars);

}  // namespace portalserver
