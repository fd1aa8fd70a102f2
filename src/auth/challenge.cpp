// Asking the portal for the challenge token of one login.
#include <mutex>

#include "auth/answers.h"
#include "auth/module.h"
#include "crypto/encode.h"

namespace auth {

common::Result<std::string> AuthModule::getChallenge(const std::string& account) {
  using R = common::Result<std::string>;
  std::string url;
  bool https = false;
  std::string pin;
  {
    std::shared_lock lk(mu);
    https = cur_.UseHTTPS;
    pin = cur_.PinnedKey;
    // The account is escaped as a query component: a "&", "#", "?", "+",
    // blank or "%" in it would otherwise change what the URL asks for.
    url = urlFor("/cgi-bin/get_challenge?username=" + crypto::QueryEscape(account));
  }

  auto resp = clientFor(https, pin).Do("GET", url, {{"Accept", "application/json"}});
  if (resp.tooLarge()) return R::Err("服务器的回答超过 " + std::to_string(net::kMaxTextAnswer / 1024) + " KiB, 已中止");
  if (!resp) return R::Err(resp.error());

  auto answer = parseChallengeAnswer(resp->body);
  if (!answer) return R::Err("parse challenge response failed: " + answer.error());
  if (answer->error != "ok") return R::Err("challenge error: " + answer->error);

  {
    std::unique_lock lk(mu);
    PortalUserIP = !answer->clientIP.empty() ? answer->clientIP : answer->onlineIP;
  }
  // An empty token is handed on; the login body refuses it.
  return R::Ok(answer->challenge);
}

}  // namespace auth
