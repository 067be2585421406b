// What Linux's /proc tells of a process, for the tests and the benchmarks:
// `pid` is a process id, or "self".
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrak::proc {

// User and system CPU seconds so far.
inline double cpuSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string cur;
  for (char c : line.substr(close + 2)) {
    if (c == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // utime and stime are fields 14 and 15 of stat, 12 and 13 after the name.
  return (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A number from /proc/PID/status: "Threads", "VmRSS" or "VmHWM" (KiB); -1 if absent.
inline long status(const std::string& pid, const std::string& key) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

inline int threads(const std::string& pid) { return static_cast<int>(status(pid, "Threads")); }

inline int openFiles(const std::string& pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

inline double cpuSeconds(int pid) { return cpuSeconds(std::to_string(pid)); }
inline int threads(int pid) { return threads(std::to_string(pid)); }
inline int openFiles(int pid) { return openFiles(std::to_string(pid)); }

}  // namespace ostrak::proc
