#include "login_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "common/strings.h"
#include "common/utf8.h"
#include "crypto/base64.h"
#include "crypto/constants.h"
#include "crypto/encode.h"
#include "crypto/xxtea.h"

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

// Well-formed UTF-8 with no U+FFFD in it: a username the log can show as
// text alone, without its bytes in hex.
bool isUtf8(std::string_view s) {
  return Utf8Fold(s) == s && s.find(common::utf8::kReplacement) == std::string_view::npos;
}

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

// --- The portal login, step by step ---

// The fields of a portal login that the checks read.
struct PortalFields {
  std::string username;
  std::string password;
  bool md5Prefix = false;  // the password is "{MD5}" followed by the digest
  std::string hmd5;        // the password without its "{MD5}"
  std::string chksum;
  std::string info;
  std::string acid;
  std::string ip;
};

PortalFields readPortalFields(const Form& form) {
  PortalFields f;
  f.username = FormValue(form, "username");
  f.password = FormValue(form, "password");
  f.md5Prefix = f.password.rfind("{MD5}", 0) == 0;
  f.hmd5 = f.md5Prefix ? f.password.substr(5) : f.password;
  f.chksum = FormValue(form, "chksum");
  f.info = FormValue(form, "info");
  f.acid = FormValue(form, "ac_id");
  f.ip = FormValue(form, "ip");
  return f;
}

// The client writes the fields sorted by key and escaped as a form does.
// Neither is refused; the log tells whether the body looked like the client's.
void noteBodyShape(const Form& form, std::string_view body, json& c) {
  std::vector<std::string> keys;
  std::string canonical;
  for (const auto& [k, val] : form) {
    keys.push_back(k);
    if (!canonical.empty()) canonical += '&';
    canonical += crypto::QueryEscape(k) + "=" + crypto::QueryEscape(val);
  }
  c["body_sorted"] = std::is_sorted(keys.begin(), keys.end());
  c["body_canonical"] = canonical == body;
}

void noteSender(const Form& form, const PortalFields& f, json& c) {
  c["username"] = f.username;
  // An encoded account may be any bytes; the log's JSON cannot carry them.
  if (!isUtf8(f.username)) c["username_hex"] = common::HexLower(f.username);
  c["ip"] = f.ip;
  c["ac_id"] = f.acid;
  c["mac"] = FormHas(form, "mac") ? json(FormValue(form, "mac")) : json(nullptr);
}

// Every field the client sends is there, none other ("mac" may come or not),
// the fixed ones have the client's values, and the password is a digest.
// Returns whether nothing was wrong; the log lists what was.
bool checkFieldList(const Form& form, const PortalFields& f, json& c) {
  json bad = json::array();
  for (const char* k : kPortalKeys) {
    if (!FormHas(form, k)) bad.push_back(std::string(k) + " missing");
  }
  for (const auto& [k, val] : form) {
    bool known = k == "mac" ||
                 std::any_of(std::begin(kPortalKeys), std::end(kPortalKeys), [&](const char* p) { return k == p; });
    if (!known) bad.push_back(k + " unknown");
  }
  const std::pair<const char*, const char*> fixed[] = {{"action", "login"},   {"os", "Windows NT"}, {"name", "Windows"},
                                                       {"double_stack", "0"}, {"n", "200"},         {"type", "1"}};
  for (const auto& [k, want] : fixed) {
    if (FormHas(form, k) && FormValue(form, k) != want) bad.push_back(std::string(k) + " is not " + want);
  }
  if (!f.md5Prefix) bad.push_back("password lacks {MD5}");
  c["bad_fields"] = bad;
  const bool fieldsOk = bad.empty();
  c["fields_ok"] = fieldsOk;
  return fieldsOk;
}

void noteAccount(const AccountMatch& match, Verdict& v) {
  json& c = v.check;
  c["account_found"] = match.account != nullptr;
  if (match.account) {
    c["account"] = match.account->name;
    c["account_kind"] = match.kind;
    v.account = match.account->name;
  }
}

std::string portalChecksum(const std::string& token, const PortalFields& f) {
  return LoginChecksum(token, f.username, f.hmd5, f.acid, f.ip, f.info);
}

struct TokenChoice {
  size_t index = 0;
  InfoResult info;  // the info deciphered under that token, when it could be
};

// Tries each token the peer was given; the one whose checksum or info fits is
// the one the client used. When none fits, the newest one is checked against.
// tokens is not empty.
TokenChoice chooseToken(const std::vector<std::string>& tokens, const PortalFields& f) {
  for (size_t i = 0; i < tokens.size(); i++) {
    InfoResult r = decodeInfo(f.info, tokens[i]);
    if (portalChecksum(tokens[i], f) == f.chksum || r.decoded) return {i, std::move(r)};
  }
  return {};
}

// The digest is MD5 over the account's password and the token.
bool checkHmd5(const PortalFields& f, const Account* account, const std::string& token) {
  return f.md5Prefix && account && crypto::GetBufferMD5String(account->password + token) == f.hmd5;
}

struct InfoCheck {
  bool decoded = false;
  bool ok = false;
  bool passwordOk = false;
};

// What is wrong with a deciphered info: its keys are the client's in the
// client's order, all texts, and agree with the form.
json infoProblems(const ordered_json& j, const PortalFields& f) {
  json infoBad = json::array();
  std::vector<std::string> order;
  for (auto it = j.begin(); it != j.end(); ++it) order.push_back(it.key());
  if (order != std::vector<std::string>(std::begin(kInfoKeys), std::end(kInfoKeys))) {
    infoBad.push_back("keys not username,password,ip,acid,enc_ver");
  }
  for (const char* k : kInfoKeys) {
    auto it = j.find(k);
    if (it != j.end() && !it->is_string()) infoBad.push_back(std::string(k) + " is not a text");
  }
  if (Utf8Fold(infoText(j, "username")) != Utf8Fold(f.username)) infoBad.push_back("username differs from the form");
  if (infoText(j, "ip") != f.ip) infoBad.push_back("ip differs from the form");
  if (infoText(j, "acid") != f.acid) infoBad.push_back("acid differs from ac_id");
  if (infoText(j, "enc_ver") != "mirn_bx1") infoBad.push_back("enc_ver is not mirn_bx1");
  return infoBad;
}

InfoCheck checkInfo(const InfoResult& info, const PortalFields& f, const Account* account, json& c) {
  InfoCheck r;
  r.decoded = info.decoded;
  c["info_decoded"] = info.decoded;
  if (info.decoded) {
    const json infoBad = infoProblems(info.value, f);
    r.passwordOk = account && Utf8Fold(infoText(info.value, "password")) == Utf8Fold(account->password);
    r.ok = infoBad.empty();
    c["info_bad_fields"] = infoBad;
    c["info"] = maskedInfo(info.value);
  }
  c["info_password_ok"] = r.passwordOk;
  c["info_ok"] = r.ok;
  return r;
}

struct PortalFindings {
  bool accountFound = false;
  bool fieldsOk = false;
  bool hmd5Ok = false;
  bool chksumOk = false;
  InfoCheck info;
};

// One refusal, the first that applies: the account, then the password (the
// digest, or the password inside the info), the checksum, the info, and last
// the plain fields.
void decidePortal(Verdict& v, const PortalFindings& found) {
  if (!found.accountFound) {
    refuse(v, "E2531", "用户不存在");
  } else if (!found.hmd5Ok || (found.info.decoded && !found.info.passwordOk)) {
    refuse(v, "E2901", "认证失败");
  } else if (!found.chksumOk) {
    refuse(v, "E2532", "校验失败");
  } else if (!found.info.ok) {
    refuse(v, "E2533", "登录信息无效");
  } else if (!found.fieldsOk) {
    refuse(v, "E2535", "请求参数错误");
  } else {
    v.ok = true;
  }
}

// --- The older login forms, step by step ---

// "username=<escaped>&password=<raw>&drop=...": the password is cut out
// between its key and the last "&drop=", since it is not escaped and may hold
// any "&" or "=".
struct OlderForm {
  std::string name;
  std::string raw;  // the password field as sent
  Form rest;        // "drop" and everything after it
};

std::optional<OlderForm> parseOlderForm(std::string_view body) {
  static constexpr std::string_view kUser = "username=";
  static constexpr std::string_view kPass = "&password=";
  static constexpr std::string_view kDrop = "&drop=";
  const size_t passAt = body.find(kPass);
  const size_t dropAt = body.rfind(kDrop);
  if (body.substr(0, kUser.size()) != kUser || passAt == std::string_view::npos || dropAt == std::string_view::npos ||
      dropAt < passAt + kPass.size()) {
    return std::nullopt;
  }
  OlderForm f;
  f.name = QueryUnescape(body.substr(kUser.size(), passAt - kUser.size()));
  f.raw = std::string(body.substr(passAt + kPass.size(), dropAt - passAt - kPass.size()));
  f.rest = ParseForm(body.substr(dropAt + 1));
  return f;
}

// The older forms name the account plainly; the last one of that name counts.
const Account* findPlainAccount(const std::vector<Account>& accounts, const std::string& name) {
  const Account* account = nullptr;
  for (const auto& a : accounts) {
    if (a.name == name) account = &a;
  }
  return account;
}

// How the password was sent and whether it fits the account's.
struct PasswordCheck {
  std::string form;
  bool ok = false;
  std::string token;          // the challenge a CHAP digest was made with
  std::optional<bool> keyOk;  // whether the MAC key fits, when one was sent
};

// Md5ChapHex(challenge, user id, password): the id is the client's last user
// number, which only its low 8 bits enter; try them all.
PasswordCheck checkChap(const std::string& raw, const Account* account, const std::vector<std::string>& tokens) {
  PasswordCheck r;
  r.form = "chap";
  if (!account) return r;
  for (const auto& t : tokens) {
    for (int id = 0; id < 256 && !r.ok; id++) r.ok = crypto::Md5ChapHex(t, id, account->password) == raw;
    if (r.ok) {
      r.token = t;
      break;
    }
  }
  return r;
}

// The key sent with the minute cipher: MD5 over an HMAC of the cipher, keyed
// with the time-dynamic encoding of the MAC at the client's moment. The
// client's clock may be off by a little from the "time" it writes.
bool checkMacKey(const std::string& raw, const Form& rest, int64_t sentTime) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string mac = FormValue(rest, "mac");
  const std::string sentKey = FormValue(rest, "key");
  for (int64_t d = -2; d <= 2; d++) {
    const std::string macKey = crypto::MirnEncodeTimeDynamicKey(mac, now - (sentTime + d));
    if (crypto::GetBufferMD5String(crypto::hmacSHA1(macKey, raw)) == sentKey) return true;
  }
  return false;
}

// XXTEAEncrypt under the minute key; the client reads its clock for the
// cipher before it writes "time", so the key minute is that one or the one
// before.
PasswordCheck checkMinuteCipher(const std::string& raw, const Form& rest, const Account* account) {
  PasswordCheck r;
  const bool withKey = FormHas(rest, "key");
  r.form = withKey ? "xxtea_key" : "xxtea";
  const int64_t t = std::strtoll(FormValue(rest, "time").c_str(), nullptr, 10);
  for (int64_t m : {t / 60, t / 60 - 1}) {
    uint32_t key[8];
    std::copy(std::begin(crypto::constants::kPasswordKey), std::end(crypto::constants::kPasswordKey), key);
    key[0] = minuteKeyWord(m);
    if (account && crypto::xxteaEncryptWithKey(account->password, key) == raw) r.ok = true;
  }
  if (withKey) r.keyOk = checkMacKey(raw, rest, t);
  return r;
}

// The time-dynamic XOR key; the client's clock correction is unknown, so any
// moment within five minutes of ours is accepted.
PasswordCheck checkTimeKey(const std::string& raw, const Account* account) {
  PasswordCheck r;
  r.form = "time_key";
  if (!account) return r;
  for (int64_t d = -300; d <= 300 && !r.ok; d++) {
    r.ok = crypto::MirnEncodeTimeDynamicKey(raw, -d) == account->password;
  }
  return r;
}

// Nothing names the form: the password as it is, or XORed with the constant.
PasswordCheck checkPlainOrXor3(const std::string& raw, const Account* account) {
  PasswordCheck r;
  if (account && raw == account->password) {
    r.form = "plain";
    r.ok = true;
  } else if (account && xorAuthMode3(raw) == account->password) {
    r.form = "xor3";
    r.ok = true;
  } else {
    r.form = "plain_or_xor3";
  }
  return r;
}

// The fields after the password tell which form the password has.
PasswordCheck checkOlderPassword(const OlderForm& f, const Account* account, const std::vector<std::string>& tokens) {
  if (FormHas(f.rest, "chap")) return checkChap(f.raw, account, tokens);
  if (FormHas(f.rest, "time")) return checkMinuteCipher(f.raw, f.rest, account);
  if (FormHas(f.rest, "ac_type")) return checkTimeKey(f.raw, account);
  return checkPlainOrXor3(f.raw, account);
}

void decideOlder(Verdict& v, const OlderForm& f, const Account* account, const PasswordCheck& pw) {
  // A key computed from an empty MAC field cannot be checked: the client
  // derives it from its own MAC even when it does not send it.
  const bool keyRequired = pw.keyOk.has_value() && !FormValue(f.rest, "mac").empty();
  if (!account) {
    refuse(v, "E2531", "用户不存在");
  } else if (!pw.ok || (keyRequired && !*pw.keyOk)) {
    refuse(v, "E2901", "认证失败");
  } else {
    v.ok = true;
  }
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

std::string Utf8Fold(std::string_view s) {
  using common::utf8::kReplacement;
  std::string out;
  const auto replace = [&] {
    if (!out.ends_with(kReplacement)) out += kReplacement;
  };
  for (size_t i = 0; i < s.size();) {
    const common::utf8::Rune r = common::utf8::Decode(s, i);
    if (!r.valid()) {
      replace();
      i++;
      continue;
    }
    if (r.cp == common::utf8::kReplacementRune) {
      replace();
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

std::string LoginChecksum(std::string_view token, std::string_view username, std::string_view hmd5,
                          std::string_view acid, std::string_view ip, std::string_view info) {
  std::string text;
  for (std::string_view field : {username, hmd5, acid, ip, std::string_view("200"), std::string_view("1"), info}) {
    text += token;
    text += field;
  }
  return crypto::SHA1Hex(text);
}

Verdict CheckPortalLogin(std::string_view body, const std::vector<Account>& accounts,
                         const std::vector<std::string>& tokens) {
  Verdict v;
  json& c = v.check;
  c["form"] = "portal";
  const Form form = ParseForm(body);
  noteBodyShape(form, body, c);
  const PortalFields f = readPortalFields(form);
  noteSender(form, f, c);

  PortalFindings found;
  found.fieldsOk = checkFieldList(form, f, c);
  const AccountMatch match = FindAccount(accounts, f.username);
  found.accountFound = match.account != nullptr;
  noteAccount(match, v);

  c["token_found"] = !tokens.empty();
  if (tokens.empty()) {
    c["hmd5_ok"] = false;
    c["chksum_ok"] = false;
    c["info_ok"] = false;
    refuse(v, "E2534", "认证挑战无效");
    return v;
  }
  const TokenChoice chosen = chooseToken(tokens, f);
  v.token = tokens[chosen.index];

  found.hmd5Ok = checkHmd5(f, match.account, v.token);
  found.chksumOk = portalChecksum(v.token, f) == f.chksum;
  c["hmd5_ok"] = found.hmd5Ok;
  c["chksum_ok"] = found.chksumOk;
  found.info = checkInfo(chosen.info, f, match.account, c);

  decidePortal(v, found);
  return v;
}

Verdict CheckOlderLogin(std::string_view body, const std::vector<Account>& accounts,
                        const std::vector<std::string>& tokens) {
  Verdict v;
  json& c = v.check;
  const std::optional<OlderForm> f = parseOlderForm(body);
  if (!f) {
    c["form"] = "unknown";
    c["password_ok"] = false;
    refuse(v, "E2535", "请求参数错误");
    return v;
  }
  c["username"] = f->name;
  json fields = json::object();
  for (const auto& [k, val] : f->rest) fields[k] = val;
  c["fields"] = fields;

  const Account* account = findPlainAccount(accounts, f->name);
  c["account_found"] = account != nullptr;
  if (account) v.account = account->name;

  const PasswordCheck pw = checkOlderPassword(*f, account, tokens);
  v.token = pw.token;
  c["form"] = pw.form;
  c["password_ok"] = pw.ok;
  if (pw.keyOk) c["key_ok"] = *pw.keyOk;

  decideOlder(v, *f, account, pw);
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
