// Command line of the bundled authentication server.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace portalserver {

struct Account {
  std::string name;
  std::string password;
};

struct Options {
  std::string addr = "127.0.0.1";
  // Also listen on this IPv6 loopback address ("::1"), same TCP ports; empty:
  // IPv4 only.
  std::string addr6;
  int portalPort = 80;
  int sidePort = 8090;
  int udpPort = 3335;
  // The portal port speaks TLS; the side port takes TLS and plain HTTP alike,
  // because the client fetches some side files with the portal's scheme and
  // others always over plain HTTP.
  bool https = false;
  // The portal port takes TLS and plain HTTP alike (implies the certificate).
  // One server then serves http and https tests.
  bool dual = false;
  bool gateway = false;
  int gatewayPort = 80;
  std::vector<Account> accounts;
  // Preset names or JSON scenario texts, applied in order at start and after
  // every reset.
  std::vector<std::string> scenarios;
  std::string sucMsg = "login_ok";
  std::string acId = "1";
  std::string filesDir;  // empty: built-in side files
  std::string logFile;   // empty: no JSON-lines file
  // Where the control token is written (owner-only); empty: a file in a new
  // private directory under /tmp, named in the ready line.
  std::string controlTokenFile;
  bool verbose = false;
};

// Parses argv. On "--help" the result holds no options and *helpText is
// filled; on a bad argument the error text is returned in *error.
std::optional<Options> ParseOptions(int argc, char** argv, std::string* helpText, std::string* error);

std::string HelpText();

}  // namespace portalserver
