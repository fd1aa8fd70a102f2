// The UDP heartbeat of a portal session: one 20-byte datagram to port 3335
// of the server every period, after a first wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/signal.h"
#include "common/tasks.h"

namespace auth {

class AuthModule;

class Keepalive {
 public:
  Keepalive(std::string serverIP, AuthModule* module, int64_t mode,
            std::chrono::milliseconds firstWait = std::chrono::milliseconds(10000),
            std::chrono::milliseconds period = std::chrono::milliseconds(50000),
            std::chrono::milliseconds deadline = std::chrono::milliseconds(5000), int port = 3335);

  // Stops the heartbeat and waits for its task, which may be in a beat.
  ~Keepalive();
  Keepalive(const Keepalive&) = delete;
  Keepalive& operator=(const Keepalive&) = delete;

  void Start();
  // Never waits for a beat in progress: the record's lock is not held
  // across the exchange, so a logout holding the module's lock is never
  // held up by the network or a name lookup.
  void Stop();

  // Read under mu; for tests and diagnostics.
  int64_t proxyFlagValue() const;
  int64_t heartbeatCountValue() const;
  bool isRunning() const;
  // Background tasks still alive, stopped ones included until they end.
  int activeTasks() const { return tasksAlive_.load(); }
  // The server the beats go to; fixed for the record's life.
  const std::string& server() const { return serverIP; }

  // The datagram for the moment of the call. Reads mode unguarded: call it
  // with mu held, or on a record whose task has not begun.
  std::string buildKeepalivePacket(int64_t uid) const { return packetFor(uid, mode); }

 private:
  static std::string packetFor(int64_t uid, int64_t mode);
  void run(common::Signal stop);
  // address: the server's numeric address, looked up once per run (again
  // at each beat only while the lookup keeps failing). True when the answer
  // says the server knows no such session.
  bool doHeartbeat(std::optional<std::string>& address);

  mutable std::mutex mu;
  const std::string serverIP;
  AuthModule* const authModule;
  int64_t mode;
  [[maybe_unused]] int64_t uid = 0;  // kept with the record, read by nothing
  bool running = false;
  common::Signal stopChan;
  int64_t proxyFlag = -1;
  int64_t heartbeatCount = 0;
  [[maybe_unused]] int64_t heartbeatTimeout = 0;  // likewise

  const std::chrono::milliseconds firstWait_, period_, deadline_;
  const int port_;

  // Wakes a task waiting for its next tick when Stop fires its signal.
  // Taken only around that wait, never together with mu by the task.
  std::mutex waitMu_;
  std::condition_variable wake_;
  std::atomic<int> tasksAlive_{0};
  // Last, so the tasks are joined before any member they use goes.
  common::TaskGroup tasks_;
};

}  // namespace auth
