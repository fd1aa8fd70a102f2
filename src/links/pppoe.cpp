// PPPoE dialing and its diagnostic log.
//
// The dial command holds the password in its arguments; it is handed to the
// dialer as a list (never through a shell) and never logged: only the
// dialer's output and its exit error are.
#include "links/pppoe.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "common/console.h"
#include "common/strings.h"
#include "links/link_tools.h"
#include "links/wired_iface.h"
#include "platform/platform.h"

namespace links {

namespace {

// The open log, or null. Replaced only by InitPPPoELog; never freed, because
// detached tasks may still log while the process ends.
std::mutex gLogMu;
platform::LogFile* gLog = nullptr;

std::string clockText() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm tm = platform::LocalTime(secs);
  return common::Sprintf("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
}

}  // namespace

// ---- the log ----

std::string pppoeLogPath() { return platform::JoinPath({platform::TempDir(), "tamrix_logs", "pppoe_win.log"}); }

void InitPPPoELog() {
  std::string dir = platform::JoinPath({platform::TempDir(), "tamrix_logs"});
  // The file itself keeps the usual mode: no line carries a secret, and the
  // owner-only directory already keeps other users out.
  std::lock_guard<std::mutex> lock(gLogMu);
  // A log opened before is closed first: Windows would refuse to open the
  // same file again while it is held.
  delete gLog;
  gLog = platform::OpenLogFile(dir, "pppoe_win.log", 0666).release();
}

void ClosePPPoELog() {
  std::lock_guard<std::mutex> lock(gLogMu);
  delete gLog;
  gLog = nullptr;
}

void logWin(const std::string& msg) {
  common::OutLine(msg);
  std::lock_guard<std::mutex> lock(gLogMu);
  if (gLog) gLog->WriteSync(clockText() + " " + msg + "\n");
}

void silent(const std::string& program, const std::vector<std::string>& args, const common::Signal& cancel) {
  auto r = runTool(program, args, cancel);
  if (r.error.empty()) return;
  logWin("[silent] " + program + " " + listV(args) + " -> " + common::TrimSpace(r.output) + " (err=" + errorV(r.error) +
         ")");
}

// ---- dialer output ----

std::string extractError(const std::string& output) {
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = common::TrimSpace(std::string_view(output).substr(start, end - start));
    start = end + 1;
    if (common::Contains(line, "691")) return "用户名或密码错误 (691)";
    if (common::Contains(line, "651") || common::Contains(line, "619")) return "无法连接服务器";
    if (common::Contains(line, "756")) return "连接正在处理中";
  }
  return std::string();
}

// ---- phonebook ----

std::string removePBKEntry(const std::string& text, const std::string& name) {
  std::string header = "[" + name + "]\n";
  size_t begin = text.find(header);
  if (begin == std::string::npos) return text;
  size_t next = text.find('[', begin + header.size());
  if (next == std::string::npos) return text.substr(0, begin);
  return text.substr(0, begin) + text.substr(next);
}

std::string buildPBKEntry(const std::string& name) {
  return "[" + name +
         "]\n"
         "Encoding=1\n"
         "Type=5\n"
         "AutoLogon=0\n"
         "UseRasCredentials=1\n"
         "DialMode=1\n"
         "IdleDisconnectSeconds=0\n"
         "RedialCount=0\n"
         "RedialPause=0\n"
         "RedialOnLinkFailure=0\n"
         "MEDIA=rastapi\n"
         "Port=PPPoE5-0\n"
         "Device=WAN Miniport (PPPOE)\n"
         "ConnectViaModem=0\n";
}

std::vector<std::string> findPhonebookPaths() { return platform::RasPhonebookPaths(); }

std::string phonebookFilePath(const std::string& windowsPath) {
  if (platform::kIsWindows) return windowsPath;
  std::string p = windowsPath;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return !p.empty() && p[0] == '/' ? p : std::string();
}

void ensurePBK(const std::string& name) {
  auto paths = findPhonebookPaths();
  logWin("[ensurePBK] pbk路径: " + listV(paths));
  std::string header = "[" + name + "]";
  for (const auto& shown : paths) {
    std::string path = phonebookFilePath(shown);
    if (!path.empty()) platform::MakeDirs(platform::DirName(path), 0700);
    auto old = path.empty() ? common::Result<std::string>::Err("no local path") : platform::ReadFile(path);
    if (old && common::Contains(*old, header)) {
      logWin("[ensurePBK] " + name + " 已存在于 " + shown);
      continue;
    }
    std::string content =
        common::TrimSpace(removePBKEntry(old ? *old : std::string(), name)) + "\n" + buildPBKEntry(name);
    // Written to a temporary file and renamed over the phonebook, so the
    // other entries it holds are never lost to a half-written file. A failure
    // (no right to the all-users phonebook, say) is left alone: the dial then
    // relies on the other phonebook.
    if (!path.empty()) platform::WriteFileAtomic(path, content, 0644);
    logWin("[ensurePBK] 创建 " + name + " → " + shown);
  }
}

// ---- the record ----

AuthPPPoE::AuthPPPoE(LinkReports* r, std::string name, std::chrono::milliseconds pause)
    : reports(r), dialPause(pause), connName(std::move(name)) {}

bool AuthPPPoE::Connected() {
  std::lock_guard<std::mutex> lock(mu);
  return connected;
}

LinkState AuthPPPoE::LookAtLink(const common::Signal& cancel) const { return links::LookAtLink(connName, cancel); }

void AuthPPPoE::Cancel() { cancelSignal->fire(); }

common::MaybeError AuthPPPoE::cancelled() {
  logWin("[Login] " + std::string(kErrDialCancelled));
  return std::string(kErrDialCancelled);
}

common::MaybeError AuthPPPoE::Login(const std::string& account, const std::string& password) {
  std::lock_guard<std::mutex> lock(mu);
  if (cancelSignal->fired()) return cancelled();
  reports->LinkProgress("正在PPPoE拨号...");
  logWin("[Login] name=" + connName);
  if (CurrentLinkToolset() == LinkToolset::NetworkManager) return loginNetworkManager(account, password);
  return loginWindows(account, password);
}

common::MaybeError AuthPPPoE::loginWindows(const std::string& account, const std::string& password) {
  silent("rasphone.exe", {"-h", connName}, cancelSignal);
  if (!pauseUnlessCancelled(dialPause, cancelSignal)) return cancelled();
  silent("rasdial.exe", {connName, "/disconnect"}, cancelSignal);
  if (cancelSignal->fired()) return cancelled();
  ensurePBK(connName);

  std::vector<std::string> dial{connName, account, password};
  auto r = runDialTool("rasdial.exe", dial, cancelSignal);
  common::WipeString(dial[2]);
  std::string out = common::TrimSpace(r.output);
  logWin("[Login] rasdial: " + out + " err=" + errorV(r.error));
  if (r.cancelled) return cancelled();
  if (r.timedOut) return std::string("PPPoE拨号失败: 拨号程序超时未结束");
  if (!r.error.empty()) {
    bool already = common::Contains(out, "已连接") || common::Contains(out, "connected") ||
                   common::Contains(out, "已经连接") || common::Contains(out, "already");
    if (!already) {
      std::string reason = extractError(out);
      if (reason.empty()) reason = r.error;
      return "PPPoE拨号失败: " + reason;
    }
  }
  return succeed();
}

void AuthPPPoE::ensureNMProfile(const std::string& ifname, const std::string& account) {
  // The profile keeps the account but never the password: password-flags 2
  // ("not saved") makes NetworkManager ask for it at every activation, where
  // it comes from a private file for that activation only.
  if (nmcliHasConnection(connName, cancelSignal)) {
    silent(kNmcli,
           {"connection", "modify", connName, "connection.interface-name", ifname, "pppoe.username", account,
            "pppoe.password-flags", "2"},
           cancelSignal);
    logWin("[ensurePBK] " + connName + " 已存在于 NetworkManager");
    return;
  }
  if (cancelSignal->fired()) return;
  silent(kNmcli,
         {"connection", "add", "type", "pppoe", "con-name", connName, "ifname", ifname, "pppoe.username", account,
          "pppoe.password-flags", "2", "connection.autoconnect", "no"},
         cancelSignal);
  logWin("[ensurePBK] 创建 " + connName + " → NetworkManager");
}

common::MaybeError AuthPPPoE::loginNetworkManager(const std::string& account, const std::string& password) {
  if (!haveNmcli()) return std::string("PPPoE拨号失败: 未找到 nmcli (NetworkManager)，无法拨号");
  silent(kNmcli, nmcliDownArgs(connName), cancelSignal);
  if (!pauseUnlessCancelled(dialPause, cancelSignal)) return cancelled();
  // PPPoE runs over the wired interface; the same discovery as for 802.1X.
  auto iface = findPhysicalIface();
  if (!iface) return "PPPoE拨号失败: 无可用有线网卡: " + iface.error();
  ensureNMProfile(iface->Name, account);
  if (cancelSignal->fired()) return cancelled();

  auto r = nmcliUpWithSecret(connName, "pppoe.password", password, cancelSignal);
  std::string out = common::TrimSpace(r.output);
  logWin("[Login] rasdial: " + out + " err=" + errorV(r.error));
  if (r.cancelled) return cancelled();
  if (r.timedOut) return std::string("PPPoE拨号失败: 拨号程序超时未结束");
  // nmcli ends with status 0 exactly when the connection is up; its failure
  // texts ("... disconnected ...") must not be read as success.
  if (!r.error.empty()) {
    std::string reason = nmcliReason(out);
    if (reason.empty()) reason = r.error;
    return "PPPoE拨号失败: " + reason;
  }
  return succeed();
}

common::MaybeError AuthPPPoE::succeed() {
  // The dial may have ended on its own just as Cancel came: a cancelled
  // login is never reported as up.
  if (cancelSignal->fired()) return cancelled();
  connected = true;
  reports->LinkUp("PPPoE拨号成功");
  return std::nullopt;
}

common::MaybeError AuthPPPoE::Logout() {
  std::lock_guard<std::mutex> lock(mu);
  logWin("[Logout] name=" + connName);
  if (CurrentLinkToolset() == LinkToolset::NetworkManager) {
    logoutNetworkManager();
  } else {
    logoutWindows();
  }
  connected = false;
  reports->LinkDown("PPPoE已断开");
  return std::nullopt;
}

void AuthPPPoE::logoutWindows() {
  silent("rasphone.exe", {"-h", connName});
  std::this_thread::sleep_for(dialPause);
  silent("rasdial.exe", {connName, "/disconnect"});
  std::this_thread::sleep_for(dialPause);
  silent("rasdial.exe", {"/disconnect"});
}

void AuthPPPoE::logoutNetworkManager() { silent(kNmcli, nmcliDownArgs(connName)); }

}  // namespace links
