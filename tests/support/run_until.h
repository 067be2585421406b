// Turns an event loop until a condition holds or a time limit passes, in
// the loop's time (virtual time passes at once).
#pragma once

#include <chrono>

#include "event_loop.h"

namespace ostrak::test {

// True if `done` came to hold within `limit`.
template <class F> bool runUntil(EventLoop& loop, F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = loop.now() + limit;
  while (!done()) {
    if (loop.now() > end) return false;
    loop.runOnce(std::chrono::milliseconds(10));
  }
  return true;
}

// Turns the loop for `d`, whatever happens.
inline void runFor(EventLoop& loop, std::chrono::milliseconds d) {
  const auto end = loop.now() + d;
  while (loop.now() < end) loop.runOnce(std::chrono::milliseconds(10));
}

}  // namespace ostrak::test
