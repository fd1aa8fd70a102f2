// The instance channel on Windows: a named mutex decides who is first, and
// the channel is a named pipe that only this user may open and that rejects
// clients on other machines. One pipe instance exists, kept open for the
// server's whole life, so nobody can put a pipe of their own under the name
// between two clients.
//
// Both objects carry an explicit access list: the user's SID as owner and
// the only one allowed in, and a medium integrity label. Without it an
// elevated client's objects get the administrators' default list (and the
// label of its high integrity level) and the same user's normal client can
// open neither: both would run, each with its own heartbeat.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/console.h"
#include "platform/instance.h"
#include "platform/platform.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long the server gives a connected client to send its line and read
// the answer: a client that stalls must not keep the next one waiting.
constexpr int kServeMs = 2000;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

DWORD msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

// Both names carry the user's SID: the mutex so that another user in the
// same session (runas) is not taken for a running client of this user, the
// pipe so that each user asks their own client.
std::wstring userName(const std::string& name, const std::wstring& sid) { return Widen(name) + L"-" + sid; }
std::wstring pipePath(const std::string& name, const std::wstring& sid) {
  return L"\\\\.\\pipe\\" + userName(name, sid);
}

// One overlapped read or write, waited for until the deadline or until stop
// (if given) is set; the bytes moved, 0 on failure, end, time-out or stop.
DWORD transfer(HANDLE h, bool write, void* buf, DWORD len, Clock::time_point deadline, HANDLE stop) {
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return 0;
  BOOL ok = write ? ::WriteFile(h, buf, len, nullptr, &ov) : ::ReadFile(h, buf, len, nullptr, &ov);
  DWORD n = 0;
  if (ok || ::GetLastError() == ERROR_IO_PENDING) {
    HANDLE events[2] = {ov.hEvent, stop};
    DWORD w = ::WaitForMultipleObjects(stop ? 2 : 1, events, FALSE, msLeft(deadline));
    if (w != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    if (!::GetOverlappedResult(h, &ov, &n, TRUE)) n = 0;
  }
  ::CloseHandle(ov.hEvent);
  return n;
}

std::optional<std::string> readLine(HANDLE h, Clock::time_point deadline, HANDLE stop) {
  ChannelLineReader reader;
  char buf[512];
  for (;;) {
    DWORD n = transfer(h, false, buf, sizeof buf, deadline, stop);
    if (n == 0) return std::nullopt;
    switch (reader.Add(std::string_view(buf, n))) {
      case ChannelLineReader::State::Line: return reader.line();
      case ChannelLineReader::State::TooLong: return std::nullopt;
      case ChannelLineReader::State::More: break;
    }
  }
}

bool writeAll(HANDLE h, std::string data, Clock::time_point deadline, HANDLE stop) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = transfer(h, true, data.data() + done, static_cast<DWORD>(data.size() - done), deadline, stop);
    if (n == 0) return false;
    done += n;
  }
  return true;
}

// Owner and sole grantee the user; medium label, so a normal and an elevated
// process of the user open it alike; protected, so nothing is inherited.
struct UserOnlyDescriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  explicit UserOnlyDescriptor(const std::wstring& sid) {
    const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")S:(ML;;NW;;;ME)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
      sd = nullptr;
    }
  }
  ~UserOnlyDescriptor() {
    if (sd) ::LocalFree(sd);
  }
  UserOnlyDescriptor(const UserOnlyDescriptor&) = delete;
  UserOnlyDescriptor& operator=(const UserOnlyDescriptor&) = delete;
};

// Whether the object behind h is owned by the user with this SID. Only the
// user (or an administrator) can make an object owned by the user, so a
// pipe another user made first under the name fails this.
bool ownedBy(HANDLE h, const std::wstring& sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return false;
  }
  bool same = false;
  wchar_t* text = nullptr;
  if (owner && ::ConvertSidToStringSidW(owner, &text)) {
    same = sid == text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return same;
}

class PipeServer final : public InstanceServer {
 public:
  PipeServer(HANDLE mutex, HANDLE pipe, HANDLE stop, InstanceHandler handler)
      : mutex_(mutex), pipe_(pipe), stop_(stop), handler_(std::move(handler)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~PipeServer() override {
    ::SetEvent(stop_);
    thread_.join();
    ::CloseHandle(pipe_);
    ::CloseHandle(mutex_);
    ::CloseHandle(stop_);
  }

 private:
  void serve() {
    HANDLE connected = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!connected) return;
    // A connect that keeps failing must not keep a core busy: the pause
    // grows, and the first failure of a run is said once.
    constexpr DWORD kFirstPauseMs = 50, kLongestPauseMs = 5000;
    DWORD pauseMs = 0;
    while (::WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
      OVERLAPPED ov{};
      ov.hEvent = connected;
      ::ResetEvent(connected);
      bool ready = false;
      if (::ConnectNamedPipe(pipe_, &ov)) {
        ready = true;
      } else {
        DWORD err = ::GetLastError();
        if (err == ERROR_PIPE_CONNECTED) {
          ready = true;
        } else if (err == ERROR_IO_PENDING) {
          HANDLE events[2] = {connected, stop_};
          DWORD w = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
          if (w != WAIT_OBJECT_0) ::CancelIoEx(pipe_, &ov);
          DWORD n = 0;
          ready = ::GetOverlappedResult(pipe_, &ov, &n, TRUE) != FALSE;
        } else {
          // A client that left before it was seen (ERROR_NO_DATA): start
          // over after a breath, a longer one each time it fails again.
          ::DisconnectNamedPipe(pipe_);
          if (pauseMs == 0 && err != ERROR_NO_DATA) {
            common::OutLine("[Instance] 单实例通道暂时无法接受连接: ConnectNamedPipe: error " + std::to_string(err));
          }
          pauseMs = pauseMs == 0 ? kFirstPauseMs : std::min(pauseMs * 2, kLongestPauseMs);
          if (::WaitForSingleObject(stop_, pauseMs) == WAIT_OBJECT_0) break;
          continue;
        }
      }
      pauseMs = 0;
      if (ready) answer();
      ::DisconnectNamedPipe(pipe_);
    }
    ::CloseHandle(connected);
  }

  void answer() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kServeMs);
    auto request = readLine(pipe_, deadline, stop_);
    if (!request) return;
    std::string reply;
    try {
      reply = handler_(*request);
    } catch (...) {
      reply = "error";
    }
    if (!writeAll(pipe_, firstLine(reply) + "\n", deadline, stop_)) return;
    // Disconnecting throws away what the client has not read yet: wait for
    // it to close its end first (the read then fails).
    char b;
    while (transfer(pipe_, false, &b, 1, deadline, stop_) != 0) {
    }
  }

  HANDLE mutex_, pipe_, stop_;
  InstanceHandler handler_;
  std::thread thread_;
};

}  // namespace

common::Result<std::unique_ptr<InstanceServer>> ClaimInstance(const std::string& name, InstanceHandler handler) {
  using R = common::Result<std::unique_ptr<InstanceServer>>;
  if (name.empty() || name.find_first_of("\\/") != std::string::npos) {
    return R::Err("instance name " + name + ": not a plain name");
  }
  const std::wstring sid = ProcessUserSid(::GetCurrentProcess());
  if (sid.empty()) return R::Err("instance " + name + ": cannot determine the current user");

  UserOnlyDescriptor desc(sid);
  if (!desc.sd) return R::Err("instance " + name + ": cannot build the access list");
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), desc.sd, FALSE};

  // Local\ is the session's namespace, which an elevated and a normal
  // process of the user share.
  HANDLE mutex = ::CreateMutexW(&sa, FALSE, (L"Local\\" + userName(name, sid)).c_str());
  if (!mutex) {
    // ERROR_ACCESS_DENIED: the name is held by an object this user may not
    // open, which is no client of this user's.
    return R::Err("CreateMutex " + name + ": error " + std::to_string(::GetLastError()));
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    const bool ours = ownedBy(mutex, sid);
    ::CloseHandle(mutex);
    if (!ours) return R::Err("instance " + name + ": the name is held by another user");
    return R::Ok(nullptr);
  }

  // FILE_FLAG_FIRST_PIPE_INSTANCE: a pipe someone else made under the name
  // first makes this fail instead of joining theirs.
  HANDLE pipe = ::CreateNamedPipeW(
      pipePath(name, sid).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, &sa);
  DWORD pipeErr = ::GetLastError();
  if (pipe == INVALID_HANDLE_VALUE) {
    ::CloseHandle(mutex);
    return R::Err("CreateNamedPipe " + name + ": error " + std::to_string(pipeErr));
  }
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop) {
    ::CloseHandle(pipe);
    ::CloseHandle(mutex);
    return R::Err("CreateEvent: error " + std::to_string(::GetLastError()));
  }
  return R::Ok(std::make_unique<PipeServer>(mutex, pipe, stop, std::move(handler)));
}

std::optional<std::string> AskInstance(const std::string& name, const std::string& command, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::wstring sid = ProcessUserSid(::GetCurrentProcess());
  if (sid.empty()) return std::nullopt;
  const std::wstring path = pipePath(name, sid);
  HANDLE h;
  for (;;) {
    // SECURITY_IDENTIFICATION: the server may learn who asks, never act as us.
    h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    // Busy serving another client: wait for the pipe to come free.
    if (::GetLastError() != ERROR_PIPE_BUSY || msLeft(deadline) == 0) return std::nullopt;
    ::WaitNamedPipeW(path.c_str(), std::max<DWORD>(1, msLeft(deadline)));
  }
  // The pipe must be this user's: owned by the SID (which an elevated
  // server's token may not let a normal client read), or served by a
  // process running as the user.
  bool ours = ownedBy(h, sid);
  ULONG pid = 0;
  if (::GetNamedPipeServerProcessId(h, &pid) && !ours) {
    if (HANDLE proc = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {
      ours = ProcessUserSid(proc) == sid;
      ::CloseHandle(proc);
    }
  }
  std::optional<std::string> answer;
  if (ours) {
    // Only the process the user just started may hand the foreground on;
    // without this the running client's window would only flash.
    ::AllowSetForegroundWindow(pid);
    if (writeAll(h, firstLine(command) + "\n", deadline, nullptr)) answer = readLine(h, deadline, nullptr);
  }
  ::CloseHandle(h);
  return answer;
}

}  // namespace platform
