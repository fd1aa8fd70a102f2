// One running client per user, and a small command channel to it: the first
// start claims a name and serves requests; a later start asks the running
// one to show its window (and console commands may ask it other things)
// instead of becoming a second client with its own heartbeat and settings
// writes.
//
// The channel admits only the same user: on Linux a Unix socket in a
// directory only the user may enter, with the peer's uid checked on both
// ends; on Windows a named pipe whose security descriptor admits only the
// user's SID and which rejects remote clients.
//
// A request is one line of text and so is its answer ("\n" ends each; the
// newline is not part of the text handed over).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace platform {

// The name the client (window or console mode) claims: one per user.
inline constexpr const char* kClientInstanceName = "rozivoveru";

// Collects one line of the channel (a request or an answer) from the bytes
// as they arrive. Lines are short: more than kMaxLine bytes without a
// newline is no line of ours, and is refused instead of kept.
class ChannelLineReader {
 public:
  static constexpr size_t kMaxLine = 4096;
  enum class State { More, Line, TooLong };
  // Takes the next bytes. Line once a "\n" has come: line() is the text
  // before it, anything after it is dropped. TooLong once more than kMaxLine
  // bytes came without one. Either is final: later bytes change nothing.
  State Add(std::string_view bytes);
  const std::string& line() const { return line_; }

 private:
  std::string line_;
  State state_ = State::More;
};

// Serves the channel on a thread of its own while it lives; destroying it
// stops listening, waits for a request in progress and frees the name.
class InstanceServer {
 public:
  virtual ~InstanceServer() = default;
};

// Runs on the server's thread, one request at a time: the request line in,
// the answer line out. A newline in the answer ends it there.
using InstanceHandler = std::function<std::string(const std::string& command)>;

// Claims the name for this process.
// - a server: this process is the only one of the user holding the name;
// - null: another live process of the user holds it (ask it instead);
// - an error: the channel cannot be set up safely here (Linux: its
//   directory is a link, owned by someone else or open to others; the socket
//   path is not a socket), and nothing was claimed.
// Linux: the socket is $XDG_RUNTIME_DIR/<name>.sock, or without that
// variable <home>/.cache/<name>-channel/<name>.sock (the directory is made
// 0700; see ChannelDirUnderHome). Who
// is first is decided by an flock on <name>.lock beside it, held for the
// server's life: the kernel drops it when a process dies, so the socket a
// crashed instance left behind is known to be stale and is replaced.
// Windows: the mutex Local\<name>-<user SID> decides; the pipe is
// \\.\pipe\<name>-<user SID>. Both are owned by the user's SID, admit it
// alone and carry a medium integrity label, so the user's elevated and
// normal processes share them and other users can neither open them nor
// pass theirs off as the user's (a mutex or pipe of the name owned by
// someone else is an error, not a running client).
common::Result<std::unique_ptr<InstanceServer>> ClaimInstance(const std::string& name, InstanceHandler handler);

// The answer of the process holding the name to one request, or none when
// no process of this user serves it or it does not answer within timeoutMs.
// Nothing is ever created or removed. On Windows the server is also allowed
// to take the foreground, so a window it shows comes to the front.
std::optional<std::string> AskInstance(const std::string& name, const std::string& command, int timeoutMs);

#ifndef _WIN32
// The check a channel directory passes before anything in it is used: a
// real directory (not a link) owned by owner that no one else may enter.
// Apart for the tests, which cannot always give a directory away to another
// user.
common::MaybeError CheckChannelDir(const std::string& dir, unsigned owner);
// The channel's directory when XDG_RUNTIME_DIR is not set: under the user's
// home (HomeDir), where no other user can make it first; empty without a
// home.
std::string ChannelDirUnderHome(const std::string& name);
#endif

}  // namespace platform
