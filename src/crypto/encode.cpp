#include "crypto/encode.h"

#include <openssl/evp.h>

#include <ctime>

#include "common/strings.h"
#include "common/utf8.h"
#include "crypto/base64.h"
#include "crypto/constants.h"

namespace crypto {

namespace {

// XOR of data with key taken cyclically; the result keeps data's length.
std::string xorCyclic(std::string_view data, std::string_view key) {
  std::string out(data.size(), '\0');
  if (key.empty()) return out;
  for (size_t i = 0; i < data.size(); ++i) {
    out[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ static_cast<unsigned char>(key[i % key.size()]));
  }
  return out;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), buf, &len, md, nullptr) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(buf), len);
}

int64_t correctedUnixTime(int64_t timeDiff) {
  // Wrapping subtraction: the clock correction comes from a server answer.
  return static_cast<int64_t>(static_cast<uint64_t>(std::time(nullptr)) - static_cast<uint64_t>(timeDiff));
}

}  // namespace

std::string MirnEncodeAccount(std::string_view account, int64_t kind) {
  if (kind <= 0 || account.empty()) return std::string(account);
  switch (kind) {
    case 1: return mirnEncodeAccountV1(account);
    case 2: return mirnEncodeAccountV2(account);
    case 3: return mirnEncodeAccountV3(account);
    case 4: return mirnEncodeAccountV4(account);
    default: return std::string(account);
  }
}

// Kind 1: XOR with the key text "<constant in decimal>#<account>", taken
// cyclically. The constant comes first on purpose: were the account at the
// front, every account byte would meet itself and the result would be all
// zeros. With this order the server recovers the account left to right (the
// first bytes are keyed by the known constant, every later one by an account
// byte already recovered).
std::string mirnEncodeAccountV1(std::string_view account) {
  std::string key = std::to_string(constants::kAccountKind1Constant);
  key.push_back('#');
  key.append(account);
  return xorCyclic(account, key);
}

// Kind 2: XOR with the account's characters in reverse order.
std::string mirnEncodeAccountV2(std::string_view account) {
  std::u32string runes;
  for (size_t i = 0; i < account.size();) runes.push_back(common::utf8::Next(account, i));
  std::string key;
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) common::utf8::Append(key, *it);
  if (account.empty() || key.empty()) return std::string();
  return xorCyclic(account, key);
}

// Kind 3: XOR with the first 8 hex digits of the account's MD5.
std::string mirnEncodeAccountV3(std::string_view account) {
  if (account.empty()) return std::string();
  std::string key = GetBufferMD5String(account).substr(0, 8);
  return xorCyclic(account, key);
}

// Kind 4: kind 1 written in kind 4's Base64 alphabet.
std::string mirnEncodeAccountV4(std::string_view account) {
  return base64EncodeWithTable(mirnEncodeAccountV1(account), constants::kAccountKind4Alphabet);
}

std::string MirnEncodeTimeDynamicKey(std::string_view text, int64_t timeDiff) {
  if (text.empty()) return std::string();
  uint64_t t = static_cast<uint64_t>(correctedUnixTime(timeDiff));
  uint32_t k = static_cast<uint32_t>(t * constants::kTimeKeyMultiplier + constants::kTimeKeyAddend);
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char kb = static_cast<unsigned char>(k >> (8 * (i % 4)));
    out[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^ kb);
  }
  return out;
}

std::string Md5ChapHex(std::string_view challenge, int64_t id, std::string_view password) {
  std::string input;
  input.reserve(1 + password.size() + challenge.size());
  input.push_back(static_cast<char>(static_cast<uint64_t>(id) & 0xFF));
  input.append(password);
  input.append(challenge);
  return GetBufferMD5String(input);
}

std::string URLEncode(std::string_view data) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 3);
  for (unsigned char c : data) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ConvertIPToString(uint32_t address) {
  return common::Sprintf("%u.%u.%u.%u", (address >> 24) & 255u, (address >> 16) & 255u, (address >> 8) & 255u,
                         address & 255u);
}

std::string GetBufferMD5String(std::string_view data) { return common::HexLower(MD5Raw(data)); }

uint32_t GenerateClientTime(int64_t timeDiff) { return static_cast<uint32_t>(correctedUnixTime(timeDiff)); }

std::string MD5Raw(std::string_view data) { return digest(EVP_md5(), data); }

std::string SHA1Hex(std::string_view data) { return common::HexLower(digest(EVP_sha1(), data)); }

}  // namespace crypto
