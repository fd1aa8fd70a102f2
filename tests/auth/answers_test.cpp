// Readers of the server's answers and the login-info JSON writer.
#include "auth/answers.h"
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace auth {
namespace {

// Stands in for the server's error table. The map is captured by value, so the returned function
// outlives the argument. Only the first code in the text is looked up: "E123456 E12345" yields
// E123456, which the table below lacks, so the result is empty although E12345 is there. An empty
// result means no translation.
std::function<std::string(std::string_view)> tableLookup(std::map<std::string, std::string> table) {
  return [table](std::string_view text) {
    auto it = table.find(findErrorCode(text));
    return it == table.end() ? std::string() : it->second;
  };
}

TEST(ParseChallengeAnswer, ReadsTheFourTextMembersWithoutRegardToCase) {
  auto a = parseChallengeAnswer(
      R"({"Error":"ok","CHALLENGE":"tok","client_ip":"10.0.0.7","Online_IP":"10.0.0.8","st":123,"x":[1]})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->error, "ok");
  EXPECT_EQ(a->challenge, "tok");
  EXPECT_EQ(a->clientIP, "10.0.0.7");
  EXPECT_EQ(a->onlineIP, "10.0.0.8");

  // A null member and an absent one both read as empty text, not as an error.
  auto empty = parseChallengeAnswer(R"({"challenge":null})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->challenge, "");
  EXPECT_EQ(empty->error, "");
}

TEST(ParseChallengeAnswer, RefusesAnythingButABareObjectOfTexts) {
  for (const char* text : {
           R"(jsonp({"error":"ok","challenge":"t"}))",  // a script callback
           R"({"error":"ok"} trailing)",
           R"(["error","ok"])",
           "",
           "null",
           R"({"error":1,"challenge":"t"})",
           R"({"challenge":{"v":"t"}})",
       }) {
    auto a = parseChallengeAnswer(text);
    EXPECT_FALSE(a) << text;
    // A refusal has to carry a reason, since callers print or pass on the error text.
    if (!a) {
      EXPECT_FALSE(a.error().empty()) << text;
    }
  }
}

TEST(ParseChallengeAnswer, InvalidUTF8IsReadAsReplacementCharacters) {
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and b
  // is one. The single bad byte becomes U+FFFD, the three bytes EF BF BD, and the answer is still
  // accepted.
  auto a = parseChallengeAnswer(
      "{\"error\":\"ok\",\"challenge\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->challenge,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(DecideLoginAnswer, Table) {
  // noTable finds nothing for any code, which shows what message remains when no translation
  // exists.
  const auto table = tableLookup({{"E2901", "账号或密码不对"}, {"E12345", "长码"}});
  const auto noTable = tableLookup({});
  struct Case {
    const char* name;
    std::string answer;
    int64_t authMode;
    bool useTable;
    bool ok;
    // Compared only for refused answers; the 0 in the accepted rows is a filler.
    int code;
    std::string message;
  } cases[] = {
      {"json success keeps suc_msg", R"({"error":"ok","res":"ok","suc_msg":"login_ok"})", 2, true, true, 0, "login_ok"},
      {"json res ok alone", R"({"error":"x","res":"ok"})", 2, true, true, 0, R"({"error":"x","res":"ok"})"},
      {"json ok beats password_error", R"({"error":"ok","error_msg":"password_error"})", 2, true, true, 0,
       R"({"error":"ok","error_msg":"password_error"})"},
      {"json refusal translated", R"({"error":"fail","res":"","error_msg":"E2901: bad"})", 2, true, false, 99,
       "账号或密码不对"},
      {"json refusal without table keeps error_msg", R"({"error":"fail","res":"","error_msg":"E2901: bad"})", 2, false,
       false, 99, "E2901: bad"},
      {"json refusal with login_ok inside is still refused", R"({"error":"fail","error_msg":"login_ok"})", 2, true,
       false, 99, "login_ok"},
      {"longer code taken whole", "E123456 E12345", 2, true, false, 99, "E123456 E12345"},
      {"five-digit code from the table", "refused E12345!", 2, true, false, 99, "长码"},
      {"three digits are no code", "E290 password_error", 2, true, false, 1, "用户名或密码错误"},
      {"password_error", "password_error", 0, true, false, 1, "用户名或密码错误"},
      {"IP and err", "IP address error", 0, true, false, 2, "IP地址错误"},
      {"ip lower case is not IP", "ip error", 0, true, false, 99, "ip error"},
      {"empty answer", "  \r\n ", 2, true, false, 3, "需要Web认证，请打开浏览器完成认证"},
      {"html with a web address", "<html><a href=\"http://portal/\">login</a></html>", 2, true, false, 3,
       "需要Web认证，请打开浏览器完成认证"},
      {"plain already logged in", "您已经登录", 2, true, true, 0, "您已经登录"},
      {"plain login_ok with mode 0", "login_ok uid=12345", 0, true, true, 0, "login_ok uid=12345"},
      {"other refusal trimmed", "  radius says no \n", 0, true, false, 99, "radius says no"},
  };
  // The rows also fix the precedence: a JSON "ok" in error or res wins over password_error in the
  // same answer, while login_ok inside a JSON refusal does not turn it into a success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoginDecision d = decideLoginAnswer(c.answer, c.authMode, c.useTable ? table : noTable);
    EXPECT_EQ(d.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(d.code, c.code);
    }
    EXPECT_EQ(d.message, c.message);
  }
}

TEST(DecideLoginAnswer, UserNumberOnlyFromALeadingLoginOkUid) {
  // These answers are accepted ones, for which an empty lookup function is enough.
  EXPECT_EQ(decideLoginAnswer("login_ok uid=12345", 0, nullptr).userID, 12345);
  // The number is taken from plain text only: the same words inside suc_msg give none.
  EXPECT_EQ(decideLoginAnswer(R"({"error":"ok","suc_msg":"login_ok uid=5"})", 2, nullptr).userID, std::nullopt);
  EXPECT_EQ(decideLoginAnswer("login_ok,welcome", 0, nullptr).userID, std::nullopt);
}

TEST(ParseLoginUID, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> uid;
  } cases[] = {
      {"login_ok uid=12345", 12345},
      {"login_ok   uid=  -7 trailing", -7},
      {"login_ok\tuid=+8", 8},
      {"login_ok uid=9223372036854775807", INT64_MAX},
      {"login_ok uid=-9223372036854775808", INT64_MIN},
      {"login_ok uid=9223372036854775808", std::nullopt},
      {"login_okuid=1", std::nullopt},
      {"login_ok uid=", std::nullopt},
      {"login_ok uid=x1", std::nullopt},
      {"login_ok id=1", std::nullopt},
      {" login_ok uid=1", std::nullopt},
      {"LOGIN_OK uid=1", std::nullopt},
  };
  // The prefix is case-sensitive, must start the text and needs white space before uid. Blanks and
  // a sign may precede the digits, and text after them is ignored. One past INT64_MAX gives no
  // number instead of a wrapped or clamped one.
  for (const auto& c : cases) EXPECT_EQ(parseLoginUID(c.text), c.uid) << c.text;
}

TEST(FindErrorCode, FirstCodeWithAllItsDigits) {
  EXPECT_EQ(findErrorCode("x E2901 y E2902"), "E2901");
  // E123 has too few digits to be a code, so the search goes on to the next candidate.
  EXPECT_EQ(findErrorCode("E123 E45678901"), "E45678901");
  EXPECT_EQ(findErrorCode("e2901 E-2901 E290"), "");
  EXPECT_EQ(findErrorCode(""), "");
  // A very long run of digits from the server must not exhaust the stack.
  const std::string longCode = "E" + std::string(200000, '7');
  // The whole run is returned, 200001 characters, and ends at the b.
  EXPECT_EQ(findErrorCode("a" + longCode + "b"), longCode);
}

TEST(ParseErrorTable, ObjectOfTextsOnly) {
  auto t = parseErrorTable(R"({"E2901":"认证失败","E2531":"用户不存在"})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->size(), 2u);
  EXPECT_EQ(t->at("E2531"), "用户不存在");

  // One value that is not text rejects the whole table, so no partly filled table comes back. Null
  // is an error here, unlike in a challenge answer.
  for (const char* bad : {R"({"E2901":"x","E2902":5})", R"({"E2901":null})", "[]", "null", "{", ""}) {
    EXPECT_FALSE(parseErrorTable(bad)) << bad;
  }
}

TEST(JsonQuote, EscapesAndRepairsLikeTheServerExpects) {
  EXPECT_EQ(jsonQuote("a&b<c>d"), R"("a\u0026b\u003cc\u003ed")");
  EXPECT_EQ(jsonQuote("q\"\\\n\r\t\x01"), R"("q\"\\\n\r\t\u0001")");
  EXPECT_EQ(jsonQuote("中文"), "\"中文\"");
  // Each invalid byte gets its own replacement character: \xff can never occur in UTF-8, and \xc3
  // lacks its second byte. In the same way the three bytes of the surrogate below give three
  // replacements, not one.
  EXPECT_EQ(jsonQuote("x\xff\xc3"), "\"x\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(jsonQuote("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");  // a surrogate half

  // Whatever the bytes, a JSON reader gets the text back (repaired).
  const std::string tricky = std::string("p\0w<&>\"\\\x7f\xc0\xaf", 12);
  // The explicit length of 12 above keeps the NUL after p, where a plain literal would stop, and
  // takes in the literal's closing NUL too.
  auto back = nlohmann::json::parse(jsonQuote(tricky)).get<std::string>();
  EXPECT_EQ(back, common::utf8::ToValid(tricky));
}

}  // namespace
}  // namespace auth
