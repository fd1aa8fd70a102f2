/*
 * Keeps numbered, timestamped JSON entries in memory for later queries, and copies each to a file
 * or standard output when asked. One mutex guards the list, the counter and the writes, so file
 * order matches seq order.
 */
#include "request_log.h"

#include <chrono>
#include <cstring>

#include "common/console.h"

namespace portalserver {

namespace {
// Enough for any test run; a long demo session forgets its oldest entries.
constexpr size_t kMaxEntries = 100000;
}  // namespace

std::string DumpJson(const nlohmann::json& j) {
  // No indent keeps an entry on one line; the replace handler turns invalid UTF-8 into U+FFFD
  // where dump would otherwise throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RequestLog::RequestLog(const std::string& filePath, bool verbose, std::string* error) : verbose_(verbose) {
  if (!filePath.empty()) {
    file_ = std::fopen(filePath.c_str(), "ae");
    if (!file_) *error = "cannot open log file " + filePath + ": " + std::strerror(errno);
  }
}

RequestLog::~RequestLog() {
  if (file_) std::fclose(file_);
}

void RequestLog::add(nlohmann::json entry) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::lock_guard<std::mutex> lk(mu_);
  entry["seq"] = ++seq_;
  entry["time_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  if (file_ || verbose_) {
    std::string line = DumpJson(entry);
    if (file_) {
      std::fprintf(file_, "%s\n", line.c_str());
      // Flushed per entry, so a reader sees it at once.
      std::fflush(file_);
    }
    if (verbose_) common::OutLine(line);
  }
  entries_.push_back(std::move(entry));
  if (entries_.size() > kMaxEntries) entries_.pop_front();
}

nlohmann::json RequestLog::entries(const std::string& kind, int64_t since) const {
  std::lock_guard<std::mutex> lk(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries_) {
    // Strictly greater: passing the last seq seen returns just newer entries.
    if (e["seq"].get<int64_t>() <= since) continue;
    if (!kind.empty() && e.value("kind", "") != kind) continue;
    out.push_back(e);
  }
  return out;
}

void RequestLog::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  // seq_ runs on, so a remembered "since" stays valid.
  entries_.clear();
}

}  // namespace portalserver
