// The login bodies (portal form and older forms) and the URLs the requests
// go to. No traffic: URLs are read from the error of a request to a host
// that cannot be resolved.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <map>

#include "auth/module.h"
#include "common/strings.h"
#include "crypto/base64.h"
#include "crypto/constants.h"
#include "crypto/encode.h"
#include "crypto/hmac.h"
#include "crypto/xxtea.h"
#include "auth_helpers.h"
#include "support/module_peer.h"

namespace auth {
namespace {

using authtest::newModule;

// Undoes form encoding: '+' becomes a space and %XX the byte with that hex value, so "%26" gives
// 0x26, '&'. An escape cut short at the end, such as "%2", is copied as it stands.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two digits; the loop's own step then passes the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keys in the order sent, values unescaped.
std::vector<std::pair<std::string, std::string>> parseForm(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // For "a=1&b=2" (size 7) the fields end at 3 and 7, and start moves 0, 4, 8, which ends the
  // loop. Because of <=, a trailing '&' yields one more, empty field instead of vanishing, so a
  // stray separator shows up in the key list.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    const std::string field = body.substr(start, amp - start);
    const size_t eq = field.find('=');
    // Splitting comes before unescaping, so an escaped '&' or '=' inside a value cannot cut it.
    // Only the first '=' divides; a field without one becomes a key with an empty value.
    out.emplace_back(unescape(field.substr(0, eq)), eq == std::string::npos ? "" : unescape(field.substr(eq + 1)));
    start = amp + 1;
  }
  return out;
}

// Returns the first match. The marker for an absent key differs from the empty string, so tests
// can tell a field that was left out from one sent empty.
std::string valueOf(const std::vector<std::pair<std::string, std::string>>& form, const std::string& key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return "<missing>";
}

// Puts the module in portal mode (AuthMode 2) as if a challenge had been answered. userIP is the
// address that came with the challenge; onlineIP is the numeric one used when userIP is empty.
void setPortal(AuthModule& m, const std::string& token, const std::string& userIP, uint32_t onlineIP,
               const std::string& mac) {
  authtest::reconfigure(m, [&](Settings& s) {
    s.AuthMode = 2;
    s.OnlineIP = onlineIP;
    s.PortalACID = "7";
    s.MacAddr = mac;
  });
  AuthModuleTestPeer::SetChallenge(m, token, userIP);
}

TEST(BuildPortalLoginCmd, FieldsInByteOrderWithTheirValues) {
  AuthModule& m = newModule();
  const std::string token = "f3c1a9e0b2d4c6e8f3c1a9e0b2d4c6e8";
  setPortal(m, token, "10.1.2.3", 0, "00:11:22:33:44:55");
  // Holds the characters that JSON escapes here, a space, which the form escapes, and one
  // character outside ASCII that must pass through unchanged.
  const std::string password = "p&ss<w>rd 中";

  auto body = m.buildPortalLoginCmd("user 1", password);
  ASSERT_TRUE(body) << body.error();
  auto form = parseForm(*body);

  // Collected in the order sent, so the comparison checks the sorting as well as the set of
  // fields.
  std::vector<std::string> keys;
  for (const auto& kv : form) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"ac_id", "action", "chksum", "double_stack", "info", "ip", "mac", "n",
                                            "name", "os", "password", "type", "username"}));
  // These look at the raw body, since parseForm would hide the encoding: a space must be sent as
  // '+' and the braces as %7B and %7D.
  EXPECT_TRUE(common::HasPrefix(*body, "ac_id=7&action=login&chksum="));
  EXPECT_NE(body->find("&os=Windows+NT&password=%7BMD5%7D"), std::string::npos);
  EXPECT_NE(body->find("&username=user+1"), std::string::npos);

  // The hash covers the password followed directly by the token. The same value serves twice,
  // behind {MD5} in the password field and inside the checksum.
  const std::string hmd5 = crypto::GetBufferMD5String(password + token);
  EXPECT_EQ(valueOf(form, "password"), "{MD5}" + hmd5);
  EXPECT_EQ(valueOf(form, "ip"), "10.1.2.3");
  EXPECT_EQ(valueOf(form, "mac"), "00:11:22:33:44:55");
  EXPECT_EQ(valueOf(form, "n"), "200");
  EXPECT_EQ(valueOf(form, "type"), "1");
  EXPECT_EQ(valueOf(form, "double_stack"), "0");
  EXPECT_EQ(valueOf(form, "name"), "Windows");

  // The info deciphers to the compact JSON with <, >, & escaped.
  const std::string info = valueOf(form, "info");
  ASSERT_TRUE(common::HasPrefix(info, "{ZEBQ1}"));
  // The prefix is 7 characters long; what follows is base64 with its own alphabet. The result is
  // deciphered with the token as key, so the info can only be read with the challenge it was made
  // for.
  auto cipher = crypto::base64DecodeWithTable(info.substr(7), crypto::constants::kLoginInfoAlphabet);
  ASSERT_TRUE(cipher);
  auto json = crypto::XXTEAStringDecrypt(*cipher, token);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"username\":\"user 1\",\"password\":\"p\\u0026ss\\u003cw\\u003erd 中\",\"ip\":\"10.1.2.3\","
            "\"acid\":\"7\",\"enc_ver\":\"mirn_bx1\"}");

  // The token stands before each of the seven values: account, password hash, ac_id, address, n,
  // type and info. Their order is fixed, and info goes in with its prefix, just as it is sent.
  // SHA-1 has 20 bytes, hence 40 hex digits.
  const std::string chk = crypto::SHA1Hex(token + "user 1" + token + hmd5 + token + "7" + token + "10.1.2.3" + token +
                                          "200" + token + "1" + token + info);
  EXPECT_EQ(valueOf(form, "chksum"), chk);
  EXPECT_EQ(chk.size(), 40u);

  // Same inputs, same body: nothing in it depends on the clock.
  auto again = m.buildPortalLoginCmd("user 1", password);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *body);
}

TEST(BuildPortalLoginCmd, AddressFallbackMacAndEmptyToken) {
  AuthModule& m = newModule();
  // The challenge gives no address, so the numeric one is written out from its highest byte:
  // 0x0A000102 becomes 10.0.1.2.
  setPortal(m, "tok", "", 0x0A000102, "");
  auto body = m.buildPortalLoginCmd("u", "p");
  ASSERT_TRUE(body) << body.error();
  auto form = parseForm(*body);
  // One fewer than the 13 fields of the full form: without a MAC address the field is dropped, not
  // sent empty.
  EXPECT_EQ(form.size(), 12u);
  EXPECT_EQ(valueOf(form, "mac"), "<missing>");
  EXPECT_EQ(valueOf(form, "ip"), "10.0.1.2");

  // Now an address is configured but posting it is switched off, which drops the field too. With
  // both IP sources empty, "ip" stays in the form with no value.
  authtest::reconfigure(m, [](Settings& s) {
    s.MacAddr = "aa";
    s.NotPostHostMac = true;
    s.OnlineIP = 0;
  });
  body = m.buildPortalLoginCmd("u", "p");
  ASSERT_TRUE(body);
  form = parseForm(*body);
  EXPECT_EQ(valueOf(form, "mac"), "<missing>");
  EXPECT_EQ(valueOf(form, "ip"), "");

  // Everything but the token is given, so the error can only come from the empty challenge. No
  // body is built in that case.
  setPortal(m, "", "1.2.3.4", 0, "");
  auto none = m.buildPortalLoginCmd("u", "p");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "empty portal challenge");
}

TEST(BuildLoginCmd, PortalModeEncodesTheAccountFirst) {
  AuthModule& m = newModule();
  setPortal(m, "tok", "1.2.3.4", 0, "");
  // The plain account goes in and its encoded form must appear in the body, which shows that the
  // encoding happens before the portal form is built.
  authtest::reconfigure(m, [](Settings& s) { s.AccountEncodeIdx = 4; });
  auto body = m.buildLoginCmd("alice", "pw");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(valueOf(parseForm(*body), "username"), crypto::MirnEncodeAccount("alice", 4));
}

// The older forms: each case gives the settings and the password value and
// suffix it expects, computed at the moment of the build.
TEST(BuildLoginCmd, OlderFormsTable) {
  // expect is a function and not a stored string because several values depend on the clock and
  // have to be worked out next to the build they are compared with.
  struct Case {
    const char* name;
    int64_t authMode, passwordMode;
    bool disableExpendProto, notPostHostMac, allowNatPostIP;
    std::function<std::pair<std::string, std::string>(const std::string& pw)> expect;
  };
  const std::string mac = "00:11:22:33:44:55";
  const int64_t timeDiff = 0;
  const Case cases[] = {
      {"mode 0, password mode 1", 0, 1, false, false, false,
       [&](const std::string& pw) {
         return std::make_pair(crypto::MirnEncodeTimeDynamicKey(pw, timeDiff), std::string("&ac_type=h3c"));
       }},
      {"mode 0, password mode 2", 0, 2, false, false, false,
       [&](const std::string& pw) {
         const std::string x = crypto::XXTEAEncrypt(pw, timeDiff);
         // The key ties the password to the MAC address: the time-based encoding of the address is
         // the HMAC key, the enciphered password is the message, and the MD5 of the result is
         // sent.
         const std::string key =
             crypto::GetBufferMD5String(crypto::hmacSHA1(crypto::MirnEncodeTimeDynamicKey(mac, timeDiff), x));
         return std::make_pair(
             x, "&key=" + key + "&ac_type=h3c&time=" + std::to_string(crypto::GenerateClientTime(timeDiff)));
       }},
      {"mode 0, password mode 2 without key", 0, 2, true, false, false,
       [&](const std::string& pw) {
         return std::make_pair(crypto::XXTEAEncrypt(pw, timeDiff),
                               "&ac_type=h3c&time=" + std::to_string(crypto::GenerateClientTime(timeDiff)));
       }},
      {"mode 0, password mode 9002", 0, 9002, false, false, false,
       [](const std::string& pw) { return std::make_pair(pw, std::string()); }},
      {"mode 0, no mac, nat address", 0, 9002, false, true, true,
       [](const std::string& pw) { return std::make_pair(pw, std::string()); }},
      {"mode 1 (chap)", 1, 1, false, false, false,
       [](const std::string& pw) {
         // "chal" and 42 are the challenge and the login user ID put into the module below; they
         // must match for the hash to agree.
         return std::make_pair(crypto::Md5ChapHex("chal", 42, pw), std::string("&chap=1"));
       }},
      {"mode 3 (xor)", 3, 1, false, false, false,
       [](const std::string& pw) {
         std::string x = pw;
         for (size_t i = 0; i < x.size(); ++i) {
           // XORs with the bytes of the constant from the lowest up, starting over after four:
           // byte 5 uses 5 % 4 = 1, a shift of 8 bits.
           x[i] = static_cast<char>(x[i] ^ static_cast<char>(crypto::constants::kAuthMode3Constant >> (8 * (i % 4))));
         }
         return std::make_pair(x, std::string());
       }},
      {"mode 7 (other)", 7, 1, false, false, false,
       [](const std::string&) { return std::make_pair(std::string(), std::string()); }},
  };
  const std::string password = "pa&ss%w";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthModule& m = newModule();
    authtest::reconfigure(m, [&](Settings& s) {
      s.AuthMode = c.authMode;
      s.PasswordMode = c.passwordMode;
      s.DisableExpendProto = c.disableExpendProto;
      s.NotPostHostMac = c.notPostHostMac;
      s.AllowNatPostIP = c.allowNatPostIP;
      // 0xC0A80001 is 3232235521 in decimal, which is how the older forms send it when
      // AllowNatPostIP is set.
      s.OnlineIP = 0xC0A80001;
      s.MacAddr = mac;
      s.ClientType = 2;
    });
    AuthModuleTestPeer::SetChallenge(m, "chal");
    AuthModuleTestPeer::SetLoginUserID(m, 42);
    // The time-based forms read the clock: retry when a second boundary
    // falls between the build and the expectation.
    std::string body, expected;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::time_t before = std::time(nullptr);
      auto b = m.buildLoginCmd("stu dent@x", password);
      ASSERT_TRUE(b) << b.error();
      auto [value, suffix] = c.expect(password);
      // The second changed during this attempt, so the two sides may have used different times;
      // both are discarded and built again.
      if (std::time(nullptr) != before) continue;
      body = *b;
      // Account and MAC address pass through URLEncode, the password value goes in as computed.
      // When the MAC address is not posted, "mac=" stays with nothing after it, unlike in the
      // portal form, which drops the field.
      expected = "username=" + crypto::URLEncode("stu dent@x") + "&password=" + value +
                 "&drop=0&type=2&n=120&mac=" + (c.notPostHostMac ? std::string() : crypto::URLEncode(mac)) +
                 "&mbytes=0&minutes=0" + suffix + (c.allowNatPostIP ? "&ip=3232235521" : "");
      break;
    }
    // Some values contain arbitrary bytes, so both sides are compared as hex, which stays readable
    // when a check fails.
    EXPECT_EQ(common::HexLower(body), common::HexLower(expected));
  }
}

// Where each request goes, read from its transport error.
TEST(RequestURLs, SchemeHostAndPortTable) {
  const std::string host = authtest::unresolvableHost();
  // A non-zero custom port replaces the server port: 8080 with custom 80 gives a plain http URL,
  // as 80 is the default there. Under https neither 443 nor a server port of 80 is written, while
  // a custom 8443 is. A port that is already part of the host text is kept.
  struct Case {
    int64_t serverPort, customPort;
    bool https;
    std::string hostText;
    std::string base;
  } cases[] = {
      {80, 0, false, host, "http://" + host},
      {8080, 80, false, host, "http://" + host},
      {80, 8080, false, host, "http://" + host + ":8080"},
      {443, 0, true, host, "https://" + host},
      {80, 0, true, host, "https://" + host},
      {1, 8443, true, host, "https://" + host + ":8443"},
      {80, 0, false, host + ":8080", "http://" + host + ":8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    AuthModule& m = newModule();
    authtest::reconfigure(m, [&](Settings& s) {
      s.ServerIP = c.hostText;
      s.ServerPort = c.serverPort;
      s.CustomServerPort = c.customPort;
      s.UseHTTPS = c.https;
    });
    // The account contains '&', a space and '#', which would split or cut the query if they were
    // not escaped.
    auto ch = m.getChallenge("a&b c#d");
    ASSERT_FALSE(ch);
    // Only the start is compared: method and URL are fixed, while the reason after them depends on
    // the system's resolver.
    EXPECT_TRUE(common::HasPrefix(ch.error(), "Get \"" + c.base + "/cgi-bin/get_challenge?username=a%26b+c%23d\": "))
        << ch.error();
    auto post = m.sendAuthRequest("/cgi-bin/mirn_portal", "x=1");
    ASSERT_FALSE(post);
    EXPECT_TRUE(common::HasPrefix(post.error(), "Post \"" + c.base + "/cgi-bin/mirn_portal\": ")) << post.error();
  }
}

TEST(Configure, TakenAtOnceWhenIdleAndKeptForTheNextLoginOtherwise) {
  AuthModule& m = newModule();
  Settings first;
  first.ServerIP = "a";
  m.Configure(first);
  EXPECT_EQ(m.Snapshot().session.ServerIP, "a") << "idle: the settings count at once";

  // A session is online: new settings wait for the next login, and the
  // session keeps the server it was opened with.
  AuthModuleTestPeer::SetStatus(m, kOnline);
  // From here there are two sets: Configured() returns the newest, and the session in the snapshot
  // keeps the ones it was opened with, so "b" must not reach it yet.
  Settings second;
  second.ServerIP = "b";
  m.Configure(second);
  EXPECT_EQ(m.Configured().ServerIP, "b");
  EXPECT_EQ(m.Snapshot().session.ServerIP, "a");
}

TEST(AuthModule, ValuesAtConstruction) {
  AuthModule& m = newModule();
  // Read before anything is configured, so these are the values a program gets if it sets nothing.
  const Settings s = m.Configured();
  EXPECT_EQ(s.ServerPort, 80);
  EXPECT_EQ(s.AuthMode, 0);
  EXPECT_EQ(s.PasswordMode, 1);
  EXPECT_EQ(s.ClientType, 2);
  EXPECT_EQ(m.Status(), 0);
  EXPECT_TRUE(s.AutoUseEncryptKeeplive);
  EXPECT_FALSE(AuthModuleTestPeer::CancelSignalFired(m));
  // Times are in milliseconds: 5 seconds to connect within 10 for the request. Proxy variables in
  // the environment are not used.
  const net::Options o = AuthModuleTestPeer::HTTPOptions(m);
  EXPECT_EQ(o.timeoutMs, 10000);
  EXPECT_EQ(o.connectTimeoutMs, 5000);
  EXPECT_FALSE(o.reuseConnections);
  EXPECT_FALSE(o.useEnvProxy);
  EXPECT_EQ(o.maxIdleConnections, 2);
  EXPECT_EQ(o.tcpKeepAliveSec, 30);
  const auto& https = sharedHTTPSClient().options();
  EXPECT_FALSE(https.verifyTLS);
  EXPECT_FALSE(https.reuseConnections);
  EXPECT_EQ(https.timeoutMs, 10000);
  // Two calls must give the same object, so callers share one HTTPS client and its options.
  EXPECT_EQ(&sharedHTTPSClient(), &sharedHTTPSClient());
}

}  // namespace
}  // namespace auth
