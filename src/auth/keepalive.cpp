// The UDP heartbeat. One background task per Start; each task carries the
// stop signal its own Start made, so a stopped task never picks up the
// signal of a later run.
#include "auth/keepalive.h"

#include <cstring>
#include <ctime>
#include <shared_mutex>
#include <thread>

#include "auth/module.h"
#include "crypto/constants.h"
#include "platform/platform.h"

namespace auth {

namespace {

void putLE(std::string& buf, size_t offset, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) buf[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t wordLE(const std::string& buf, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(buf[offset + i]);
  return v;
}

int64_t modeFor(int64_t authMode) {
  if (authMode == kModeOlderChap) return 2;
  if (authMode == kModePortal) return 4;
  return 1;
}

}  // namespace

Keepalive::Keepalive(std::string serverIP, AuthModule* module, int64_t mode, std::chrono::milliseconds firstWait,
                     std::chrono::milliseconds period, std::chrono::milliseconds deadline, int port)
    : serverIP(std::move(serverIP)),
      authModule(module),
      mode(mode),
      stopChan(common::NewSignal()),
      firstWait_(firstWait),
      period_(period),
      deadline_(deadline),
      port_(port) {}

Keepalive::~Keepalive() {
  Stop();
  tasks_.JoinAll();
}

void Keepalive::Start() {
  common::Signal stop;
  {
    std::lock_guard lk(mu);
    if (running) return;
    running = true;
    stopChan = common::NewSignal();
    stop = stopChan;
  }
  tasksAlive_.fetch_add(1);
  tasks_.Spawn([this, stop] { run(stop); });
}

void Keepalive::Stop() {
  std::lock_guard lk(mu);
  if (!running) return;
  stopChan->fire();
  running = false;
  // Taking the wait lock once orders the fire before a waiting task's next
  // look at its signal, so the wake-up cannot be lost.
  { std::lock_guard wl(waitMu_); }
  wake_.notify_all();
}

int64_t Keepalive::proxyFlagValue() const {
  std::lock_guard lk(mu);
  return proxyFlag;
}

int64_t Keepalive::heartbeatCountValue() const {
  std::lock_guard lk(mu);
  return heartbeatCount;
}

bool Keepalive::isRunning() const {
  std::lock_guard lk(mu);
  return running;
}

void Keepalive::run(common::Signal stop) {
  using Clock = std::chrono::steady_clock;
  struct Leaving {
    std::atomic<int>& alive;
    ~Leaving() { alive.fetch_sub(1); }
  } leaving{tasksAlive_};

  const auto waitUntil = [&](Clock::time_point t) {
    std::unique_lock wl(waitMu_);
    return wake_.wait_until(wl, t, [&] { return stop->fired(); });
  };

  // A stop during the first wait ends the task there, before any beat.
  if (waitUntil(Clock::now() + firstWait_)) return;

  const Clock::time_point start = Clock::now();
  Clock::time_point nextTick = start + period_;

  int64_t authMode = 0;
  // The session this run beats for: a "session unknown" answer ends that
  // one and never a later login's.
  uint64_t session = 0;
  if (authModule) {
    std::shared_lock ml(authModule->mu);
    authMode = authModule->cur_.AuthMode;
    session = authModule->session;
  }
  {
    std::lock_guard lk(mu);
    mode = modeFor(authMode);
  }
  // Looked up here, with no lock held by anyone on our account.
  std::optional<std::string> address = platform::ResolveUdpHost(serverIP);

  for (;;) {
    if (waitUntil(nextTick)) break;
    // A periodic timer that holds at most one pending tick: the next tick
    // is the first point of the grid after now, so a beat that overran
    // one or more periods is followed by at most one immediate beat.
    const Clock::time_point now = Clock::now();
    nextTick = start + period_ * ((now - start) / period_ + 1);
    if (doHeartbeat(address) && authModule) {
      // Stops this run (through Stop) when the session is still the one
      // beaten for; otherwise the run goes on until its own Stop.
      authModule->SessionUnknownToServer(session);
    }
  }
}

bool Keepalive::doHeartbeat(std::optional<std::string>& address) {
  // The module's lock is taken and released before the record's: Stop holds
  // the module's lock while it takes ours.
  int64_t userID = 0;
  if (authModule) {
    std::shared_lock ml(authModule->mu);
    userID = authModule->LoginUserID;
  }
  int64_t beatMode = 0;
  {
    std::lock_guard lk(mu);
    beatMode = mode;
  }
  if (!address) address = platform::ResolveUdpHost(serverIP);

  std::optional<int64_t> flag;
  bool unknown = false;
  if (address) {
    const platform::UdpOutcome out = platform::UdpExchange(
        *address, port_, [&] { return packetFor(userID, beatMode); }, static_cast<int>(deadline_.count()), 256);
    if (out.stage == platform::UdpOutcome::Received && out.reply.size() >= 40) {
      const uint32_t word = wordLE(out.reply, 36);
      unknown = word == crypto::constants::kBeatSessionUnknown;
      flag = word == 1 ? 1 : 0;
    }
  }
  std::lock_guard lk(mu);
  if (flag) proxyFlag = *flag;
  ++heartbeatCount;
  return unknown;
}

std::string Keepalive::packetFor(int64_t userID, int64_t mode) {
  std::string packet(20, '\0');
  putLE(packet, 0, static_cast<uint64_t>(userID), 8);
  putLE(packet, 8, static_cast<uint64_t>(static_cast<int64_t>(std::time(nullptr))), 8);
  putLE(packet, 16, static_cast<uint64_t>(mode), 4);
  return packet;
}

}  // namespace auth
