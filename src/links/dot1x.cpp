// Wired 802.1X. On Windows the wired-autoconfiguration service does the port
// authentication; this code makes sure it runs, hands it a profile with the
// credentials and asks it to reconnect. Only the trigger is reported there.
// With NetworkManager the activation is waited for, so its outcome is known
// and a failure is reported as one.
#include "links/dot1x.h"

#include "common/console.h"
#include "common/strings.h"
#include "links/link_tools.h"
#include "links/wired_iface.h"
#include "platform/platform.h"

namespace links {

namespace {

// Runs the command hidden and waits; output, status and start failures are
// of no interest here (a missing administrator right included). cancel, when
// given, stops the command.
void silent(const std::string& program, const std::vector<std::string>& args, const common::Signal& cancel = nullptr) {
  runTool(program, args, cancel);
}

}  // namespace

std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string build8021xProfile(const std::string& account, const std::string& password) {
  const char* common = "http://www.microsoft.com/provisioning/EapCommon";
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<LANProfile xmlns=\"http://www.microsoft.com/networking/LAN/profile/v1\">\n";
  x += "  <MSM>\n";
  x += "    <security>\n";
  x += "      <OneXEnforced>true</OneXEnforced>\n";
  x += "      <OneXEnabled>true</OneXEnabled>\n";
  x += "      <OneX xmlns=\"http://www.microsoft.com/networking/OneX/v1\">\n";
  x += "        <authMode>user</authMode>\n";
  x += "        <EAPConfig>\n";
  x += "          <EapHostConfig xmlns=\"http://www.microsoft.com/provisioning/EapHostConfig\">\n";
  x += "            <EapMethod>\n";
  // Type 4: EAP-MD5 Challenge (RFC 3748).
  x += std::string("              <Type xmlns=\"") + common + "\">4</Type>\n";
  x += std::string("              <VendorId xmlns=\"") + common + "\">0</VendorId>\n";
  x += std::string("              <VendorType xmlns=\"") + common + "\">0</VendorType>\n";
  x += std::string("              <AuthorId xmlns=\"") + common + "\">0</AuthorId>\n";
  x += "            </EapMethod>\n";
  x += "            <Config xmlns=\"http://www.microsoft.com/provisioning/EapHostConfig\">\n";
  x += "              <Eap xmlns=\"http://www.microsoft.com/provisioning/BaseEapConnectionPropertiesV1\">\n";
  x += "                <Type>4</Type>\n";
  x += "                <EapType>\n";
  x += "                  <UseWinLogonCredentials>false</UseWinLogonCredentials>\n";
  x += "                  <Credentials>\n";
  x += "                    <Name>" + xmlEscape(account) + "</Name>\n";
  x += "                    <Password>" + xmlEscape(password) + "</Password>\n";
  x += "                  </Credentials>\n";
  x += "                </EapType>\n";
  x += "              </Eap>\n";
  x += "            </Config>\n";
  x += "          </EapHostConfig>\n";
  x += "        </EAPConfig>\n";
  x += "      </OneX>\n";
  x += "    </security>\n";
  x += "  </MSM>\n";
  x += "</LANProfile>\n";
  return x;
}

Auth8021x::Auth8021x(LinkReports* r) : reports(r) {}

bool Auth8021x::Connected() {
  std::lock_guard<std::mutex> lock(mu);
  return connected;
}

std::string Auth8021x::IfaceName() {
  std::lock_guard<std::mutex> lock(mu);
  return ifaceName;
}

common::MaybeError Auth8021x::findWiredIface() {
  auto iface = findPhysicalIface();
  if (!iface) return "无可用有线网卡: " + iface.error();
  ifaceName = iface->Name;
  common::OutLine("[802.1X] 接口: " + iface->Name + " (MAC: " + iface->Mac + ")");
  return std::nullopt;
}

LinkState Auth8021x::LookAtLink(const common::Signal& cancel) const {
  if (CurrentLinkToolset() != LinkToolset::NetworkManager) return LinkState::Unknown;
  return links::LookAtLink(kNm8021xConnection, cancel);
}

void Auth8021x::Cancel() { cancelSignal->fire(); }

common::MaybeError Auth8021x::Login(const std::string& account, const std::string& password) {
  std::lock_guard<std::mutex> lock(mu);
  if (cancelSignal->fired()) return std::string(kErrDialCancelled);
  if (auto err = findWiredIface()) return err;
  if (cancelSignal->fired()) return std::string(kErrDialCancelled);
  if (CurrentLinkToolset() == LinkToolset::NetworkManager) return loginNetworkManager(account, password);
  return loginWindows(account, password);
}

common::MaybeError Auth8021x::loginWindows(const std::string& account, const std::string& password) {
  reports->LinkProgress("正在802.1X认证...");
  silent("sc", {"config", "dot3svc", "start=auto"}, cancelSignal);
  silent("sc", {"start", "dot3svc"}, cancelSignal);
  if (cancelSignal->fired()) return std::string(kErrDialCancelled);
  handOverProfile(account, password);
  if (cancelSignal->fired()) return std::string(kErrDialCancelled);
  silent("netsh", {"lan", "reconnect"}, cancelSignal);
  return succeed("[802.1X] Windows 认证流程已触发, 接口: " + ifaceName);
}

// The profile carries the password, so its file lives in a directory only
// this user can enter, is owner-only itself, and is removed as soon as netsh
// has read it. Its path is never printed.
void Auth8021x::handOverProfile(const std::string& account, const std::string& password) {
  auto dir = platform::MakePrivateTempDir("tamrix-");
  if (!dir) {
    common::OutLine("[802.1X] 无法写入认证配置: " + dir.error());
    return;
  }
  std::string path = platform::JoinPath({*dir, k8021xProfileFile});
  std::string profile = build8021xProfile(account, password);
  common::MaybeError written = platform::WriteFile(path, profile, 0600);
  common::WipeString(profile);
  if (written) {
    common::OutLine("[802.1X] 无法写入认证配置: " + *written);
  } else {
    // Each tag=value is one argument; the quoting of the argument list keeps
    // blanks in the path or the interface name inside it.
    silent("netsh", {"lan", "add", "profile", "filename=" + path, "interface=" + ifaceName}, cancelSignal);
  }
  platform::RemovePrivateTempDir(*dir);
}

common::MaybeError Auth8021x::loginNetworkManager(const std::string& account, const std::string& password) {
  if (!haveNmcli()) return std::string("未找到 nmcli (NetworkManager)，无法进行802.1X认证");
  reports->LinkProgress("正在802.1X认证...");
  // A profile of our own for the interface, so the user's own connection
  // profiles stay as they are. It keeps the identity, never the password
  // (password-flags 2: asked for at every activation).
  if (nmcliHasConnection(kNm8021xConnection, cancelSignal)) {
    silent(kNmcli,
           {"connection", "modify", kNm8021xConnection, "connection.interface-name", ifaceName, "802-1x.eap", "md5",
            "802-1x.identity", account, "802-1x.password-flags", "2"},
           cancelSignal);
  } else if (!cancelSignal->fired()) {
    silent(
        kNmcli,
        {"connection", "add", "type", "ethernet", "con-name", kNm8021xConnection, "ifname", ifaceName,
         "connection.autoconnect", "no", "802-1x.eap", "md5", "802-1x.identity", account, "802-1x.password-flags", "2"},
        cancelSignal);
  }
  if (cancelSignal->fired()) return std::string(kErrDialCancelled);
  auto r = nmcliUpWithSecret(kNm8021xConnection, "802-1x.password", password, cancelSignal);
  if (r.cancelled) return std::string(kErrDialCancelled);
  if (r.timedOut) return std::string("NetworkManager 超时未完成认证");
  if (!r.error.empty()) {
    std::string reason = nmcliReason(common::TrimSpace(r.output));
    return reason.empty() ? r.error : reason;
  }
  return succeed("[802.1X] NetworkManager 认证已完成, 接口: " + ifaceName);
}

common::MaybeError Auth8021x::succeed(const std::string& line) {
  // The activation may have ended on its own just as Cancel came: a
  // cancelled login is never reported as submitted or up.
  if (cancelSignal->fired()) return std::string(kErrDialCancelled);
  reports->LinkProgress("802.1X认证已提交...");
  common::OutLine(line);
  connected = true;
  reports->LinkUp("802.1X认证已提交");
  return std::nullopt;
}

common::MaybeError Auth8021x::Logout() {
  std::lock_guard<std::mutex> lock(mu);
  if (CurrentLinkToolset() == LinkToolset::NetworkManager) {
    silent(kNmcli, nmcliDownArgs(kNm8021xConnection));
  } else {
    silent("netsh", {"lan", "disconnect", ifaceName});
  }
  connected = false;
  reports->LinkDown("802.1X已断开");
  return std::nullopt;
}

}  // namespace links
