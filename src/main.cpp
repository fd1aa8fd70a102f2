// Entry: the console commands that answer on standard error and end, the
// console mode (--login: the client without a window), or the window
// application. One client (window or console mode) runs per user: a later
// start asks the running one to show its window and ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_config.h"
#include "common/console.h"
#include "config/config.h"
#include "config/defaults.h"
#include "links/link_tools.h"
#include "links/pppoe.h"
#include "platform/instance.h"
#include "platform/platform.h"
#include "ui/app.h"
#include "ui/app_assets.h"
#include "console/console_mode.h"
#include "session/test_switches.h"
#include "ui/desktop.h"
#include "ui/dispatch.h"
#include "ui/fonts.h"
#include "update/updater.h"

namespace {

void printHelp() {
  common::Err(std::string("上网认证客户端 v") + build::kVersion +
              "\n"
              "用法: mirnclient [--version | --help | --install-desktop | --delete-config]\n"
              "  --version          版本信息\n"
              "  --help             帮助信息\n"
              "  --install-desktop  创建桌面快捷方式(pkexec提权)\n"
              "  --delete-config    清除已保存的配置\n"
              "  --login            无窗口登录并保持在线, Ctrl+C注销并退出\n"
              "  --method M         本次的认证方式: portal, pppoe 或 8021x\n"
              "  --server H[:P]     本次的认证服务器地址\n"
              "  --account NAME     本次的用户名\n"
              "  --password-stdin   从标准输入读取一行作为密码\n"
              "  --verbose          显示登录过程和诊断信息\n"
              "  --status           显示运行中的客户端的状态\n"
              "  --logout           注销运行中的客户端的会话\n"
              "  --quit             让运行中的客户端注销并退出, 等待它结束\n"
              "  --minimized        启动时不显示窗口, 只在托盘中运行(没有托盘时最小化)\n");
}

void printVersion() {
  common::Err(std::string("上网认证客户端 v") + build::kVersion + "\n" + "平台类型: " + build::kPlatformType + "\n");
}

// The channel of the running client. Its answers are single lines: "ok", or
// "error " and the reason.
constexpr const char* kInstanceName = platform::kClientInstanceName;
// How long a later start waits for the running client's answer. Its
// channel thread answers at once, whatever the window is doing.
constexpr int kAskMs = 5000;
// A "logout" is answered once the logoff's outcome is known: the running
// client waits for it at most kLogoffWaitMs (longer than one request's
// time-out and the console mode's stop wait), the asker a little longer.
constexpr int kLogoffWaitMs = 20000;
constexpr int kAskLogoffMs = kLogoffWaitMs + 5000;
// How long --quit waits for the client's process to end once asked: the
// window waits at most 5 s for its logoff, the console mode 12 s.
constexpr std::chrono::seconds kQuitWait{30};

// The answer to "pid": the asker waits on this process, not on the answer
// to "quit", which a client without a session may end before writing.
std::string pidAnswer() { return "ok " + std::to_string(platform::CurrentProcessId()); }

// The outcome of a logoff asked for over the channel, handed from the
// thread that learns it to the channel's thread that answers.
class LogoffOutcome {
 public:
  void Set(const common::MaybeError& err) {
    {
      std::lock_guard lk(mu_);
      if (done_) return;
      done_ = true;
      err_ = err;
    }
    cv_.notify_all();
  }
  // The channel's answer: "ok", or "error <why>".
  std::string Answer() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(kLogoffWaitMs), [&] { return done_; })) {
      return "error 注销未完成, 请查看客户端";
    }
    return err_ ? "error " + *err_ : "ok";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  common::MaybeError err_;
};

// The window, once made; the channel may take a request before that.
std::atomic<ui::App*> gApp{nullptr};

// Runs on the channel's thread: only reads the auth module's state (under its
// lock) and posts to the UI thread.
std::string answerInstanceCommand(const std::string& command) {
  if (command == "show") {
    ui::post([] {
      if (ui::App* app = gApp.load()) app->showWindow();
    });
    return "ok";
  }
  if (command == "status") {
    ui::App* app = gApp.load();
    return session::StatusAnswer(app ? app->moduleStatus() : auth::kIdle);
  }
  if (command == "logout") {
    ui::App* app = gApp.load();
    const int64_t status = app ? app->moduleStatus() : auth::kIdle;
    if (status != auth::kOnline && status != auth::kLoggingIn) return "error 当前未登录";
    // As the 注销 button: the window shows the outcome, and the asker
    // hears it once it is known.
    auto outcome = std::make_shared<LogoffOutcome>();
    ui::post([outcome] {
      if (ui::App* a = gApp.load()) {
        a->onLogout([outcome](const common::MaybeError& err) { outcome->Set(err); });
      } else {
        outcome->Set(std::string("客户端正在退出"));
      }
    });
    return outcome->Answer();
  }
  if (command == "pid") return pidAnswer();
  if (command == "quit") {
    if (!gApp.load()) return "error 客户端正在启动, 请稍后再试";
    // As 退出 in the tray's menu when no tray holds the window: a session
    // is logged off first, then the process ends.
    ui::post([] {
      if (ui::App* a = gApp.load()) a->quitApp();
    });
    return "ok";
  }
  return "error 未知命令: " + command;
}

// ---- the console mode and the commands that ask the running client ----

// The console mode of this process while it runs; the channel's thread and
// the stop request reach it under the lock.
std::mutex gConsoleMu;
console::ConsoleMode* gConsole = nullptr;

std::string answerConsoleCommand(const std::string& command) {
  std::unique_lock lk(gConsoleMu);
  if (!gConsole) return "error 客户端正在退出";
  if (command == "status") return gConsole->StatusAnswer();
  if (command == "logout") {
    // Logged off and ended, as on Ctrl+C: a console client that stayed
    // would only log in again. The answer waits for the outcome, without
    // the lock: the run ends (and lets go of gConsole) meanwhile.
    auto outcome = std::make_shared<LogoffOutcome>();
    gConsole->RequestStop([outcome](const common::MaybeError& err) { outcome->Set(err); });
    lk.unlock();
    return outcome->Answer();
  }
  if (command == "show") return "error 客户端正在控制台模式运行, 没有窗口";
  if (command == "pid") return pidAnswer();
  if (command == "quit") {
    // As Ctrl+C: logged off, then the run ends.
    gConsole->RequestStop();
    return "ok";
  }
  return "error 未知命令: " + command;
}

// A user without a settings file starts from the machine's defaults beside
// the program (config/defaults.h). Only a client that is about to read the
// settings does this, after it has become the user's one client: the
// commands that only ask the running client have no use for it.
void seedSettingsFromDefaults() {
  const std::string path = config::DefaultsPathBesideProgram();
  const config::ConfigManager mgr = config::NewConfigManager(build::kConfigKey);
  auto seeded = config::SeedSettingsFromDefaults(mgr, path);
  if (!seeded) {
    common::Err("提示: 未使用默认设置文件 " + path + ": " + seeded.error() + "\n");
    return;
  }
  // Settings that start with the system need the entry that does it, as
  // ticking 开机启动 would have written it.
  if (*seeded != config::Seeded::kWritten) return;
  auto written = mgr.Load();
  if (!written || written->StartWithSystem == 0) return;
  if (auto err = platform::SetStartWithSystem(true, platform::ExecutablePath())) {
    common::Err("提示: 无法设置开机启动: " + *err + "\n");
  }
}

int runConsole(const std::vector<std::string>& args) {
  auto opts = console::ParseConsoleOptions(args);
  if (!opts) {
    common::Err(opts.error() + "\n用法见 --help\n");
    return 2;
  }
  // Only the console mode's own lines, unless asked for more; then on the
  // same stream, so one log holds the run in order.
  common::SetDiagnostics(opts->verbose);
  common::DiagnosticsToStandardError();

  console::ConsoleMode console(*opts, session::TimingsFromEnvironment(), build::kConfigKey);
  {
    std::lock_guard lk(gConsoleMu);
    gConsole = &console;
  }
  const auto leave = [&](int status) {
    std::lock_guard lk(gConsoleMu);
    gConsole = nullptr;
    return status;
  };

  // One client per user, as the window claims it: a second one would run
  // its own heartbeat on the same account.
  // A few tries, as for the window: the other one may be just ending or
  // just starting.
  std::unique_ptr<platform::InstanceServer> instance;
  bool unchecked = false;
  for (int attempt = 0; attempt < 3 && !instance && !unchecked; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto claim = platform::ClaimInstance(kInstanceName, answerConsoleCommand);
    if (!claim.ok()) {
      common::Err("提示: 无法检查是否已有客户端在运行(" + claim.error() + ")\n");
      unchecked = true;
    } else if (*claim) {
      instance = std::move(*claim);
    } else if (platform::AskInstance(kInstanceName, "status", kAskMs)) {
      common::Err("已有客户端在运行(窗口或控制台模式), 不再启动第二个。用 --status 查看, --logout 注销。\n");
      return leave(1);
    }
  }
  if (!instance && !unchecked) {
    common::Err("已有客户端在运行, 但它没有响应。请结束该进程后重试。\n");
    return leave(1);
  }

  seedSettingsFromDefaults();
  platform::WatchStopRequests([] {
    std::lock_guard lk(gConsoleMu);
    if (gConsole) gConsole->RequestStop();
  });
  return leave(console.Run());
}

// --status: the running client's state. 0 online, 1 not, 3 none runs.
int runStatus() {
  auto answer = platform::AskInstance(kInstanceName, "status", kAskMs);
  if (!answer) {
    common::Err("没有正在运行的客户端\n");
    return 3;
  }
  const auto rest = [&](std::string_view word) {
    return answer->rfind(std::string(word) + " ", 0) == 0 ? answer->substr(word.size() + 1) : std::string();
  };
  if (answer->rfind(std::string(session::kStatusOnline) + " ", 0) == 0) {
    common::Err(rest(session::kStatusOnline) + "\n");
    return 0;
  }
  if (answer->rfind(std::string(session::kStatusOffline) + " ", 0) == 0) {
    common::Err(rest(session::kStatusOffline) + "\n");
    return 1;
  }
  common::Err(rest("error") + "\n");
  return 1;
}

// --logout: the running client logs off; without one, the saved account is
// logged off the portal.
int runLogout() {
  auto answer = platform::AskInstance(kInstanceName, "logout", kAskLogoffMs);
  if (!answer) return console::LogoutSavedAccount(build::kConfigKey);
  // The running client answers once the logoff's outcome is known.
  if (*answer != "ok") {
    common::Err((answer->rfind("error ", 0) == 0 ? answer->substr(6) : *answer) + "\n");
    return 1;
  }
  common::Err(std::string(session::kTextLoggedOut) + "\n");
  return 0;
}

// --quit: the running client (window or console mode) logs off and ends, and
// this waits for its process to be gone, so that its program file can be
// replaced (the Windows installer and uninstaller run it first). 0: it ended,
// or none ran; 1: it could not be asked or did not end in time.
int runQuit() {
  auto pid = platform::AskInstance(kInstanceName, "pid", kAskMs);
  if (!pid) {
    common::Err("没有正在运行的客户端\n");
    return 0;
  }
  int64_t id = 0;
  if (pid->rfind("ok ", 0) == 0 && pid->size() > 3 && pid->size() <= 13 &&
      pid->find_first_not_of("0123456789", 3) == std::string::npos) {
    id = std::stoll(pid->substr(3));
  }
  if (id <= 0) {
    // A client from before this command answers "unknown command".
    common::Err("运行中的客户端无法按要求退出, 请从它的托盘菜单或窗口退出后重试\n");
    return 1;
  }
  // No answer is no failure: a client with no session to log off may be
  // gone before it writes one. Its process says whether it ended.
  auto answer = platform::AskInstance(kInstanceName, "quit", kAskMs);
  if (answer && *answer != "ok") {
    common::Err((answer->rfind("error ", 0) == 0 ? answer->substr(6) : *answer) + "\n");
    return 1;
  }
  if (!platform::WaitProcessEnd(id, kQuitWait)) {
    common::Err("客户端未在" + std::to_string(kQuitWait.count()) + "秒内退出\n");
    return 1;
  }
  common::Err("客户端已退出\n");
  return 0;
}

// The window's hold on the one-client name. An update frees it for the new
// program and takes it back when the new program never answered.
std::mutex gInstanceMu;
std::unique_ptr<platform::InstanceServer> gInstance;

// How long a new program started by an update has to answer on the channel;
// ROZ_UPDATE_ANSWER_MS shortens it for the tests.
std::chrono::milliseconds updateAnswerTimeout() {
  constexpr std::chrono::milliseconds kDefault{20000};
  const std::string v = platform::Getenv("ROZ_UPDATE_ANSWER_MS");
  if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos) return kDefault;
  return std::chrono::milliseconds(std::stol(v));
}

void setUpdateInstanceHooks() {
  update::UpdateHooks h;
  h.answerTimeout = updateAnswerTimeout();
  h.releaseInstance = [] {
    std::lock_guard lk(gInstanceMu);
    gInstance.reset();
  };
  h.reclaimInstance = [] {
    std::lock_guard lk(gInstanceMu);
    if (gInstance) return;
    auto claim = platform::ClaimInstance(kInstanceName, answerInstanceCommand);
    if (claim.ok() && *claim) {
      gInstance = std::move(*claim);
    } else {
      common::Out("[Update] 无法重新取得单实例通道: " + (claim.ok() ? std::string("已被占用") : claim.error()) + "\n");
    }
  };
  ui::SetUpdateHooks(std::move(h));
}

enum class Claim { First, HandedOver, Failed };

// Makes this process the user's client, or hands over to the one that runs.
// A few tries: the other one may be just ending (the name is free again) or
// just starting (it holds the name but does not listen yet). Started by an
// update, the one that runs is the old version about to end: wait for it
// first rather than hand over to it.
Claim claimOrHandOver(std::unique_ptr<platform::InstanceServer>& server, bool afterUpdate, bool minimized) {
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
    // A start with --minimized (the autostart entry, while a client the
    // user started already runs) leaves that client's window as it is: it
    // only makes sure the client answers.
    if (minimized) {
      if (platform::AskInstance(kInstanceName, "status", kAskMs)) return Claim::HandedOver;
      continue;
    }
    if (auto answer = platform::AskInstance(kInstanceName, "show", kAskMs)) {
      if (*answer == "ok") return Claim::HandedOver;
      const std::string why =
          "已有客户端在运行, 但未能显示其窗口: " + (answer->rfind("error ", 0) == 0 ? answer->substr(6) : *answer);
      common::Err(why + "\n");
      // A window start has no terminal a person reads: say it on the desktop.
      platform::ShowNotice("上网认证", why);
      return Claim::Failed;
    }
  }
  const std::string why = "已有客户端在运行, 但它没有响应。请结束该进程后重试。";
  common::Err(why + "\n");
  platform::ShowNotice("上网认证", why);
  return Claim::Failed;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything holds a password or a session: a crash must not write
  // them into a core file.
  platform::DisableCoreDumps();
  // Only the first argument counts, and only as an exact match (--login
  // reads its own options after it).
  const std::string_view first = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  for (std::string_view command : {"-h", "--help", "-v", "--version", "--delete-config", "--install-desktop", "--login",
                                   "--status", "--logout", "--quit"}) {
    // Started from cmd or PowerShell, the answers go to that console.
    if (first == command) platform::AttachParentConsole();
  }
  // Lines end in "\n" alone, as on every platform: the console commands'
  // answers on standard error and the diagnostics on standard output.
  platform::SetBinaryStdStreams();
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
    if (arg == "--login") return runConsole(std::vector<std::string>(argv + 2, argv + argc));
    if (arg == "--status") return runStatus();
    if (arg == "--logout") return runLogout();
    if (arg == "--quit") return runQuit();
  }

  // Before anything of the window's: a second client would run its own
  // heartbeat and write the same settings and dial log.
  std::unique_ptr<platform::InstanceServer> instance;
  const bool afterUpdate = argc > 1 && std::string_view(argv[1]) == update::kStartedByUpdateArg;
  // --minimized (from an autostart entry, say): straight to the tray.
  bool minimized = false;
  for (int i = 1; i < argc; ++i) minimized = minimized || std::string_view(argv[i]) == "--minimized";
  const Claim claim = claimOrHandOver(instance, afterUpdate, minimized);
  {
    std::lock_guard lk(gInstanceMu);
    gInstance = std::move(instance);
  }
  switch (claim) {
    case Claim::First: break;
    case Claim::HandedOver: return 0;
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
  seedSettingsFromDefaults();
  setUpdateInstanceHooks();
  // The window runs with the durations the console mode does, test
  // switches included.
  const session::Timings timings = session::TimingsFromEnvironment();
  ui::AppOptions options;
  options.timings = timings.module;
  options.relogin = timings.policy;
  auto app = ui::NewApp(build::kVersion, build::kPlatformType, options);
  gApp = app.get();
  app->Run(minimized);
  return 0;
}
