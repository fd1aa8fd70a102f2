// What PPPoE and wired 802.1X are driven with. On Windows the system's own
// tools do the work (rasdial, rasphone, sc, netsh); on Linux NetworkManager's
// nmcli does. Both tool sets are built everywhere and chosen at start by
// platform; tests switch to either one and put stand-in tools on PATH.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace links {

enum class LinkToolset {
  Windows,         // rasdial.exe, rasphone.exe, sc, netsh and the phonebook files
  NetworkManager,  // nmcli with connection profiles of its own
};

// Windows on Windows, NetworkManager everywhere else.
LinkToolset DefaultLinkToolset();
LinkToolset CurrentLinkToolset();
void SetLinkToolset(LinkToolset t);

// "%v" of an error text: the text, or "<nil>" when there is none.
std::string errorV(const std::string& err);
// "%v" of a list: its elements separated by blanks inside square brackets.
std::string listV(const std::vector<std::string>& items);

// ---- nmcli ----
inline constexpr const char* kNmcli = "nmcli";
// Profile names the NetworkManager tool set keeps for its connections.
inline constexpr const char* kNm8021xConnection = "tamrix-8021x";

bool haveNmcli();
// The reason in the user's words for a failed nmcli run, from the texts
// NetworkManager prints; empty when nothing is recognised.
std::string nmcliReason(const std::string& output);
// One "setting.property:secret" line of an nmcli passwd-file. Backslashes,
// control characters and blanks at either end are written as backslash
// escapes, which nmcli undoes; everything else stays as it is.
std::string passwdFileLine(const std::string& key, const std::string& secret);
// Runs `nmcli connection up <connection> passwd-file <file>`. The file holds
// the one secret for this activation only: it is written owner-only into a
// private directory and removed as soon as nmcli has ended.
platform::ProcessResult nmcliUpWithSecret(const std::string& connection, const std::string& key,
                                          const std::string& secret);
// Whether nmcli knows a connection profile of that name.
bool nmcliHasConnection(const std::string& connection);

}  // namespace links
