// The heartbeat against a UDP peer on loopback, with periods of
// milliseconds.
#include "auth/keepalive.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "auth/module.h"
#include "auth_helpers.h"
#include "support/module_peer.h"

namespace auth {
namespace {

using namespace std::chrono_literals;
using authtest::kWaitLimit;
using authtest::kWaitPoll;
using testsupport::WaitFor;

// Receives datagrams on 127.0.0.1 and answers each with a fixed reply (by
// default 40 zero bytes, so a beat does not wait for its deadline).
class UdpPeer {
 public:
  // Port 0 lets the system pick a free port, which getsockname reads back. The socket is bound
  // before the thread starts, so a datagram sent right after construction waits in the socket
  // until the loop takes it.
  explicit UdpPeer(std::optional<std::string> reply = std::string(40, '\0')) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The flag goes up first and the thread is joined before the close; closing earlier would leave
  // the loop polling a descriptor that is gone.
  ~UdpPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, so a test can read it while the thread goes on adding.
  std::vector<std::string> datagrams() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  size_t count() const { return datagrams().size(); }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit bounds how long a raised stop_ goes unnoticed; a timeout and an error both
      // lead back to that check.
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        // Recorded before the reply goes out: a sender that has its answer can count on finding
        // its datagram here.
        std::lock_guard lk(mu_);
        got_.emplace_back(buf, static_cast<size_t>(n));
      }
      if (reply_) sendto(fd_, reply_->data(), reply_->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::optional<std::string> reply_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> got_;
  std::thread thread_;
};

AuthModule& moduleWith(int64_t authMode, int64_t userID) {
  AuthModule& m = authtest::newModule();
  authtest::reconfigure(m, [&](Settings& s) { s.AuthMode = authMode; });
  AuthModuleTestPeer::SetLoginUserID(m, userID);
  return m;
}

// Records last the test, and go before the module they read.
Keepalive& newKeepalive(const std::string& host, AuthModule* m, std::chrono::milliseconds firstWait,
                        std::chrono::milliseconds period, std::chrono::milliseconds deadline, int port) {
  return authtest::Arena::get().keep(std::make_unique<Keepalive>(host, m, 0, firstWait, period, deadline, port));
}

// Reads n bytes at off, lowest byte first, by shifting in the highest first: e1 10 with n = 2
// gives 0x10, then 0x10e1 = 4321. The cast keeps bytes above 0x7f from being sign-extended. The
// caller makes sure that off + n lies within b.
uint64_t le(const std::string& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

TEST(Keepalive, TwoStartsGiveOneTaskAndStopEndsIt) {
  UdpPeer peer;
  Keepalive& k = newKeepalive("127.0.0.1", &moduleWith(2, 77), 1ms, 10ms, 500ms, peer.port());
  k.Start();
  k.Start();
  EXPECT_EQ(k.activeTasks(), 1);
  EXPECT_TRUE(k.isRunning());
  ASSERT_TRUE(WaitFor([&] { return peer.count() >= 3; }, kWaitLimit, kWaitPoll));
  k.Stop();
  EXPECT_FALSE(k.isRunning());
  k.Stop();  // idle: nothing happens
  ASSERT_TRUE(WaitFor([&] { return k.activeTasks() == 0; }, kWaitLimit, kWaitPoll));
  // Every counted beat reached the peer, and none came after the stop.
  const int64_t beats = k.heartbeatCountValue();
  EXPECT_TRUE(WaitFor([&] { return static_cast<int64_t>(peer.count()) == beats; }, kWaitLimit, kWaitPoll));
}

TEST(Keepalive, StopDuringTheFirstWaitSendsNothing) {
  UdpPeer peer;
  // The long first wait gives Stop room to land before the first beat is due.
  Keepalive& k = newKeepalive("127.0.0.1", &moduleWith(2, 1), 100ms, 5ms, 500ms, peer.port());
  k.Start();
  k.Stop();
  // The task leaves its first wait at the stop, before any beat.
  ASSERT_TRUE(WaitFor([&] { return k.activeTasks() == 0; }, kWaitLimit, kWaitPoll));
  EXPECT_EQ(k.heartbeatCountValue(), 0);
  EXPECT_EQ(peer.count(), 0u);
}

TEST(Keepalive, StopThenStartLeavesExactlyOneBeatingTask) {
  UdpPeer peer;
  Keepalive& k = newKeepalive("127.0.0.1", &moduleWith(2, 1), 100ms, 10ms, 500ms, peer.port());
  k.Start();
  k.Stop();
  k.Start();
  // The first task ends after its first wait: it holds its own, fired
  // signal, not the new run's.
  ASSERT_TRUE(WaitFor([&] { return k.activeTasks() == 1 && peer.count() >= 3; }, kWaitLimit, kWaitPoll));
  // Had the first task missed its stop, two tasks would be active here and the wait above would
  // have run out.
  EXPECT_EQ(k.activeTasks(), 1);
  k.Stop();
  ASSERT_TRUE(WaitFor([&] { return k.activeTasks() == 0; }, kWaitLimit, kWaitPoll));
}

TEST(Keepalive, StopNeverWaitsForABeatInProgress) {
  // A peer that never answers keeps a beat waiting for its whole deadline.
  UdpPeer silent(std::nullopt);
  Keepalive& k = newKeepalive("localhost", &moduleWith(2, 1), 1ms, 10ms, 3000ms, silent.port());
  k.Start();
  // One datagram at the peer means the beat has been sent and is now waiting for an answer that
  // won't come.
  ASSERT_TRUE(WaitFor([&] { return silent.count() == 1; }, kWaitLimit, kWaitPoll));
  k.Stop();
  // Had Stop waited for the beat, the beat would have been counted by now.
  EXPECT_EQ(k.heartbeatCountValue(), 0);
  ASSERT_TRUE(WaitFor([&] { return k.activeTasks() == 0; }, kWaitLimit, kWaitPoll));
  // An unanswered beat still counts once its deadline is over, and the stop keeps a second one
  // from following.
  EXPECT_EQ(k.heartbeatCountValue(), 1);
  EXPECT_EQ(silent.count(), 1u);
}

TEST(Keepalive, ReplyDecidesProxyFlag) {
  // Builds a reply of len filler bytes with word stored little-endian at bytes 36 to 39: word 1
  // becomes 01 00 00 00. A shorter reply has no room for it and stays all filler, so a flag of 1
  // can't come from a read at the wrong place.
  auto withWord = [](size_t len, uint32_t word) {
    std::string r(len, '\x5a');
    if (len >= 40) {
      for (int i = 0; i < 4; ++i) r[36 + i] = static_cast<char>(word >> (8 * i));
    }
    return r;
  };
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    int64_t flag;
  } cases[] = {
      {"no reply", std::nullopt, -1},
      {"39 bytes", withWord(39, 0), -1},
      {"40 bytes, word 1", withWord(40, 1), 1},
      {"40 bytes, word 2", withWord(40, 2), 0},
      {"300 bytes read as 256, word 1", withWord(300, 1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer peer(c.reply);
    Keepalive& k = newKeepalive("127.0.0.1", &moduleWith(2, 1), 1ms, 10ms, 50ms, peer.port());
    k.Start();
    // The flag is read as soon as one beat is counted, so the heartbeat has to set it before it
    // raises the count.
    ASSERT_TRUE(WaitFor([&] { return k.heartbeatCountValue() >= 1; }, kWaitLimit, kWaitPoll));
    EXPECT_EQ(k.proxyFlagValue(), c.flag);
    k.Stop();
  }
}

TEST(Keepalive, UnresolvableHostStillCountsBeats) {
  Keepalive& k = newKeepalive(authtest::unresolvableHost(), &moduleWith(2, 1), 1ms, 5ms, 50ms, 3335);
  k.Start();
  EXPECT_TRUE(WaitFor([&] { return k.heartbeatCountValue() >= 3; }, kWaitLimit, kWaitPoll));
  EXPECT_EQ(k.proxyFlagValue(), -1);
  k.Stop();
}

TEST(Keepalive, DatagramCarriesUserNumberTimeAndModeFromAuthMode) {
  // newKeepalive passes 0 as the mode, so the expected one has to come from the module: AuthMode 2
  // gives 4, 1 gives 2, and 0 and 10 give 1. The user number -3 shows that the sign survives the
  // eight bytes.
  struct Case {
    int64_t authMode, userID;
    uint32_t mode;
  } cases[] = {{2, 0, 4}, {2, 123456789012, 4}, {1, 5, 2}, {0, 5, 1}, {10, -3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("AuthMode " + std::to_string(c.authMode));
    UdpPeer peer;
    Keepalive& k = newKeepalive("127.0.0.1", &moduleWith(c.authMode, c.userID), 1ms, 10ms, 500ms, peer.port());
    // Taken before the start, so the time in the datagram must lie between this second and the one
    // read after arrival.
    const int64_t before = std::time(nullptr);
    k.Start();
    ASSERT_TRUE(WaitFor([&] { return peer.count() >= 1; }, kWaitLimit, kWaitPoll));
    k.Stop();
    const std::string d = peer.datagrams().front();
    ASSERT_EQ(d.size(), 20u);
    EXPECT_EQ(static_cast<int64_t>(le(d, 0, 8)), c.userID);
    const auto t = static_cast<int64_t>(le(d, 8, 8));
    EXPECT_GE(t, before);
    EXPECT_LE(t, static_cast<int64_t>(std::time(nullptr)));
    EXPECT_EQ(le(d, 16, 4), c.mode);
  }
}

TEST(Keepalive, PacketLayoutLittleEndian) {
  // Without a module the mode is the constructor's third argument, here 4; nothing is started or
  // sent.
  Keepalive k("h", nullptr, 4);
  const std::string p = k.buildKeepalivePacket(0x0102030405060708);
  ASSERT_EQ(p.size(), 20u);
  // Eight different bytes show any swap. The lengths are given because the mode's zero bytes would
  // otherwise end the string early.
  EXPECT_EQ(p.substr(0, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(p.substr(16, 4), std::string("\x04\x00\x00\x00", 4));
}

}  // namespace
}  // namespace auth
