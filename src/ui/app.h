// The window application: the window's state as plain data and every
// window-side operation (user actions, reports from the authentication
// module, portal settings, server assets, the update dialogs).
//
// The ImGui view (view.cpp) only draws this state and turns clicks into calls
// of these operations, so every behaviour here can be tested without a window.
//
// Threading: the state below belongs to the UI thread (the thread that made
// the App). Background tasks change it only through onUi()/ui::post(), which
// run closures on the UI thread in the order they were posted. The operations
// marked "any thread" do that themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/callback.h"
#include "auth/module.h"
#include "common/result.h"
#include "image/decode.h"
#include "common/tasks.h"
#include "config/config.h"
#include "discovery/probes.h"
#include "session/policy.h"
#include "session/status_texts.h"
#include "ui/dispatch.h"

namespace platform {
class Tray;
}

namespace ui {

// ---- colours (RGBA bytes) ----
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};
inline constexpr Color kIdleGrey{204, 204, 204, 255};
inline constexpr Color kBusyAmber{255, 204, 0, 255};
inline constexpr Color kFailureRed{255, 0, 0, 255};
inline constexpr Color kOnlineGreen{0, 204, 0, 255};
inline constexpr Color kTitleBlue{51, 102, 204, 255};

// ---- widgets as data ----

// A single-line text field (or a masked one when password is set).
struct Entry {
  std::string text;
  std::string placeholder;
  bool enabled = true;
  bool visible = true;
  bool password = false;

  void SetText(std::string t) { text = std::move(t); }
  void Enable() { enabled = true; }
  void Disable() { enabled = false; }
};

// A check box. SetChecked runs onChanged exactly when the value changes; the
// view calls the same setter when the user clicks.
struct Check {
  std::string label;
  bool checked = false;
  bool visible = true;
  std::function<void(bool)> onChanged;

  void SetChecked(bool v) {
    if (v == checked) return;
    checked = v;
    if (onChanged) onChanged(v);
  }
};

// A radio group laid out side by side. SetSelected runs onChanged exactly when
// the selection changes (selecting the current choice again runs nothing).
// SetOptions replaces the offered choices and leaves the selection as it is;
// a caller that wants another selection sets it afterwards.
struct RadioGroup {
  std::vector<std::string> options;
  std::string selected;  // empty: nothing selected
  std::function<void(const std::string&)> onChanged;

  void SetSelected(const std::string& v) {
    if (v == selected) return;
    selected = v;
    if (onChanged) onChanged(v);
  }
  void SetOptions(std::vector<std::string> o) { options = std::move(o); }
};

enum class Importance { None, High, Danger, Warning };
enum class ButtonIcon { None, Confirm, Cancel };

struct Button {
  std::string label;
  bool enabled = true;
  Importance importance = Importance::None;
  ButtonIcon icon = ButtonIcon::None;
  std::function<void()> onTapped;

  void Enable() { enabled = true; }
  void Disable() { enabled = false; }
};

struct Label {
  std::string text;
  bool visible = true;

  void SetText(std::string t) { text = std::move(t); }
  void Show() { visible = true; }
  void Hide() { visible = false; }
};

// A decoded picture (RGBA, 8 bits per channel, rows top to bottom); every
// picture the window shows is decoded by image::DecodePNG.
using Image = image::Image;

// Named bytes, as an icon is handed to the window ("icon.png",
// "server_icon.png").
struct Resource {
  std::string name;
  std::string bytes;
};

// The first row of the window: the bold blue title text, or a logo image
// drawn with "contain" fill (scaled to fit its box, aspect kept) in a box of
// at least kMinWidth x kMinHeight, centred.
struct TitleBar {
  static constexpr float kMinWidth = 260;
  static constexpr float kMinHeight = 64;
  std::string text = "上网认证";
  std::optional<Image> logo;
};

// One row of a form dialog.
struct FormRow {
  std::string label;
  Entry entry;
};

// An open dialog, drawn over the window. Dialogs stack: the newest is on top
// and answered first.
struct Dialog {
  enum class Kind { Information, Error, Confirm, Form };
  uint64_t id = 0;
  Kind kind = Kind::Information;
  std::string title;          // Error: "Error"
  std::string message;        // Information, Error, Confirm
  std::string confirmText;    // "OK" / "Yes" / the form's confirm text
  std::string dismissText;    // Confirm: "No"; Form: its dismiss text; else empty
  std::vector<FormRow> rows;  // Form only; holds the typed texts when answered
  // Runs on the UI thread when the dialog is answered: confirmed is true for
  // "OK", "Yes" or the form's confirm button.
  std::function<void(bool confirmed, const std::vector<FormRow>& rows)> onClose;
};

// What tests and tools may change when making an App.
struct AppOptions {
  auth::Timings timings{};
  std::string configKey;  // empty: build::kConfigKey
  // The pauses before logging in again while 自动登录 is ticked.
  session::Durations relogin{};
  // The pauses before searching for the portal again when a search found
  // nothing and nothing is saved (firstPause doubling up to maxPause): a
  // machine started before its cable is in finds the portal later.
  session::Durations discoveryRetry{};
};

class App : public auth::Callback {
 public:
  App(std::string version, std::string platformType, const AppOptions& opts);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- window construction and the event loop ----
  void buildUI();
  // Installs the tray, starts discovery when "Portal" is selected, shows
  // the window and runs the loop. Returns never: quitting from the tray ends
  // the process with status 0. minimized (--minimized): the window stays in
  // the tray, never made until 显示主界面, where a panel shows the tray;
  // elsewhere it starts minimised.
  void Run(bool minimized = false);
  // How long --minimized waits to learn whether a panel shows the tray.
  static constexpr std::chrono::milliseconds kTrayAnswerWait{3000};
  void setupTray();
  // What a start does besides showing the window: the portal search when
  // "Portal" is selected, the login of 自动登录 (loginAtStart), and the
  // autostart entry kept on this program (keepStartEntryCurrent).
  void onStart();
  // Starts discoverPortalServer on one of the App's tasks when "Portal" is
  // selected; true when it did.
  bool startDiscoveryIfPortal();
  // With 自动登录 and a saved password, logs in without a click: the link
  // methods at once, Portal once the search or the saved setting has put
  // its server in the field (applyPortalInfo). Then the re-login policy
  // follows the session as after a click.
  void loginAtStart();
  // While 开机启动 is saved on: an autostart entry that starts another
  // program (this one was moved by an update or an installer) is written
  // again for this one, on a task.
  void keepStartEntryCurrent();

  // ---- user actions and status ----
  void loadConfig();
  // Copies the fields into the record and has it written in the background.
  void saveConfig();
  // Writes the record (or removes the file) on a task, never on the UI
  // thread; only the newest request is carried out. onError runs on the
  // task with the write's error.
  enum class StoreAction { Save, Remove };
  void storeSettings(StoreAction action, std::function<void(const std::string&)> onError);
  void onLogin();
  // done, when given, learns on the UI thread whether the logoff ended the
  // session: nothing when it did (or there was none to end), else why not.
  void onLogout(std::function<void(const common::MaybeError&)> done = {});
  // The module's login state, as the buttons should show it.
  int64_t moduleStatus() const;
  // The auth module's settings for a login now: the server field (its port and
  // scheme those of the applied portal setting while the field shows it),
  // the chosen method and the saved AC ID.
  auth::Settings loginSettings();
  void onClearConfig();
  void setStatus(const std::string& text, Color colour);  // any thread

  // ---- reports of the authentication module (any thread) ----
  void OnError(int code, const std::string& message) override;
  void OnLoginSuccess(int code, const std::string& message) override;
  void OnLogoutSuccess(int code, const std::string& message) override;
  void OnStatus(const std::string& message) override;

  // ---- portal settings in the window (app_portal.cpp) ----
  void discoverPortalServer();
  void useFallbackPortalConfig();
  void showPortalManualDialog();
  void applyPortalInfo(std::optional<discovery::PortalDiscoveryInfo> info);

  // ---- what is kept of a portal logged in to (app_trust.cpp) ----
  // The saved portal when a login there has succeeded and it is not found;
  // any thread.
  std::optional<discovery::PortalDiscoveryInfo> trustedPortalOtherThan(const discovery::PortalDiscoveryInfo& found);
  // Keeps using saved and asks whether found should replace it.
  void askToSwitchPortal(const discovery::PortalDiscoveryInfo& saved, const discovery::PortalDiscoveryInfo& found);
  // The public key an https portal's certificate must carry (empty: none
  // remembered yet).
  std::string pinnedKeyFor(const discovery::PortalDiscoveryInfo& p);
  // UI thread, after a login succeeded: the applied portal is now one
  // logged in to, and an https portal's key is remembered.
  void rememberTrustedPortal();
  // UI thread, after a login refused a changed certificate key.
  void offerNewServerKey();

  // ---- server assets and update (app_assets.cpp, app_update.cpp) ----
  void downloadAssets(const std::string& scheme, const std::string& server, int64_t port);
  void maybeApplyLogo();
  void rebuildTitleBar(const std::string& path);
  void downloadLogo(const std::string& scheme, const std::string& server, int64_t port);
  void downloadAppIcon(const std::string& scheme, const std::string& server, int64_t port);
  void fetchAuthTypeSetting(const std::string& scheme, const std::string& server, int64_t port);
  void applyAuthTypeButtons(const std::string& value);
  void checkForUpdate(const std::string& scheme, const std::string& server, int64_t port);

  // ---- dialogs (any thread; shown over the main window) ----
  void showInformation(const std::string& title, const std::string& message);
  void showError(const std::string& message);  // title "Error", one "OK"
  void showConfirm(const std::string& title, const std::string& message,
                   std::function<void(bool confirmed)> onAnswer);  // "No" / "Yes"
  void showConfirm(const std::string& title, const std::string& message, const std::string& confirmText,
                   const std::string& dismissText, std::function<void(bool confirmed)> onAnswer);
  void showForm(const std::string& title, const std::string& confirmText, const std::string& dismissText,
                std::vector<FormRow> rows,
                std::function<void(bool confirmed, const std::vector<FormRow>& rows)> onClose);
  // Answers the top dialog (the view's buttons, and tests). UI thread.
  void answerDialog(bool confirmed);

  // ---- title bar and icons (any thread) ----
  void setTitleBar(TitleBar tb);
  void setAppIcon(Resource icon);
  void setWindowIcon(Resource icon);

  // ---- the window (any thread) ----
  void showWindow();  // shows it and asks for the input focus
  void hideWindow();

  // ---- closing and the tray (app_tray.cpp; UI thread) ----
  // The window's close button. With a tray on screen the window goes there;
  // without one a hidden window could never come back, so a dialog asks:
  // "退出" quits (quitApp), "最小化" asks the host to minimise it.
  void onWindowClose();
  // Ends the process with status 0. A session online or a login running is
  // logged off first; the quit follows its outcome, or kQuitLogoutWait,
  // whichever comes first, and the window keeps drawing meanwhile.
  void quitApp();
  static constexpr std::chrono::seconds kQuitLogoutWait{5};
  // Shows the status on the tray: its icon's colour, its tooltip, and which
  // of its 登录 / 注销 can be chosen.
  void updateTray();
  // The tray's 登录: the saved account and password, through the form and
  // the login the 登录 button starts. Does nothing without both saved.
  void loginFromTray();
  // The saved account and password a tray 登录 would use, when both are.
  bool savedCredentials(std::string* account = nullptr, std::string* password = nullptr);
  // The positions of the tray menu's items (setupTray).
  enum TrayItemIndex : size_t { kTrayShow = 0, kTrayLogin = 1, kTrayLogout = 2 };

  // ---- the online time (UI thread) ----
  // Sets onlineTimeLabel to the time online at now ("在线时长: hh:mm:ss");
  // nothing while offline. The window calls it before each frame.
  void refreshOnlineTime(std::chrono::steady_clock::time_point now);
  // How long from now until the shown online time changes; none while
  // offline. The window wakes for it only while it is shown.
  std::optional<std::chrono::steady_clock::duration> untilOnlineTimeTick(
      std::chrono::steady_clock::time_point now) const;
  // A desktop notification, only while the window is hidden: otherwise the
  // window itself says it.
  void notifyIfHidden(const std::string& title, const std::string& body);

  // Runs fn at once when called on the UI thread, else posts it.
  static void onUi(std::function<void()> fn);

  // ---- state (UI thread) ----
  const std::string version;
  const std::string platformType;

  TitleBar titleBar;
  uint64_t titleBarRevision = 0;  // bumped by setTitleBar; the view re-uploads the logo
  Entry serverEntry;
  Entry accountEntry;
  Entry passwordEntry;
  Check savePwdCheck;
  Check autoLoginCheck;
  Check startWithSystemCheck;  // 开机启动: the system's autostart entry
  RadioGroup protocolRadio;
  Label statusLabel;
  Label infoLabel;
  Label trafficLabel;
  Label onlineTimeLabel;
  Label footerLabel;
  Button loginBtn;
  Button logoutBtn;
  Button clearBtn;
  Color statusColor = kIdleGrey;  // the status dot
  // The last portal setting applied to the window; its port and scheme count
  // only while the server field still shows it (ServerFieldText).
  std::optional<discovery::PortalDiscoveryInfo> appliedPortal;

  std::string windowTitle = "上网认证";
  bool windowShown = false;
  uint64_t windowFocusRequests = 0;    // bumped by showWindow; the view focuses
  uint64_t windowIconifyRequests = 0;  // bumped by "最小化"; the host minimises
  Resource appIcon;
  Resource windowIcon;  // empty bytes: the window shows appIcon
  uint64_t iconRevision = 0;

  std::vector<Dialog> dialogs;  // bottom to top

  // ---- auth module and settings ----
  std::unique_ptr<auth::AuthModule> authModule;
  config::ConfigManager configMgr;
  std::mutex cfgMu;  // guards cfg; never held across a file write
  std::optional<config::Config> cfg;
  std::atomic<bool> isLoggingIn{false};
  std::atomic<bool> assetsDownloaded{false};

  std::unique_ptr<platform::Tray> tray;  // none when the system has no tray
  // Ends the process when quitApp is done; empty: platform::ExitProcess(0).
  // Tests put their own here.
  std::function<void()> exitProcess;

 private:
  uint64_t nextDialogId_ = 1;
  void pushDialog(Dialog d);

  // The checks and the start of a login with what the form holds; false
  // when it did not start (a dialog says why).
  bool beginLogin();

  // ---- logging in again while 自动登录 is ticked (app_relogin.cpp) ----
  // UI thread. A login the user started is followed by the session policy
  // the console mode follows too: a session that drops or a login that
  // fails for a passing reason is tried again after its pause; a refused
  // password, 注销 or unticking 自动登录 ends it.
  void startPolicy();
  void stopPolicy();
  // A login that loginAtStart left for the portal setting.
  bool loginAtStartPending_ = false;
  void policyEvent(const session::Event& e);
  void armRelogin(session::TimePoint at);
  struct ReloginTimer {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t armed = 0;  // moves on with every arming and every stop
    bool ending = false;
  };
  const session::Durations reloginDurations_;
  std::optional<session::Policy> policy_;
  const std::shared_ptr<ReloginTimer> reloginTimer_ = std::make_shared<ReloginTimer>();
  // Searching again for a portal nobody has given yet (app_portal.cpp).
  // Called on the search's task; the pause grows with every search that
  // finds nothing and the manual form is shown after the first one only.
  void searchAgainLater();
  const session::Durations discoveryRetry_;
  session::Duration discoveryPause_;    // the search's tasks only, one after the other
  bool manualPortalFormShown_ = false;  // UI thread
  // The manual portal form (rows as they are shown) and its answer.
  void showManualPortalForm(std::vector<FormRow> rows);
  void answerManualPortal(bool confirmed, const std::vector<FormRow>& rows);

  // ---- the check boxes (app_checks.cpp) ----
  void buildChecks();
  // A box the user (or code acting for the user) changed: the record has
  // it, and the settings file has it too, at once, so a client ended by a
  // signal keeps it. Not while loadConfig or 清除配置 set the boxes from a
  // record (settingBoxes_).
  void boxChanged();
  bool settingBoxes_ = false;
  // Writes or removes the autostart entry on a task; the last wish wins.
  void applyStartWithSystem(bool on);
  std::mutex startEntryMu_;                // one entry write at a time
  std::atomic<int> startEntryWanted_{-1};  // 1 on, 0 off, -1 nothing left to do

  // After a report has set the window (app_tray.cpp): the notification
  // while hidden, and the quit that waited for a logoff's outcome.
  void reported(bool error, const std::string& message);
  void finishQuit();
  std::mutex storeMu_;  // one settings write at a time
  // Moves on with every write asked for; a write whose ticket is no longer
  // the last one gives way to the newer one.
  std::atomic<uint64_t> storeTicket_{0};
  // When the session now online began; none while offline.
  std::optional<std::chrono::steady_clock::time_point> onlineSince_;
  void setOnline(bool online);
  bool logoutAsked_ = false;                                   // 注销 was pressed: its outcome is no news
  std::function<void(const common::MaybeError&)> logoffDone_;  // of the logoff under way
  bool closeDialogOpen_ = false;                               // one "关闭窗口" dialog at a time
  bool quitting_ = false;                                      // quitApp waits for a logoff's outcome
  std::string trayShows_;                                      // what updateTray last handed the tray
  // Ends the wait of quitApp's timer task early.
  struct QuitWait {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
  };
  std::shared_ptr<QuitWait> quitWait_;

  // Last, so the background tasks are joined before anything they use goes.
  common::TaskGroup tasks_;
};

// "在线时长: hh:mm:ss" for a time online (hours past 99 get more digits).
std::string OnlineTimeText(std::chrono::seconds online);

// The server field's text for a portal setting: the port only when it is not
// one a URL implies.
std::string ServerFieldText(const discovery::PortalDiscoveryInfo& info);

std::unique_ptr<App> NewApp(const std::string& version, const std::string& platformType, const AppOptions& opts = {});

}  // namespace ui
