// The poller that the tool and the bridge share: ticks, misses, offline
// after N, back-off and its reset, per-device intervals, and the
// statistics, against devices without sockets in virtual time, the
// simulator, fake devices and a silent name server.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "accept_queue.h"
#include "fake_device.h"
#include "free_port.h"
#include "poller.h"
#include "record_images.h"
#include "run_until.h"
#include "scripted_devices.h"
#include "silent_resolver.h"
#include "sim_process.h"
#include "under_wine.h"

using namespace ostrak;
using namespace std::chrono_literals;
using test::Bytes;
using test::runUntil;

namespace {

// Every tick of every member, in the order they ended.
struct Ticks {
  struct Seen {
    Poller::Member* member;
    Poller::Tick tick;
    bool online;
  };
  std::vector<Seen> all;
  explicit Ticks(Poller& p) {
    p.onTick = [this](Poller::Member& m, const Poller::Tick& t) { all.push_back({&m, t, m.online()}); };
  }
  std::vector<Seen> of(const Poller::Member& m) const {
    std::vector<Seen> out;
    for (const auto& s : all)
      if (s.member == &m) out.push_back(s);
    return out;
  }
};


}  // namespace

TEST(Poller, DevicesStillBeingLookedUpHoldUpNoOtherDevicesFirstTick) {
  EventLoop loop;
  test::SimProcess sim({"--listen", "127.0.0.1:0", "--devices", "2", "--quiet"});
  const auto ports = sim.ports(2);
  ASSERT_EQ(ports.size(), 2u);
  test::SilentResolver dns;
  LookupPool pool(4);
  Poller poller(loop, pool);
  poller.lookup = dns.lookup();
  Ticks ticks(poller);
  std::vector<Poller::Member*> named;
  for (int i = 0; i < 4; ++i) named.push_back(&poller.add("device-" + std::to_string(i) + ".test", 49153, 400ms, 350ms));
  Poller::Member& a = poller.add("127.0.0.1", ports[0], 400ms, 350ms);
  Poller::Member& b = poller.add("127.0.0.1", ports[1], 400ms, 350ms);
  ASSERT_TRUE(runUntil(loop, [&] { return ticks.of(a).size() == 1 && ticks.of(b).size() == 1; }));
  // The dotted devices answered their first tick while every name was
  // still being looked up.
  EXPECT_EQ(ticks.all.size(), 2u);
  EXPECT_TRUE(ticks.of(a)[0].tick.complete());
  EXPECT_TRUE(ticks.of(b)[0].tick.complete());
  // The names miss their first tick, an interval on, without being asked.
  ASSERT_TRUE(runUntil(loop, [&] { return ticks.all.size() == 6; }, 3s));
  for (auto* m : named) {
    ASSERT_EQ(ticks.of(*m).size(), 1u);
    EXPECT_FALSE(ticks.of(*m)[0].tick.asked);
    EXPECT_EQ(m->stats().misses, 0u) << "not asked is no miss";
  }
  dns.release();
}

namespace {

// Against devices without sockets in virtual time: what the poller makes of
// answers, silences, refusals and dropped connections, to the millisecond.
struct Scripted {
  EventLoop loop;
  test::ScriptedDevices devices{loop};
  Poller poller{loop};
  Ticks ticks{poller};
  Scripted() {
    loop.useVirtualTime();
    devices.serve(poller);
  }
};

}  // namespace

TEST(Poller, OfflineAfterExactlyNMissesAndOnlineWithTheNextCompleteAnswer) {
  Scripted s;
  s.poller.offlineAfter = 3;
  std::vector<bool> availability;
  int silent = 0;
  s.poller.onAvailability = [&](Poller::Member&, bool online) { availability.push_back(online); };
  s.poller.onSilent = [&](Poller::Member&) { ++silent; };
  auto& device = s.devices[1];
  Poller::Member& m = s.poller.add("127.0.0.1", 1, 400ms, 350ms);
  ASSERT_TRUE(runUntil(s.loop, [&] { return m.online(); }));
  EXPECT_EQ(availability, (std::vector<bool>{true}));
  // Then silent: online through two misses, offline at the third, told once.
  device.answers = false;
  ASSERT_TRUE(runUntil(s.loop, [&] { return s.ticks.all.size() == 1 + 5; }));
  EXPECT_TRUE(s.ticks.all[1].online);
  EXPECT_TRUE(s.ticks.all[2].online);
  EXPECT_FALSE(s.ticks.all[3].online);
  EXPECT_EQ(availability, (std::vector<bool>{true, false}));
  EXPECT_EQ(silent, 1);
  EXPECT_EQ(m.misses(), 5);
  // A complete answer brings it back and starts the count again.
  device.answers = true;
  ASSERT_TRUE(runUntil(s.loop, [&] { return m.online(); }));
  EXPECT_EQ(m.misses(), 0);
  EXPECT_EQ(availability, (std::vector<bool>{true, false, true}));
  // A partial answer is a miss too, but an answer all the same: the time
  // of the last answer moves with it.
  const auto complete = m.stats().lastAnswer;
  ASSERT_TRUE(complete.has_value());
  device.partial = true;
  const std::size_t seen = s.ticks.all.size();
  ASSERT_TRUE(runUntil(s.loop, [&] { return s.ticks.all.size() > seen; }));
  EXPECT_EQ(s.ticks.all.back().tick.answered, 1);
  EXPECT_EQ(m.misses(), 1);
  ASSERT_TRUE(m.stats().lastAnswer.has_value());
  EXPECT_GT(*m.stats().lastAnswer, *complete);
}

TEST(Poller, TheBackOffDoublesAndStartsAgainOnlyAfterACompleteAnswer) {
  Scripted s;
  auto& device = s.devices[2];
  device.up = false;
  device.connectTime = 0ms;
  std::vector<EventLoop::Clock::time_point> failures;
  std::vector<bool> told;
  s.poller.onFailed = [&](Poller::Member&, const ClientError&, bool first) {
    failures.push_back(s.loop.now());
    told.push_back(first);
  };
  Poller::Member& m = s.poller.add("127.0.0.1", 2, 100ms, 100ms);
  // Refused at once, then after 0.5, 1 and 2 s; told only the first time.
  ASSERT_TRUE(runUntil(s.loop, [&] { return failures.size() == 4; }, 6s));
  const auto gap = [&](std::size_t i) { return failures[i + 1] - failures[i]; };
  EXPECT_EQ(gap(0), 500ms);
  EXPECT_EQ(gap(1), 1000ms);
  EXPECT_EQ(gap(2), 2000ms);
  EXPECT_EQ(told, (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(m.stats().connectFailures[static_cast<std::size_t>(FailureReason::Refused)], 4u);
  // The device comes (within the 4 s back-off), answers, and goes away:
  // tried again after 0.5 s, and told again.
  device.up = true;
  ASSERT_TRUE(runUntil(s.loop, [&] { return m.online(); }, 6s));
  EXPECT_EQ(s.loop.now() - failures.back(), 4000ms + device.roundTrip) << "at the end of its back-off, then its first tick";
  device.up = false;
  const std::size_t before = failures.size();
  s.devices.drop(2);
  ASSERT_TRUE(runUntil(s.loop, [&] { return failures.size() == before + 2; }, 3s));
  EXPECT_EQ(gap(before), 500ms);
  EXPECT_TRUE(told[before]);
  EXPECT_FALSE(told[before + 1]);
}

TEST(Poller, EachDeviceTicksAtItsOwnInterval) {
  Scripted s;
  Poller::Member& fast = s.poller.add("127.0.0.1", 3, 40ms, 40ms);
  Poller::Member& slow = s.poller.add("127.0.0.1", 4, 400ms, 400ms);
  ASSERT_TRUE(runUntil(s.loop, [&] { return s.ticks.of(slow).size() == 4; }));
  // 1.2 s after their first ticks: 30 fast ones, one a beat of 40 ms.
  EXPECT_GE(s.ticks.of(fast).size(), 30u);
  EXPECT_LE(s.ticks.of(fast).size(), 32u);
  for (const auto& t : s.ticks.all) EXPECT_TRUE(t.tick.complete());
  const auto& beats = s.ticks.of(fast);
  for (std::size_t i = 2; i < beats.size(); ++i) EXPECT_EQ(beats[i].member, &fast);
}

TEST(Poller, TheStatisticsCountWhatHappened) {
  EventLoop loop;
  test::SimProcess sim({"--listen", "127.0.0.1:0", "--quiet"});  // a free port: never the default one
  test::FakeDevice garbage;
  test::FakeDevice silent;
  test::FakeDevice resetting;
  test::FakeDevice closing;
  test::FakeDevice full(0, false);
  test::FilledAcceptQueue filled(full.port());
  Poller poller(loop);
  poller.connectLimit = 300ms;
  poller.lookup = [](const std::string&, in_addr&) { return net::kNoSuchName; };
  Ticks ticks(poller);
  Poller::Member& good = poller.add("127.0.0.1", sim.port(), 50ms, 500ms);
  Poller::Member& noisy = poller.add("127.0.0.1", garbage.port(), 50ms, 100ms);
  Poller::Member& quiet = poller.add("127.0.0.1", silent.port(), 50ms, 30ms);
  Poller::Member& closes = poller.add("127.0.0.1", closing.port(), 50ms, 500ms);
  Poller::Member& resets = poller.add("127.0.0.1", resetting.port(), 50ms, 50ms);
  Poller::Member& hangs = poller.add("127.0.0.1", full.port(), 50ms, 50ms);
  Poller::Member& unknown = poller.add("no-such-device.test", 49153, 50ms, 50ms);
  ASSERT_TRUE(runUntil(loop, [&] {
    return garbage.received().size() >= 16 + 24 && closing.received().size() >= 16 && resetting.received().size() >= 16;
  }));
  closing.close();
  resetting.reset();
  // A record of a type this side does not take (10 bytes), a header too
  // short to frame by (8 bytes), then an input-state record (12 bytes).
  garbage.send(test::cat({test::header(0x7777, 10), Bytes{0, 0}, test::header(REC_INPUT_STATE, 3), test::inputState(1)}));
  // The good one between ticks: everything asked has answered.
  PollStats g;
  ASSERT_TRUE(runUntil(loop, [&] {
    g = good.stats();
    return g.ticksAnswered >= 5 && g.ticksAsked == g.ticksAnswered && quiet.stats().misses >= 2;
  }));
  const auto failures = [](const Poller::Member& m, FailureReason r) {
    return m.stats().connectFailures[static_cast<std::size_t>(r)];
  };
  // Wine hands a reset from the peer on as end of stream.
  const FailureReason resetSeenAs = test::underWine() ? FailureReason::Closed : FailureReason::Reset;
  ASSERT_TRUE(runUntil(loop, [&] {
    return failures(hangs, FailureReason::Timeout) >= 1 && failures(closes, FailureReason::Closed) >= 1 &&
           failures(resets, resetSeenAs) >= 1;
  })) << "by reason (refused, timeout, lookup, reset, closed): hangs " << ::testing::PrintToString(hangs.stats().connectFailures)
      << ", closes " << ::testing::PrintToString(closes.stats().connectFailures) << ", resets "
      << ::testing::PrintToString(resets.stats().connectFailures);
  EXPECT_EQ(g.connects, 1u);
  EXPECT_EQ(g.misses, 0u);
  EXPECT_EQ(g.requestsTimedOut, 0u);
  EXPECT_EQ(g.roundTripCount, 3 * g.ticksAnswered);
  std::uint64_t bucketed = 0;
  for (const auto n : g.roundTrips) bucketed += n;
  EXPECT_EQ(bucketed, g.roundTripCount);
  EXPECT_GT(g.roundTripSeconds, 0);
  EXPECT_LT(g.roundTripSeconds, 0.5 * static_cast<double>(g.roundTripCount));
  // The options record, then 8 bytes a read; the three answers back.
  const std::size_t answers = test::cat({test::ioState(0, 0), test::inputState(0), test::allCounters(0, 0)}).size();
  EXPECT_EQ(g.bytesOut, 16 + 24 * g.ticksAsked);
  EXPECT_EQ(g.bytesIn, answers * g.ticksAnswered);
  EXPECT_EQ(g.bytesPassedOver, 0u);
  EXPECT_TRUE(g.lastAnswer.has_value());
  EXPECT_TRUE(g.onlineSince.has_value());
  EXPECT_EQ(noisy.stats().bytesIn, 10u + 8 + 12);
  EXPECT_EQ(noisy.stats().bytesPassedOver, 10u + 8);
  EXPECT_GE(quiet.stats().requestsTimedOut, 3 * quiet.stats().misses);
  EXPECT_FALSE(quiet.stats().onlineSince.has_value());
  EXPECT_EQ(failures(quiet, FailureReason::Refused) + failures(quiet, FailureReason::Closed), 0u);
  EXPECT_GE(failures(unknown, FailureReason::Lookup), 1u);
  EXPECT_EQ(unknown.stats().connects, 0u);
  EXPECT_GE(closes.stats().connects, 1u);
  EXPECT_GE(resets.stats().connects, 1u);
  EXPECT_EQ(hangs.stats().connects, 0u);
}
