/*
 * Holds what changes while the server runs: the current scenario, accounts, login tokens and
 * online sessions, all guarded by one mutex. Make builds the startup scenario, and applyControl
 * and reset later return to it or build on it. A token is filed under both user name and client
 * address by issueToken, looked up by tokensFor and removed from both places by consumeToken;
 * login and the logout methods keep the session table that knowsBeat searches. Getters return
 * copies, so callers work without holding the lock.
 */
#include "state.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <openssl/rand.h>

#include "common/strings.h"

namespace portalserver {

using nlohmann::json;

namespace {

// Checked when tokens are looked up; an expired one may stay in memory until it is pushed out or
// its key is removed.
constexpr auto kTokenLifetime = std::chrono::minutes(10);
// Clients that log in side by side from one address each hold a token.
constexpr size_t kTokensPerKey = 32;
// Applies to each of the two token maps separately.
constexpr size_t kMaxKeys = 4096;

// Files a token at the front of its key's list, so the newest comes first and the resize drops the
// oldest: the 33rd token pushes out the first. The caller must hold the mutex. A new key beyond
// the limit empties this whole map, while a key already present never does.
void remember(std::map<std::string, std::vector<State::Token>>& by, const std::string& key, const std::string& token,
              std::chrono::steady_clock::time_point now) {
  // A flood of user names must not grow memory without end.
  if (by.size() >= kMaxKeys && !by.count(key)) by.clear();
  auto& list = by[key];
  list.insert(list.begin(), State::Token{token, now});
  if (list.size() > kTokensPerKey) list.resize(kTokensPerKey);
}

}  // namespace

common::Result<std::unique_ptr<State>> State::Make(const Options& opts) {
  std::unique_ptr<State> s(new State(opts));
  s->accounts_ = opts.accounts;
  for (const auto& text : opts.scenarios) {
    if (auto err = ApplyScenarioText(s->startup_, text)) return common::Result<std::unique_ptr<State>>::Err(*err);
  }
  // startup_ is kept apart from the working copy, because takeRoute uses up counted routes in
  // scenario_ and reset needs the original.
  s->scenario_ = s->startup_;
  return common::Result<std::unique_ptr<State>>::Ok(std::move(s));
}

// Splits the document into accounts, the next user number and scenario fields. Everything is
// checked before anything is stored, so a returned error leaves the state as it was.
common::MaybeError State::applyControl(const json& doc) {
  if (!doc.is_object()) return "the control document must be a JSON object";
  json scenarioDoc = json::object();
  std::vector<Account> newAccounts;
  std::optional<int64_t> uid;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "accounts") {
      if (!it.value().is_object()) return "accounts must be an object of name: password";
      for (auto a = it.value().begin(); a != it.value().end(); ++a) {
        if (!a.value().is_string() || a.key().empty()) return "accounts must be an object of name: password";
        newAccounts.push_back({a.key(), a.value().get<std::string>()});
      }
    } else if (it.key() == "next_uid") {
      if (!it.value().is_number_integer()) return "next_uid must be a number";
      uid = it.value().get<int64_t>();
    } else if (it.key() != "merge") {
      // Unknown keys are passed on as well; ApplyScenario refuses them by name.
      scenarioDoc[it.key()] = it.value();
    }
  }
  const bool merge = doc.value("merge", false);
  std::lock_guard<std::mutex> lk(mu_);
  // Without merge the document starts again from the startup scenario and so drops earlier control
  // changes; with merge it adds to the current one. The lock is held until the result is stored,
  // so no takeRoute count is lost in between.
  Scenario next = merge ? scenario_ : startup_;
  if (!merge) next.presets = startup_.presets;
  if (auto err = ApplyScenario(next, scenarioDoc)) return err;
  scenario_ = std::move(next);
  for (auto& a : newAccounts) {
    // Accounts are added or get a new password whether or not merge is set. Existing ones are not
    // removed here; only reset restores the initial list.
    auto it = std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& x) { return x.name == a.name; });
    if (it != accounts_.end()) {
      it->password = a.password;
    } else {
      accounts_.push_back(a);
    }
  }
  if (uid) nextUid_ = *uid;
  return std::nullopt;
}

void State::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  scenario_ = startup_;
  accounts_ = opts_.accounts;
  tokensByName_.clear();
  tokensByPeer_.clear();
  sessions_.clear();
  nextUid_ = 10001;
}

json State::scenarioJson() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ScenarioToJson(scenario_);
}

// Lists account names without their passwords. "since" is the login time in seconds, as std::time
// gives it.
json State::stateJson() const {
  std::lock_guard<std::mutex> lk(mu_);
  json online = json::array();
  for (const auto& [name, s] : sessions_) {
    online.push_back({{"account", name}, {"uid", s.uid}, {"ip", s.ip}, {"since", s.since}});
  }
  json names = json::array();
  for (const auto& a : accounts_) names.push_back(a.name);
  return {{"online", online}, {"accounts", names}, {"next_uid", nextUid_}};
}

// Returns the override for one request and uses up one of its counted turns, so call it once per
// request. An endpoint name goes before a path; the path's route is reached only while the
// endpoint has none.
std::optional<RouteOverride> State::takeRoute(const std::string& endpoint, const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  for (const std::string* key : {&endpoint, &path}) {
    auto it = scenario_.routes.find(*key);
    if (it == scenario_.routes.end()) continue;
    // Copied before the count changes, as the erase destroys the entry. With times = 2 the first
    // call leaves 1, the second removes the route and still returns it, and the third finds
    // nothing.
    RouteOverride r = it->second;
    if (it->second.times > 0 && --it->second.times == 0) scenario_.routes.erase(it);
    return r;
  }
  return std::nullopt;
}

UdpReply State::udp() const {
  std::lock_guard<std::mutex> lk(mu_);
  return scenario_.udp;
}

GatewayAnswer State::gateway() const {
  std::lock_guard<std::mutex> lk(mu_);
  return scenario_.gateway;
}

// The scenario's text wins when set, even an empty one; otherwise the startup option applies.
std::string State::sucMsg() const {
  std::lock_guard<std::mutex> lk(mu_);
  return scenario_.sucMsg ? *scenario_.sucMsg : opts_.sucMsg;
}

std::vector<Account> State::accounts() const {
  std::lock_guard<std::mutex> lk(mu_);
  return accounts_;
}

std::string State::issueToken(const std::string& username, const std::string& peer) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Never hand out a predictable token; a clock-based one is still unique.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(raw, &t, sizeof t);
  }
  // 32 bytes become 64 lower-case hex digits.
  std::string token = common::HexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(mu_);
  remember(tokensByName_, username, token, now);
  remember(tokensByPeer_, peer, token, now);
  return token;
}

// Returns the live tokens for several spellings of a user name and for the client's address,
// newest first. It does not use them up; that is consumeToken's task.
std::vector<std::string> State::tokensFor(const std::vector<std::string>& names, const std::string& peer) {
  auto now = std::chrono::steady_clock::now();
  std::vector<Token> found;
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& n : names) {
    auto it = tokensByName_.find(n);
    if (it != tokensByName_.end()) found.insert(found.end(), it->second.begin(), it->second.end());
  }
  auto it = tokensByPeer_.find(peer);
  if (it != tokensByPeer_.end()) found.insert(found.end(), it->second.begin(), it->second.end());
  std::stable_sort(found.begin(), found.end(), [](const Token& a, const Token& b) { return a.issued > b.issued; });
  std::vector<std::string> out;
  for (const auto& t : found) {
    // Age is measured on the steady clock, so changing the system time neither expires nor revives
    // a token.
    if (now - t.issued > kTokenLifetime) continue;
    // A token is usually found twice, by name and by address, and must be offered only once.
    if (std::find(out.begin(), out.end(), t.value) == out.end()) out.push_back(t.value);
  }
  return out;
}

void State::consumeToken(const std::string& token) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  for (auto* by : {&tokensByName_, &tokensByPeer_}) {
    for (auto it = by->begin(); it != by->end();) {
      auto& list = it->second;
      list.erase(std::remove_if(list.begin(), list.end(), [&](const Token& t) { return t.value == token; }),
                 list.end());
      // Keys left without tokens are dropped so they do not count towards kMaxKeys. erase returns
      // the next entry, which keeps the loop valid.
      it = list.empty() ? by->erase(it) : std::next(it);
    }
  }
}

int64_t State::login(const std::string& account, const std::string& ip) {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t uid = nextUid_++;
  // One session per account: a second login replaces the first, whose user number is then no
  // longer known to knowsBeat.
  sessions_[account] = Session{uid, ip, static_cast<int64_t>(std::time(nullptr))};
  return uid;
}

bool State::knowsBeat(int64_t uid, const std::string& peer) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& [name, s] : sessions_) {
    // A user number other than 0 must match by itself, whatever the address; only 0 falls back to
    // comparing addresses.
    if (uid != 0 ? s.uid == uid : s.ip == peer) return true;
  }
  return false;
}

bool State::logoutAccount(const std::string& account) {
  std::lock_guard<std::mutex> lk(mu_);
  return sessions_.erase(account) > 0;
}

// Ends each session from this address, since several accounts may share one, and returns how many
// there were; 0 means nobody was online there.
int State::logoutIp(const std::string& ip) {
  std::lock_guard<std::mutex> lk(mu_);
  int n = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.ip == ip) {
      it = sessions_.erase(it);
      n++;
    } else {
      ++it;
    }
  }
  return n;
}

}  // namespace portalserver
