#include "login_check.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>

#include "crypto/base64.h"
#include "crypto/constants.h"
#include "crypto/encode.h"
#include "crypto/xxtea.h"
#include "common/strings.h"

namespace portalserver {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr const char* kPortalKeys[] = {"ac_id", "action", "chksum", "double_stack", "info", "ip",
                                       "n",     "name",   "os",     "password",     "type", "username"};

constexpr const char* kInfoKeys[] = {"username", "password", "ip", "acid", "enc_ver"};

void refuse(Verdict& v, const char* code, const char* text) {
  v.ok = false;
  v.errorCode = code;
  v.errorText = std::string(code) + ": " + text;
}

struct InfoResult {
  bool decoded = false;
  ordered_json value;
};

// "{ZEBQ1}" + Base64 over the login-info alphabet of the XXTEA-enciphered JSON.
InfoResult decodeInfo(const std::string& info, const std::string& token) {
  InfoResult r;
  static constexpr std::string_view kPrefix = "{ZEBQ1}";
  if (info.compare(0, kPrefix.size(), kPrefix) != 0) return r;
  auto cipher = crypto::base64DecodeWithTable(std::string_view(info).substr(kPrefix.size()),
                                              crypto::constants::kLoginInfoAlphabet);
  if (!cipher) return r;
  auto plain = crypto::XXTEAStringDecrypt(*cipher, token);
  if (!plain) return r;
  ordered_json j = ordered_json::parse(*plain, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return r;
  r.decoded = true;
  r.value = std::move(j);
  return r;
}

std::string infoText(const ordered_json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The info as it may be logged: its password replaced by "***".
json maskedInfo(const ordered_json& info) {
  json out = json::object();
  for (auto it = info.begin(); it != info.end(); ++it) {
    out[it.key()] = it.key() == "password" ? json("***") : json::parse(it.value().dump());
  }
  return out;
}

// The client writes the info with invalid UTF-8 replaced by U+FFFD, while
// the form carries the raw bytes; compare both after the same replacement,
// a run of replacements counting as one.
std::string utf8Fold(std::string_view s) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  auto replace = [&] {
    if (out.size() < kReplacement.size() || out.compare(out.size() - 3, 3, kReplacement) != 0) out += kReplacement;
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
    if (ok && n == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
    }
    if (ok && n == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      replace();
      i++;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == kReplacement) {
      replace();
    } else {
      out.append(seq);
    }
    i += n;
  }
  return out;
}

bool isUtf8(std::string_view s) { return utf8Fold(s) == s && s.find("\xEF\xBF\xBD") == std::string_view::npos; }

uint32_t minuteKeyWord(int64_t minutes) {
  return static_cast<uint32_t>(static_cast<uint64_t>(minutes) * crypto::constants::kTimeKeyMultiplier);
}

std::string xorAuthMode3(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<char>(static_cast<uint8_t>(out[i]) ^
                               static_cast<uint8_t>(crypto::constants::kAuthMode3Constant >> (8 * (i % 4))));
  }
  return out;
}

}  // namespace

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += c;  // a stray "%" stays as it is
    }
  }
  return out;
}

Form ParseForm(std::string_view body) {
  Form form;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view part = body.substr(pos, amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        form.emplace_back(QueryUnescape(part), "");
      } else {
        form.emplace_back(QueryUnescape(part.substr(0, eq)), QueryUnescape(part.substr(eq + 1)));
      }
    }
    pos = amp + 1;
  }
  return form;
}

std::string FormValue(const Form& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return {};
}

bool FormHas(const Form& form, std::string_view key) {
  return std::any_of(form.begin(), form.end(), [&](const auto& kv) { return kv.first == key; });
}

AccountMatch FindAccount(const std::vector<Account>& accounts, std::string_view sentName) {
  for (int kind = 0; kind <= 4; kind++) {
    for (const auto& a : accounts) {
      if (crypto::MirnEncodeAccount(a.name, kind) == sentName) return {&a, kind};
    }
  }
  return {};
}

Verdict CheckPortalLogin(std::string_view body, const std::vector<Account>& accounts,
                         const std::vector<std::string>& tokens) {
  Verdict v;
  json& c = v.check;
  Form form = ParseForm(body);
  c["form"] = "portal";

  // The client writes the fields sorted by key and escaped as a form does.
  std::vector<std::string> keys;
  std::string canonical;
  for (const auto& [k, val] : form) {
    keys.push_back(k);
    if (!canonical.empty()) canonical += '&';
    canonical += crypto::QueryEscape(k) + "=" + crypto::QueryEscape(val);
  }
  c["body_sorted"] = std::is_sorted(keys.begin(), keys.end());
  c["body_canonical"] = canonical == body;

  const std::string username = FormValue(form, "username");
  const std::string password = FormValue(form, "password");
  const std::string chksum = FormValue(form, "chksum");
  const std::string info = FormValue(form, "info");
  const std::string acid = FormValue(form, "ac_id");
  const std::string ip = FormValue(form, "ip");
  c["username"] = username;
  // An encoded account may be any bytes; the log's JSON cannot carry them.
  if (!isUtf8(username)) c["username_hex"] = common::HexLower(username);
  c["ip"] = ip;
  c["ac_id"] = acid;
  c["mac"] = FormHas(form, "mac") ? json(FormValue(form, "mac")) : json(nullptr);

  json bad = json::array();
  for (const char* k : kPortalKeys) {
    if (!FormHas(form, k)) bad.push_back(std::string(k) + " missing");
  }
  for (const auto& k : keys) {
    bool known = k == "mac" || std::any_of(std::begin(kPortalKeys), std::end(kPortalKeys),
                                           [&](const char* p) { return k == p; });
    if (!known) bad.push_back(k + " unknown");
  }
  const std::pair<const char*, const char*> fixed[] = {{"action", "login"},      {"os", "Windows NT"},
                                                       {"name", "Windows"},      {"double_stack", "0"},
                                                       {"n", "200"},             {"type", "1"}};
  for (const auto& [k, want] : fixed) {
    if (FormHas(form, k) && FormValue(form, k) != want) bad.push_back(std::string(k) + " is not " + want);
  }
  const bool md5Prefix = password.rfind("{MD5}", 0) == 0;
  if (!md5Prefix) bad.push_back("password lacks {MD5}");
  c["bad_fields"] = bad;
  const bool fieldsOk = bad.empty();
  c["fields_ok"] = fieldsOk;

  AccountMatch match = FindAccount(accounts, username);
  c["account_found"] = match.account != nullptr;
  if (match.account) {
    c["account"] = match.account->name;
    c["account_kind"] = match.kind;
    v.account = match.account->name;
  }
  c["token_found"] = !tokens.empty();

  // Try each token the peer was given; the one whose checksum or info fits is
  // the one the client used.
  const std::string hmd5 = md5Prefix ? password.substr(5) : password;
  size_t chosen = 0;
  InfoResult chosenInfo;
  for (size_t i = 0; i < tokens.size(); i++) {
    const std::string& t = tokens[i];
    std::string want = crypto::SHA1Hex(t + username + t + hmd5 + t + acid + t + ip + t + "200" + t + "1" + t + info);
    InfoResult r = decodeInfo(info, t);
    if (want == chksum || r.decoded) {
      chosen = i;
      chosenInfo = std::move(r);
      break;
    }
  }
  if (tokens.empty()) {
    c["hmd5_ok"] = false;
    c["chksum_ok"] = false;
    c["info_ok"] = false;
    refuse(v, "E2534", "认证挑战无效");
    return v;
  }
  const std::string& token = tokens[chosen];
  v.token = token;
  if (!chosenInfo.decoded) chosenInfo = decodeInfo(info, token);

  const bool hmd5Ok = md5Prefix && match.account && crypto::GetBufferMD5String(match.account->password + token) == hmd5;
  const std::string wantSum =
      crypto::SHA1Hex(token + username + token + hmd5 + token + acid + token + ip + token + "200" + token + "1" + token + info);
  const bool chksumOk = wantSum == chksum;
  c["hmd5_ok"] = hmd5Ok;
  c["chksum_ok"] = chksumOk;

  bool infoOk = false;
  bool infoPasswordOk = false;
  c["info_decoded"] = chosenInfo.decoded;
  if (chosenInfo.decoded) {
    const ordered_json& j = chosenInfo.value;
    json infoBad = json::array();
    std::vector<std::string> order;
    for (auto it = j.begin(); it != j.end(); ++it) order.push_back(it.key());
    const bool orderOk = order == std::vector<std::string>(std::begin(kInfoKeys), std::end(kInfoKeys));
    if (!orderOk) infoBad.push_back("keys not username,password,ip,acid,enc_ver");
    for (const char* k : kInfoKeys) {
      auto it = j.find(k);
      if (it != j.end() && !it->is_string()) infoBad.push_back(std::string(k) + " is not a text");
    }
    if (utf8Fold(infoText(j, "username")) != utf8Fold(username)) infoBad.push_back("username differs from the form");
    if (infoText(j, "ip") != ip) infoBad.push_back("ip differs from the form");
    if (infoText(j, "acid") != acid) infoBad.push_back("acid differs from ac_id");
    if (infoText(j, "enc_ver") != "mirn_bx1") infoBad.push_back("enc_ver is not mirn_bx1");
    infoPasswordOk = match.account && utf8Fold(infoText(j, "password")) == utf8Fold(match.account->password);
    infoOk = infoBad.empty();
    c["info_bad_fields"] = infoBad;
    c["info"] = maskedInfo(j);
  }
  c["info_password_ok"] = infoPasswordOk;
  c["info_ok"] = infoOk;

  if (!match.account) {
    refuse(v, "E2531", "用户不存在");
  } else if (!hmd5Ok || (chosenInfo.decoded && !infoPasswordOk)) {
    refuse(v, "E2901", "认证失败");
  } else if (!chksumOk) {
    refuse(v, "E2532", "校验失败");
  } else if (!infoOk) {
    refuse(v, "E2533", "登录信息无效");
  } else if (!fieldsOk) {
    refuse(v, "E2535", "请求参数错误");
  } else {
    v.ok = true;
  }
  return v;
}

Verdict CheckOlderLogin(std::string_view body, const std::vector<Account>& accounts,
                        const std::vector<std::string>& tokens) {
  Verdict v;
  json& c = v.check;
  static constexpr std::string_view kUser = "username=";
  static constexpr std::string_view kPass = "&password=";
  static constexpr std::string_view kDrop = "&drop=";
  size_t passAt = body.find(kPass);
  size_t dropAt = body.rfind(kDrop);
  if (body.substr(0, kUser.size()) != kUser || passAt == std::string_view::npos || dropAt == std::string_view::npos ||
      dropAt < passAt + kPass.size()) {
    c["form"] = "unknown";
    c["password_ok"] = false;
    refuse(v, "E2535", "请求参数错误");
    return v;
  }
  const std::string name = QueryUnescape(body.substr(kUser.size(), passAt - kUser.size()));
  const std::string raw(body.substr(passAt + kPass.size(), dropAt - passAt - kPass.size()));
  Form rest = ParseForm(body.substr(dropAt + 1));
  c["username"] = name;
  json fields = json::object();
  for (const auto& [k, val] : rest) fields[k] = val;
  c["fields"] = fields;

  const Account* account = nullptr;
  for (const auto& a : accounts) {
    if (a.name == name) account = &a;
  }
  c["account_found"] = account != nullptr;
  if (account) v.account = account->name;
  const std::string pw = account ? account->password : std::string();

  std::string form;
  bool passwordOk = false;
  std::optional<bool> keyOk;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (FormHas(rest, "chap")) {
    // Md5ChapHex(challenge, user id, password): the id is the client's last
    // user number, which only its low 8 bits enter; try them all.
    form = "chap";
    for (const auto& t : tokens) {
      for (int id = 0; id < 256 && !passwordOk; id++) passwordOk = account && crypto::Md5ChapHex(t, id, pw) == raw;
      if (passwordOk) {
        v.token = t;
        break;
      }
    }
  } else if (FormHas(rest, "time")) {
    // XXTEAEncrypt under the minute key; the client reads its clock for the
    // cipher before it writes "time", so the key minute is that one or the
    // one before.
    form = FormHas(rest, "key") ? "xxtea_key" : "xxtea";
    const int64_t t = std::strtoll(FormValue(rest, "time").c_str(), nullptr, 10);
    for (int64_t m : {t / 60, t / 60 - 1}) {
      uint32_t key[8];
      std::copy(std::begin(crypto::constants::kPasswordKey), std::end(crypto::constants::kPasswordKey), key);
      key[0] = minuteKeyWord(m);
      if (account && crypto::xxteaEncryptWithKey(pw, key) == raw) passwordOk = true;
    }
    if (FormHas(rest, "key")) {
      const std::string mac = FormValue(rest, "mac");
      const std::string sentKey = FormValue(rest, "key");
      bool found = false;
      for (int64_t d = -2; d <= 2 && !found; d++) {
        std::string macKey = crypto::MirnEncodeTimeDynamicKey(mac, now - (t + d));
        found = crypto::GetBufferMD5String(crypto::hmacSHA1(macKey, raw)) == sentKey;
      }
      keyOk = found;
      c["key_ok"] = found;
    }
  } else if (FormHas(rest, "ac_type")) {
    // The time-dynamic XOR key; the client's clock correction is unknown, so
    // any moment within five minutes of ours is accepted.
    form = "time_key";
    for (int64_t d = -300; d <= 300 && !passwordOk; d++) {
      passwordOk = account && crypto::MirnEncodeTimeDynamicKey(raw, -d) == pw;
    }
  } else if (account && raw == pw) {
    form = "plain";
    passwordOk = true;
  } else if (account && xorAuthMode3(raw) == pw) {
    form = "xor3";
    passwordOk = true;
  } else {
    form = "plain_or_xor3";
  }
  c["form"] = form;
  c["password_ok"] = passwordOk;
  // A key computed from an empty MAC field cannot be checked: the client
  // derives it from its own MAC even when it does not send it.
  const bool keyRequired = keyOk.has_value() && !FormValue(rest, "mac").empty();
  if (!account) {
    refuse(v, "E2531", "用户不存在");
  } else if (!passwordOk || (keyRequired && !*keyOk)) {
    refuse(v, "E2901", "认证失败");
  } else {
    v.ok = true;
  }
  return v;
}

std::string MaskOlderLoginBody(std::string_view body) {
  static constexpr std::string_view kPass = "password=";
  size_t at = body.find(kPass);
  if (at == std::string_view::npos) return std::string(body);
  size_t start = at + kPass.size();
  size_t end = body.rfind("&drop=");
  if (end == std::string_view::npos || end < start) {
    end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
  }
  return std::string(body.substr(0, start)) + "***" + std::string(body.substr(end));
}

std::string MaskPortalLoginBody(std::string_view body) {
  std::string out;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view part = body.substr(pos, amp - pos);
    if (!out.empty() || pos > 0) out += '&';
    out += part.substr(0, 5) == "info=" ? std::string("info=***") : std::string(part);
    pos = amp + 1;
  }
  return out;
}

}  // namespace portalserver
