#pragma once

#include <cstdint>

namespace auth {

// What AuthMode holds: the login form the portal server speaks, or the link
// method that replaces it.
inline constexpr int64_t kModeOlderPlain = 0;  // do_login, the password as typed (XXTEA with PasswordMode 2)
inline constexpr int64_t kModeOlderChap = 1;   // do_login, a CHAP digest of the password
inline constexpr int64_t kModePortal = 2;      // mirn_portal with the enciphered login info
inline constexpr int64_t kModeOlderXor = 3;    // do_login, the password XORed; logs off through do_radius_logout
inline constexpr int64_t kMode8021x = 4;       // wired 802.1X through the system
inline constexpr int64_t kModePPPoE = 10;      // PPPoE through the system's dialer

}  // namespace auth
