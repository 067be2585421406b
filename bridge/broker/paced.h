// Work for the broker that waits for room, for every face that publishes
// per device: each key (a device id) at most once in the queue, in the
// order it first waited, with what it waits for (bits of the face's own,
// gathered however often it was asked). Taken as fast as the broker takes
// it, never all at once: the broker's onRoom brings the pump back.
#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "broker/broker.h"

namespace ostrak::bridge {

class PacedQueue {
 public:
  explicit PacedQueue(Broker& broker) : broker_(broker) {}

  // `key` waits for `what` too.
  void add(const std::string& key, int what) {
    int& bits = waiting_[key];
    if (bits == 0) keys_.push_back(key);
    bits |= what;
  }
  // What `key` waits for (0: nothing).
  int waiting(const std::string& key) const {
    const auto it = waiting_.find(key);
    return it == waiting_.end() ? 0 : it->second;
  }
  // `key` no longer waits for `what` (when nothing is left, its turn is passed over).
  void drop(const std::string& key, int what = ~0) {
    if (const auto it = waiting_.find(key); it != waiting_.end() && (it->second &= ~what) == 0) waiting_.erase(it);
  }
  // Nothing waits any more.
  void clear() {
    keys_.clear();
    waiting_.clear();
  }
  bool empty() const { return keys_.empty(); }

  // While the broker is connected with room and `more()` holds: each key in
  // its turn, with what it waited for, to `take(key, what)`; what `take`
  // adds waits for a later turn.
  template <class Take, class More>
  void pump(Take&& take, More&& more) {
    while (!keys_.empty() && more() && broker_.connected() && !broker_.full()) {
      const std::string key = std::move(keys_.front());
      keys_.pop_front();
      const auto it = waiting_.find(key);
      if (it == waiting_.end()) continue;  // dropped since
      const int what = it->second;
      waiting_.erase(it);
      take(key, what);
    }
  }
  template <class Take>
  void pump(Take&& take) {
    pump(std::forward<Take>(take), [] { return true; });
  }

 private:
  Broker& broker_;
  std::deque<std::string> keys_;
  std::unordered_map<std::string, int> waiting_;  // by key, never 0
};

}  // namespace ostrak::bridge
