// Tests only: the state of an AuthModule that no verb of it shows or sets,
// for tests of the wire forms (a token, a user number as a login would have
// left them) and of the heartbeat record a session owns. Include it only from
// tests that link the auth package.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "auth/module.h"

namespace auth {

class AuthModuleTestPeer {
 public:
  // What a challenge answer and a login answer would have left.
  static void SetChallenge(AuthModule& m, std::string token, std::string portalUserIP = {}) {
    std::unique_lock lk(m.mu);
    m.Challenge = std::move(token);
    m.PortalUserIP = std::move(portalUserIP);
  }
  static std::string Challenge(const AuthModule& m) {
    std::shared_lock lk(m.mu);
    return m.Challenge;
  }
  static void SetLoginUserID(AuthModule& m, int64_t id) {
    std::unique_lock lk(m.mu);
    m.LoginUserID = id;
  }
  // As if a login had left the module in this state.
  static void SetStatus(AuthModule& m, int64_t status) {
    std::unique_lock lk(m.mu);
    m.AuthStatus = status;
  }
  static std::shared_ptr<Keepalive> Heartbeat(const AuthModule& m) {
    std::shared_lock lk(m.mu);
    return m.keepalive;
  }
  static std::map<std::string, std::string> ErrorMessages(const AuthModule& m) {
    std::shared_lock lk(m.mu);
    return m.ErrorMessages;
  }
  static bool CancelSignalFired(const AuthModule& m) {
    std::shared_lock lk(m.mu);
    return !m.loginCancel || m.loginCancel->fired();
  }
  static net::Options HTTPOptions(const AuthModule& m) { return m.httpClient.options(); }
  // What a link method made by a test reports to: the module's own receiver.
  static links::LinkReports* Links(AuthModule& m) { return m.linkReports(); }
  // Whether the module's lock is free right now (a report must run without it).
  static bool LockIsFree(AuthModule& m) {
    if (!m.mu.try_lock()) return false;
    m.mu.unlock();
    return true;
  }
};

}  // namespace auth
