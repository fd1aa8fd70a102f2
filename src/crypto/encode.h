// Account and password encodings of the portal protocol. Every function is
// pure apart from reading the clock; inputs and results are byte strings
// carried with their length (zero bytes survive).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace crypto {

std::string MirnEncodeAccount(std::string_view account, int64_t kind);
std::string mirnEncodeAccountV1(std::string_view account);
std::string mirnEncodeAccountV2(std::string_view account);
std::string mirnEncodeAccountV3(std::string_view account);
std::string mirnEncodeAccountV4(std::string_view account);

// XOR with a key derived from (unix time - timeDiff); applying it twice in the
// same second gives the input back.
std::string MirnEncodeTimeDynamicKey(std::string_view text, int64_t timeDiff);

// CHAP response (identifier, secret, challenge), lowercase hex.
std::string Md5ChapHex(std::string_view challenge, int64_t id, std::string_view password);

// Percent-encoding with lowercase hex digits; unreserved bytes stay.
std::string URLEncode(std::string_view data);

// Most significant octet first.
std::string ConvertIPToString(uint32_t address);

// MD5 as 32 lowercase hexadecimal digits.
std::string GetBufferMD5String(std::string_view data);

uint32_t GenerateClientTime(int64_t timeDiff);

// Raw 20-byte HMAC-SHA1; the message comes first, the key second.
std::string hmacSHA1(std::string_view message, std::string_view key);

// Raw digests, used by the request builders and the server.
std::string MD5Raw(std::string_view data);
std::string SHA1Hex(std::string_view data);

// Query-component escaping as HTML forms do it: unreserved bytes stay, a
// blank becomes "+", anything else "%XX" with uppercase hex digits.
std::string QueryEscape(std::string_view s);

}  // namespace crypto
