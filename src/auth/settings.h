// What a login needs to know besides the account and the password: where the
// server is, which access method and login form to use, and the protocol's
// switches. One value, handed to the module whole (AuthModule::Configure).
#pragma once

#include <cstdint>
#include <string>

#include "auth/modes.h"

namespace auth {

struct Settings {
  // ---- where ----
  // Host of the authentication server: a dotted IPv4 address, a host name or
  // an IPv6 address (without brackets).
  std::string ServerIP;
  // The port of every portal request unless CustomServerPort is set.
  int64_t ServerPort = 80;
  // When not 0, the port of every portal request in place of ServerPort.
  int64_t CustomServerPort = 0;
  // Portal requests use https (and the shared HTTPS client).
  bool UseHTTPS = false;
  // With UseHTTPS: the public key the portal's certificate must carry
  // (net::Options::pinnedPublicKey form), remembered at the first login that
  // succeeded; empty: any key, and the login learns the one it meets
  // (State::ServerKey).
  std::string PinnedKey;
  // The access controller's identifier ("ac_id").
  std::string PortalACID;

  // ---- how ----
  int64_t AuthMode = kModeOlderPlain;  // the login form, or the link method (modes.h)
  int64_t PasswordMode = 1;            // the password treatment of the older form
  int64_t ClientType = 2;              // "type" of the older forms and of the portal logout
  bool UsePPPoE = false;
  bool Use8021x = false;
  std::string MacAddr;  // sent with login requests

  // ---- switches of the older forms; the product leaves them as they are ----
  int64_t AccountEncodeIdx = 0;  // account encoding kind, 0 = unchanged
  bool AllowNatPostIP = false;   // the older forms append "&ip="
  bool DisableExpendProto = false;
  bool NotPostHostMac = false;  // login requests carry no MAC address
  bool AutoUseEncryptKeeplive = true;
  uint32_t OnlineIP = 0;  // the client's IPv4 address, a fallback for the portal form
  int64_t TimeDiff = 0;   // seconds the time-based encodings subtract from the clock

  bool operator==(const Settings&) const = default;
};

}  // namespace auth
