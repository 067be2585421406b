// A peer on 127.0.0.1 that takes every connection and closes it at once,
// noting when each came: a device whose client slots are full, or a broker
// that will not talk. Counts a client's connection attempts and their gaps.
#pragma once

#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback.h"
#include "net.h"

namespace ostrak::test {

class ClosingListener {
 public:
  using Clock = std::chrono::steady_clock;
  ClosingListener() {
    listener_ = net::openListener(loopback(), 16);
    port_ = ntohs(net::localAddress(listener_).sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        if (net::pollOne(listener_, POLLIN, 20) <= 0) continue;
        const net::Socket c = net::accept(listener_);
        if (c == net::kNoSocket) continue;
        {
          std::lock_guard lock(mutex_);
          times_.push_back(Clock::now());
        }
        net::close(c);
      }
    });
  }
  ~ClosingListener() {
    stop_ = true;
    thread_.join();
    net::close(listener_);
  }
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<Clock::time_point> attempts() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  // Waits up to `limit` for the first attempt, then `watch` more: true if
  // the first came.
  bool watchFromFirstAttempt(std::chrono::milliseconds watch, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = Clock::now() + limit;
    while (attempts().empty()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(watch);
    return true;
  }
  // Checks that there were exactly one attempt more than `gapsMs` and that
  // the gaps between them were those, each within 200 ms and a tenth.
  void expectGaps(const std::vector<double>& gapsMs) const {
    const auto t = attempts();
    ASSERT_EQ(t.size(), gapsMs.size() + 1);
    for (std::size_t i = 0; i < gapsMs.size(); ++i) {
      const std::chrono::duration<double, std::milli> gap = t[i + 1] - t[i];
      EXPECT_NEAR(gap.count(), gapsMs[i], 200 + gapsMs[i] / 10) << "between attempts " << i << " and " << i + 1;
    }
  }

 private:
  net::Socket listener_ = net::kNoSocket;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

}  // namespace ostrak::test
