// The access methods the window offers, and what each one means for the
// saved settings and for the auth module: one row per radio choice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/modes.h"
#include "auth/settings.h"

namespace session {

struct AccessMethod {
  std::string_view choice;  // the radio button's text
  int64_t savedMode;        // AuthMode in the settings file
  bool usePPPoE;
  bool use8021x;
  int64_t authMode;    // the auth module's AuthMode
  int64_t clientType;  // the auth module's ClientType
  bool needsServer;    // the server field is used (and must be filled in)
};

inline constexpr AccessMethod kAccessMethods[] = {
    {"Portal", 0, false, false, auth::kModePortal, 2, true},
    {"PPPoE", 1, true, false, auth::kModePPPoE, 7, false},
    {"802.1X", 4, false, true, auth::kMode8021x, 2, false},
};
inline constexpr const AccessMethod& kPortalMethod = kAccessMethods[0];

// Every method logs in with the same password mode.
inline constexpr int64_t kPasswordMode = 9002;

// The row of a radio choice; an unknown one counts as Portal.
inline const AccessMethod& AccessMethodFor(std::string_view choice) {
  for (const AccessMethod& m : kAccessMethods) {
    if (m.choice == choice) return m;
  }
  return kPortalMethod;
}

// The row of a saved mode; an unknown one counts as Portal.
inline const AccessMethod& AccessMethodForSavedMode(int64_t savedMode) {
  for (const AccessMethod& m : kAccessMethods) {
    if (m.savedMode == savedMode) return m;
  }
  return kPortalMethod;
}

// The auth module's settings that follow from the method, as the window and the
// console mode both set them before a login. An empty portalACID leaves the
// settings' as it is.
inline void ApplyAccessMethod(auth::Settings& s, const AccessMethod& method, const std::string& portalACID) {
  s.MacAddr = "00:11:22:33:44:55";
  s.UsePPPoE = method.usePPPoE;
  s.Use8021x = method.use8021x;
  s.AuthMode = method.authMode;
  s.PasswordMode = kPasswordMode;
  if (!portalACID.empty()) s.PortalACID = portalACID;
  s.ClientType = method.clientType;
}

}  // namespace session
