#include "crypto/xxtea.h"

#include <ctime>

#include "common/strings.h"
#include "crypto/constants.h"

namespace crypto {

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

// The protocol's mixing function: a three-term sum where published XXTEA
// XORs two sums. Client and server must agree on it bit for bit.
inline uint32_t mx(uint32_t y, uint32_t z, uint32_t sum, size_t p, uint32_t e, const uint32_t* k) {
  return ((z >> 5) ^ (y << 2)) + (((y >> 3) ^ (z << 4)) ^ (sum ^ y)) + (k[(p & 3) ^ e] ^ z);
}

uint32_t roundsFor(size_t n) { return static_cast<uint32_t>(6 + 52 / n); }

// Packs bytes little-endian into words; missing bytes count as zero.
std::vector<uint32_t> packWords(std::string_view bytes, size_t words) {
  std::vector<uint32_t> v(words, 0);
  for (size_t i = 0; i < bytes.size() && i / 4 < words; ++i) {
    v[i / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i % 4));
  }
  return v;
}

std::string unpackWords(const std::vector<uint32_t>& v) {
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(v[i / 4] >> (8 * (i % 4)));
  return out;
}

// Only key words 0 to 3 take part, so the effective key is the first 16
// bytes of the text, zero-padded.
std::vector<uint32_t> keyWords(std::string_view key) { return packWords(key.substr(0, 16), 4); }

// Word count that stringToLong gives for a text of len bytes.
size_t packedCount(size_t len) {
  size_t m = (len + 3) / 4;
  return m == 1 ? 3 : m + 1;
}

}  // namespace

void xxteaEncrypt(uint32_t* v, size_t n, const uint32_t* k) {
  if (n == 0) return;
  uint32_t sum = 0, y, z = v[n - 1];
  for (uint32_t q = roundsFor(n); q > 0; --q) {
    sum += kDelta;
    uint32_t e = (sum >> 2) & 3;
    for (size_t p = 0; p + 1 < n; ++p) {
      y = v[p + 1];
      v[p] += mx(y, z, sum, p, e, k);
      z = v[p];
    }
    y = v[0];
    v[n - 1] += mx(y, z, sum, n - 1, e, k);
    z = v[n - 1];
  }
}

// Undoes the rounds from the last update backwards. With one word the
// update reads the very word it changes, which cannot be undone in general;
// such input is left as it is (XXTEAStringDecrypt handles that case itself).
void xxteaDecrypt(uint32_t* v, size_t n, const uint32_t* k) {
  if (n < 2) return;
  uint32_t q = roundsFor(n);
  uint32_t sum = q * kDelta, y = v[0], z;
  for (; q > 0; --q) {
    uint32_t e = (sum >> 2) & 3;
    for (size_t p = n - 1; p > 0; --p) {
      z = v[p - 1];
      v[p] -= mx(y, z, sum, p, e, k);
      y = v[p];
    }
    z = v[n - 1];
    v[0] -= mx(y, z, sum, 0, e, k);
    y = v[0];
    sum -= kDelta;
  }
}

std::vector<uint32_t> stringToLong(std::string_view text) {
  std::vector<uint32_t> v = packWords(text, packedCount(text.size()));
  v.back() = static_cast<uint32_t>(text.size());
  return v;
}

std::string XXTEAStringEncrypt(std::string_view text, std::string_view key, common::MaybeError* err) {
  if (err) err->reset();
  std::vector<uint32_t> v = stringToLong(text);
  std::vector<uint32_t> k = keyWords(key);
  xxteaEncrypt(v.data(), v.size(), k.data());
  return unpackWords(v);
}

std::optional<std::string> XXTEAStringDecrypt(std::string_view cipher, std::string_view key) {
  if (cipher.empty() || cipher.size() % 4 != 0) return std::nullopt;
  size_t n = cipher.size() / 4;
  if (n == 1) {
    // Only the empty text packs into one word; check by enciphering it.
    if (XXTEAStringEncrypt("", key) == cipher) return std::string();
    return std::nullopt;
  }
  std::vector<uint32_t> v = packWords(cipher, n);
  std::vector<uint32_t> k = keyWords(key);
  xxteaDecrypt(v.data(), n, k.data());
  size_t len = v.back();
  if (len > 4 * (n - 1) || packedCount(len) != n) return std::nullopt;
  std::string plain = unpackWords(v);
  // The bytes between the text and the length word are zero when packed.
  for (size_t i = len; i < 4 * (n - 1); ++i) {
    if (plain[i] != '\0') return std::nullopt;
  }
  plain.resize(len);
  return plain;
}

std::string XXTEAEncrypt(std::string_view text, int64_t timeDiff) {
  uint32_t key[8];
  for (int i = 0; i < 8; ++i) key[i] = constants::kPasswordKey[i];
  int64_t t = static_cast<int64_t>(static_cast<uint64_t>(std::time(nullptr)) - static_cast<uint64_t>(timeDiff));
  int64_t minutes = t / 60;  // truncates toward zero
  key[0] = static_cast<uint32_t>(static_cast<uint64_t>(minutes) * constants::kTimeKeyMultiplier);
  return xxteaEncryptWithKey(text, key);
}

std::string xxteaEncryptWithKey(std::string_view text, const uint32_t key[8]) {
  size_t w = (text.size() + 3) / 4;
  if (w < 4) w = 4;
  std::vector<uint32_t> v = packWords(text, w);
  xxteaEncrypt(v.data(), v.size(), key);
  return common::HexLower(unpackWords(v));
}

}  // namespace crypto
