// Readers of what the authentication server sends, and the JSON text the
// login info is written as. All pure functions: no network, no locks, so they
// can be tested and fuzzed on their own. The module calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace auth {

// The fields of a challenge answer that are read; missing ones are empty.
struct ChallengeAnswer {
  std::string error;
  std::string challenge;
  std::string clientIP;
  std::string onlineIP;
};

// A bare JSON object; keys matched without regard to letter case, a member
// that is present must be a text (null counts as missing). The error is the
// parser's own text.
common::Result<ChallengeAnswer> parseChallengeAnswer(std::string_view text);

// How a login answer is judged.
struct LoginDecision {
  bool ok = false;
  int code = 0;                   // for a refusal: 1, 2, 3 or 99
  std::string message;            // success message, or the refusal's reason
  std::optional<int64_t> userID;  // from "login_ok uid=N", success only
};

// translate: the error-table lookup for a whole answer (empty when none).
// authMode 2 reads the answer as the portal's JSON object when it is one.
LoginDecision decideLoginAnswer(std::string_view answer, int64_t authMode,
                                const std::function<std::string(std::string_view)>& translate);

// The user number of a "login_ok uid=N" answer: "login_ok", one or more
// blanks, "uid=", optional blanks, a signed decimal number.
std::optional<int64_t> parseLoginUID(std::string_view text);

// What a logout answer tells the user: "注销成功" when it holds
// "logout_ok" anywhere, else the answer itself (any answer counts as logged
// off).
std::string logoutMessage(std::string_view answer);

// The first error code ("E" and four or more digits) in the text, or empty.
std::string findErrorCode(std::string_view text);

// error_msg.json: a JSON object whose every member is a text.
common::Result<std::map<std::string, std::string>> parseErrorTable(std::string_view text);

// A JSON string literal (quotes included) with the usual escapes, "<", ">"
// and "&" written as \u003c, \u003e, \u0026, and each byte of invalid UTF-8
// replaced by U+FFFD.
std::string jsonQuote(std::string_view text);

}  // namespace auth
