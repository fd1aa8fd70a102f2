// The heartbeat port: records every datagram and answers per scenario.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "common/result.h"

namespace portalserver {

class RequestLog;
class State;

class UdpBeat {
 public:
  UdpBeat(State& state, RequestLog& log) : state_(state), log_(log) {}
  ~UdpBeat();
  common::Result<int> bind(const std::string& addr, int port);
  void start();
  void stop();

 private:
  void loop();
  State& state_;
  RequestLog& log_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace portalserver
