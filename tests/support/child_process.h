// A program run as a child process for tests, with its stdout and stderr
// captured and its environment amended (started by test_process.h).
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "test_process.h"

namespace ostrak::test {

class ChildProcess {
 public:
  // `env`: variables to set (an empty value removes the variable).
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {})
      : p_(path, args, {env, false, false}) {}

  // Reads what the child has printed, waiting up to `wait` for more.
  void collect(std::chrono::milliseconds wait) { p_.read(out, err, wait); }
  // Waits until stdout holds `lines` line breaks; false at the time limit.
  bool waitLines(std::size_t lines, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < lines) {
      if (std::chrono::steady_clock::now() > end) return false;
      collect(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Waits for the child to end, collecting its output: its exit code; -1
  // at the time limit; 128 + N when signal N ended it.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) { return p_.waitEnd(out, err, timeout); }
  // SIGINT or SIGTERM; false where the system cannot send one (Windows).
  bool signal(int sig) { return p_.signal(sig); }

  std::string out, err;

 private:
  Process p_;
};

}  // namespace ostrak::test
