// The server's checks of login requests, without sockets: bodies built the
// way the client builds them are accepted, each spoiled part is refused with
// its own code and flagged in the check record.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include <openssl/evp.h>

#include "login_body.h"
#include "login_check.h"
#include "request_log.h"

namespace {

using portalserver::Account;
using portalserver::CheckOlderLogin;
using portalserver::CheckPortalLogin;
using servertest::LoginParts;
using servertest::portalLoginBody;

// Runs the server's two login checks directly on body strings and compares the verdict, error code
// and check record with what each body should give. Portal bodies come from portalLoginBody and
// are spoiled through LoginParts or by editing the finished string; older bodies come from
// olderBody. Expected checksums and hex are recomputed here through OpenSSL and a local helper, so
// the server's code is not compared with itself. Further tables feed the UTF-8 folding, the
// masking and the form parser.
const std::string kToken = "5f1c0a9e2b7d4c3e8a6f0b1d2c3e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4";

// The second account has a name outside ASCII and a password with "&", "<", ">", quotes and a
// space, which exercises both the JSON escapes and the form escapes.
std::vector<Account> accounts() { return {{"demo", "demo123"}, {"学生01", "p&ss<w>rd \"x\""}}; }

TEST(PortalLoginCheck, AcceptsTheClientsBodyForEveryAccountEncoding) {
  for (const auto& acc : accounts()) {
    for (int kind = 0; kind <= 4; kind++) {
      LoginParts p;
      p.account = crypto::MirnEncodeAccount(acc.name, kind);
      p.password = acc.password;
      p.token = kToken;
      // Only kind 2 sends a mac, so bodies with and without that field are both accepted.
      p.mac = kind == 2 ? "aa:bb:cc:dd:ee:ff" : "";
      // The matching token comes second in the list, so a check that tried only the first one
      // would fail here.
      auto v = CheckPortalLogin(portalLoginBody(p), accounts(), {"stale-token", kToken});
      SCOPED_TRACE(acc.name + " kind " + std::to_string(kind));
      const std::string record = portalserver::DumpJson(v.check);
      EXPECT_TRUE(v.ok) << record;
      EXPECT_EQ(v.account, acc.name);
      EXPECT_EQ(v.token, kToken);
      EXPECT_EQ(v.check["account_kind"], kind);
      EXPECT_TRUE(v.check["body_sorted"].get<bool>());
      EXPECT_TRUE(v.check["body_canonical"].get<bool>());
      EXPECT_EQ(v.check["info"]["password"], "***");
      EXPECT_EQ(record.find(acc.password), std::string::npos) << "password in the check record";
    }
  }
}

// Each case changes one part through a captureless lambda and names the code and the flag expected
// for it. Because portalLoginBody computes chksum last, the hmd5 and info cases still carry a
// right checksum and do not end in E2532.
TEST(PortalLoginCheck, RefusesEachSpoiledPartWithItsOwnCode) {
  struct Case {
    const char* name;
    void (*spoil)(LoginParts&);
    std::vector<std::string> tokens;
    const char* code;
    const char* falseFlag;
  };
  const Case cases[] = {
      {"wrong hmd5",
       [](LoginParts& p) { p.hmd5 = crypto::GetBufferMD5String("demo124" + p.token); },
       {kToken},
       "E2901",
       "hmd5_ok"},
      {"wrong password inside the info",
       [](LoginParts& p) {
         // The change is made on a copy, so the form's hmd5 still comes from the true password and
         // only the password inside the info disagrees.
         LoginParts q = p;
         q.password = "other";
         p.infoJson = servertest::loginInfoJson(q);
       },
       {kToken},
       "E2901",
       "info_password_ok"},
      {"info under another key",
       [](LoginParts& p) { p.info = servertest::encodeInfo(servertest::loginInfoJson(p), "x"); },
       {kToken},
       "E2533",
       "info_ok"},
      {"info keys reordered",
       [](LoginParts& p) {
         // The values are all right and only the order differs, password before username, so this
         // pins that the info must have its members in the client's order.
         p.infoJson = R"({"password":"demo123","username":"demo","ip":"127.0.0.1","acid":"1","enc_ver":"mirn_bx1"})";
       },
       {kToken},
       "E2533",
       "info_ok"},
      {"info with another enc_ver",
       [](LoginParts& p) {
         p.infoJson = R"({"username":"demo","password":"demo123","ip":"127.0.0.1","acid":"1","enc_ver":"srun_bx1"})";
       },
       {kToken},
       "E2533",
       "info_ok"},
      {"info ip differs from the form",
       [](LoginParts& p) {
         LoginParts q = p;
         q.ip = "10.0.0.9";
         p.infoJson = servertest::loginInfoJson(q);
       },
       {kToken},
       "E2533",
       "info_ok"},
      {"wrong chksum", [](LoginParts& p) { p.chksum = std::string(40, 'a'); }, {kToken}, "E2532", "chksum_ok"},
      {"unknown account", [](LoginParts& p) { p.account = "nobody"; }, {kToken}, "E2531", "account_found"},
      {"no challenge was given", [](LoginParts&) {}, {}, "E2534", "token_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginParts p;
    p.token = kToken;
    // The token has to be set before this call, because the hmd5 spoiler hashes p.token.
    c.spoil(p);
    auto v = CheckPortalLogin(portalLoginBody(p), accounts(), c.tokens);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.errorCode, c.code);
    // rfind with position 0 can match only at the start, so 0 means the text begins with the code,
    // as in "E2901: ".
    EXPECT_EQ(v.errorText.rfind(std::string(c.code) + ": ", 0), 0u) << v.errorText;
    EXPECT_FALSE(v.check[c.falseFlag].get<bool>()) << portalserver::DumpJson(v.check);
  }
}

TEST(PortalLoginCheck, FlagsFixedFieldsAndOrderButKeepsDigestsApart) {
  LoginParts p;
  p.token = kToken;
  std::string body = portalLoginBody(p);
  // A field the checksum does not cover, changed, and the body reordered.
  std::string spoiled = body;
  // 13 is the length of "os=Windows+NT", where the escaped space is a plus. The checksum does not
  // cover os, so both digest flags must stay true below.
  spoiled.replace(spoiled.find("os=Windows+NT"), 13, "os=Linux");
  auto v = CheckPortalLogin(spoiled, accounts(), {kToken});
  EXPECT_EQ(v.errorCode, "E2535");
  EXPECT_TRUE(v.check["hmd5_ok"].get<bool>());
  EXPECT_TRUE(v.check["chksum_ok"].get<bool>());
  EXPECT_EQ(v.check["bad_fields"], nlohmann::json::array({"os is not Windows NT"}));

  auto amp = body.find('&');
  // Moves the first pair to the end: "ac_id=1&action=login&..." becomes
  // "action=login&...&ac_id=1". The values are unchanged, so the digests still fit.
  std::string reordered = body.substr(amp + 1) + "&" + body.substr(0, amp);
  auto r = CheckPortalLogin(reordered, accounts(), {kToken});
  EXPECT_TRUE(r.ok) << "order alone is logged, not refused";
  EXPECT_FALSE(r.check["body_sorted"].get<bool>());
}

// Hex of a digest, written here rather than taken from the server's helpers.
std::string hexOf(const std::string& bytes) {
  std::string out;
  // The unsigned type matters: a signed char holding 0xFF would widen to a negative int and print
  // as ffffffff, cut short by the buffer.
  for (unsigned char b : bytes) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

std::string sha1Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest sets n to the digest length, 20 for SHA-1, so the hex text has 40 characters.
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr), 1);
  return hexOf(std::string(reinterpret_cast<const char*>(md), n));
}

TEST(PortalLoginCheck, ChecksumIsSha1OverEachFieldAfterTheToken) {
  struct Case {
    const char* name;
    std::string token, username, hmd5, acid, ip, info;
  };
  // The rows stress plain concatenation: with everything empty the hashed text is just "2001", and
  // field values equal to the fixed "200" and "1" or holding separators must go in unescaped and
  // unskipped.
  const Case cases[] = {
      {"the client's fields", kToken, "demo", "0123456789abcdef0123456789abcdef", "1", "127.0.0.1", "{ZEBQ1}ab+/="},
      {"everything empty", "", "", "", "", "", ""},
      {"no token", "", "demo", "h", "7", "10.0.0.1", "i"},
      {"bytes of an encoded account", "t", "\x01\xFF\xE5\xAD\xA6", "h", "12", "", "{ZEBQ1}"},
      {"fields that look like the fixed n and type", "t", "1", "200", "1", "200", "1"},
      {"separators inside the fields", "&", "a&b=c", "%41", "+", " ", "&&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& t = c.token;
    const std::string want =
        sha1Hex(t + c.username + t + c.hmd5 + t + c.acid + t + c.ip + t + "200" + t + "1" + t + c.info);
    EXPECT_EQ(portalserver::LoginChecksum(c.token, c.username, c.hmd5, c.acid, c.ip, c.info), want);
  }
}

// Folding differs from validUtf8 in login_body.h, which writes one replacement per bad byte: "ab"
// followed by E5 AD gives one replacement here and two there.
TEST(PortalLoginCheck, FoldTurnsEachRunOfInvalidUtf8IntoOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string text, want;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\xFFb" would be read as one escape, not as a byte and a "b".
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "demo 01", "demo 01"},
      {"two, three and four bytes", "\xC3\xA9\xE5\xAD\xA6\xF0\x9F\x98\x80", "\xC3\xA9\xE5\xAD\xA6\xF0\x9F\x98\x80"},
      {"one stray byte",
       "a\xFF"
       "b",
       "a" + r + "b"},
      {"a run of stray bytes",
       "a\x80\x80\xFE"
       "b",
       "a" + r + "b"},
      {"runs apart stay apart",
       "\xFF"
       "a\xFF",
       r + "a" + r},
      {"a replacement already there joins the run", "a" + r + "\xFF" + r + "b", "a" + r + "b"},
      {"replacements alone", r + r + r, r},
      {"overlong two-byte form", "\xC0\xAF", r},
      {"overlong three-byte form", "x\xE0\x80\xAF", "x" + r},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", r},
      {"surrogate half",
       "\xED\xA0\x80"
       "z",
       r + "z"},
      {"last code point before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"sequence cut at the end", "ab\xE5\xAD", "ab" + r},
      {"lead byte before ASCII",
       "\xE5"
       "a",
       r + "a"},
      {"neighbours of U+FFFD", "\xEF\xBF\xBC\xEF\xBF\xBE", "\xEF\xBF\xBC\xEF\xBF\xBE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing hex makes a failure print readable bytes instead of broken text.
    EXPECT_EQ(hexOf(portalserver::Utf8Fold(c.text)), hexOf(c.want));
  }
}

// A genuine U+FFFD also calls for hex, since in the log it would look the same as a replaced byte.
// Most names here belong to no account, so the verdict itself is not tested.
TEST(PortalLoginCheck, LogsAUsernameInHexUnlessItIsPlainUtf8) {
  struct Case {
    const char* name;
    std::string username;
    bool inHex;
  };
  const Case cases[] = {
      {"ASCII", "demo", false},
      {"Chinese",
       "\xE5\xAD\xA6\xE7\x94\x9F"
       "01",
       false},
      {"a stray byte", "de\xFFmo", true},
      {"an overlong form", "\xC0\xAF", true},
      {"a cut sequence", "ab\xE5\xAD", true},
      {"a replacement character", "a\xEF\xBF\xBD", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginParts p;
    p.account = c.username;
    p.token = kToken;
    auto v = CheckPortalLogin(portalLoginBody(p), accounts(), {kToken});
    ASSERT_EQ(v.check.contains("username_hex"), c.inHex) << portalserver::DumpJson(v.check);
    if (c.inHex) {
      EXPECT_EQ(v.check["username_hex"], hexOf(c.username));
    }
  }
}

// The password goes in unescaped, unlike user and mac, so a caller can pass raw bytes or a value
// holding separators. The suffix must bring its own leading "&".
std::string olderBody(const std::string& user, const std::string& pw, int type, const std::string& mac,
                      const std::string& suffix) {
  return "username=" + crypto::URLEncode(user) + "&password=" + pw + "&drop=0&type=" + std::to_string(type) +
         "&n=120&mac=" + crypto::URLEncode(mac) + "&mbytes=0&minutes=0" + suffix;
}

TEST(OlderLoginCheck, VerifiesEveryPasswordForm) {
  const std::string pw = "demo123";
  const std::string mac = "aa:bb:cc:dd:ee:ff";
  auto xxteaBody = [&](bool withKey) {
    std::string hex = crypto::XXTEAEncrypt(pw, 0);
    uint32_t t = crypto::GenerateClientTime(0);
    // The key depends on both the mac and the cipher text, so it has to be computed after hex and
    // from the same mac that the body carries.
    std::string key = crypto::GetBufferMD5String(crypto::hmacSHA1(crypto::MirnEncodeTimeDynamicKey(mac, 0), hex));
    return olderBody(
        "demo", hex, 2, mac,
        withKey ? "&key=" + key + "&ac_type=h3c&time=" + std::to_string(t) : "&ac_type=h3c&time=" + std::to_string(t));
  };
  // Byte i is combined with byte i % 4 of the constant, lowest byte first; byte 5 uses a shift of
  // 8. XOR undoes itself, so the server can apply the same step to get the password back.
  auto xor3 = [](std::string s) {
    for (size_t i = 0; i < s.size(); i++)
      s[i] = static_cast<char>(s[i] ^ static_cast<char>(crypto::constants::kAuthMode3Constant >> (8 * (i % 4))));
    return s;
  };
  struct Case {
    std::string name, body, form;
    bool ok;
  };
  // The body has no field for the CHAP identifier, so 0x107 must be accepted without the server
  // being told it. In "plain with nat ip", 2130706433 is 0x7F000001, that is 127.0.0.1. A plain
  // password that does not fit is reported as plain_or_xor3, because nothing in the body tells the
  // two forms apart.
  const std::vector<Case> cases = {
      {"plain", olderBody("demo", pw, 2, mac, ""), "plain", true},
      {"plain with nat ip", olderBody("demo", pw, 2, "", "&ip=2130706433"), "plain", true},
      {"plain wrong", olderBody("demo", "demo124", 2, mac, ""), "plain_or_xor3", false},
      {"xor constant", olderBody("demo", xor3(pw), 2, mac, ""), "xor3", true},
      {"chap", olderBody("demo", crypto::Md5ChapHex(kToken, 0x107, pw), 2, mac, "&chap=1"), "chap", true},
      {"chap wrong", olderBody("demo", crypto::Md5ChapHex(kToken, 7, "x"), 2, mac, "&chap=1"), "chap", false},
      {"time key", olderBody("demo", crypto::MirnEncodeTimeDynamicKey(pw, 0), 2, mac, "&ac_type=h3c"), "time_key",
       true},
      {"time key off by an hour", olderBody("demo", crypto::MirnEncodeTimeDynamicKey(pw, 3600), 2, mac, "&ac_type=h3c"),
       "time_key", false},
      {"minute cipher", xxteaBody(false), "xxtea", true},
      {"minute cipher with key", xxteaBody(true), "xxtea_key", true},
      {"unknown user", olderBody("eve", pw, 2, mac, ""), "plain_or_xor3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = CheckOlderLogin(c.body, accounts(), {kToken});
    EXPECT_EQ(v.ok, c.ok) << portalserver::DumpJson(v.check);
    EXPECT_EQ(v.check["form"], c.form);
  }
  // A tampered key is refused although the password fits.
  std::string body = xxteaBody(true);
  // The 5 skips "&key=", so the first four digits of the key are overwritten and the length stays
  // the same.
  body.replace(body.find("&key=") + 5, 4, "0000");
  EXPECT_FALSE(CheckOlderLogin(body, accounts(), {kToken}).ok);
}

TEST(OlderLoginCheck, TheLoggedBodyHidesThePassword) {
  // The password holds "&" and "=" unescaped. Masking only up to the next "&" would leave "t=1" in
  // the log, so the mask has to reach as far as "&drop=".
  std::string body = olderBody("demo", "s3cr&t=1", 2, "", "");
  std::string masked = portalserver::MaskOlderLoginBody(body);
  EXPECT_EQ(masked, "username=demo&password=***&drop=0&type=2&n=120&mac=&mbytes=0&minutes=0");
}

TEST(PortalLoginCheck, TheLoggedBodyHidesTheInfo) {
  // The three inputs put info in the middle, at the very start, and as the tail of another key;
  // myinfo must stay untouched, and so must the empty pair.
  EXPECT_EQ(portalserver::MaskPortalLoginBody("ac_id=1&info=%7BZEBQ1%7Dabc&ip=&n=200"), "ac_id=1&info=***&ip=&n=200");
  EXPECT_EQ(portalserver::MaskPortalLoginBody("info=x"), "info=***");
  EXPECT_EQ(portalserver::MaskPortalLoginBody("a=1&&myinfo=2"), "a=1&&myinfo=2");
}

TEST(FormParsing, UnescapesLikeAFormAndKeepsStrayPercents) {
  // Six entries result: a, b, c, d without a value, one with an empty key, and the second a. The
  // lookup of a returns the first, and "%zz%4" stays as it is because neither percent has two hex
  // digits after it.
  auto f = portalserver::ParseForm("a=1+2&b=%7BMD5%7D&c=%zz%4&d&=e&a=second");
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(portalserver::FormValue(f, "a"), "1 2");
  EXPECT_EQ(portalserver::FormValue(f, "b"), "{MD5}");
  EXPECT_EQ(portalserver::FormValue(f, "c"), "%zz%4");
  EXPECT_TRUE(portalserver::FormHas(f, "d"));
  EXPECT_EQ(portalserver::FormValue(f, ""), "e");
}

}  // namespace
