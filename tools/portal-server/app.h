// The server's answers: routing of every request to its endpoint, the
// protocol answers, scenario overrides, the request log and the control API.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "options.h"

namespace portalserver {

class Front;
class RequestLog;
class SideFiles;
class State;

// What a listening port serves; one port may serve several.
enum Role : int { kRolePortal = 1, kRoleSide = 2, kRoleGateway = 4 };

// Why a /__control/ request is refused, or none: its Host header must name
// a loopback address (127.0.0.0/8, [::1]) or localhost with the port the
// request came in on (no port: 80), and its X-Control-Token must equal the
// server's token.
std::optional<std::string> ControlRefusal(const std::string& host, const std::string& token, int localPort,
                                          const std::string& expectedToken);

class App {
 public:
  App(const Options& opts, State& state, RequestLog& log, SideFiles& files, Front& front)
      : opts_(opts), state_(state), log_(log), files_(files), front_(front) {}

  // Routes every method and path of the server to this app for those roles.
  void install(httplib::Server& server, int roles);
  void setPortalPort(int port) { portalPort_ = port; }
  // The token every /__control/ request must carry (set before serving).
  void setControlToken(std::string token) { controlToken_ = std::move(token); }
  // Cuts short the delays of slow answers.
  void stop() { stopping_ = true; }

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    int stallMs = 0;  // hold the answer open after the body (sent chunked)
  };
  struct Ctx;

  void handle(int roles, const httplib::Request& req, httplib::Response& res);
  void control(const httplib::Request& req, httplib::Response& res);
  std::string classify(int roles, const httplib::Request& req) const;
  Answer dispatch(const std::string& endpoint, Ctx& ctx, bool custom);
  Answer challenge(Ctx& ctx);
  Answer portalLogin(Ctx& ctx, bool custom);
  Answer portalLogout(Ctx& ctx);
  Answer olderLogin(Ctx& ctx, bool custom);
  Answer olderLogout(Ctx& ctx);
  Answer probe(Ctx& ctx);
  Answer portalPage(Ctx& ctx);
  Answer sideFile(Ctx& ctx);
  void sleepMs(int ms);

  const Options& opts_;
  State& state_;
  RequestLog& log_;
  SideFiles& files_;
  Front& front_;
  std::atomic<int> portalPort_{0};
  std::string controlToken_;
  std::atomic<bool> stopping_{false};
};

}  // namespace portalserver
