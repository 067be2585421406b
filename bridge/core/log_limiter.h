// The bridge's log, readable when the network misbehaves: one line a
// problem, and repeats of the same kind (same device, same reason) within
// a window written once at its end as "... and 9,999 more like it in the
// last 10 s". Every line is escaped: control bytes and invalid UTF-8 never
// reach the journal raw.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "event_loop.h"

namespace ostrak::bridge {

class LogLimiter {
 public:
  LogLimiter(EventLoop& loop, std::function<void(const std::string&)> sink,
             std::chrono::milliseconds window = std::chrono::seconds(10));
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // Always written.
  void say(const std::string& line);
  // Written unless a line of the same `kind` was written within the window.
  void limited(const std::string& kind, const std::string& line);
  // Writes every pending summary now (before the bridge stops).
  void flush();

 private:
  struct Kind {
    std::size_t more = 0;   // held back since the window opened
    std::string last;       // the latest of them
    EventLoop::TimerId timer = 0;
  };
  void close(const std::string& kind);

  EventLoop& loop_;
  std::function<void(const std::string&)> sink_;
  std::chrono::milliseconds window_;
  std::map<std::string, Kind> open_;
};

}  // namespace ostrak::bridge
