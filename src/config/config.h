// The user's settings, kept as AES-128-GCM sealed JSON in one file per user.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace config {

struct Config {
  std::string ServerIPAddress;    // "server_ip"
  std::string Account;            // "account"
  std::string Password;           // "pwd"
  int64_t SavePwd = 0;            // "save_pwd"
  std::string NextAuthServerIP;   // "next_server_ip"
  std::string NextAuthAccount;    // "next_account"
  std::string NextAuthPassword;   // "next_pwd"
  int64_t NextAuthUseSame = 0;    // "next_same"
  int64_t NextAuthSavePwd = 0;    // "next_save_pwd"
  int64_t LoginSuccMin = 0;       // "login_succ_min"
  int64_t AutoLogin = 0;          // "auto_login"
  int64_t StartWithSystem = 0;    // "start_system"
  int64_t UpdateRetryTimes = 0;   // "update_retry"
  int64_t StartMode = 0;          // "start_mode"
  std::string AuthModuleConfig;   // "auth_config"
  std::string UpdateConfig;       // "update_config"
  std::string SkinConfig;         // "skin_config"
  std::string SelectedAuthProto;  // "auth_proto"
  std::string LastNotifyMsgMd5;   // "last_notify"
  int64_t AuthMode = 0;           // "auth_mode"
  int64_t AuthServerPort = 0;     // "auth_port"
  std::string PortalACID;         // "portal_acid"
  std::string PortalServerIP;     // "portal_server_ip"
  int64_t PortalServerPort = 0;   // "portal_server_port"
  std::string WiFiBlackList;      // "wifi_blacklist"
  std::string ClientVersion;      // "client_version"
  std::string PlatformType;       // "platform_type"
  std::string CustomField1;       // "custom1"
  std::string CustomField2;       // "custom2"
  // Added after the first release, last so older files and readers are
  // untouched (a reader that does not know a key ignores it): 1 when the
  // portal of PortalServerIP answered over https.
  int64_t PortalUseHTTPS = 0;  // "portal_https"
  // 1 once a login to the portal of PortalServerIP/Port has succeeded: a
  // search that later names another server is then not taken silently.
  int64_t PortalLoginOK = 0;  // "portal_login_ok"
  // The public key of that https portal's certificate at its first
  // successful login ("sha256//" and the Base64 of the key's SHA-256); a
  // certificate with another key is refused until the user accepts it.
  std::string PortalKey;  // "portal_key"

  bool operator==(const Config&) const = default;
};

// Returned by Load when there is no file; compare with ==.
extern const std::string ErrConfigNotFound;  // "configuration not found"

Config DefaultConfig();

// Compact JSON with all 32 keys in their fixed order, and its reader.
std::string ToJSON(const Config& c);
common::Result<Config> FromJSON(std::string_view json);

class ConfigManager {
 public:
  explicit ConfigManager(const std::string& guid);
  common::Result<Config> Load() const;
  common::MaybeError Save(const Config& cfg) const;
  common::MaybeError Delete() const;

  const std::string& configDir() const { return configDir_; }
  const std::string& configFile() const { return configFile_; }

  // The private halves of the file format; public for the tests.
  common::Result<std::string> encrypt(std::string_view plain) const;
  common::Result<std::string> decrypt(std::string_view data) const;

 private:
  std::string configDir_;
  std::string configFile_;
  std::string guid_;
  // The 16-byte key of the saved password, derived when one is sealed or
  // opened: the first digest starts OpenSSL (its configuration read from
  // disk), which a start without a saved password need not wait for.
  std::string encryptKey() const;
};

ConfigManager NewConfigManager(const std::string& guid);

// Deletes the saved settings file of this build (the one the window uses,
// under the built-in key); whatever happens to it is not reported.
void DeleteSavedConfig();

// Directory of the settings file from the environment (decided once by the
// manager).
std::string getDefaultConfigDir();

}  // namespace config
