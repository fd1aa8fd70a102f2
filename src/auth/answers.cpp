#include "auth/answers.h"
#include "auth/modes.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "common/strings.h"
#include "common/utf8.h"

namespace auth {

namespace {

using Json = nlohmann::ordered_json;

// Reads a bare JSON object of text members. With keys (lower case), only
// the members named there are taken, names compared and kept in lower case,
// the last matching member winning and a null member counting as missing.
// Without keys every member is taken under its own name. Any other value
// than a text (or an allowed null) fails the whole answer.
common::Result<std::map<std::string, std::string>> readTextObject(std::string_view text,
                                                                  std::initializer_list<std::string_view> keys) {
  using R = common::Result<std::map<std::string, std::string>>;
  Json doc;
  try {
    doc = Json::parse(common::utf8::ToValid(text));
  } catch (const Json::exception& e) {
    return R::Err(e.what());
  }
  if (!doc.is_object()) return R::Err(std::string("cannot read ") + doc.type_name() + " as an object");
  const bool every = keys.size() == 0;
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : doc.items()) {
    const std::string key = every ? name : common::ToLowerASCII(name);
    bool wanted = every;
    for (std::string_view k : keys) wanted = wanted || key == k;
    if (!wanted || (!every && value.is_null())) continue;
    if (!value.is_string()) {
      return R::Err("cannot read " + std::string(value.type_name()) + " as the text of member \"" + name + "\"");
    }
    out[key] = value.get<std::string>();
  }
  return R::Ok(std::move(out));
}

std::string member(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string jsonQuote(std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  const std::string valid = common::utf8::ToValid(text);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (unsigned char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // Kept out of the text so it stays harmless inside HTML.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

common::Result<ChallengeAnswer> parseChallengeAnswer(std::string_view text) {
  auto m = readTextObject(text, {"error", "challenge", "client_ip", "online_ip"});
  if (!m) return common::Result<ChallengeAnswer>::Err(m.error());
  ChallengeAnswer a;
  a.error = member(*m, "error");
  a.challenge = member(*m, "challenge");
  a.clientIP = member(*m, "client_ip");
  a.onlineIP = member(*m, "online_ip");
  return common::Result<ChallengeAnswer>::Ok(std::move(a));
}

std::optional<int64_t> parseLoginUID(std::string_view text) {
  constexpr std::string_view kHead = "login_ok";
  if (!common::HasPrefix(text, kHead)) return std::nullopt;
  size_t i = kHead.size();
  if (i >= text.size() || !isBlank(text[i])) return std::nullopt;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (text.substr(i, 4) != "uid=") return std::nullopt;
  i += 4;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(first, last, magnitude, 10);
  if (ec != std::errc() || end == first) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::string findErrorCode(std::string_view text) {
  // The first "E" followed by at least four digits, with the whole digit run
  // (E\d{4,}). Scanned by hand: std::regex would build the C++ locale on the
  // console mode's login path, and its repetition recurses once per
  // character of a long digit run from the server.
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t begin = text.find('E'); begin != std::string_view::npos; begin = text.find('E', begin + 1)) {
    size_t end = begin + 1;
    while (end < text.size() && isDigit(text[end])) ++end;
    if (end - begin - 1 >= 4) return std::string(text.substr(begin, end - begin));
  }
  return {};
}

common::Result<std::map<std::string, std::string>> parseErrorTable(std::string_view text) {
  return readTextObject(text, {});
}

LoginDecision decideLoginAnswer(std::string_view answer, int64_t authMode,
                                const std::function<std::string(std::string_view)>& translate) {
  const std::string text = common::TrimSpace(answer);
  LoginDecision d;
  d.message = text;
  d.ok = common::Contains(text, "login_ok") || common::Contains(text, "已经登录");

  if (authMode == kModePortal) {
    auto m = readTextObject(text, {"error", "res", "suc_msg", "error_msg"});
    if (m) {
      // A portal answer that is JSON is judged by its fields alone.
      d.ok = member(*m, "error") == "ok" || member(*m, "res") == "ok";
      if (d.ok && !member(*m, "suc_msg").empty()) d.message = member(*m, "suc_msg");
      if (!d.ok && !member(*m, "error_msg").empty()) d.message = member(*m, "error_msg");
    }
  }

  if (d.ok) {
    d.userID = parseLoginUID(text);
    return d;
  }

  if (std::string translated = translate ? translate(text) : std::string(); !translated.empty()) {
    d.code = 99;
    d.message = translated;
  } else if (common::Contains(text, "password_error")) {
    d.code = 1;
    d.message = "用户名或密码错误";
  } else if (common::Contains(text, "IP") && common::Contains(text, "err")) {
    d.code = 2;
    d.message = "IP地址错误";
  } else if (text.empty() || common::Contains(text, "http://")) {
    d.code = 3;
    d.message = "需要Web认证，请打开浏览器完成认证";
  } else {
    d.code = 99;
  }
  return d;
}

std::string logoutMessage(std::string_view answer) {
  if (answer.find("logout_ok") != std::string_view::npos) return "注销成功";
  return std::string(answer);
}

}  // namespace auth
