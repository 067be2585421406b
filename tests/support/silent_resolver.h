// A name lookup for tests that never answers until the test releases it,
// and then answers 127.0.0.1: a silent name server, with no query leaving
// the machine. Install it as TcpClient::Lookup.
#pragma once

#include "net.h"  // in_addr

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ostrak::test {

struct SilentResolver {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int calls = 0, answered = 0;
  };
  // Shared with lookups still running when the test has moved on.
  std::shared_ptr<State> state = std::make_shared<State>();

  std::function<int(const std::string&, in_addr&)> lookup() {
    return [s = state](const std::string&, in_addr& out) {
      std::unique_lock lock(s->m);
      ++s->calls;
      s->cv.wait(lock, [&] { return s->released; });
      out.s_addr = htonl(INADDR_LOOPBACK);
      ++s->answered;
      s->cv.notify_all();
      return 0;
    };
  }
  void release() {
    std::lock_guard lock(state->m);
    state->released = true;
    state->cv.notify_all();
  }
  bool waitAnswered(int n) {
    std::unique_lock lock(state->m);
    return state->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state->answered >= n; });
  }
  int calls() {
    std::lock_guard lock(state->m);
    return state->calls;
  }
};

}  // namespace ostrak::test
