/*
 * Turns scenario documents into overrides of the server's answers. A preset name or a JSON text
 * ends in ApplyScenario, which works on a copy and replaces the caller's scenario only once the
 * whole document is accepted. Presets are small documents of the same form, so they run through
 * the same parsers as hand-written fields, and before them. Each document adds to what the
 * scenario already holds, field by field, so order matters and the later value wins.
 * ScenarioToJson reports the outcome, and FillPlaceholders is the separate step that puts values
 * into a text.
 */
#include "scenario.h"

#include <algorithm>
#include <iterator>

#include "crypto/base64.h"

namespace portalserver {

using nlohmann::json;

namespace {

// A named builder of a scenario document. make is a plain function pointer, so the lambdas in the
// table must not capture anything. The delay is their one input, and only the slow_ presets use
// it.
struct Preset {
  const char* name;
  const char* help;
  json (*make)(int delayMs);
};

// Gives the same body to several endpoints. The body is stored as a JSON string even when it looks
// like JSON, so parseRoute keeps its exact characters; that is what lets a preset send a cut-off
// object.
json routeBody(std::initializer_list<const char*> keys, const std::string& body) {
  json routes = json::object();
  for (const char* k : keys) routes[k] = {{"body", body}};
  return {{"routes", routes}};
}

// Overrides the delay alone. Body and status stay unset in the document, so the route keeps those
// it had from an earlier preset.
json routeDelay(std::initializer_list<const char*> keys, int delayMs) {
  json routes = json::object();
  for (const char* k : keys) routes[k] = {{"delay_ms", delayMs}};
  return {{"routes", routes}};
}

// Looked up by findPreset and listed in this order by PresetHelp. A name must be unique, since the
// first match wins, and each document must use only fields the parsers below accept, or applying
// the preset fails.
const Preset kPresets[] = {
    {"normal", "the protocol's own answers (nothing overridden)", [](int) { return json::object(); }},
    {"password_error", "login answers \"password_error\"",
     [](int) {
       return routeBody({"login", "do_login"}, "password_error");
     }},
    {"error_code", "login answers {\"error\":\"login_error\",\"error_msg\":\"E2901: 认证失败\"}",
     [](int) { return routeBody({"login"}, R"({"error":"login_error","error_msg":"E2901: 认证失败"})"); }},
    {"ip_error", "login answers \"IP address error\"",
     [](int) {
       return routeBody({"login", "do_login"}, "IP address error");
     }},
    {"empty_answer", "login answers an empty body",
     [](int) {
       // An empty string is still a body: it sets RouteOverride::body to an empty text, which
       // differs from leaving the body unset.
       return routeBody({"login", "do_login"}, "");
     }},
    {"html_answer", "login answers an HTML page naming http://",
     [](int) {
       return routeBody({"login", "do_login"},
                        "<html><head><title>Portal</title></head><body>"
                        "<a href=\"http://{{addr}}/index_1.html\">login</a></body></html>");
     }},
    {"already_online", "login answers \"已经登录\"",
     [](int) {
       return routeBody({"login", "do_login"}, "已经登录");
     }},
    {"login_ok_uid", "login answers \"login_ok uid=12345\"",
     [](int) {
       return routeBody({"login", "do_login"}, "login_ok uid=12345");
     }},
    {"bad_json", "login answers a cut-off JSON object",
     [](int) { return routeBody({"login"}, R"({"error":"ok","res":)"); }},
    {"challenge_error", "challenge answers {\"error\":\"fail\",...}",
     [](int) {
       return routeBody({"challenge"},
                        R"({"error":"fail","error_msg":"challenge refused","client_ip":"{{client_ip}}"})");
     }},
    {"challenge_jsonp", "challenge answer wrapped in a script callback",
     [](int) {
       return routeBody({"challenge"},
                        R"(jsonp_1700000000({"error":"ok","challenge":"{{challenge}}","client_ip":"{{client_ip}}"}))");
     }},
    {"challenge_empty", "challenge answers \"ok\" with an empty token",
     [](int) {
       return routeBody({"challenge"},
                        R"({"error":"ok","challenge":"","client_ip":"{{client_ip}}","online_ip":"{{client_ip}}"})");
     }},
    {"challenge_bad_json", "challenge answers a cut-off JSON object",
     [](int) { return routeBody({"challenge"}, R"({"error":"ok","challenge":)"); }},
    {"slow_challenge", "challenge answers after delay_ms (default 3000)",
     [](int d) { return routeDelay({"challenge"}, d); }},
    {"slow_login", "login answers after delay_ms (default 3000)",
     [](int d) {
       return routeDelay({"login", "do_login"}, d);
     }},
    {"slow_logout", "logout answers after delay_ms (default 3000)",
     [](int d) {
       // Logging out has three endpoints, and a route covers only the key it is stored under, so
       // all three are listed.
       return routeDelay({"logout", "do_logout", "do_radius_logout"}, d);
     }},
    {"logout_other", "logout answers a text without logout_ok",
     [](int) {
       return routeBody({"logout", "do_logout", "do_radius_logout"}, "logout_error: user not online");
     }},
    {"logout_empty", "logout answers an empty body",
     [](int) {
       return routeBody({"logout", "do_logout", "do_radius_logout"}, "");
     }},
    {"udp_none", "heartbeats get no reply",
     [](int) {
       return json{{"udp", {{"reply", "none"}}}};
     }},
    {"udp_short", "heartbeat reply of 39 bytes",
     [](int) {
       // One byte too short for the word: it starts at offset 36 and takes 4 bytes, so a reply
       // needs 36 + 4 = 40.
       return json{{"udp", {{"length", 39}}}};
     }},
    {"udp_word1", "heartbeat reply of 40 bytes, word 1 at offset 36",
     [](int) {
       return json{{"udp", {{"length", 40}, {"word", 1}}}};
     }},
    {"udp_word2", "heartbeat reply of 40 bytes, word 2 at offset 36",
     [](int) {
       return json{{"udp", {{"length", 40}, {"word", 2}}}};
     }},
    {"udp_session", "heartbeats of no online session are answered \"session unknown\"",
     [](int) {
       return json{{"udp", {{"check_session", true}}}};
     }},
    {"gateway_online", "probes answer 200 \"Microsoft Connect Test\"",
     [](int) {
       // The mode is enough here, because parseGateway derives the status from it: 200 for
       // "online" and "page", 302 for the other two.
       return json{{"gateway", {{"mode", "online"}}}};
     }},
    {"gateway_no_location", "probes answer 302 without Location",
     [](int) {
       return json{{"gateway", {{"mode", "no_location"}}}};
     }},
    {"gateway_page", "probes answer 200 with a page whose meta refresh leads to the portal page",
     [](int) {
       return json{{"gateway", {{"mode", "page"}}}};
     }},
    {"setting_empty", "setting.json answers 200 with an empty body",
     [](int) { return routeBody({"/setting.json"}, ""); }},
    {"icon_404", "icon.png answers 404",
     [](int) {
       return json{{"routes", {{"/icon.png", {{"status", 404}, {"body", ""}}}}}};
     }},
    {"login_endless", "login answers a chunked body that never ends",
     [](int) {
       // The endpoints repeat different pieces: login a complete JSON object, do_login a plain
       // text. The trailing blank keeps the repeated pieces apart.
       return json{{"routes",
                    {{"login", {{"body", "{\"error\":\"ok\"} "}, {"endless", true}}},
                     {"do_login", {{"body", "login_ok "}, {"endless", true}}}}}};
     }},
    {"update_endless", "update.json answers a chunked body that never ends",
     [](int) {
       // The built-in side files have no /update.json, so the status is given along with the body.
       return json{
           {"routes", {{"/update.json", {{"status", 200}, {"body", "{\"version\":\"9.9.9\"} "}, {"endless", true}}}}}};
     }},
    {"logo_404", "logo.png answers 404",
     [](int) {
       return json{{"routes", {{"/logo.png", {{"status", 404}, {"body", ""}}}}}};
     }},
};

// Exact, case-sensitive match. The pointer leads into the static table, so it stays valid and must
// not be freed; null means no such preset.
const Preset* findPreset(const std::string& name) {
  for (const auto& p : kPresets) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

// Reads one field of an override; a wrong type is an error, so a typo in a
// test shows at once instead of silently answering normally.
common::MaybeError parseRoute(const json& j, RouteOverride& r) {
  // Fields are written into r as they are read, so an error can leave r half changed. The caller
  // passes a copy and stores it only on success.
  if (!j.is_object()) return "a route must be an object";
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    if (k == "body") {
      // A null takes back an earlier body while the route's other overrides, such as a delay, stay
      // in force.
      if (v.is_null()) {
        r.body.reset();
      } else if (v.is_string()) {
        r.body = v.get<std::string>();
      } else {
        r.body = v.dump();  // a JSON value given directly is sent as its text
      }
    } else if (k == "body_base64") {
      // Allows a body with bytes that JSON text cannot carry. Object keys are visited in sorted
      // order, so when a route has both fields this one comes after "body" and wins.
      if (!v.is_string()) return "body_base64 must be a text";
      auto bytes = crypto::base64DecodeWithTable(v.get<std::string>(), crypto::kStdBase64Alphabet);
      if (!bytes) return "body_base64 is not Base64";
      r.body = *bytes;
    } else if (k == "status") {
      // The type is tested first because get<int>() throws on a text. A fraction such as 200.0 is
      // refused too, since it is not stored as an integer.
      if (!v.is_number_integer() || v.get<int>() < 100 || v.get<int>() > 599) return "status must be 100..599";
      r.status = v.get<int>();
    } else if (k == "delay_ms") {
      if (!v.is_number_integer() || v.get<int>() < 0) return "delay_ms must be a number >= 0";
      r.delayMs = v.get<int>();
    } else if (k == "content_type") {
      if (!v.is_string()) return "content_type must be a text";
      r.contentType = v.get<std::string>();
    } else if (k == "headers") {
      if (!v.is_object()) return "headers must be an object of texts";
      // A new headers object replaces the whole earlier list instead of adding to it; an empty
      // object therefore removes all headers. As object keys are unique, one exact name cannot be
      // given twice.
      r.headers.clear();
      for (auto h = v.begin(); h != v.end(); ++h) {
        if (!h.value().is_string()) return "headers must be an object of texts";
        r.headers.emplace_back(h.key(), h.value().get<std::string>());
      }
    } else if (k == "drop") {
      if (!v.is_boolean()) return "drop must be true or false";
      r.drop = v.get<bool>();
    } else if (k == "endless") {
      if (!v.is_boolean()) return "endless must be true or false";
      r.endless = v.get<bool>();
    } else if (k == "times") {
      // The count is used up by State::takeRoute, which removes the route when it reaches 0. A
      // count given as 0 means no limit.
      if (!v.is_number_integer() || v.get<int>() < 0) return "times must be a number >= 0";
      r.times = v.get<int>();
    } else {
      return "unknown route field " + k;
    }
  }
  return std::nullopt;
}

// Updates only the fields named in j, so a later document can change the delay and keep the length
// and word of an earlier one.
common::MaybeError parseUdp(const json& j, UdpReply& u) {
  if (!j.is_object()) return "udp must be an object";
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    if (k == "reply") {
      if (v == "none") {
        u.none = true;
      } else if (v == "bytes") {
        u.none = false;
      } else {
        return "udp.reply must be \"none\" or \"bytes\"";
      }
    } else if (k == "length") {
      // The upper bound limits the size of one reply; 0 is accepted and gives a length of zero
      // bytes, which is not the same as "none".
      if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() > 1400) return "udp.length must be 0..1400";
      u.length = v.get<int>();
      // Asking for a length turns replies on again after an earlier udp_none. Within one document
      // "reply" sorts after "length", so {"length": 40, "reply": "none"} still ends with no reply.
      u.none = false;
    } else if (k == "word") {
      // Read as 64 bits because the upper half of the range, up to 4294967295, does not fit an
      // int.
      if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 0xFFFFFFFFll)
        return "udp.word must be a 32-bit unsigned number";
      u.word = static_cast<uint32_t>(v.get<int64_t>());
    } else if (k == "delay_ms") {
      if (!v.is_number_integer() || v.get<int>() < 0) return "udp.delay_ms must be a number >= 0";
      u.delayMs = v.get<int>();
    } else if (k == "check_session") {
      if (!v.is_boolean()) return "udp.check_session must be true or false";
      u.checkSession = v.get<bool>();
    } else {
      return "unknown udp field " + k;
    }
  }
  return std::nullopt;
}

// Like the other parsers it changes g in place and leaves unnamed fields alone; undoing a
// half-applied document is left to the copy in ApplyScenario.
common::MaybeError parseGateway(const json& j, GatewayAnswer& g) {
  if (!j.is_object()) return "gateway must be an object";
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    // Shared by the text fields. It leaves out untouched when the value is not a text, and its
    // error names the field through k.
    auto text = [&](std::string& out) -> common::MaybeError {
      if (!v.is_string()) return "gateway." + k + " must be a text";
      out = v.get<std::string>();
      return std::nullopt;
    };
    // Collects the result of text() from whichever branch ran, so the one test at the end of the
    // loop body covers them all.
    common::MaybeError err;
    if (k == "mode") {
      if (v != "redirect" && v != "online" && v != "no_location" && v != "page")
        return "gateway.mode must be redirect, online, no_location or page";
      g.mode = v.get<std::string>();
      // Choosing a mode also resets the status, even one set by an earlier document. An explicit
      // status in the same document survives, because "status" sorts after "mode": {"mode":
      // "page", "status": 503} ends with 503.
      g.status = g.mode == "online" || g.mode == "page" ? 200 : 302;
    } else if (k == "status") {
      if (!v.is_number_integer() || v.get<int>() < 100 || v.get<int>() > 599) return "gateway.status must be 100..599";
      g.status = v.get<int>();
    } else if (k == "scheme") {
      err = text(g.scheme);
    } else if (k == "host") {
      err = text(g.host);
    } else if (k == "page") {
      err = text(g.page);
    } else if (k == "body") {
      err = text(g.body);
    } else if (k == "page_form") {
      err = text(g.pageForm);
      // The empty form is in the list so that a later document can return to the mode's own body.
      // A new form must be added both here and to the message below.
      static const char* kForms[] = {"",
                                     "meta",
                                     "meta_upper",
                                     "location_href",
                                     "window_location",
                                     "location_replace",
                                     "top_location",
                                     "location_assign",
                                     "none",
                                     "link"};
      // The value is already in g when it is checked. That does no lasting harm, since the error
      // makes ApplyScenario drop its copy.
      if (!err && std::find(std::begin(kForms), std::end(kForms), g.pageForm) == std::end(kForms)) {
        return "gateway.page_form must be meta, meta_upper, location_href, window_location, location_replace, "
               "top_location, location_assign, none or link";
      }
    } else if (k == "escape") {
      err = text(g.escape);
      if (!err && g.escape != "" && g.escape != "named" && g.escape != "decimal" && g.escape != "hex") {
        return "gateway.escape must be named, decimal or hex";
      }
    } else if (k == "pad_before" || k == "pad_after" || k == "stall_ms") {
      // The three numbers share one limit, 64 << 20 = 67108864. For the padding that is 64 MiB;
      // for stall_ms it is milliseconds, about 18.6 hours.
      if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() > (64 << 20)) {
        return "gateway." + k + " must be 0..67108864";
      }
      (k == "pad_before" ? g.padBefore : k == "pad_after" ? g.padAfter : g.stallMs) = v.get<int>();
    } else if (k == "port") {
      // Null is another way to write -1, the portal's own port. It must be tested before the
      // number check, which would refuse it.
      if (v.is_null()) {
        g.port = -1;
      } else if (!v.is_number_integer() || v.get<int>() < -1 || v.get<int>() > 65535) {
        return "gateway.port must be -1..65535";
      } else {
        g.port = v.get<int>();
      }
    } else if (k == "location") {
      // Null removes a raw Location set earlier, whereas an empty text is kept as a Location that
      // is present but empty.
      if (v.is_null()) {
        g.location.reset();
      } else {
        std::string loc;
        err = text(loc);
        g.location = loc;
      }
    } else {
      return "unknown gateway field " + k;
    }
    if (err) return err;
  }
  return std::nullopt;
}

// Does the work of ApplyScenario directly on s. It may stop at an error with s partly changed, so
// only a disposable copy should be passed in from outside.
common::MaybeError applyInto(Scenario& s, const json& doc) {
  if (!doc.is_object()) return "a scenario must be a JSON object";
  // The default for the slow_ presets. The document's delay_ms must be read before the names,
  // because it is handed to each preset as it is built; it does not delay routes by itself.
  int delayMs = 3000;
  if (doc.contains("delay_ms")) {
    if (!doc["delay_ms"].is_number_integer() || doc["delay_ms"].get<int>() < 0) return "delay_ms must be a number >= 0";
    delayMs = doc["delay_ms"].get<int>();
  }
  // Names are handled ahead of the loop over the other fields, so explicit fields refine a preset
  // whatever their order in the document.
  if (doc.contains("name")) {
    std::vector<std::string> names;
    const json& n = doc["name"];
    if (n.is_string()) {
      names.push_back(n.get<std::string>());
    } else if (n.is_array()) {
      for (const auto& e : n) {
        if (!e.is_string()) return "name must be a text or a list of texts";
        names.push_back(e.get<std::string>());
      }
    } else {
      return "name must be a text or a list of texts";
    }
    for (const auto& name : names) {
      const Preset* p = findPreset(name);
      if (!p) return "unknown scenario " + name;
      // Presets stack in list order: ["login_ok_uid", "slow_login"] leaves the login route with
      // both the body and the delay. The recursion goes one level deep, as no preset document
      // contains "name".
      if (auto err = applyInto(s, p->make(delayMs))) return err;
      s.presets.push_back(name);
    }
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    // The first two were handled above. "merge" has no effect here; State::applyControl acts on
    // it.
    if (k == "name" || k == "delay_ms" || k == "merge") continue;
    if (k == "routes") {
      if (!v.is_object()) return "routes must be an object";
      for (auto r = v.begin(); r != v.end(); ++r) {
        // A null route removes the override and brings back the normal answer; a key that is not
        // present is simply ignored.
        if (r.value().is_null()) {
          s.routes.erase(r.key());
          continue;
        }
        // Starts from the route as it stands, so unnamed fields are kept, including what is left
        // of a "times" count. Give "times" again to restart it.
        RouteOverride ro = s.routes.count(r.key()) ? s.routes[r.key()] : RouteOverride{};
        if (auto err = parseRoute(r.value(), ro)) return "route " + r.key() + ": " + *err;
        s.routes[r.key()] = ro;
      }
    } else if (k == "udp") {
      if (auto err = parseUdp(v, s.udp)) return err;
    } else if (k == "gateway") {
      if (auto err = parseGateway(v, s.gateway)) return err;
    } else if (k == "suc_msg") {
      if (v.is_null()) {
        s.sucMsg.reset();
      } else if (!v.is_string()) {
        return "suc_msg must be a text";
      } else {
        s.sucMsg = v.get<std::string>();
      }
    } else {
      return "unknown scenario field " + k;
    }
  }
  return std::nullopt;
}

}  // namespace

// All or nothing: s is assigned only after the copy took the whole document, so a caller may
// report the error and carry on with the old scenario.
common::MaybeError ApplyScenario(Scenario& s, const json& doc) {
  Scenario copy = s;
  if (auto err = applyInto(copy, doc)) return err;
  s = std::move(copy);
  return std::nullopt;
}

common::MaybeError ApplyScenarioText(Scenario& s, const std::string& text) {
  // Only a brace as the very first character marks JSON. A text with a blank before the brace is
  // looked up as a preset name and fails as unknown.
  if (!text.empty() && text[0] == '{') {
    // The false argument turns parse exceptions off; a syntax error gives a discarded value, which
    // becomes an ordinary error message.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return "scenario is not valid JSON: " + text;
    return ApplyScenario(s, doc);
  }
  return ApplyScenario(s, json{{"name", text}});
}

// Optional settings appear only when they differ from their defaults, to keep the report short. It
// cannot be fed back as it is, since ApplyScenario refuses the "presets" key. Bodies given as
// Base64 may not be valid UTF-8, on which a plain dump() throws, so print the result with
// DumpJson.
json ScenarioToJson(const Scenario& s) {
  json routes = json::object();
  for (const auto& [k, r] : s.routes) {
    json j = json::object();
    if (r.body) j["body"] = *r.body;
    if (r.status) j["status"] = *r.status;
    if (r.delayMs) j["delay_ms"] = r.delayMs;
    if (!r.contentType.empty()) j["content_type"] = r.contentType;
    if (!r.headers.empty()) {
      json h = json::object();
      for (const auto& [hk, hv] : r.headers) h[hk] = hv;
      j["headers"] = h;
    }
    if (r.drop) j["drop"] = true;
    if (r.endless) j["endless"] = true;
    if (r.times) j["times"] = r.times;
    routes[k] = j;
  }
  // Length and word are left out when no reply is sent, as they then have no effect.
  json udp =
      s.udp.none ? json{{"reply", "none"}} : json{{"reply", "bytes"}, {"length", s.udp.length}, {"word", s.udp.word}};
  if (s.udp.delayMs) udp["delay_ms"] = s.udp.delayMs;
  if (s.udp.checkSession) udp["check_session"] = true;
  json gw = {{"mode", s.gateway.mode}, {"status", s.gateway.status}, {"scheme", s.gateway.scheme},
             {"host", s.gateway.host}, {"port", s.gateway.port},     {"page", s.gateway.page}};
  if (s.gateway.location) gw["location"] = *s.gateway.location;
  if (!s.gateway.body.empty()) gw["body"] = s.gateway.body;
  if (!s.gateway.pageForm.empty()) gw["page_form"] = s.gateway.pageForm;
  if (!s.gateway.escape.empty()) gw["escape"] = s.gateway.escape;
  if (s.gateway.padBefore) gw["pad_before"] = s.gateway.padBefore;
  if (s.gateway.padAfter) gw["pad_after"] = s.gateway.padAfter;
  if (s.gateway.stallMs) gw["stall_ms"] = s.gateway.stallMs;
  json out = {{"presets", s.presets}, {"routes", routes}, {"udp", udp}, {"gateway", gw}};
  out["suc_msg"] = s.sucMsg ? json(*s.sucMsg) : json(nullptr);
  return out;
}

std::string PresetHelp() {
  std::string out;
  for (const auto& p : kPresets) {
    std::string_view name = p.name;
    out += "  ";
    out += name;
    // Lines the help texts up in one column: "normal" has 6 characters and gets 16 blanks. A name
    // of 22 or more still gets one blank, and the test keeps the unsigned subtraction from
    // wrapping.
    out.append(name.size() < 22 ? 22 - name.size() : 1, ' ');
    out += p.help;
    out += "\n";
  }
  return out;
}

// Works in one pass from left to right. Inserted values are not searched again, so a value that
// itself contains "{{" is copied as it is and cannot cause an endless loop.
std::string FillPlaceholders(std::string text, const std::map<std::string, std::string>& vars) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find("{{", pos);
    if (open == std::string::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) break;
    auto it = vars.find(text.substr(open + 2, close - open - 2));
    if (it == vars.end()) {
      // An unknown name stays in the text. Only its opening braces are copied and the search goes
      // on right behind them, so in "{{a {{x}}" the inner {{x}} is still replaced when x is known.
      out.append(text, pos, open + 2 - pos);
      pos = open + 2;
      continue;
    }
    out.append(text, pos, open - pos);
    out += it->second;
    pos = close + 2;
  }
  // Copies what follows the last replacement, including an opening "{{" that is never closed.
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace portalserver
