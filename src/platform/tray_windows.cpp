// The tray on Windows: a notification-area icon (Shell_NotifyIconW) owned by
// a hidden window on a thread of its own, with a right-click menu. Icon,
// tooltip and balloon changes are handed to that thread by message, so the
// icon handle has one owner.
#include "platform/tray.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace platform {
namespace {

const UINT kTrayMessage = WM_APP + 1;
const UINT kCloseMessage = WM_APP + 2;
const UINT kStateMessage = WM_APP + 3;
const UINT kNotifyMessage = WM_APP + 4;
const wchar_t kClassName[] = L"RozivoveruTrayWindow";
const UINT kIconId = 1;

// The window that owns the icon while it is shown, for RemoveTrayIcons.
std::atomic<HWND> shownIconOwner{nullptr};

// The icon is known to Explorer by its window and number alone, so any
// thread may take it off.
void deleteIcon(HWND owner) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = owner;
  nid.uID = kIconId;
  Shell_NotifyIconW(NIM_DELETE, &nid);
}

class WinTray : public Tray {
 public:
  WinTray(std::string title, std::string icon, std::vector<TrayItem> items, std::function<void()> onQuit)
      : title_(std::move(title)),
        icon_(std::move(icon)),
        items_(std::move(items)),
        enabled_(new std::atomic<bool>[items_.size()]),
        onQuit_(std::move(onQuit)) {
    for (size_t i = 0; i < items_.size(); ++i) enabled_[i] = items_[i].enabled;
  }

  ~WinTray() override {
    if (hwnd_) PostMessageW(hwnd_, kCloseMessage, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  bool start() {
    std::promise<bool> ready;
    auto done = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    if (!done.get()) {
      thread_.join();
      return false;
    }
    return true;
  }

  // Once the icon is added, it stays (and comes back after Explorer
  // restarts).
  bool Visible() const override { return true; }
  bool WaitUntilKnown(std::chrono::milliseconds) override { return true; }

  // The menu is made at each right-click, from the flags as they are then.
  void SetItemEnabled(size_t index, bool enabled) override {
    if (index < items_.size()) enabled_[index] = enabled;
  }

  void SetState(std::string_view iconPng, const std::string& tooltip) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pendingIcon_ = std::string(iconPng);
      tooltip_ = tooltip;
    }
    PostMessageW(hwnd_, kStateMessage, 0, 0);
  }

  void Notify(const std::string& title, const std::string& body) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      balloonTitle_ = title;
      balloonText_ = body;
    }
    PostMessageW(hwnd_, kNotifyMessage, 0, 0);
  }

 private:
  UINT quitId() const { return static_cast<UINT>(items_.size()) + 1; }

  void run(std::promise<bool>& ready) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinTray::wndProc;
    wc.hInstance = inst;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);  // fails harmlessly when already registered
    // A hidden top-level window rather than a message-only one: the menu
    // needs a window that can take the foreground.
    hwnd_ = CreateWindowExW(0, kClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, this);
    if (!hwnd_) {
      ready.set_value(false);
      return;
    }
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // Run as administrator (as PPPoE and 802.1X need), the window would not
    // hear a restarted Explorer's message, which comes from a process of
    // lower integrity, and the icon would not come back.
    if (taskbarCreated_ != 0) ChangeWindowMessageFilterEx(hwnd_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
    tooltip_ = title_;
    hicon_ = iconFromPNG(icon_);
    if (!addIcon()) {
      DestroyWindow(hwnd_);
      hwnd_ = nullptr;
      if (hicon_) DestroyIcon(hicon_);
      ready.set_value(false);
      return;
    }
    ready.set_value(true);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  bool addIcon() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = hicon_ ? hicon_ : LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    copyText(nid.szTip, tooltip());
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
    shownIconOwner = hwnd_;
    return true;
  }

  static HICON iconFromPNG(std::string& png) {
    if (png.empty()) return nullptr;
    return CreateIconFromResourceEx(reinterpret_cast<PBYTE>(png.data()), static_cast<DWORD>(png.size()), TRUE,
                                    0x00030000, 0, 0, LR_DEFAULTCOLOR);
  }

  // Copies UTF-8 text into one of the fixed wide buffers, cut to fit.
  template <size_t N>
  static void copyText(wchar_t (&dst)[N], const std::string& text) {
    std::wstring w = Widen(text);
    wcsncpy(dst, w.c_str(), N - 1);
    dst[N - 1] = L'\0';
  }

  std::string tooltip() {
    std::lock_guard<std::mutex> lock(mu_);
    return tooltip_;
  }

  // On the tray's thread: the icon and tooltip SetState left.
  void applyState() {
    std::string png;
    {
      std::lock_guard<std::mutex> lock(mu_);
      png.swap(pendingIcon_);
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    nid.uFlags = NIF_TIP;
    HICON old = nullptr;
    if (HICON icon = iconFromPNG(png)) {
      old = hicon_;
      hicon_ = icon;
      nid.uFlags |= NIF_ICON;
      nid.hIcon = hicon_;
    }
    copyText(nid.szTip, tooltip());
    Shell_NotifyIconW(NIM_MODIFY, &nid);
    if (old) DestroyIcon(old);
  }

  // On the tray's thread: the balloon Notify left.
  void showBalloon() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    nid.uFlags = NIF_INFO;
    nid.dwInfoFlags = NIIF_INFO;
    {
      std::lock_guard<std::mutex> lock(mu_);
      copyText(nid.szInfoTitle, balloonTitle_);
      copyText(nid.szInfo, balloonText_);
    }
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void removeIcon() {
    HWND owner = hwnd_;
    if (shownIconOwner.compare_exchange_strong(owner, nullptr)) deleteIcon(hwnd_);
  }

  void showMenu() {
    HMENU menu = CreatePopupMenu();
    for (size_t i = 0; i < items_.size(); ++i) {
      AppendMenuW(menu, MF_STRING | (enabled_[i].load() ? 0 : MF_GRAYED), i + 1, Widen(items_[i].label).c_str());
    }
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, quitId(), L"Quit");
    POINT pt;
    GetCursorPos(&pt);
    // Without the foreground the menu would not close when clicking
    // elsewhere.
    SetForegroundWindow(hwnd_);
    UINT id = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd_, nullptr);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    fire(id);
  }

  void fire(UINT id) {
    if (id == quitId()) {
      if (onQuit_) onQuit_();
    } else if (id >= 1 && id <= items_.size()) {
      if (enabled_[id - 1].load() && items_[id - 1].action) items_[id - 1].action();
    }
  }

  static LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
      if (msg == kTrayMessage) {
        switch (LOWORD(lp)) {
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU: self->showMenu(); return 0;
          case WM_LBUTTONDBLCLK:
          case WM_LBUTTONUP:
          case NIN_BALLOONUSERCLICK:
            // A click on the icon or on its balloon does what the first
            // menu entry does.
            self->fire(1);
            return 0;
        }
        return 0;
      }
      if (msg == self->taskbarCreated_ && self->taskbarCreated_ != 0) {
        self->addIcon();  // Explorer restarted: the icon is gone
        return 0;
      }
      if (msg == kStateMessage) {
        self->applyState();
        return 0;
      }
      if (msg == kNotifyMessage) {
        self->showBalloon();
        return 0;
      }
      if (msg == kCloseMessage) {
        self->removeIcon();
        DestroyWindow(hwnd);
        return 0;
      }
      if (msg == WM_DESTROY) {
        // Also when the window is closed from outside (a WM_CLOSE sent to
        // the process's windows): no icon without its window.
        self->removeIcon();
        if (self->hicon_) DestroyIcon(self->hicon_);
        self->hicon_ = nullptr;
        PostQuitMessage(0);
        return 0;
      }
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  std::string title_;
  std::string icon_;
  std::vector<TrayItem> items_;
  std::unique_ptr<std::atomic<bool>[]> enabled_;  // of each item; the UI thread sets them
  std::function<void()> onQuit_;
  std::thread thread_;
  HWND hwnd_ = nullptr;
  HICON hicon_ = nullptr;
  // What SetState and Notify leave for the tray's thread.
  std::mutex mu_;
  std::string tooltip_;
  std::string pendingIcon_;
  std::string balloonTitle_, balloonText_;
  UINT taskbarCreated_ = 0;
};

}  // namespace

void RemoveTrayIcons() {
  if (HWND owner = shownIconOwner.exchange(nullptr)) deleteIcon(owner);
}

std::unique_ptr<Tray> CreateTray(const std::string& title, std::string_view iconPng, std::vector<TrayItem> items,
                                 std::function<void()> onQuit) {
  auto tray = std::make_unique<WinTray>(title, std::string(iconPng), std::move(items), std::move(onQuit));
  if (!tray->start()) return nullptr;
  return tray;
}

}  // namespace platform
