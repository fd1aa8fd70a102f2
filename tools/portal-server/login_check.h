// Checks of what a client sends: the portal login form (password digest,
// checksum, enciphered info) and the older login forms. Pure functions, so
// they are tested without sockets.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"

namespace portalserver {

// A form body in order: key and value, each query-unescaped.
using Form = std::vector<std::pair<std::string, std::string>>;

std::string QueryUnescape(std::string_view s);
Form ParseForm(std::string_view body);
// The value of the first field with that key, or empty.
std::string FormValue(const Form& form, std::string_view key);
bool FormHas(const Form& form, std::string_view key);

// The plain account whose encoding (kinds 0 to 4) gives the sent name.
struct AccountMatch {
  const Account* account = nullptr;
  int kind = -1;
};
AccountMatch FindAccount(const std::vector<Account>& accounts, std::string_view sentName);

// A form field and its copy in the info are compared after this fold. The
// client writes the info with every byte that starts no well-formed UTF-8
// sequence replaced by U+FFFD, while the form carries the raw bytes; the fold
// turns each run of such bytes and of U+FFFD already there into one U+FFFD,
// so both sides agree.
std::string Utf8Fold(std::string_view s);

// The checksum a portal login carries: SHA-1, in lowercase hex, of
// token+username+token+hmd5+token+ac_id+token+ip+token+"200"+token+"1"+token+info.
// hmd5 is the password digest without its "{MD5}"; "200" and "1" are n and
// type as the client always sends them, whatever the form holds.
std::string LoginChecksum(std::string_view token, std::string_view username, std::string_view hmd5,
                          std::string_view acid, std::string_view ip, std::string_view info);

struct Verdict {
  bool ok = false;
  std::string account;                              // the plain account name that matched
  std::string token;                                // the challenge token the request was checked with
  std::string errorCode;                            // "E2901" ... when refused
  std::string errorText;                            // "E2901: 认证失败" ... when refused
  nlohmann::json check = nlohmann::json::object();  // what was checked, for the log; no password
};

// The portal login ("action=login" to /cgi-bin/mirn_portal). tokens are the
// challenge tokens handed out for this user or this peer, newest first.
Verdict CheckPortalLogin(std::string_view body, const std::vector<Account>& accounts,
                         const std::vector<std::string>& tokens);

// An older login form (/cgi-bin/do_login). The password goes into that body
// without escaping, so it is cut out of the raw text rather than parsed.
Verdict CheckOlderLogin(std::string_view body, const std::vector<Account>& accounts,
                        const std::vector<std::string>& tokens);

// The body with the value of its password field replaced by "***", for the
// log: the older forms carry the password itself.
std::string MaskOlderLoginBody(std::string_view body);

// The portal login body with the value of "info" replaced by "***": the info
// holds the password, enciphered under the challenge token that the log also
// records.
std::string MaskPortalLoginBody(std::string_view body);

}  // namespace portalserver
