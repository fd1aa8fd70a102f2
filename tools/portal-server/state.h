// The server's memory: accounts, challenge tokens, who is online, and the
// scenario in force. Every member is guarded by one lock; handlers copy what
// they need and never hold it across a delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "options.h"
#include "scenario.h"

namespace portalserver {

class State {
 public:
  // Fails when a --scenario of the options is unknown or malformed.
  static common::Result<std::unique_ptr<State>> Make(const Options& opts);

  // A control document: the scenario fields (see ApplyScenario), plus
  // "merge" (keep the current scenario instead of starting from the start-up
  // one), "accounts" ({name: password} added or replaced) and "next_uid".
  common::MaybeError applyControl(const nlohmann::json& doc);
  // Back to the start-up scenario and accounts; tokens and sessions dropped.
  void reset();
  nlohmann::json scenarioJson() const;
  nlohmann::json stateJson() const;

  // The override for an endpoint, by name first and then by path; one with
  // "times" is used up by this call.
  std::optional<RouteOverride> takeRoute(const std::string& endpoint, const std::string& path);
  UdpReply udp() const;
  GatewayAnswer gateway() const;
  std::string sucMsg() const;
  std::vector<Account> accounts() const;

  // A fresh token remembered for the user name and the peer address.
  std::string issueToken(const std::string& username, const std::string& peer);
  // Tokens handed out for any of the names or for the peer, newest first.
  std::vector<std::string> tokensFor(const std::vector<std::string>& names, const std::string& peer);
  // A token serves one login only.
  void consumeToken(const std::string& token);

  int64_t login(const std::string& account, const std::string& ip);
  bool logoutAccount(const std::string& account);
  // Whether a heartbeat belongs to an online session: by its user number,
  // or, for number 0 (a client that read none from its login answer), by
  // the address it comes from.
  bool knowsBeat(int64_t uid, const std::string& peer) const;
  int logoutIp(const std::string& ip);

  struct Token {
    std::string value;
    std::chrono::steady_clock::time_point issued;
  };

 private:
  explicit State(const Options& opts) : opts_(opts) {}
  struct Session {
    int64_t uid;
    std::string ip;
    int64_t since;
  };

  const Options opts_;
  mutable std::mutex mu_;
  Scenario startup_;
  Scenario scenario_;
  std::vector<Account> accounts_;
  std::map<std::string, std::vector<Token>> tokensByName_;
  std::map<std::string, std::vector<Token>> tokensByPeer_;
  std::map<std::string, Session> sessions_;
  int64_t nextUid_ = 10001;
};

}  // namespace portalserver
