/*
 * Runs the command-line tools behind the links with a time bound and a cancel signal, and turns
 * what they print into states and reasons. Each run goes through runTool or runDialTool, which
 * take their bound from the shared timeouts when the run starts. The chosen tool set is shared too
 * and decides whose list LookAtLink reads. An nmcli activation passes its secret through
 * passwdFileLine into a private file that lives only for that run; on failure the callers give the
 * output to nmcliReason.
 */
#include "links/link_tools.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/strings.h"

namespace links {

namespace {
std::atomic<LinkToolset> gToolset{DefaultLinkToolset()};
// Guards both bounds together, so a reader never gets one old and one new value; the tool set is a
// single value and needs only an atomic.
std::mutex gTimeoutsMu;
ToolTimeouts gTimeouts;
}  // namespace

ToolTimeouts CurrentToolTimeouts() {
  std::lock_guard<std::mutex> lock(gTimeoutsMu);
  return gTimeouts;
}

void SetToolTimeouts(ToolTimeouts t) {
  std::lock_guard<std::mutex> lock(gTimeoutsMu);
  gTimeouts = t;
}

platform::ProcessResult runDialTool(const std::string& program, const std::vector<std::string>& args,
                                    const common::Signal& cancel) {
  return platform::RunHidden(program, args, cancel, CurrentToolTimeouts().dial);
}

platform::ProcessResult runTool(const std::string& program, const std::vector<std::string>& args,
                                const common::Signal& cancel) {
  return platform::RunHidden(program, args, cancel, CurrentToolTimeouts().other);
}

LinkToolset DefaultLinkToolset() { return platform::kIsWindows ? LinkToolset::Windows : LinkToolset::NetworkManager; }

LinkToolset CurrentLinkToolset() { return gToolset.load(); }

void SetLinkToolset(LinkToolset t) { gToolset.store(t); }

bool pauseUnlessCancelled(std::chrono::milliseconds pause, const common::Signal& cancel) {
  if (!cancel) {
    std::this_thread::sleep_for(pause);
    return true;
  }
  // Slices short enough that a cancel is seen at once, long enough not to
  // spin; the signal cannot wake a sleeper by itself.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  // A fixed end on the steady clock: slices that oversleep do not add up, and setting the system
  // time does not change the pause.
  const auto end = std::chrono::steady_clock::now() + pause;
  for (;;) {
    // Looked at before the time left, so a cancel during the last slice still gives false. A 50 ms
    // pause sleeps about 20, 20 and 10 ms.
    if (cancel->fired()) return false;
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSlice));
  }
}

std::string errorV(const std::string& err) { return err.empty() ? "<nil>" : err; }

std::string listV(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::vector<std::string> nmcliDownArgs(const std::string& connection) {
  return {"--wait", std::to_string(kNmcliDownWaitSeconds), "connection", "down", connection};
}

bool haveNmcli() { return platform::LookPath(kNmcli).ok(); }

std::string nmcliReason(const std::string& output) {
  // Only words are looked at: nmcli's texts carry D-Bus paths and UUIDs whose
  // digits could look like the dialer's error numbers.
  std::string s = common::ToLowerASCII(output);
  auto has = [&](const char* w) { return common::Contains(s, w); };
  if (has("networkmanager is not running")) return "NetworkManager 未运行";
  // Tested before the credential words: "authentication timed out" holds both and counts as an
  // unreachable server, not as a wrong password.
  if (has("supplicant took too long") || has("timed out") || has("timeout") || has("no suitable device") ||
      has("ppp service") || has("ppp failed") || has("carrier")) {
    return "无法连接服务器";
  }
  if (has("secrets were required") || has("authentication") || has("supplicant failed")) {
    return "用户名或密码错误 (691)";
  }
  return std::string();
}

std::string passwdFileLine(const std::string& key, const std::string& secret) {
  auto octal = [](unsigned char c) {
    // Room for the longest escape: backslash, three octal digits (at most 377 for a byte) and the
    // terminator.
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    return std::string(buf);
  };
  size_t first = secret.find_first_not_of(" \t");
  size_t last = secret.find_last_not_of(" \t");
  std::string out = key + ":";
  for (size_t i = 0; i < secret.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(secret[i]);
    // Blanks inside the secret stay plain: " a b " becomes "\040a b\040". In a secret of nothing
    // but blanks first is npos, and each one is escaped.
    bool edgeBlank = (c == ' ' || c == '\t') && (first == std::string::npos || i < first || i > last);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f || edgeBlank) {
      out += octal(c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('\n');
  return out;
}

platform::ProcessResult nmcliUpWithSecret(const std::string& connection, const std::string& key,
                                          const std::string& secret, const common::Signal& cancel) {
  platform::ProcessResult r;
  auto dir = platform::MakePrivateTempDir("tamrix-");
  if (!dir) {
    r.error = dir.error();
    return r;
  }
  std::string file = platform::JoinPath({*dir, "secret"});
  std::string line = passwdFileLine(key, secret);
  common::MaybeError written = platform::WriteFile(file, line, 0600);
  common::WipeString(line);
  if (written) {
    platform::RemovePrivateTempDir(*dir);
    r.error = *written;
    return r;
  }
  // With the default bounds nmcli's own 30 s wait ends before the 60 s of the dial, so it can
  // normally still print its reason before it would be stopped.
  r = runDialTool(kNmcli,
                  {"--wait", std::to_string(kNmcliUpWaitSeconds), "connection", "up", connection, "passwd-file", file},
                  cancel);
  platform::RemovePrivateTempDir(*dir);
  return r;
}

LinkState LookAtLink(const std::string& connection, const common::Signal& cancel) {
  // nmcli's terse list names one active profile per line (a colon in a name
  // would come escaped, ours have none); rasdial without arguments lists the
  // connected entries between a heading and a closing line in the system's
  // language.
  const bool nm = CurrentLinkToolset() == LinkToolset::NetworkManager;
  auto r = nm ? runTool(kNmcli, {"-t", "-f", "NAME", "connection", "show", "--active"}, cancel)
              : runTool("rasdial.exe", {}, cancel);
  if (!r.started || r.timedOut || r.cancelled || !r.error.empty()) return LinkState::Unknown;
  size_t start = 0;
  // The <= lets empty output pass once as a single empty line; after the last line start is size +
  // 1, which ends the loop.
  while (start <= r.output.size()) {
    size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    // The whole trimmed line must match, so a longer name that merely contains this one does not
    // count, and a carriage return at the line's end does no harm.
    if (common::TrimSpace(std::string_view(r.output).substr(start, end - start)) == connection) return LinkState::Up;
    start = end + 1;
  }
  return LinkState::Down;
}

bool nmcliHasConnection(const std::string& connection, const common::Signal& cancel) {
  auto r = runTool(kNmcli, {"connection", "show", connection}, cancel);
  // False also covers a question that failed, so the callers check cancel before they add a
  // profile.
  return r.started && r.error.empty();
}

}  // namespace links
