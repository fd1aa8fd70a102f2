// What PPPoE and wired 802.1X are driven with. On Windows the system's own
// tools do the work (rasdial, rasphone, sc, netsh); on Linux NetworkManager's
// nmcli does. Both tool sets are built everywhere and chosen at start by
// platform; tests switch to either one and put stand-in tools on PATH.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/signal.h"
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

// Sleeps for the pause unless the signal fires first; false when it fired
// (before or during the pause). A null signal never fires.
bool pauseUnlessCancelled(std::chrono::milliseconds pause, const common::Signal& cancel);

// Every tool run has a bound. rasdial, rasphone, sc and netsh have none of
// their own, and nmcli's --wait does not cover a NetworkManager that never
// answers: a tool that hangs would hold the link method's lock, and with it
// every later login and hang-up. A tool past its bound is stopped with
// everything it started (platform::RunHidden with a timeout).
struct ToolTimeouts {
  std::chrono::milliseconds dial{60000};   // a dial: rasdial with the credentials, nmcli connection up
  std::chrono::milliseconds other{20000};  // everything else: hang-ups, profiles, services, questions
};
ToolTimeouts CurrentToolTimeouts();
void SetToolTimeouts(ToolTimeouts t);
// Runs a tool hidden with the bound for a dial or for the others, stopped
// early when cancel fires.
platform::ProcessResult runDialTool(const std::string& program, const std::vector<std::string>& args,
                                    const common::Signal& cancel);
platform::ProcessResult runTool(const std::string& program, const std::vector<std::string>& args,
                                const common::Signal& cancel = nullptr);

// What a look at an established link found. Unknown: the tool could not
// tell (it did not start, timed out or failed), which is never taken for a
// drop, since a passing hitch of the tool would otherwise end a good session.
enum class LinkState { Up, Down, Unknown };
// Whether the connection of that name is still established, asked of the
// tool set's own list of active connections (nmcli's active profiles,
// rasdial's connected entries). The list is read as lines holding the name
// alone, so the system's language does not matter.
LinkState LookAtLink(const std::string& connection, const common::Signal& cancel);

// "%v" of an error text: the text, or "<nil>" when there is none.
std::string errorV(const std::string& err);
// "%v" of a list: its elements separated by blanks inside square brackets.
std::string listV(const std::vector<std::string>& items);

// ---- nmcli ----
inline constexpr const char* kNmcli = "nmcli";
// Profile names the NetworkManager tool set keeps for its connections.
inline constexpr const char* kNm8021xConnection = "tamrix-8021x";

// nmcli waits for NetworkManager without limit of its own choosing
// (activation: 90 s by default); every call that waits on the network names
// its own bound with the global option --wait, so a dial or a hang-up ends
// in known time even when nobody cancels it.
inline constexpr int kNmcliUpWaitSeconds = 30;
inline constexpr int kNmcliDownWaitSeconds = 10;
// `nmcli --wait <kNmcliDownWaitSeconds> connection down <connection>`'s arguments.
std::vector<std::string> nmcliDownArgs(const std::string& connection);

bool haveNmcli();
// The reason in the user's words for a failed nmcli run, from the texts
// NetworkManager prints; empty when nothing is recognised.
std::string nmcliReason(const std::string& output);
// One "setting.property:secret" line of an nmcli passwd-file. Backslashes,
// control characters and blanks at either end are written as backslash
// escapes, which nmcli undoes; everything else stays as it is.
std::string passwdFileLine(const std::string& key, const std::string& secret);
// Runs `nmcli --wait <kNmcliUpWaitSeconds> connection up <connection>
// passwd-file <file>`, stopped when cancel fires or at the dial's bound. The
// file holds the one secret for this activation only: it is written
// owner-only into a private directory and removed as soon as nmcli has
// ended, cancelled or not; its text is wiped from memory once written.
platform::ProcessResult nmcliUpWithSecret(const std::string& connection, const std::string& key,
                                          const std::string& secret, const common::Signal& cancel);
// Whether nmcli knows a connection profile of that name (false when the
// question was cancelled).
bool nmcliHasConnection(const std::string& connection, const common::Signal& cancel);

}  // namespace links
