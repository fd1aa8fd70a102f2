// Defaults for a machine's users: a small text file beside the program
// (defaults.ini) that the Windows installer writes for its /SERVER,
// /AUTOSTART and /AUTOLOGIN options, or an administrator puts there by hand.
// A user without a settings file starts from it: the first start of a client
// writes the user's settings file from DefaultConfig() with these fields set,
// and from then on the user's own file rules. A user who already has a
// settings file never sees it.
//
// The format, read strictly (anything else makes the whole file ignored):
//
//   ; comment lines start with ';' or '#'; blank lines are skipped
//   server=10.0.0.1:8080      host name, IPv4 address or [IPv6 address], with an optional port 1-65535
//   autostart=1               0 or 1: start with the system (the settings' StartWithSystem)
//   autologin=1               0 or 1: log in again by itself (AutoLogin)
//
// Keys are lower case and each appears at most once; blanks around keys and
// values are dropped; lines end in "\n" or "\r\n"; a UTF-8 byte order mark
// at the start is allowed (Notepad writes one). The file holds at most
// kMaxDefaultsBytes bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/config.h"

namespace config {

inline constexpr char kDefaultsFileName[] = "defaults.ini";
inline constexpr size_t kMaxDefaultsBytes = 4096;

struct Defaults {
  // The server as the settings' server field holds it: "host", "host:port",
  // "[2001:db8::1]:8443", or a bare IPv6 address without its brackets when
  // no port is given.
  std::optional<std::string> server;
  std::optional<bool> autoStart;
  std::optional<bool> autoLogin;

  bool empty() const { return !server && !autoStart && !autoLogin; }
  bool operator==(const Defaults&) const = default;
};

// The file's text read as above; the error names the line ("第3行: ...").
common::Result<Defaults> ParseDefaults(std::string_view text);

// The defaults file at path: none when there is no file there; an error when
// it cannot be read, is larger than kMaxDefaultsBytes or does not parse.
common::Result<std::optional<Defaults>> ReadDefaultsFile(const std::string& path);

// The record with the fields the defaults set.
void ApplyDefaults(const Defaults& d, Config& c);

// Where the program looks for the file: beside its own executable. Empty
// when the program's path is unknown.
std::string DefaultsPathBesideProgram();

// What SeedSettingsFromDefaults did.
enum class Seeded {
  kWritten,      // the user had no settings file: one was written from the defaults
  kHadSettings,  // the user's settings file exists (readable or not): left alone
  kNoDefaults,   // no defaults file, or one that sets nothing
};

// The user of mgr without a settings file gets one made of DefaultConfig()
// and the defaults at defaultsPath. An error when the defaults file is bad
// (nothing is written then) or the settings cannot be saved.
common::Result<Seeded> SeedSettingsFromDefaults(const ConfigManager& mgr, const std::string& defaultsPath);

}  // namespace config
