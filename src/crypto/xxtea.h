// The block cipher of the portal protocol: XXTEA's delta, round count, key
// schedule and update order, with the protocol's own mixing function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace crypto {

// v holds n >= 1 words and is enciphered in place; k holds at least 4 words.
void xxteaEncrypt(uint32_t* v, size_t n, const uint32_t* k);

// The inverse of xxteaEncrypt for n >= 2. Only the bundled server and the
// tests use it: the client never deciphers. A single word cannot be undone
// in general and is left unchanged.
void xxteaDecrypt(uint32_t* v, size_t n, const uint32_t* k);

// Bytes packed little-endian with the length in the last word.
std::vector<uint32_t> stringToLong(std::string_view text);

// Enciphers text under key (first 16 bytes, zero padded). The error is
// always empty; it is kept so callers pass a cipher failure on unchanged.
std::string XXTEAStringEncrypt(std::string_view text, std::string_view key, common::MaybeError* err = nullptr);

// The inverse of XXTEAStringEncrypt, for the server and the tests: none when
// the length word does not fit the data.
std::optional<std::string> XXTEAStringDecrypt(std::string_view cipher, std::string_view key);

// Minute-keyed password cipher, lowercase hex.
std::string XXTEAEncrypt(std::string_view text, int64_t timeDiff);
std::string xxteaEncryptWithKey(std::string_view text, const uint32_t key[8]);

}  // namespace crypto
