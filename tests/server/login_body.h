// A portal login body built the way the client builds it, from src/crypto,
// with hooks to spoil one part of it.
#pragma once

#include <map>
#include <string>

#include "crypto/base64.h"
#include "crypto/constants.h"
#include "crypto/encode.h"
#include "crypto/xxtea.h"

namespace servertest {

// Turns plain login values into an escaped, key-sorted portal login body. The caller fills in the
// parts, token included, and portalLoginBody derives hmd5 from password and token, then info from
// the JSON enciphered under the token, then chksum over both, so the order matters. A spoiler that
// is not empty takes the place of its derived value, and later values are computed from the
// replacement: a spoiled hmd5 or info still gets a matching chksum.
struct LoginParts {
  std::string account = "demo";  // already encoded
  std::string password = "demo123";
  std::string token;
  std::string ip = "127.0.0.1";
  std::string acid = "1";
  std::string mac;
  // Spoilers: a replacement for the computed value when not empty.
  std::string hmd5;
  std::string chksum;
  std::string info;
  std::string infoJson;
};

// Invalid UTF-8 bytes replaced by U+FFFD, one per byte.
inline std::string validUtf8(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xE5 >> 4 is 0xE, so 3. A continuation byte such as
    // 0xAD matches no pattern and gives 0, which marks it invalid.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
    if (ok) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Stepping one byte, not n, tests the rest of a broken sequence by itself: a final E5 AD
      // yields two replacements.
      i++;
    }
  }
  return out;
}

// JSON text as the client writes it: "<", ">" and "&" as \u escapes,
// invalid UTF-8 replaced.
inline std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : validUtf8(text)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

inline std::string loginInfoJson(const LoginParts& p) {
  // The members are joined by hand to fix their order and spacing, since the enciphered text
  // depends on each byte.
  return "{\"username\":" + jsonText(p.account) + ",\"password\":" + jsonText(p.password) +
         ",\"ip\":" + jsonText(p.ip) + ",\"acid\":" + jsonText(p.acid) + ",\"enc_ver\":\"mirn_bx1\"}";
}

inline std::string encodeInfo(const std::string& json, const std::string& token) {
  return "{ZEBQ1}" +
         crypto::base64EncodeWithTable(crypto::XXTEAStringEncrypt(json, token), crypto::constants::kLoginInfoAlphabet);
}

inline std::string portalLoginBody(const LoginParts& p) {
  const std::string& t = p.token;
  std::string hmd5 = !p.hmd5.empty() ? p.hmd5 : crypto::GetBufferMD5String(p.password + t);
  std::string info = !p.info.empty() ? p.info : encodeInfo(!p.infoJson.empty() ? p.infoJson : loginInfoJson(p), t);
  std::string chksum =
      !p.chksum.empty()
          ? p.chksum
          : crypto::SHA1Hex(t + p.account + t + hmd5 + t + p.acid + t + p.ip + t + "200" + t + "1" + t + info);
  std::map<std::string, std::string> f = {{"action", "login"},
                                          {"username", p.account},
                                          {"password", "{MD5}" + hmd5},
                                          {"os", "Windows NT"},
                                          {"name", "Windows"},
                                          {"double_stack", "0"},
                                          {"chksum", chksum},
                                          {"info", info},
                                          {"ac_id", p.acid},
                                          {"ip", p.ip},
                                          {"n", "200"},
                                          {"type", "1"}};
  // The mac is left out of the checksum, so adding it changes no other field.
  if (!p.mac.empty()) f["mac"] = p.mac;
  std::string body;
  for (const auto& [k, v] : f) {  // std::map keeps the keys in byte order
    if (!body.empty()) body += '&';
    // Escaping keeps an "&" or "=" inside a value from being read as a separator.
    body += crypto::QueryEscape(k) + "=" + crypto::QueryEscape(v);
  }
  return body;
}

}  // namespace servertest
