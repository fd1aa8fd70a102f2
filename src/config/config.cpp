/*
 * Turns a settings record into a sealed text file and back. Save chains ToJSON, encrypt and an
 * atomic write; Load reads the file and chains decrypt and FromJSON, and a step that fails ends
 * the chain with an error text naming it. Both JSON directions take their keys from kFields, so a
 * row there serves writer and reader alike. The two cipher methods must agree on the layout
 * (nonce, ciphertext, tag) and on the key that encryptKey derives from guid_. A manager keeps only
 * its paths and guid, so each Load reads the file anew.
 */
#include "config/config.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "common/strings.h"
#include "crypto/base64.h"
#include "crypto/encode.h"
#include "platform/platform.h"

namespace config {

const std::string ErrConfigNotFound = "configuration not found";

namespace {

constexpr char kFileName[] = "tamrix_config.dat";
constexpr char kDecryptionFailed[] = "decryption failed";
// Both sizes are part of the file format: encrypt lays the bytes out by them and decrypt cuts them
// apart again, so changing either makes existing files unreadable.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// One table drives both the writer and the reader, so the key order of the
// file is the order of these rows.
struct Field {
  // A row sets exactly one of text and number. ToJSON and FromJSON test text alone and use number
  // when it is null, so a row with neither would go through a null member pointer.
  const char* key;
  std::string Config::*text;
  int64_t Config::*number;
};

const Field kFields[] = {
    {"server_ip", &Config::ServerIPAddress, nullptr},
    {"account", &Config::Account, nullptr},
    {"pwd", &Config::Password, nullptr},
    {"save_pwd", nullptr, &Config::SavePwd},
    {"next_server_ip", &Config::NextAuthServerIP, nullptr},
    {"next_account", &Config::NextAuthAccount, nullptr},
    {"next_pwd", &Config::NextAuthPassword, nullptr},
    {"next_same", nullptr, &Config::NextAuthUseSame},
    {"next_save_pwd", nullptr, &Config::NextAuthSavePwd},
    {"login_succ_min", nullptr, &Config::LoginSuccMin},
    {"auto_login", nullptr, &Config::AutoLogin},
    {"start_system", nullptr, &Config::StartWithSystem},
    {"update_retry", nullptr, &Config::UpdateRetryTimes},
    {"start_mode", nullptr, &Config::StartMode},
    {"auth_config", &Config::AuthModuleConfig, nullptr},
    {"update_config", &Config::UpdateConfig, nullptr},
    {"skin_config", &Config::SkinConfig, nullptr},
    {"auth_proto", &Config::SelectedAuthProto, nullptr},
    {"last_notify", &Config::LastNotifyMsgMd5, nullptr},
    {"auth_mode", nullptr, &Config::AuthMode},
    {"auth_port", nullptr, &Config::AuthServerPort},
    {"portal_acid", &Config::PortalACID, nullptr},
    {"portal_server_ip", &Config::PortalServerIP, nullptr},
    {"portal_server_port", nullptr, &Config::PortalServerPort},
    {"wifi_blacklist", &Config::WiFiBlackList, nullptr},
    {"client_version", &Config::ClientVersion, nullptr},
    {"platform_type", &Config::PlatformType, nullptr},
    {"custom1", &Config::CustomField1, nullptr},
    {"custom2", &Config::CustomField2, nullptr},
    {"portal_https", nullptr, &Config::PortalUseHTTPS},
    {"portal_login_ok", nullptr, &Config::PortalLoginOK},
    {"portal_key", &Config::PortalKey, nullptr},
};

// The record's field for a key of the file: an exact match first, then one
// that differs only in letter case.
const Field* findField(std::string_view key) {
  for (const Field& f : kFields) {
    if (key == f.key) return &f;
  }
  // Only the key from the file is lowered, so this pass relies on the table's keys being in lower
  // case: "Server_IP" finds "server_ip".
  std::string lower = common::ToLowerASCII(key);
  for (const Field& f : kFields) {
    if (lower == f.key) return &f;
  }
  return nullptr;
}

// An odd length or one character outside the hex digits refuses the whole text, which is what
// sends decrypt on to Base64. "4a" gives 4 and 10, packed into 0x4A. Empty text gives an empty
// string, not nullopt.
std::optional<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// Lets encrypt and decrypt return early on an error without leaking the context.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

// FromJSON does not start from these values but from a plain Config, so a file without "auth_port"
// loads 0 there, not 80.
Config DefaultConfig() {
  Config c;
  c.SavePwd = 1;
  c.AuthServerPort = 80;
  c.PortalACID = "1";
  return c;
}

std::string ToJSON(const Config& c) {
  // The ordered type keeps keys as inserted; the library's default object type would sort them by
  // name and lose the order of the table.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const Field& f : kFields) {
    if (f.text) {
      j[f.key] = c.*f.text;
    } else {
      j[f.key] = c.*f.number;
    }
  }
  // Compact; bytes that are not UTF-8 become U+FFFD rather than failing the
  // save, so a stray byte in a carried field never loses the whole record.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

common::Result<Config> FromJSON(std::string_view json) {
  using R = common::Result<Config>;
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(json.begin(), json.end());
  } catch (const nlohmann::ordered_json::exception& e) {
    return R::Err(e.what());
  }
  Config c;
  if (j.is_null()) return R::Ok(c);  // "null" leaves the record as it is
  if (!j.is_object()) return R::Err(std::string("cannot read a JSON ") + j.type_name() + " as the settings record");
  // Keys in the order of the file, so that of two spellings of one key the
  // later one wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field* f = findField(it.key());
    if (!f) continue;  // unknown keys are ignored
    const auto& v = it.value();
    // A null value leaves the field at its initial value, just as a missing key does.
    if (v.is_null()) continue;
    if (f->text) {
      if (!v.is_string()) {
        return R::Err(std::string("cannot read a JSON ") + v.type_name() + " as text for key \"" + f->key + "\"");
      }
      c.*f->text = v.get<std::string>();
    } else {
      // The parser stores numbers without a minus sign as unsigned, so 80 takes the second branch
      // and -1 this one. 9223372036854775808 is one above the int64_t maximum and 1.5 is no
      // integer; both end as errors instead of being cut to fit.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        c.*f->number = v.get<int64_t>();
      } else if (v.is_number_unsigned() &&
                 v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        c.*f->number = static_cast<int64_t>(v.get<uint64_t>());
      } else if (v.is_number()) {
        return R::Err(std::string("number ") + v.dump() + " for key \"" + f->key + "\" is not a 64-bit integer");
      } else {
        return R::Err(std::string("cannot read a JSON ") + v.type_name() + " as a number for key \"" + f->key + "\"");
      }
    }
  }
  return R::Ok(c);
}

std::string getDefaultConfigDir() { return platform::JoinPath({platform::LocalAppDataDir(), "Tamrix"}); }

void DeleteSavedConfig() { (void)NewConfigManager(build::kConfigKey).Delete(); }

// The guid takes part in the key only, not in the path: managers with different guids point at the
// same file.
ConfigManager::ConfigManager(const std::string& guid) : guid_(guid) {
  configDir_ = getDefaultConfigDir();
  configFile_ = platform::JoinPath({configDir_, kFileName});
}

// An MD5 digest is 16 bytes, exactly an AES-128 key. The same guid gives the same key in every
// run, so a later Load can open what an earlier one saved.
std::string ConfigManager::encryptKey() const { return crypto::MD5Raw(guid_ + build::kConfigKeySuffix); }

ConfigManager NewConfigManager(const std::string& guid) { return ConfigManager(guid); }

common::Result<std::string> ConfigManager::encrypt(std::string_view plain) const {
  using R = common::Result<std::string>;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce itself is handed over in the second init call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return R::Err("cipher set-up failed");
  }
  // Holds nonce, ciphertext and tag in one buffer: 100 bytes of JSON make 12 + 100 + 16 = 128
  // bytes, written as 256 hex digits.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  // The key stays the same from save to save, and GCM loses its protection when a nonce repeats
  // under one key, so each sealing draws a new one. It sits in front of the ciphertext, where
  // decrypt finds it.
  if (RAND_bytes(u8(sealed), kNonceSize) != 1) return R::Err("no secure random data");
  std::string key = encryptKey();
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(sealed)) != 1) {
    return R::Err("cipher set-up failed");
  }
  int len = 0;
  // GCM output is as long as its input, so the ciphertext fills its part of the buffer exactly and
  // any other length counts as a failure.
  if (!plain.empty() &&
      (EVP_EncryptUpdate(ctx.get(), u8(sealed) + kNonceSize, &len, u8(plain), static_cast<int>(plain.size())) != 1 ||
       static_cast<size_t>(len) != plain.size())) {
    return R::Err("sealing failed");
  }
  int fin = 0;
  // The tag exists only after the final call, so the order of these two matters. The final call
  // adds no bytes in GCM, which leaves the place after the ciphertext free for the tag.
  if (EVP_EncryptFinal_ex(ctx.get(), u8(sealed) + kNonceSize + plain.size(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, u8(sealed) + kNonceSize + plain.size()) != 1) {
    return R::Err("sealing failed");
  }
  return R::Ok(common::HexLower(sealed));
}

common::Result<std::string> ConfigManager::decrypt(std::string_view data) const {
  using R = common::Result<std::string>;
  // Hexadecimal first; the Base64 form is read, never written.
  std::optional<std::string> raw = hexDecode(data);
  if (!raw) raw = crypto::base64DecodeWithTable(data, crypto::kStdBase64Alphabet);
  if (!raw) return R::Err(kDecryptionFailed);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return R::Err("cipher set-up failed");
  }
  // Must come before the lengths below are computed: with 20 bytes, 20 - 12 - 16 would wrap around
  // to a huge size_t. Exactly 28 bytes pass and mean an empty body.
  if (raw->size() < kNonceSize + kTagSize) return R::Err(kDecryptionFailed);
  std::string_view nonce(raw->data(), kNonceSize);
  std::string_view body(raw->data() + kNonceSize, raw->size() - kNonceSize - kTagSize);
  // A copy rather than a view, because the ctrl call below takes a writable pointer.
  std::string tag = raw->substr(raw->size() - kTagSize);
  std::string key = encryptKey();
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1) {
    return R::Err("cipher set-up failed");
  }
  std::string plain(body.size(), '\0');
  int len = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), u8(plain), &len, u8(body), static_cast<int>(body.size())) != 1) {
    return R::Err(kDecryptionFailed);
  }
  int fin = 0;
  // The final call compares the tag, so until it succeeds the decrypted bytes are unverified and
  // must not be returned. A changed byte in the file or a key from another guid ends here.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), u8(plain) + plain.size(), &fin) != 1) {
    return R::Err(kDecryptionFailed);
  }
  return R::Ok(std::move(plain));
}

// A missing file returns ErrConfigNotFound without a prefix, so a caller can tell it by == from a
// file that exists but cannot be read, opened or parsed.
common::Result<Config> ConfigManager::Load() const {
  using R = common::Result<Config>;
  if (!platform::PathExists(configFile_)) return R::Err(ErrConfigNotFound);
  auto text = platform::ReadFile(configFile_);
  if (!text) {
    // Gone between the two looks: still just "no file".
    if (!platform::PathExists(configFile_)) return R::Err(ErrConfigNotFound);
    return R::Err("read config failed: " + text.error());
  }
  auto plain = decrypt(*text);
  if (!plain) return R::Err("decrypt config failed: " + plain.error());
  auto cfg = FromJSON(*plain);
  if (!cfg) return R::Err("parse config failed: " + cfg.error());
  return cfg;
}

// Returns nullopt on success and the error text otherwise. The record is serialized and sealed in
// memory first, so a failure in either step leaves the existing file untouched.
common::MaybeError ConfigManager::Save(const Config& cfg) const {
  std::string json;
  try {
    json = ToJSON(cfg);
  } catch (const std::exception& e) {
    return std::string("marshal config failed: ") + e.what();
  }
  auto sealed = encrypt(json);
  if (!sealed) return "encrypt config failed: " + sealed.error();
  platform::MakeDirs(configDir_, 0700);  // a failure shows up as the write's error
  // A new file renamed over the old one: two saves at the same moment leave
  // one of them whole, and a crash mid-write leaves the previous file.
  if (auto err = platform::WriteFileAtomic(configFile_, *sealed, 0600)) return "write config failed: " + *err;
  return std::nullopt;
}

common::MaybeError ConfigManager::Delete() const { return platform::RemoveFile(configFile_); }

}  // namespace config
