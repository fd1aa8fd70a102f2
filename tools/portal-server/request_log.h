// Every request and heartbeat the server receives, in arrival order: kept in
// memory for GET /__control/log, appended to the --log file as JSON lines and
// printed with --verbose. Entries never hold a password in the clear.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace portalserver {

// JSON text that survives any bytes: invalid UTF-8 becomes U+FFFD.
std::string DumpJson(const nlohmann::json& j);

class RequestLog {
 public:
  RequestLog(const std::string& filePath, bool verbose, std::string* error);
  ~RequestLog();

  // Stamps the entry with "seq" and "time_ms" and records it.
  void add(nlohmann::json entry);
  // Entries of one kind ("http", "udp"; empty: all) with seq > since.
  nlohmann::json entries(const std::string& kind, int64_t since) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::deque<nlohmann::json> entries_;
  int64_t seq_ = 0;
  FILE* file_ = nullptr;
  bool verbose_ = false;
};

}  // namespace portalserver
