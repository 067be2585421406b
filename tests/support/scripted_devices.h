// Devices without sockets for the poller's tests, at its seam
// (Poller::makeDevice): each port's device is up or refuses, answers every
// read after a round trip or stays silent, as the test says at any moment,
// on the loop's time (virtual time runs such a test at once).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "event_loop.h"
#include "poller.h"
#include "records.h"

namespace ostrak::test {

class ScriptedDevices {
  class Scripted;

 public:
  struct Script {
    bool up = true;        // connects are taken (else refused)
    bool answers = true;   // reads are answered (else each times out)
    bool partial = false;  // only the first read of a tick is answered
    std::chrono::milliseconds connectTime{1}, roundTrip{2};
    std::uint16_t inputs = 0, outputs = 1;
    std::vector<EventLoop::Clock::time_point> connects, refusals;  // when each connect was tried
    std::vector<CommandKind> asked;
  };

  explicit ScriptedDevices(EventLoop& loop) : loop_(loop) {}
  Script& operator[](std::uint16_t port) { return scripts_[port]; }
  // The open connection of `port` ends (as the device closing it).
  void drop(std::uint16_t port);
  void serve(Poller& poller);

 private:
  class Scripted final : public Device {
   public:
    Scripted(EventLoop& loop, LookupPool& pool, const std::string& host, std::uint16_t port, Script& script,
             std::map<std::uint16_t, Scripted*>& live)
        : Device(loop, host, port, pool), loop_(loop), script_(script), live_(live), port_(port) {
      live_[port] = this;
    }
    ~Scripted() override {
      forget();
      live_.erase(port_);
    }
    void drop() {
      if (!open_) return;
      close();
      if (onFailed) onFailed(ClientError(ClientError::Role::ConnectionClosed, "closed").because(ClientError::Cause::Closed));
    }
    void connect() override {
      forget();
      script_.connects.push_back(loop_.now());
      arm(script_.connectTime, [this] {
        if (!script_.up) {
          script_.refusals.push_back(loop_.now());
          if (onFailed) onFailed(ClientError(ClientError::Role::Socket, "refused").because(ClientError::Cause::Refused));
          return;
        }
        open_ = true;
        if (onOpen) onOpen();
      });
    }
    // As a connection's close: what waits is answered with an error.
    void close() override {
      open_ = false;
      forget();
      auto waiting = std::move(waiting_);
      waiting_.clear();
      for (auto& [seq, done] : waiting) {
        Answer a;
        a.error = "closed";
        done(a);
      }
    }
    bool isOpen() const override { return open_; }
    void hold() override {}
    void release() override {}
    void request(const Command& c, std::chrono::milliseconds timeout, std::function<void(const Answer&)> done) override {
      script_.asked.push_back(c.kind);
      const bool first = c.kind == kTickReads.front();
      const bool answer = open_ && script_.answers && (!script_.partial || first);
      const std::uint64_t seq = ++seq_;
      waiting_[seq] = std::move(done);
      arm(answer ? script_.roundTrip : timeout, [this, c, answer, seq] {
        const auto it = waiting_.find(seq);
        if (it == waiting_.end()) return;
        const auto answered = std::move(it->second);
        waiting_.erase(it);
        Answer a;
        a.sent = true;
        if (!answer) {
          a.timedOut = true;
          a.error = "no answer";
        } else {
          a.ok = true;
          a.roundTrip = script_.roundTrip;
          if (c.kind == CommandKind::ReadOutputs) a.record = makeIoState(script_.inputs, script_.outputs);
          if (c.kind == CommandKind::ReadInputs) a.record = makeInputState(script_.inputs);
          if (c.kind == CommandKind::ReadCounters) a.record = makeAllCounters({});
        }
        answered(a);
      });
    }

   private:
    void arm(std::chrono::milliseconds d, std::function<void()> f) {
      timers_.push_back(loop_.after(d, std::move(f)));
    }
    void forget() {
      for (auto id : timers_) loop_.cancel(id);
      timers_.clear();
    }
    EventLoop& loop_;
    Script& script_;
    std::map<std::uint16_t, Scripted*>& live_;
    std::uint16_t port_;
    bool open_ = false;
    std::vector<EventLoop::TimerId> timers_;
    std::uint64_t seq_ = 0;
    std::map<std::uint64_t, std::function<void(const Answer&)>> waiting_;
  };

  EventLoop& loop_;
  std::map<std::uint16_t, Script> scripts_;
  std::map<std::uint16_t, Scripted*> live_;
};

inline void ScriptedDevices::serve(Poller& poller) {
  poller.makeDevice = [this](EventLoop& loop, LookupPool& pool, const std::string& host, std::uint16_t port) {
    return std::make_unique<Scripted>(loop, pool, host, port, scripts_[port], live_);
  };
}

inline void ScriptedDevices::drop(std::uint16_t port) {
  if (const auto it = live_.find(port); it != live_.end()) it->second->drop();
}

}  // namespace ostrak::test
