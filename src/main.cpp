// Entry: four console commands that answer on standard error and end, or
// the window application.
#include <string>
#include <string_view>

#include "build_config.h"
#include "common/console.h"
#include "config/config.h"
#include "links/pppoe.h"
#include "platform/platform.h"
#include "ui/app.h"
#include "ui/desktop.h"
#include "ui/fonts.h"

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

  if (!platform::CheckAdmin()) {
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
  app->Run();
  return 0;
}
