// The login request: the portal form and the older "do_login" forms, and the
// POST that carries a body to the portal.
#include <map>
#include <mutex>

#include "auth/answers.h"
#include "auth/module.h"
#include "common/strings.h"
#include "crypto/base64.h"
#include "crypto/constants.h"
#include "crypto/encode.h"
#include "crypto/hmac.h"
#include "crypto/xxtea.h"

namespace auth {

namespace {

// The settings the older forms read, taken in one go under the lock.
struct OlderFormSettings {
  int64_t authMode = 0, passwordMode = 0, clientType = 0, loginUserID = 0, timeDiff = 0;
  std::string macAddr, challenge;
  bool notPostHostMac = false, disableExpendProto = false, allowNatPostIP = false;
  uint32_t onlineIP = 0;
};

std::string xorWithAuthMode3Constant(std::string_view password) {
  std::string out(password);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto keyByte = static_cast<unsigned char>(crypto::constants::kAuthMode3Constant >> (8 * (i % 4)));
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^ keyByte);
  }
  return out;
}

std::string olderLoginBody(const std::string& account, const std::string& password, const OlderFormSettings& s) {
  std::string value, suffix;
  if (s.authMode == kModeOlderPlain && s.passwordMode == 1) {
    value = crypto::MirnEncodeTimeDynamicKey(password, s.timeDiff);
    suffix = "&ac_type=h3c";
  } else if (s.authMode == kModeOlderPlain && s.passwordMode == 2) {
    const std::string pw = crypto::XXTEAEncrypt(password, s.timeDiff);
    const uint32_t clientTime = crypto::GenerateClientTime(s.timeDiff);
    value = pw;
    if (s.disableExpendProto) {
      suffix = "&ac_type=h3c&time=" + std::to_string(clientTime);
    } else {
      const std::string key =
          crypto::GetBufferMD5String(crypto::hmacSHA1(crypto::MirnEncodeTimeDynamicKey(s.macAddr, s.timeDiff), pw));
      suffix = "&key=" + key + "&ac_type=h3c&time=" + std::to_string(clientTime);
    }
  } else if (s.authMode == kModeOlderPlain) {
    value = password;
  } else if (s.authMode == kModeOlderChap) {
    value = crypto::Md5ChapHex(s.challenge, s.loginUserID, password);
    suffix = "&chap=1";
  } else if (s.authMode == kModeOlderXor) {
    value = xorWithAuthMode3Constant(password);
  }
  const std::string ipPart = s.allowNatPostIP ? "&ip=" + std::to_string(s.onlineIP) : std::string();
  // The password value goes in unescaped: servers of these forms cut it out
  // of the raw text between "&password=" and the last "&drop=", so the XOR
  // forms' arbitrary bytes reach them unchanged.
  return "username=" + crypto::URLEncode(account) + "&password=" + value +
         "&drop=0&type=" + std::to_string(s.clientType) +
         "&n=120&mac=" + (s.notPostHostMac ? std::string() : crypto::URLEncode(s.macAddr)) + "&mbytes=0&minutes=0" +
         suffix + ipPart;
}

}  // namespace

common::Result<std::string> AuthModule::buildLoginCmd(const std::string& account, const std::string& password) {
  OlderFormSettings s;
  int64_t encodeKind = 0;
  {
    std::shared_lock lk(mu);
    encodeKind = cur_.AccountEncodeIdx;
    s.authMode = cur_.AuthMode;
    s.passwordMode = cur_.PasswordMode;
    s.clientType = cur_.ClientType;
    s.loginUserID = LoginUserID;
    s.timeDiff = cur_.TimeDiff;
    s.macAddr = cur_.MacAddr;
    s.challenge = Challenge;
    s.notPostHostMac = cur_.NotPostHostMac;
    s.disableExpendProto = cur_.DisableExpendProto;
    s.allowNatPostIP = cur_.AllowNatPostIP;
    s.onlineIP = cur_.OnlineIP;
  }
  const std::string encoded = crypto::MirnEncodeAccount(account, encodeKind);
  if (s.authMode == kModePortal) return buildPortalLoginCmd(encoded, password);
  return common::Result<std::string>::Ok(olderLoginBody(account, password, s));
}

common::Result<std::string> AuthModule::buildPortalLoginCmd(const std::string& account, const std::string& password) {
  using R = common::Result<std::string>;
  std::string token, ip, acid, mac;
  uint32_t onlineIP = 0;
  bool sendMac = false;
  {
    std::shared_lock lk(mu);
    token = Challenge;
    ip = PortalUserIP;
    onlineIP = cur_.OnlineIP;
    acid = cur_.PortalACID;
    mac = cur_.MacAddr;
    sendMac = !cur_.MacAddr.empty() && !cur_.NotPostHostMac;
  }
  if (token.empty()) return R::Err("empty portal challenge");
  if (ip.empty() && onlineIP != 0) ip = crypto::ConvertIPToString(onlineIP);

  // A plain MD5 over the password and the token joined.
  const std::string hmd5 = crypto::GetBufferMD5String(password + token);

  const std::string infoJSON = "{\"username\":" + jsonQuote(account) + ",\"password\":" + jsonQuote(password) +
                               ",\"ip\":" + jsonQuote(ip) + ",\"acid\":" + jsonQuote(acid) +
                               ",\"enc_ver\":\"mirn_bx1\"}";
  common::MaybeError cipherErr;
  const std::string cipher = crypto::XXTEAStringEncrypt(infoJSON, token, &cipherErr);
  if (cipherErr) return R::Err(*cipherErr);
  const std::string info = "{ZEBQ1}" + crypto::base64EncodeWithTable(cipher, crypto::constants::kLoginInfoAlphabet);

  const std::string chksum = crypto::SHA1Hex(token + account + token + hmd5 + token + acid + token + ip + token +
                                             "200" + token + "1" + token + info);

  // std::map keeps the keys in byte order, the order the form is sent in.
  std::map<std::string, std::string> form{
      {"action", "login"},  {"username", account}, {"password", "{MD5}" + hmd5},
      {"os", "Windows NT"}, {"name", "Windows"},   {"double_stack", "0"},
      {"chksum", chksum},   {"info", info},        {"ac_id", acid},
      {"ip", ip},           {"n", "200"},          {"type", "1"},
  };
  if (sendMac) form["mac"] = mac;

  std::string body;
  for (const auto& [k, v] : form) {
    if (!body.empty()) body.push_back('&');
    body += crypto::QueryEscape(k) + "=" + crypto::QueryEscape(v);
  }
  return R::Ok(std::move(body));
}

common::Result<std::string> AuthModule::sendAuthRequest(const std::string& path, const std::string& body) {
  using R = common::Result<std::string>;
  std::string url;
  bool https = false;
  std::string pin;
  {
    std::shared_lock lk(mu);
    https = cur_.UseHTTPS;
    pin = cur_.PinnedKey;
    url = urlFor(path);
  }
  static const net::Headers kHeaders{
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.1 (KHTML, like Gecko) Chrome/21.0.1180.89 "
       "Safari/537.1"},
      {"Accept", "text/plain"},
      {"Connection", "close"},
  };
  auto resp = clientFor(https, pin).Do("POST", url, kHeaders, body);
  // An answer that never ends is cut off at the bound; the user reads why.
  if (resp.tooLarge()) return R::Err("服务器的回答超过 " + std::to_string(net::kMaxTextAnswer / 1024) + " KiB, 已中止");
  if (!resp) return R::Err(resp.error());
  if (https) {
    // The key this request's handshake met: the pinned one, or the one
    // learnt now, which the front keeps once the login has succeeded.
    std::unique_lock lk(mu);
    ServerKey = pin.empty() ? resp->serverKey : pin;
  }
  return R::Ok(common::TrimSpace(resp->body));
}

}  // namespace auth
