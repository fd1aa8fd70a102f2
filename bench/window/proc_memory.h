// A process's memory as Linux counts it, read from /proc: shared by the
// window benchmarks.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// One line of /proc/<pid>/status in MiB ("VmRSS", "RssAnon", ...); 0 when
// the process or the line is not there.
inline double statusMiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

inline double rssMiB(pid_t pid) { return statusMiB(pid, "VmRSS"); }

// Resident memory by mapping (smaps): each file by its name, the heap, the
// anonymous rest; largest first.
inline std::vector<std::pair<std::string, double>> rssByMapping(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, double> kib;
  std::string line, name;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream in(line);
      std::string range, perms, offset, dev, inode;
      in >> range >> perms >> offset >> dev >> inode;
      std::getline(in, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty()) name = "[anonymous]";
      const size_t slash = name.rfind('/');
      if (slash != std::string::npos) name = name.substr(slash + 1);
    } else if (line.rfind("Rss:", 0) == 0) {
      kib[name] += std::stod(line.substr(4));
    }
  }
  std::vector<std::pair<std::string, double>> out(kib.begin(), kib.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace bench
