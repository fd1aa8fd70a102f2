// The UDP heartbeat of a portal session: one 20-byte datagram to port 3335
// of the server every period, after a first wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/signal.h"

namespace auth {

class AuthModule;

class Keepalive {
 public:
  Keepalive(std::string serverIP, AuthModule* module, int64_t mode,
            std::chrono::milliseconds firstWait = std::chrono::milliseconds(10000),
            std::chrono::milliseconds period = std::chrono::milliseconds(50000),
            std::chrono::milliseconds deadline = std::chrono::milliseconds(5000), int port = 3335);

  void Start();
  void Stop();

  // Read under mu; for tests and diagnostics.
  int64_t proxyFlagValue() const;
  int64_t heartbeatCountValue() const;
  bool isRunning() const;
  // Background tasks still alive, stopped ones included until they end.
  int activeTasks() const { return tasksAlive_.load(); }

  // The datagram for the moment of the call. Reads mode unguarded: call it
  // with mu held, or on a record whose task has not begun.
  std::string buildKeepalivePacket(int64_t uid) const;

 private:
  void run(common::Signal stop);
  void doHeartbeat();
  void sendUDPKeepalive(int port, int64_t uid);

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
};

}  // namespace auth
