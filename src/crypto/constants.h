// Fixed values of the portal protocol that the client and the bundled
// authentication server must share. Changing any of them breaks logins
// against servers that use the old values, so they are chosen once here.
#pragma once

#include <cstdint>

namespace crypto::constants {

// Alphabet of the enciphered login info ("info" field): a permutation of the
// 64 standard Base64 characters, pad "=".
inline constexpr char kLoginInfoAlphabet[] = "LVoJPiCN2R8G90yg+hmFHuacZ1OWMnrsSTXkYpUq/3dlbfKwv6xztjI7DeBE45QA";

// Alphabet of account encoding kind 4, another permutation.
inline constexpr char kAccountKind4Alphabet[] = "Zm4Xq7Wd0Kc+Ns9BvLh2Jr/F6tYgPaE1iQ8uoRn3DkM5SGyTlHfVeIxCjAbUpOzw";

// Multiplier and addend of the time-dynamic key; the multiplier is shared
// with the minute key of the older password cipher.
inline constexpr uint32_t kTimeKeyMultiplier = 0x2F6B4C1Du;
inline constexpr uint32_t kTimeKeyAddend = 0x6A09E667u;

// Account kind 1: the account XORed, cyclically, with the key text
// "<this constant in decimal>#<account>". (With the account in front the key
// would cancel every account byte and give all zeros.)
inline constexpr uint64_t kAccountKind1Constant = 20170921u;

// Fixed key of the older password cipher. Word 0 is replaced by the minute
// key on every call, so only words 1 to 3 matter; 4 to 7 complete the table.
inline constexpr uint32_t kPasswordKey[8] = {0x00000000u, 0x7A3B1C5Du, 0x19E0F2A4u, 0x5C6D8E71u,
                                             0x0B1C2D3Eu, 0x4F506172u, 0x8394A5B6u, 0xC7D8E9FAu};

// Older login form with AuthMode 3: password bytes XORed with this word,
// least significant byte first.
inline constexpr uint32_t kAuthMode3Constant = 0x5A3C96E1u;

// Heartbeat answer: the little-endian word at offset 36 of the server's
// reply when the beat belongs to no session the server knows (it logged the
// account off, or forgot it). The client's session is over then.
inline constexpr uint32_t kBeatSessionUnknown = 0xFFFFFFFFu;

}  // namespace crypto::constants
