// The protocol's XXTEA variant: packing, lengths, the mixing function and
// the decipher that the bundled server uses.
#include "crypto/xxtea.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "common/strings.h"
#include "crypto/constants.h"

namespace crypto {
namespace {

// Tests the cipher from the inside out: how text is packed into words, the enciphering against a
// second implementation, and deciphering as its inverse. referenceBtea takes the mixing function
// as a parameter, so a run with protocolMix must match the library and a run with publishedMix
// must not. Two text forms lie over the core: XXTEAStringEncrypt appends a length word and returns
// raw bytes, while xxteaEncryptWithKey appends none and returns hex. XXTEAEncrypt is the latter
// with one key word taken from the clock. Fixed seeds make failures repeatable.
std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Block TEA written the way it is usually published (Wheeler and Needham,
// "Correction to xtea"), with the mixing function as a parameter. The
// protocol's variant and the published one differ only there.
template <class Mix>
void referenceBtea(std::vector<uint32_t>& v, const uint32_t key[4], Mix mix) {
  const uint32_t delta = 0x9E3779B9u;
  size_t n = v.size();
  // Needs at least one word, which stringToLong supplies even for empty text. Short inputs get
  // more rounds: 58 for one word, 32 for two, and 6 from 53 words on.
  uint32_t rounds = static_cast<uint32_t>(6 + 52 / n), sum = 0, z = v[n - 1], y;
  do {
    sum += delta;
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = 0; p < n - 1; p++) {
      y = v[p + 1];
      // z takes the word's new value, so each step feeds on the one before it. With p = 3 and e =
      // 1 the key word is 3 ^ 1 = 2.
      z = v[p] += mix(y, z, sum, key[(p & 3) ^ e]);
    }
    // The words form a ring: the last one has the first as its neighbour, already changed in this
    // round. p was declared outside the loop because its final value, n - 1, picks the key word
    // below.
    y = v[0];
    z = v[n - 1] += mix(y, z, sum, key[(p & 3) ^ e]);
  } while (--rounds);
}

uint32_t protocolMix(uint32_t y, uint32_t z, uint32_t sum, uint32_t k) {
  // Adds three groups, where the published function XORs two sums. They often agree until a carry
  // occurs: y = z = 1, sum = 0, k = 5 gives 4 + 17 + 4 = 25 here and 20 ^ 5 = 17 there.
  return ((z >> 5) ^ (y << 2)) + (((y >> 3) ^ (z << 4)) ^ (sum ^ y)) + (k ^ z);
}
uint32_t publishedMix(uint32_t y, uint32_t z, uint32_t sum, uint32_t k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k ^ z));
}

std::string wordsToBytes(const std::vector<uint32_t>& v) {
  std::string out;
  for (uint32_t w : v) {
    // Lowest byte first, the same order in which stringToLong packs them.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(w >> (8 * i)));
  }
  return out;
}

// A text of one to four bytes still fills two words before the length, while the empty text is the
// length word alone. 600 bytes make 150 words and the length, 151 in all.
TEST(StringToLong, PacksLittleEndianWithTheLengthLast) {
  struct Case {
    std::string text;
    std::vector<uint32_t> words;
  } cases[] = {
      {"", {0}},
      {"a", {0x61, 0, 1}},
      {"abc", {0x00636261, 0, 3}},
      {"abcd", {0x64636261, 0, 4}},
      {"abcde", {0x64636261, 0x65, 5}},
      {"abcdefgh", {0x64636261, 0x68676665, 8}},
      {"abcdefghi", {0x64636261, 0x68676665, 0x69, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(stringToLong(c.text), c.words) << c.text;
  EXPECT_EQ(stringToLong(std::string(600, 'x')).size(), 151u);
}

TEST(XXTEAStringEncrypt, OutputLengthsFollowThePacking) {
  // The output is four bytes per packed word: 13 bytes need 4 words plus the length, so 20. Inputs
  // of 1 to 8 bytes all give 12.
  struct Case {
    size_t in, out;
  } cases[] = {{0, 4}, {1, 12}, {4, 12}, {5, 12}, {8, 12}, {9, 16}, {12, 16}, {13, 20}, {100, 104}, {600, 604}};
  for (const auto& c : cases) {
    // Starts out set, so the check below shows that success clears an old error.
    common::MaybeError err = std::string("stale");
    EXPECT_EQ(XXTEAStringEncrypt(std::string(c.in, 'q'), "token", &err).size(), c.out) << c.in;
    EXPECT_FALSE(err);
  }
}

TEST(XXTEAStringEncrypt, MatchesTheReferenceWithTheProtocolMixAndNotThePublishedOne) {
  std::mt19937 rng(42);
  for (size_t len : {0u, 1u, 3u, 4u, 5u, 8u, 17u, 64u, 199u, 600u}) {
    std::string text = randomBytes(rng, len);
    std::string key = randomBytes(rng, 16);
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) {
      // The cast to unsigned char comes first, because a negative char would be sign-extended and
      // its ones would spill into the higher bytes of the word.
      k[i] = static_cast<uint32_t>(static_cast<unsigned char>(key[4 * i])) |
             static_cast<uint32_t>(static_cast<unsigned char>(key[4 * i + 1])) << 8 |
             static_cast<uint32_t>(static_cast<unsigned char>(key[4 * i + 2])) << 16 |
             static_cast<uint32_t>(static_cast<unsigned char>(key[4 * i + 3])) << 24;
    }
    // Both runs start from the same packed words, so a difference between them comes from the
    // mixing function alone.
    std::vector<uint32_t> mine = stringToLong(text), published = mine;
    referenceBtea(mine, k, protocolMix);
    referenceBtea(published, k, publishedMix);
    std::string got = XXTEAStringEncrypt(text, key);
    EXPECT_EQ(common::HexLower(got), common::HexLower(wordsToBytes(mine))) << len;
    EXPECT_NE(got, wordsToBytes(published)) << len;
  }
}

TEST(XXTEAStringEncrypt, OnlyTheFirstSixteenKeyBytesCount) {
  std::string text = "{\"username\":\"alice\",\"password\":\"x\"}";
  std::string a = XXTEAStringEncrypt(text, "0123456789abcdefXYZ");
  EXPECT_EQ(a, XXTEAStringEncrypt(text, "0123456789abcdef"));
  EXPECT_EQ(a, XXTEAStringEncrypt(text, "0123456789abcdef-other-tail"));
  // Changes byte 16, the last one that counts.
  EXPECT_NE(a, XXTEAStringEncrypt(text, "0123456789abcdeX"));
  // A short key is filled up with zero bytes, so it acts like the same key with those zeros
  // written out.
  EXPECT_EQ(XXTEAStringEncrypt(text, "0123456789abcde"),
            XXTEAStringEncrypt(text, std::string("0123456789abcde\0", 16)));
  EXPECT_EQ(XXTEAStringEncrypt(text, ""), XXTEAStringEncrypt(text, std::string(16, '\0')));
}

TEST(XXTEAStringDecrypt, UndoesTheCipherForEveryLength) {
  std::mt19937 rng(5);
  for (size_t len = 0; len <= 70; ++len) {
    std::string text = randomBytes(rng, len);
    // Key lengths run from 0 to 19, which takes in padded, exact and cut-off keys.
    std::string key = randomBytes(rng, len % 20);
    std::string cipher = XXTEAStringEncrypt(text, key);
    auto back = XXTEAStringDecrypt(cipher, key);
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(common::HexLower(*back), common::HexLower(text)) << len;
  }
  std::string big = randomBytes(rng, 600);
  EXPECT_EQ(XXTEAStringDecrypt(XXTEAStringEncrypt(big, "challenge-token-value"), "challenge-token-value"), big);
}

// Damage has to give a failed result, not garbled text.
TEST(XXTEAStringDecrypt, RefusesWrongKeysAndDamagedInput) {
  std::string text = "{\"username\":\"alice\",\"ip\":\"10.0.0.2\"}";
  std::string cipher = XXTEAStringEncrypt(text, "right-key");
  EXPECT_FALSE(XXTEAStringDecrypt(cipher, "wrong-key"));
  std::string flipped = cipher;
  // Flips a single bit in the last word.
  flipped[flipped.size() - 1] ^= 0x40;
  EXPECT_FALSE(XXTEAStringDecrypt(flipped, "right-key"));
  // Cutting off a whole word leaves a multiple of four bytes, so this refusal cannot rest on
  // alignment. The next check removes one byte and does break it.
  EXPECT_FALSE(XXTEAStringDecrypt(cipher.substr(0, cipher.size() - 4), "right-key"));
  EXPECT_FALSE(XXTEAStringDecrypt(cipher.substr(1), "right-key"));
  EXPECT_FALSE(XXTEAStringDecrypt("", "right-key"));
  // One word is the empty text only.
  EXPECT_EQ(XXTEAStringDecrypt(XXTEAStringEncrypt("", "k"), "k"), std::string());
  EXPECT_FALSE(XXTEAStringDecrypt(XXTEAStringEncrypt("", "k"), "other"));
}

TEST(XxteaDecrypt, IsTheInverseOfTheCore) {
  std::mt19937 rng(9);
  uint32_t k[4];
  for (auto& w : k) w = static_cast<uint32_t>(rng());
  for (size_t n = 2; n <= 40; ++n) {
    std::vector<uint32_t> v(n);
    for (auto& w : v) w = static_cast<uint32_t>(rng());
    std::vector<uint32_t> orig = v;
    xxteaEncrypt(v.data(), n, k);
    // Without this, two functions that did nothing would pass the round trip. Both work in place,
    // hence the copy in orig.
    EXPECT_NE(v, orig);
    xxteaDecrypt(v.data(), n, k);
    EXPECT_EQ(v, orig) << n;
  }
}

TEST(XxteaEncryptWithKey, WritesAtLeastFourWordsInLowercaseHex) {
  uint32_t key[8];
  for (int i = 0; i < 8; ++i) key[i] = constants::kPasswordKey[i];
  struct Case {
    // Eight digits per word, with at least four words: 15 bytes are filled up to 32 digits, and 17
    // bytes need five words, so 40.
    size_t in, digits;
  } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 32}, {17, 40}, {20, 40}, {21, 48}, {64, 128}};
  for (const auto& c : cases) {
    std::string out = xxteaEncryptWithKey(std::string(c.in, 'p'), key);
    EXPECT_EQ(out.size(), c.digits) << c.in;
    EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // No length word: a text and the same text with zero bytes appended up to
  // the block size encipher alike.
  EXPECT_EQ(xxteaEncryptWithKey("pw", key), xxteaEncryptWithKey(std::string("pw\0\0", 4), key));
  // Words 4 to 7 never take part.
  uint32_t other[8];
  std::copy(key, key + 8, other);
  other[5] ^= 0xFFFFFFFFu;
  EXPECT_EQ(xxteaEncryptWithKey("password", key), xxteaEncryptWithKey("password", other));
  // The counterpart to the check above: a one-bit change in a word that does take part must show
  // in the output.
  other[1] ^= 1;
  EXPECT_NE(xxteaEncryptWithKey("password", key), xxteaEncryptWithKey("password", other));
}

TEST(XXTEAEncrypt, KeysWordZeroWithTheMinuteOfTheCorrectedClock) {
  auto withMinute = [](int64_t minutes) {
    uint32_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = constants::kPasswordKey[i];
    // Rebuilds the expected key: word 0 is the minute times the multiplier, cut to 32 bits, and
    // the others stay as in kPasswordKey. The cast to unsigned makes the wrap-around well defined.
    key[0] = static_cast<uint32_t>(static_cast<uint64_t>(minutes) * constants::kTimeKeyMultiplier);
    return xxteaEncryptWithKey("secret-pw", key);
  };
  // The comparison holds only if both calls fall within one minute, so a run that crosses a
  // boundary is repeated, up to three times.
  for (int tries = 0; tries < 3; ++tries) {
    int64_t before = std::time(nullptr);
    std::string got = XXTEAEncrypt("secret-pw", 0);
    std::string again = XXTEAEncrypt("secret-pw", 0);
    int64_t after = std::time(nullptr);
    if (before / 60 != after / 60) continue;  // crossed a minute; try again
    EXPECT_EQ(got, withMinute(before / 60));
    EXPECT_EQ(got, again);
    break;
  }
  // Minutes truncate toward zero: a corrected clock of -30 s and one of
  // +30 s are both minute 0.
  int64_t now = std::time(nullptr);
  // Subtracting now + 30 from the clock leaves about -30, and -30 / 60 is 0 in C++. Rounding down
  // would give minute -1 and another key.
  EXPECT_EQ(XXTEAEncrypt("secret-pw", now + 30), withMinute(0));
  EXPECT_EQ(XXTEAEncrypt("secret-pw", now - 30), withMinute(0));
  // Another minute, another key.
  EXPECT_NE(XXTEAEncrypt("secret-pw", now - 90), XXTEAEncrypt("secret-pw", now - 30));
}

}  // namespace
}  // namespace crypto
