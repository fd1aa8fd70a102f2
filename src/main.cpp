// Entry: four console commands that answer on standard error and end, or
// the window application, which runs once per user: a later start asks the
// running one to show its window and ends.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "build_config.h"
#include "common/console.h"
#include "config/config.h"
#include "links/link_tools.h"
#include "links/pppoe.h"
#include "platform/instance.h"
#include "platform/platform.h"
#include "ui/app.h"
#include "ui/desktop.h"
#include "ui/dispatch.h"
#include "ui/fonts.h"
#include "update/updater.h"

namespace {

void printHelp() {
  common::Err(std::string("上网认证客户端 v") + build::kVersion + "\n"
      "用法: mirnclient [--version | --help | --install-desktop | --delete-config]\n"
      "  --version          版本信息\n"
      "  --help             帮助信息\n"
      "  --install-desktop  创建桌面快捷方式(pkexec提权)\n"
      "  --delete-config    清除已保存的配置\n");
}

void printVersion() {
  common::Err(std::string("上网认证客户端 v") + build::kVersion + "\n" + "平台类型: " + build::kPlatformType + "\n");
}

// The channel of the running client. Its answers are single lines: "ok", or
// "error " and the reason.
constexpr const char* kInstanceName = "rozivoveru";
// How long a later start waits for the running client's answer. Its
// channel thread answers at once, whatever the window is doing.
constexpr int kAskMs = 5000;

// The window, once made; the channel may take a request before that.
std::atomic<ui::App*> gApp{nullptr};

// Runs on the channel's thread: only posts to the UI thread.
std::string answerInstanceCommand(const std::string& command) {
  if (command == "show") {
    ui::post([] {
      if (ui::App* app = gApp.load()) app->showWindow();
    });
    return "ok";
  }
  return "error 未知命令: " + command;
}

enum class Claim { First, HandedOver, Failed };

// Makes this process the user's client, or hands over to the one that runs.
// A few tries: the other one may be just ending (the name is free again) or
// just starting (it holds the name but does not listen yet). Started by an
// update, the one that runs is the old version about to end: wait for it
// first rather than hand over to it.
Claim claimOrHandOver(std::unique_ptr<platform::InstanceServer>& server, bool afterUpdate) {
  for (int wait = 0; afterUpdate && wait < 100; ++wait) {
    auto claim = platform::ClaimInstance(kInstanceName, answerInstanceCommand);
    if (!claim.ok()) break;  // said below
    if (*claim) {
      server = std::move(*claim);
      return Claim::First;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto claim = platform::ClaimInstance(kInstanceName, answerInstanceCommand);
    if (!claim.ok()) {
      // Only someone else's files where the channel belongs get here; the
      // user still gets a client, just without the one-client check.
      common::Err("提示: 无法检查是否已有客户端在运行(" + claim.error() + ")\n");
      return Claim::First;
    }
    if (*claim) {
      server = std::move(*claim);
      return Claim::First;
    }
    if (auto answer = platform::AskInstance(kInstanceName, "show", kAskMs)) {
      if (*answer == "ok") return Claim::HandedOver;
      common::Err("已有客户端在运行, 但未能显示其窗口: " + *answer + "\n");
      return Claim::Failed;
    }
  }
  common::Err("已有客户端在运行, 但它没有响应。请结束该进程后重试。\n");
  return Claim::Failed;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines end in "\n" alone, as on every platform: the console commands'
  // answers on standard error and the diagnostics on standard output.
  platform::SetBinaryStdStreams();
  // Only the first argument counts, and only as an exact match.
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (arg == "-h" || arg == "--help") {
      printHelp();
      return 0;
    }
    if (arg == "-v" || arg == "--version") {
      printVersion();
      return 0;
    }
    if (arg == "--delete-config") {
      config::DeleteSavedConfig();
      common::Err("配置已清除\n");
      return 0;
    }
    if (arg == "--install-desktop") {
      ui::installDesktopFile();
      return 0;
    }
  }

  // Before anything of the window's: a second client would run its own
  // heartbeat and write the same settings and dial log.
  std::unique_ptr<platform::InstanceServer> instance;
  const bool afterUpdate = argc > 1 && std::string_view(argv[1]) == update::kStartedByUpdateArg;
  switch (claimOrHandOver(instance, afterUpdate)) {
    case Claim::First:
      break;
    case Claim::HandedOver:
      return 0;
    case Claim::Failed:
      // Not 0: whoever started this one must not think a client now runs
      // for them when the one that runs is stuck.
      return 1;
  }

  if (links::CurrentLinkToolset() == links::LinkToolset::NetworkManager) {
    // NetworkManager lets the user of an active session bring its
    // connections up and down: no root needed, and none asked for.
    common::Err("提示: PPPoE和802.1X认证由NetworkManager完成, 以当前用户运行即可, 无需root权限。\n");
    common::Err("  创建桌面快捷方式: ./rozivoveru --install-desktop\n");
    common::Err("\n");
  } else if (!platform::CheckAdmin()) {
    common::Err("提示: 802.1X和PPPoE认证需要管理员权限。\n请右键以管理员身份运行本程序。\n");
    common::Err("  Portal模式无需管理员权限。PPPoE/802.1X需要管理员权限。\n");
    common::Err("  创建桌面快捷方式: ./rozivoveru --install-desktop\n");
    common::Err("\n");
  }
  // Before the window exists: it reads ROZ_FONT when it sets up its fonts.
  ui::SetupFont();
  // Each run of the window starts a fresh dial log.
  links::InitPPPoELog();
  auto app = ui::NewApp(build::kVersion, build::kPlatformType);
  gApp = app.get();
  app->Run();
  return 0;
}
