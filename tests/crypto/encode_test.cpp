// Account and password encodings, digests and the form encoders.
#include "crypto/encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <random>

#include "common/strings.h"
#include "crypto/base64.h"
#include "crypto/constants.h"
#include "crypto/hmac.h"

namespace crypto {
namespace {

// Checks the account encodings, base64 under a chosen alphabet, escaping, digests, HMAC and the
// clock-driven functions, against fixed vectors or against values rebuilt step by step in the
// test. Kind 4 is kind 1 followed by base64, so its test relies on both; kind 1 is also undone by
// a decoder written here. Results that may hold zero or unprintable bytes are mostly compared as
// lowercase hex, which keeps failure messages readable. Random inputs come from generators with
// fixed seeds, so a failure repeats.
std::string hex(std::string_view s) { return common::HexLower(s); }

// The generator is taken by reference, so successive calls continue one sequence instead of
// repeating it. The bytes can include zero and values above 0x7F, and n = 0 gives an empty string.
std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// An unknown kind is no error: the account comes back as it was. The empty account matters for
// kind 2, whose key is the account reversed, because an empty key leaves no byte to index.
TEST(MirnEncodeAccount, KindsOutsideOneToFourAndEmptyAccountsPassUnchanged) {
  struct Case {
    std::string account;
    int64_t kind;
  } cases[] = {{"alice", 0}, {"alice", -1}, {"alice", 5}, {"alice", INT64_MIN}, {"alice", INT64_MAX}, {"", 1},
               {"", 2},      {"", 3},       {"", 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(MirnEncodeAccount(c.account, c.kind), c.account) << "kind " << c.kind;
  }
}

// Comparing with the direct calls would miss swapped branches if two encodings agreed, which is
// why inequalities follow. Kind 4 needs none: this 13-byte account becomes 20 characters there,
// while the other kinds keep its length.
TEST(MirnEncodeAccount, DispatchesToEachKind) {
  const std::string acc = "user01@campus";
  EXPECT_EQ(MirnEncodeAccount(acc, 1), mirnEncodeAccountV1(acc));
  EXPECT_EQ(MirnEncodeAccount(acc, 2), mirnEncodeAccountV2(acc));
  EXPECT_EQ(MirnEncodeAccount(acc, 3), mirnEncodeAccountV3(acc));
  EXPECT_EQ(MirnEncodeAccount(acc, 4), mirnEncodeAccountV4(acc));
  // The four kinds really are four different encodings.
  EXPECT_NE(mirnEncodeAccountV1(acc), mirnEncodeAccountV2(acc));
  EXPECT_NE(mirnEncodeAccountV2(acc), mirnEncodeAccountV3(acc));
  EXPECT_NE(mirnEncodeAccountV1(acc), acc);
}

TEST(AccountKind2, XorsWithTheReversedCharactersAndKeepsZeroBytes) {
  std::string out = mirnEncodeAccountV2("abc");
  ASSERT_EQ(out.size(), 3u);
  // The key is "cba": 'a' ^ 'c' is 2, 'b' ^ 'b' is 0, and 'c' ^ 'a' is 2. The explicit length
  // keeps the zero in the expected string.
  EXPECT_EQ(out, std::string("\x02\x00\x02", 3));
}

// The account literal is written in two pieces because a hex escape takes every hex digit that
// follows it, and 'a' is one.
TEST(AccountKind2, ReversesCodePointsNotBytes) {
  // "中a": the key is "a中", so the bytes of 中 are not mirrored.
  std::string acc =
      "\xE4\xB8\xAD"
      "a";
  std::string key = "a\xE4\xB8\xAD";
  std::string want;
  // Both strings have four bytes, so the key does not wrap: E4^61, B8^E4, AD^B8 and 61^AD give 85
  // 5c 15 cc.
  for (size_t i = 0; i < acc.size(); ++i) want.push_back(static_cast<char>(acc[i] ^ key[i]));
  EXPECT_EQ(hex(mirnEncodeAccountV2(acc)), hex(want));
}

// The replacement goes into the key alone; the account's own bytes are enciphered as they are, and
// the output keeps their count.
TEST(AccountKind2, InvalidBytesBecomeTheReplacementCharacterInTheKey) {
  struct Case {
    std::string account;
    std::string key;  // reversed, with U+FFFD for each bad byte
  } cases[] = {
      {"a\xFF"
       "b",
       "b\xEF\xBF\xBD"
       "a"},
      // A cut-off three-byte sequence: each byte on its own is invalid.
      {"x\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      // An overlong slash and a surrogate are not valid UTF-8 either.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string want;
    for (size_t i = 0; i < c.account.size(); ++i) {
      // A replacement character takes three bytes where the bad one took one, so these keys are
      // longer than the accounts and their tails go unused. For "a\xFFb" the bytes are 61^62,
      // FF^EF and 62^BF, which is 03 10 dd.
      want.push_back(static_cast<char>(c.account[i] ^ c.key[i % c.key.size()]));
    }
    EXPECT_EQ(hex(mirnEncodeAccountV2(c.account)), hex(want)) << hex(c.account);
  }
}

TEST(AccountKind3, XorsWithTheFirstEightMd5Digits) {
  // The key is the digest's text, not its raw bytes. The MD5 of "abc" begins with the digits
  // "900", and 'a' ^ '9' is 'X', 'b' ^ '0' is 'R', 'c' ^ '0' is 'S'.
  EXPECT_EQ(mirnEncodeAccountV3("abc"), "XRS");
  // Longer than eight bytes: the key wraps.
  std::string acc = "abcdefghij";
  // With ten bytes, the last two are keyed by digits 0 and 1 again.
  std::string key = GetBufferMD5String(acc).substr(0, 8);
  std::string want;
  for (size_t i = 0; i < acc.size(); ++i) want.push_back(static_cast<char>(acc[i] ^ key[i % 8]));
  EXPECT_EQ(hex(mirnEncodeAccountV3(acc)), hex(want));
}

// The server's side of kind 1: the first bytes are keyed by the constant's
// digits and "#", every later byte by an account byte already recovered.
std::string decodeKind1(std::string_view enc) {
  std::string prefix = std::to_string(constants::kAccountKind1Constant) + "#";
  std::string acc;
  for (size_t i = 0; i < enc.size(); ++i) {
    // The key is the prefix followed by the whole account, so it is longer than the text and the
    // modulo leaves i unchanged.
    size_t keyLen = prefix.size() + enc.size();
    size_t k = i % keyLen;
    // Past the prefix, byte i needs account byte i - prefix.size(). As the prefix is not empty,
    // that byte lies before i and has already been appended, so decoding has to run from front to
    // back.
    char kb = k < prefix.size() ? prefix[k] : acc[k - prefix.size()];
    acc.push_back(static_cast<char>(enc[i] ^ kb));
  }
  return acc;
}

TEST(AccountKind1, KeepsTheLengthAndCanBeUndoneByTheServer) {
  std::mt19937 rng(7);
  for (size_t len : {1u, 3u, 8u, 9u, 10u, 20u, 64u}) {
    std::string acc = randomBytes(rng, len);
    std::string enc = mirnEncodeAccountV1(acc);
    ASSERT_EQ(enc.size(), len);
    EXPECT_EQ(hex(decodeKind1(enc)), hex(acc));
    // Were the account used as its own key without the prefix in front, each byte would be XORed
    // with itself and the output would be all zeros.
    EXPECT_NE(enc, std::string(len, '\0')) << "the account must not cancel itself";
  }
  // "abc" is keyed by the constant's first digits.
  std::string prefix = std::to_string(constants::kAccountKind1Constant);
  std::string want = {static_cast<char>('a' ^ prefix[0]), static_cast<char>('b' ^ prefix[1]),
                      static_cast<char>('c' ^ prefix[2])};
  EXPECT_EQ(hex(mirnEncodeAccountV1("abc")), hex(want));
}

TEST(AccountKind4, IsKindOneInItsOwnAlphabet) {
  std::mt19937 rng(11);
  std::string alphabet = constants::kAccountKind4Alphabet;
  for (size_t len = 1; len <= 20; ++len) {
    std::string acc = randomBytes(rng, len);
    std::string enc = mirnEncodeAccountV4(acc);
    // Each started group of three bytes gives four characters, so 4 bytes give 4 * (6 / 3) = 8.
    EXPECT_EQ(enc.size(), 4 * ((len + 2) / 3)) << len;
    EXPECT_EQ(enc, base64EncodeWithTable(mirnEncodeAccountV1(acc), alphabet));
    // Padding is tested apart because '=' is not one of the 64 characters.
    for (char c : enc) EXPECT_TRUE(c == '=' || alphabet.find(c) != std::string::npos) << c;
  }
}

// The inputs cover one, two and three bytes in the last group. "\xff\xfe" also has bytes above
// 0x7F, which must not be sign-extended when they are shifted together; its bits split into 63, 63
// and 56, hence "//4=".
TEST(Base64WithTable, StandardAlphabetGivesStandardBase64) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},      {"a", "YQ=="},          {"ab", "YWI="},        {"abc", "YWJj"},
               {"f", "Zg=="}, {"foobar", "Zm9vYmFy"}, {"fooba", "Zm9vYmE="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64EncodeWithTable(c.in, kStdBase64Alphabet), c.out) << c.in;
    auto back = base64DecodeWithTable(c.out, kStdBase64Alphabet);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Base64WithTable, RoundTripsUnderAPrivateAlphabetWithStandardPadding) {
  std::mt19937 rng(3);
  std::string alphabet = constants::kLoginInfoAlphabet;
  for (size_t len = 0; len < 70; ++len) {
    std::string data = randomBytes(rng, len);
    std::string enc = base64EncodeWithTable(data, alphabet);
    ASSERT_EQ(enc.size(), 4 * ((len + 2) / 3));
    // A length that is not a multiple of three must end in '=', whatever the alphabet.
    if (len % 3) {
      EXPECT_EQ(enc.back(), '=');
    }
    auto back = base64DecodeWithTable(enc, alphabet);
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(hex(*back), hex(data));
    // Empty data encodes to empty text under both alphabets, so there is no difference to test.
    if (len > 0) {
      EXPECT_NE(enc, base64EncodeWithTable(data, kStdBase64Alphabet));
    }
  }
}

TEST(Base64WithTable, DecodingRejectsMalformedText) {
  // Covers lengths that are no multiple of four, padding at the front or in the middle, and
  // characters outside the alphabet. White space is refused, not skipped. "Y===" fails because one
  // character carries six bits, too few for a byte.
  const char* bad[] = {"YQ=", "YQ===", "Y===", "=QQQ", "YQ==YWJj", "YW\nJj", "YW Jj", "YWJ*", "YQ=a"};
  for (const char* t : bad) EXPECT_FALSE(base64DecodeWithTable(t, kStdBase64Alphabet)) << t;
  // The text is valid base64, so it is the alphabet's length that causes the refusal.
  EXPECT_FALSE(base64DecodeWithTable("YWJj", "short alphabet"));
}

// Equal sorted strings mean that no character is missing or doubled. A doubled one would make
// decoding ambiguous.
TEST(Alphabets, ArePermutationsOfTheStandardCharacters) {
  std::string std_ = kStdBase64Alphabet;
  std::sort(std_.begin(), std_.end());
  for (std::string a : {std::string(constants::kLoginInfoAlphabet), std::string(constants::kAccountKind4Alphabet)}) {
    ASSERT_EQ(a.size(), 64u);
    // Has to come before the sort, which destroys the order being compared.
    EXPECT_NE(a, kStdBase64Alphabet);
    std::sort(a.begin(), a.end());
    EXPECT_EQ(a, std_);
  }
  EXPECT_STRNE(constants::kLoginInfoAlphabet, constants::kAccountKind4Alphabet);
}

TEST(URLEncode, EscapesEveryByteButTheUnreservedOnesInLowercase) {
  EXPECT_EQ(URLEncode("a b/c~"), "a%20b%2fc~");
  EXPECT_EQ(URLEncode("\xE4\xB8\xAD"), "%e4%b8%ad");
  EXPECT_EQ(URLEncode(std::string("\0+", 2)), "%00%2b");
  EXPECT_EQ(URLEncode(""), "");
  const std::string unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~";
  // Runs through all 256 byte values. Zero counts as reserved, since the string's length leaves
  // out its terminator and find does not see it.
  for (int b = 0; b < 256; ++b) {
    std::string in(1, static_cast<char>(b));
    std::string out = URLEncode(in);
    if (unreserved.find(static_cast<char>(b)) != std::string::npos) {
      EXPECT_EQ(out, in);
    } else {
      EXPECT_EQ(out, "%" + hex(in)) << b;
    }
  }
}

// Differs from URLEncode in two ways: a blank becomes '+' instead of "%20", and hex digits are
// uppercase. A literal '+' must be escaped here so that it is not read back as a blank.
TEST(QueryEscape, WritesBlankAsPlusAndUppercaseEscapes) {
  EXPECT_EQ(QueryEscape("a b/c~"), "a+b%2Fc~");
  EXPECT_EQ(QueryEscape("\xE4\xB8\xAD=&+"), "%E4%B8%AD%3D%26%2B");
  EXPECT_EQ(QueryEscape("A-z_0.9"), "A-z_0.9");
}

// The address is handled as a number, so the machine's byte order plays no part: 0x0A000102 splits
// into 0A, 00, 01, 02 and reads 10.0.1.2.
TEST(ConvertIPToString, MostSignificantOctetFirst) {
  struct Case {
    uint32_t addr;
    const char* text;
  } cases[] = {
      {0xC0A80001u, "192.168.0.1"}, {0, "0.0.0.0"}, {0xFFFFFFFFu, "255.255.255.255"}, {0x0A000102u, "10.0.1.2"}};
  for (const auto& c : cases) EXPECT_EQ(ConvertIPToString(c.addr), c.text);
}

TEST(Digests, MatchThePublishedVectors) {
  EXPECT_EQ(GetBufferMD5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetBufferMD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // MD5Raw gives the 16 bytes themselves, so they match the text form once put through hex.
  EXPECT_EQ(hex(MD5Raw("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(SHA1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(GetBufferMD5String(std::string("a\0b", 3)), GetBufferMD5String(std::string("a\0b", 3)));
  // Would fail if hashing stopped at the first zero byte, as with a C string.
  EXPECT_NE(GetBufferMD5String(std::string("a\0b", 3)), GetBufferMD5String("a"));
}

TEST(Md5ChapHex, DigestsIdPasswordThenChallenge) {
  std::string chal = "0123456789abcdef";
  EXPECT_EQ(Md5ChapHex(chal, 1, "secret"), GetBufferMD5String("\x01"
                                                              "secret" +
                                                              chal));
  // The id goes in as one byte, its lowest: 0x101 and -255 both end in 01, so they act like 1.
  EXPECT_EQ(Md5ChapHex(chal, 0x101, "secret"), Md5ChapHex(chal, 1, "secret"));
  EXPECT_EQ(Md5ChapHex(chal, -255, "secret"), Md5ChapHex(chal, 1, "secret"));
  // An id of 0 still adds a byte to the digest, hence the explicit length of 3.
  EXPECT_EQ(Md5ChapHex(chal, 0, "pw"), GetBufferMD5String(std::string("\0pw", 3) + chal));
  EXPECT_NE(Md5ChapHex(chal, 2, "secret"), Md5ChapHex(chal, 1, "secret"));
}

// The message comes first and the key second. Both are strings, so the compiler would not notice
// them swapped. The result is 20 raw bytes, not hex, and an empty key is accepted.
TEST(HmacSHA1, MatchesRfc2202AndTheArgumentOrderMatters) {
  EXPECT_EQ(hex(hmacSHA1("Hi There", std::string(20, '\x0b'))), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(hmacSHA1("what do ya want for nothing?", "Jefe")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hmacSHA1("message", "").size(), 20u);
  EXPECT_NE(hmacSHA1("message", "key"), hmacSHA1("key", "message"));
}

// Both clock-driven functions read the clock once; the test brackets the
// call with two readings and accepts either second.
TEST(GenerateClientTime, IsTheCorrectedClockModulo2To32) {
  // The correction is subtracted, so -86400 gives a time one day ahead of the clock.
  for (int64_t diff : {int64_t{0}, int64_t{5}, int64_t{-86400}}) {
    int64_t before = std::time(nullptr);
    uint32_t got = GenerateClientTime(diff);
    int64_t after = std::time(nullptr);
    EXPECT_TRUE(got == static_cast<uint32_t>(before - diff) || got == static_cast<uint32_t>(after - diff)) << diff;
  }
  // A correction one second ahead of the clock gives t = -1, which wraps.
  int64_t now = std::time(nullptr);
  // If the second changes between the two readings, t is 0 rather than -1, which is why two values
  // are accepted.
  uint32_t wrapped = GenerateClientTime(now + 1);
  EXPECT_TRUE(wrapped == 0xFFFFFFFFu || wrapped == 0u) << wrapped;
}

TEST(MirnEncodeTimeDynamicKey, XorsWithTheTimeKeyAndUndoesItself) {
  EXPECT_EQ(MirnEncodeTimeDynamicKey("", 0), "");
  // The zero byte checks that the whole length is processed, and 14 is not a multiple of four, so
  // the last round uses just part of the key.
  std::string text = std::string("pass\0word-0123", 14);
  for (int64_t diff : {int64_t{0}, int64_t{-3600}, int64_t{123456789}}) {
    int64_t before = std::time(nullptr);
    std::string enc = MirnEncodeTimeDynamicKey(text, diff);
    int64_t after = std::time(nullptr);
    ASSERT_EQ(enc.size(), text.size());
    bool matched = false;
    for (int64_t now : {before, after}) {
      uint64_t t = static_cast<uint64_t>(now - diff);
      // The product is formed in 64-bit unsigned arithmetic, where overflow wraps by definition,
      // and its low 32 bits become the key.
      uint32_t k = static_cast<uint32_t>(t * constants::kTimeKeyMultiplier + constants::kTimeKeyAddend);
      std::string want = text;
      // The key's bytes are used lowest first and repeat every four: byte 5 takes bits 8 to 15.
      for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(want[i] ^ (k >> (8 * (i % 4))));
      matched = matched || enc == want;
    }
    EXPECT_TRUE(matched) << diff;
    // Applied again within the same second it gives the text back.
    std::string back;
    // The two calls undo each other only when both see the same second. The loop ends once the
    // clock reads the same before and after them, and otherwise tries again, three times at most.
    for (int tries = 0; tries < 3; ++tries) {
      int64_t s = std::time(nullptr);
      std::string e = MirnEncodeTimeDynamicKey(text, diff);
      back = MirnEncodeTimeDynamicKey(e, diff);
      if (std::time(nullptr) == s) break;
    }
    EXPECT_EQ(hex(back), hex(text));
  }
}

}  // namespace
}  // namespace crypto
