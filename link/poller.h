// Devices polled on one loop, each at its own interval: one policy for
// every front end that polls (the tool and the bridge).
//
//  - A tick asks outputs, inputs and all counters, in one go. Ticks come on
//    the beats of the device's interval, counted from the poller's start, so
//    that devices of one interval are asked in the same round of the loop;
//    a tick that takes longer than an interval is followed by the next beat
//    after it ends (no catching up). A device is also asked at once when its
//    connection opens.
//  - A device still being looked up or connected when its tick comes misses
//    that tick (its tick ends at once, with nothing): it never holds up
//    another device. Its first tick comes when its first connection opens,
//    or on the first beat, whichever is first.
//  - A tick asked on an open connection that does not get all three
//    answers is a miss; after exactly `offlineAfter` misses in a row the
//    device is offline (and onSilent tells it once). A complete answer
//    makes it online. A failed or ended connection makes it offline at once.
//  - A failed connection is tried again after a back-off that starts at
//    0.5 s and doubles up to 30 s; it starts again only after a complete
//    answer, so a device that takes the connection and closes it at once is
//    tried less and less often.
// Every member keeps its statistics from the start.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device.h"

namespace ostrak {

// Why a connection attempt failed or an open connection ended. An error of
// another kind counts as refused while connecting and as reset once open.
enum class FailureReason { Refused, Timeout, Lookup, Reset, Closed };
inline constexpr std::array<std::string_view, 5> kFailureReasonNames{"refused", "timeout", "lookup", "reset", "closed"};

struct PollStats {
  // Upper bounds of the round-trip buckets, in seconds.
  static constexpr std::array<double, 12> kBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,   0.25,   0.5,   1.0,  2.5,   5.0};
  std::uint64_t connects = 0;
  std::array<std::uint64_t, kFailureReasonNames.size()> connectFailures{};  // by FailureReason
  std::uint64_t ticksAsked = 0;     // ticks whose reads went to an open connection
  std::uint64_t ticksAnswered = 0;  // of those, with all three answers
  std::uint64_t misses = 0;         // asked, open, and not all three answers
  std::uint64_t requestsTimedOut = 0;
  // Request to answer: counts per bucket (not cumulative; the last one is
  // above every bound), their sum and number.
  std::array<std::uint64_t, kBuckets.size() + 1> roundTrips{};
  double roundTripSeconds = 0;
  std::uint64_t roundTripCount = 0;
  std::uint64_t bytesIn = 0, bytesOut = 0, bytesPassedOver = 0;
  std::optional<std::chrono::system_clock::time_point> lastAnswer;
  std::optional<std::chrono::system_clock::time_point> onlineSince;  // while online
};

class Poller {
 public:
  using Clock = std::chrono::steady_clock;
  using milliseconds = std::chrono::milliseconds;
  static constexpr milliseconds kFirstBackOff{500};
  static constexpr milliseconds kLastBackOff{30000};

  // What a tick brought: whether its reads went out, how many of the three
  // answered, and what those answers told (nothing else).
  struct Tick {
    bool asked = false;
    int answered = 0;
    DeviceState seen;
    bool complete() const { return answered == static_cast<int>(kTickReads.size()); }
  };

  class Member {
   public:
    Device& device() { return *device_; }
    const Device& device() const { return *device_; }
    milliseconds interval() const { return interval_; }
    milliseconds timeout() const { return timeout_; }
    bool online() const { return online_; }
    int misses() const { return misses_; }
    long long ticks() const { return ticks_; }
    PollStats stats() const;
    // When it last answered (the end of the last tick that had an answer).
    const std::optional<std::chrono::system_clock::time_point>& lastAnswer() const { return stats_.lastAnswer; }
    void* user = nullptr;  // the front end's own

    // Made by Poller::add.
    Member(std::unique_ptr<Device> device, milliseconds interval, milliseconds timeout)
        : device_(std::move(device)), interval_(interval), timeout_(timeout) {}

   private:
    friend class Poller;
    std::unique_ptr<Device> device_;
    milliseconds interval_, timeout_;
    PollStats stats_;
    bool online_ = false;
    bool wasOpen_ = false;
    bool reported_ = false;  // a failure told since the last complete answer
    bool removing_ = false;
    bool silent_ = false;  // onSilent told for this stretch of misses
    int misses_ = 0;
    long long ticks_ = 0;
    int inFlight_ = 0;
    Tick tick_;
    milliseconds backOff_ = kFirstBackOff;
    EventLoop::TimerId reconnect_ = 0;
    bool scheduled_ = false;  // for the beat at beat_
    Clock::time_point beat_{};
  };

  explicit Poller(EventLoop& loop, LookupPool& pool = LookupPool::shared());
  // Closes every member cleanly, with no hook.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // For members added from now on:
  int offlineAfter = 3;
  std::chrono::milliseconds connectLimit{5000};
  LookupPool::Resolver lookup;  // empty: the system's resolver
  // Makes each member's device; empty: a Device on a TCP connection (tests
  // put devices of their own here, without sockets).
  std::function<std::unique_ptr<Device>(EventLoop&, LookupPool&, const std::string& host, std::uint16_t port)> makeDevice;

  // On the loop thread. A hook may ask a member for a tick or a command, but
  // must not remove it.
  std::function<void(Member&, const Tick&)> onTick;   // every tick, asked or not, when it ends
  std::function<void(Member&, bool online)> onAvailability;  // changes only
  std::function<void(Member&)> onSilent;              // exactly offlineAfter misses in a row
  // Every failed or ended connection; `first` when it is the first since
  // the last complete answer (the one worth telling).
  std::function<void(Member&, const ClientError&, bool first)> onFailed;

  // A new member, connecting at once.
  Member& add(std::string host, std::uint16_t port, milliseconds interval, milliseconds timeout);
  // Closes it cleanly and forgets it.
  void remove(Member& m);
  // A tick now, unless one is under way (then false).
  bool tickNow(Member& m);
  // A command on the member's connection, counted in its statistics.
  void request(Member& m, const Command& command, std::function<void(const Answer&)> done);
  std::list<Member>& members() { return members_; }
  // Every member closed cleanly (end of stream after the last request);
  // their ticks stop.
  void closeAll();

 private:
  void opened(Member& m);
  void failed(Member& m, const ClientError& e);
  void startTick(Member& m);
  void endTick(Member& m);
  void answered(Member& m, const Answer& a);
  // The first beat of `interval` after `after`.
  Clock::time_point nextBeat(milliseconds interval, Clock::time_point after) const;
  // Its next tick at `beat`; unschedule() takes that back.
  void schedule(Member& m, Clock::time_point beat);
  void unschedule(Member& m) { m.scheduled_ = false; }
  void runBeat(Clock::time_point beat);

  EventLoop& loop_;
  LookupPool& pool_;
  Clock::time_point epoch_;
  std::list<Member> members_;  // stable addresses
  // The members due at each beat, with one timer a beat rather than one a
  // member: a thousand devices of one interval share them. A member taken
  // back stays listed, and is passed over unless still scheduled for it.
  struct Beat {
    EventLoop::TimerId timer = 0;
    std::vector<Member*> members;
  };
  std::map<Clock::time_point, Beat> beats_;
  std::vector<Member*> running_;  // the beat under way
};

}  // namespace ostrak
