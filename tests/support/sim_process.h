// The device simulator as a child process, with a pipe on its stdin (for
// console commands) and its stdout and stderr (its log), for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_process.h"

#ifndef OSTRAK_SIM_PATH
#error "OSTRAK_SIM_PATH must name the simulator executable"
#endif

namespace ostrak::test {

using namespace std::chrono_literals;

class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args = {"--listen", "127.0.0.1:0"})
      : p_(OSTRAK_SIM_PATH, args, {{}, true, true}) {
    const auto listening = waitFor("listening on 127.0.0.1:", 5s);
    if (listening && waitFor("\n", 5s, *listening))  // the whole number, not part of it
      port_ = static_cast<std::uint16_t>(std::stoi(output_.substr(*listening + 23)));
  }

  std::uint16_t port() const { return port_; }
  // With --devices N: the N ports, in order (empty if they did not all come).
  std::vector<std::uint16_t> ports(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::vector<std::uint16_t> out;
    std::size_t from = 0;
    while (out.size() < n) {
      const auto at = waitFor("listening on 127.0.0.1:", timeout, from);
      if (!at || !waitFor("\n", timeout, *at)) return {};
      out.push_back(static_cast<std::uint16_t>(std::stoi(output_.substr(*at + 23))));
      from = *at + 23;
    }
    return out;
  }
  void kill() { p_.kill(); }
#ifndef _WIN32
  pid_t pid() const { return p_.pid(); }
#endif
  void command(const std::string& line) { p_.writeStdin(line + "\n"); }
  // Waits until `text` appears in the output after `from`; its position.
  std::optional<std::size_t> waitFor(const std::string& text, std::chrono::milliseconds timeout = 5s,
                                     std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto at = output_.find(text, from); at != std::string::npos) return at;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const std::size_t before = output_.size();
      const bool open = p_.read(output_, ignored_, left.count() > 0 ? left : 0ms);
      if (output_.size() > before) continue;
      if (left.count() <= 0 || !open) {  // time is up, or the output has ended
        const auto at = output_.find(text, from);
        return at != std::string::npos ? std::optional(at) : std::nullopt;
      }
    }
  }
  // Reads what the simulator has printed so far, keeping the last 256 KiB,
  // so that its log never blocks it.
  void drain() {
    for (std::size_t before = 0; output_.size() != before && output_.size() < 1024 * 1024;) {
      before = output_.size();
      p_.read(output_, ignored_, 0ms);
    }
    if (output_.size() > 512 * 1024) output_.erase(0, output_.size() - 256 * 1024);
  }
  // For use inside QTRY_*: looks without waiting.
  bool seen(const std::string& text) { return waitFor(text, 0ms).has_value(); }
  const std::string& output() const { return output_; }
  // Waits for the process to end; its exit code, or -1.
  int wait(std::chrono::milliseconds timeout = 5s) { return p_.waitEnd(output_, ignored_, timeout); }
  // SIGINT or SIGTERM; false where the system cannot send one (Windows).
  bool signal(int sig) { return p_.signal(sig); }

 private:
  Process p_;
  std::uint16_t port_ = 0;
  std::string output_, ignored_;
};

}  // namespace ostrak::test
