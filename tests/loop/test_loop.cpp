// The loop core: the event loop, the lookup pool, the device state, and
// devices on one loop thread against fake devices and the simulator. This
// file also runs in the ThreadSanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "accept_queue.h"
#include "device.h"
#include "device_state.h"
#include "event_loop.h"
#include "fake_device.h"
#include "free_port.h"
#include "lookup_pool.h"
#include "record_images.h"
#include "run_until.h"
#include "silent_resolver.h"
#include "state_fold_cases.h"
#include "sim_process.h"

using namespace ostrak;
using namespace std::chrono_literals;
using test::Bytes;
using test::runUntil;

namespace {


}  // namespace

// ---- the event loop --------------------------------------------------------------

TEST(EventLoop, TimersRunInTheirOrderAndCancelledOnesNever) {
  EventLoop loop;
  std::vector<int> ran;
  // From one moment, so that the order holds however slowly they are armed.
  const auto base = EventLoop::Clock::now();
  loop.at(base + 30ms, [&] { ran.push_back(3); });
  loop.at(base + 10ms, [&] { ran.push_back(1); });
  const auto cancelled = loop.at(base + 20ms, [&] { ran.push_back(99); });
  loop.at(base + 20ms, [&] { ran.push_back(2); });
  loop.cancel(cancelled);
  loop.cancel(12345);  // unknown: ignored
  // A timer that arms another for "now" does not keep one round going.
  std::function<void()> again = [&] {
    ran.push_back(0);
    if (ran.size() < 3) loop.after(0ms, again);
  };
  ASSERT_TRUE(runUntil(loop, [&] { return ran.size() >= 3; }));
  runUntil(loop, [] { return false; }, 50ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  loop.after(0ms, again);
  loop.runOnce(0ms);
  EXPECT_EQ(ran.size(), 4u) << "a re-armed timer ran in the same round";
}

TEST(EventLoop, AnOldTimerIdNeverCancelsTheTimerThatTookItsPlace) {
  EventLoop loop;
  std::vector<int> ran;
  const auto first = loop.after(0ms, [&] { ran.push_back(1); });
  loop.cancel(first);
  const auto second = loop.after(0ms, [&] { ran.push_back(2); });  // may reuse the first's place
  loop.cancel(first);                                               // its old id: nothing
  const auto third = loop.after(0ms, [&] { ran.push_back(3); });
  loop.runOnce(0ms);
  loop.cancel(third);  // ran already: nothing
  const auto fourth = loop.after(0ms, [&] { ran.push_back(4); });
  loop.cancel(second);  // ran already: nothing
  loop.cancel(third);
  loop.runOnce(0ms);
  EXPECT_EQ(ran, (std::vector<int>{2, 3, 4}));
  EXPECT_NE(first, 0u);
  EXPECT_NE(fourth, 0u);
  // Thousands armed and cancelled, a few kept: those run, in time order.
  // Their times are counted from one moment, not from when each is armed:
  // arming five thousand may take longer than the 30 ms between the two
  // kept (it does under ThreadSanitizer).
  std::vector<EventLoop::TimerId> ids;
  const auto base = EventLoop::Clock::now();
  for (int i = 0; i < 5000; ++i) {
    const auto delay = i == 1234 ? 60ms : i == 4999 ? 30ms : std::chrono::milliseconds(10 + i % 7);
    ids.push_back(loop.at(base + delay, [&, i] { ran.push_back(100 + i); }));
  }
  for (int i = 0; i < 5000; ++i)
    if (i != 4999 && i != 1234) loop.cancel(ids[static_cast<std::size_t>(i)]);
  ran.clear();
  ASSERT_TRUE(runUntil(loop, [&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<int>{100 + 4999, 100 + 1234}));
}

TEST(EventLoop, WorkPostedFromOtherThreadsRunsOnTheLoopInOrder) {
  EventLoop loop;
  const auto loopThread = std::this_thread::get_id();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> wrongThread{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        loop.post([&, t, i] {
          if (std::this_thread::get_id() != loopThread) ++wrongThread;
          seen[static_cast<std::size_t>(t)].push_back(i);
        });
    });
  // The loop sleeps without a timer: only the posts' wake-ups end its waits.
  int total = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (total < kThreads * kEach && std::chrono::steady_clock::now() < end) {
    loop.runOnce(std::chrono::milliseconds(1000));
    total = 0;
    for (const auto& s : seen) total += static_cast<int>(s.size());
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(total, kThreads * kEach);
  EXPECT_EQ(wrongThread, 0);
  for (const auto& s : seen)
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], static_cast<int>(i));
}

TEST(EventLoop, StopFromAnotherThreadEndsRun) {
  EventLoop loop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    loop.stop();
  });
  loop.run();  // returns only through stop()
  stopper.join();
  EXPECT_TRUE(loop.stopped());
}

namespace {

// A connected pair of sockets whose reading end ([1]) has a byte waiting.
bool readablePair(net::Socket (&pair)[2]) {
  if (!net::wakePair(pair)) return false;
  const std::uint8_t byte = 1;
  return net::send(pair[0], std::span(&byte, 1)) == 1;
}

}  // namespace

TEST(EventLoop, ASocketIsWatchedForExactlyTheEventsLastAskedFor) {
  // A writable socket with a byte to read: each change of interest reaches
  // the system (on Linux, epoll's interest list), and a setting that
  // changes nothing changes nothing.
  EventLoop loop;
  net::Socket p[2];
  ASSERT_TRUE(readablePair(p));
  enum Seen { kIn = 1, kOut = 2 };
  std::vector<int> seen;
  loop.watch(p[1], POLLOUT, [&](short revents) { seen.push_back((revents & POLLIN ? kIn : 0) | (revents & POLLOUT ? kOut : 0)); });
  const auto rounds = [&](short events) {
    loop.setEvents(p[1], events);
    seen.clear();
    for (int i = 0; i < 3; ++i) loop.runOnce(10ms);
    return seen;
  };
  using V = std::vector<int>;
  EXPECT_EQ(rounds(POLLOUT), (V{kOut, kOut, kOut}));
  EXPECT_EQ(rounds(POLLIN), (V{kIn, kIn, kIn}));
  EXPECT_EQ(rounds(POLLIN | POLLOUT), (V{kIn | kOut, kIn | kOut, kIn | kOut}));
  EXPECT_EQ(rounds(POLLIN), (V{kIn, kIn, kIn}));
  EXPECT_EQ(rounds(POLLIN), (V{kIn, kIn, kIn}));
#ifdef __linux__
  EXPECT_EQ(rounds(0), V{});  // nothing asked for (WSAPoll may refuse an empty interest)
#endif
  EXPECT_EQ(rounds(POLLOUT), (V{kOut, kOut, kOut}));
  // A second watch replaces the first, with its own events.
  int replaced = 0;
  loop.watch(p[1], POLLIN, [&](short) { ++replaced; });
  seen.clear();
  loop.runOnce(10ms);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(replaced, 1);
  loop.unwatch(p[1]);
  for (auto s : p) net::close(s);
}

TEST(EventLoop, AHandlerMayRemoveItselfAndOthersInTheSameRound) {
  EventLoop loop;
  net::Socket a[2], b[2];
  ASSERT_TRUE(readablePair(a));
  ASSERT_TRUE(readablePair(b));
  int aRuns = 0, bRuns = 0;
  loop.watch(a[1], POLLIN, [&](short) {
    ++aRuns;
    loop.unwatch(a[1]);
    loop.unwatch(b[1]);
  });
  loop.watch(b[1], POLLIN, [&](short) {
    ++bRuns;
    loop.unwatch(a[1]);
    loop.unwatch(b[1]);
  });
  for (int i = 0; i < 5; ++i) loop.runOnce(20ms);
  EXPECT_EQ(aRuns + bRuns, 1) << "a removed watch still ran";
  EXPECT_EQ(loop.watched(), 0u);
  for (auto s : {a[0], a[1], b[0], b[1]}) net::close(s);
}

// halt(): whichever handler calls it, from a round's first check to its
// last timer, nothing else of that round runs; what was ready or due runs
// in the next round, in its order; run() returns.
TEST(EventLoop, AHaltEndsTheRoundAtOnceAndWhatWasReadyWaitsForTheNext) {
  for (const std::string where : {"check", "socket", "posted", "timer"}) {
    SCOPED_TRACE(where);
    EventLoop loop;
    net::Socket a[2], b[2];
    ASSERT_TRUE(readablePair(a));
    ASSERT_TRUE(readablePair(b));
    std::vector<std::string> ran;
    bool halted = false;
    const auto step = [&](const std::string& what) {
      ran.push_back(what);
      if (what == where && !halted) {
        halted = true;
        loop.halt();
      }
    };
    loop.beforeRound([&] { step("check"); });
    loop.beforeRound([&] { ran.push_back("check 2"); });
    for (net::Socket s : {a[1], b[1]})
      loop.watch(s, POLLIN, [&, s](short) {
        step(s == a[1] ? "socket" : "socket 2");
        loop.unwatch(s);
      });
    loop.post([&] { step("posted"); });
    loop.post([&] { ran.push_back("posted 2"); });
    loop.after(0ms, [&] { step("timer"); });
    loop.after(0ms, [&] { ran.push_back("timer 2"); });
    std::this_thread::sleep_for(2ms);  // both timers due
    loop.run();  // returns after the halted round
    EXPECT_TRUE(loop.stopped());
    const std::size_t inFirst = ran.size();
    EXPECT_EQ(ran.back(), where) << "something ran after the halt in its round";
    loop.runOnce(0ms);
    std::vector<std::string> all = ran;
    std::sort(all.begin(), all.end());
    const std::vector<std::string> once{"posted", "posted 2", "socket", "socket 2", "timer", "timer 2"};
    for (const auto& w : once) EXPECT_EQ(std::count(all.begin(), all.end(), w), 1) << w << " after " << inFirst;
    for (auto s : {a[0], a[1], b[0], b[1]}) net::close(s);
  }
}

// In virtual time a timer runs when the loop's clock reaches it, in order,
// without the loop waiting for it; the clock stands still while handlers
// run, and a wait asked for moves it by that much when no timer is nearer.
TEST(EventLoop, InVirtualTimeTimersRunAtTheirTimesWithoutWaiting) {
  EventLoop loop;
  loop.useVirtualTime();
  const auto start = loop.now();
  const auto realStart = std::chrono::steady_clock::now();
  std::vector<std::pair<int, EventLoop::Clock::duration>> ran;
  for (const int s : {30, 10, 20})
    loop.after(std::chrono::seconds(s), [&, s] { ran.emplace_back(s, loop.now() - start); });
  loop.post([&] { ran.emplace_back(0, loop.now() - start); });
  while (ran.size() < 4) loop.runOnce(-1ms);
  EXPECT_EQ(ran, (std::vector<std::pair<int, EventLoop::Clock::duration>>{
                     {0, 0s}, {10, 10s}, {20, 20s}, {30, 30s}}));
  loop.runOnce(250ms);  // nothing armed: on by the wait
  EXPECT_EQ(loop.now() - start, 30250ms);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 5s) << "it waited in real time";
}

TEST(EventLoop, AnEventOfARemovedSocketNeverReachesANewOneOnTheSameNumber) {
  // Two readable sockets in one round; whichever handler runs first closes
  // the other and watches a new socket, which the system gives the same
  // number. The closed one's event of this round must not reach it.
  EventLoop loop;
  net::Socket a[2], b[2];
  ASSERT_TRUE(readablePair(a));
  ASSERT_TRUE(readablePair(b));
  net::Socket fresh[2] = {net::kNoSocket, net::kNoSocket};
  int firstRuns = 0, freshRuns = 0;
  bool reused = false;
  net::Socket closed = net::kNoSocket;
  const auto replaceOther = [&](net::Socket other) {
    ++firstRuns;
    closed = other;
    loop.unwatch(a[1]);
    loop.unwatch(b[1]);
    net::close(other);
    ASSERT_TRUE(net::wakePair(fresh));
    reused = fresh[0] == other || fresh[1] == other;
    loop.watch(fresh[0], POLLIN, [&](short) { ++freshRuns; });  // nothing is ever sent to it
    loop.watch(fresh[1], POLLIN, [&](short) { ++freshRuns; });
  };
  loop.watch(a[1], POLLIN, [&](short) { replaceOther(b[1]); });
  loop.watch(b[1], POLLIN, [&](short) { replaceOther(a[1]); });
  for (int i = 0; i < 5; ++i) loop.runOnce(20ms);
  EXPECT_EQ(firstRuns, 1);
#ifndef _WIN32
  // POSIX gives the lowest free number; Windows' socket handles need not repeat.
  EXPECT_TRUE(reused) << "the system gave the new socket another number";
#endif
  EXPECT_EQ(freshRuns, 0) << "a closed socket's event reached the new one";
  for (auto s : {a[0], b[0], fresh[0], fresh[1], closed == a[1] ? b[1] : a[1]}) net::close(s);
}

// ---- the lookup pool -----------------------------------------------------------------

TEST(LookupPool, NeverMoreThreadsThanItsCapAndEveryLookupAnswered) {
  test::SilentResolver resolver;
  // What the callbacks use outlives the pool, whose threads end with it.
  std::mutex m;
  int answered = 0;
  LookupPool pool(3);
  std::vector<LookupPool::Ticket> tickets;
  for (int i = 0; i < 10; ++i)
    tickets.push_back(pool.resolve("device" + std::to_string(i) + ".invalid", resolver.lookup(), [&](int rc, in_addr) {
      std::lock_guard lock(m);
      if (rc == 0) ++answered;
    }));
  // Three are in the silent resolver; the others wait their turn.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (resolver.calls() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resolver.calls(), 3);
  EXPECT_EQ(pool.threads(), 3u);
  tickets[9].cancel();  // a lookup given up before its turn is never made
  resolver.release();
  ASSERT_TRUE(resolver.waitAnswered(9));
  const auto end2 = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(m);
      if (answered == 9 || std::chrono::steady_clock::now() > end2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(m);
  EXPECT_EQ(answered, 9);
  EXPECT_EQ(resolver.calls(), 9);
  EXPECT_EQ(pool.peakThreads(), 3u);
}

// ---- the device state ----------------------------------------------------------------

TEST(DeviceState, EachRecordTellsWhatItCarriesAndNothingElse) {
  using S = DeviceState;
  for (const auto& c : test::foldCases()) {
    SCOPED_TRACE(c.what);
    S s;
    int records = 0;
    StreamFramer framer;
    framer.feed(c.bytes, [&](const ReceivedRecord& r) {
      s.apply(r);
      ++records;
    });
    EXPECT_EQ(records, 1);
    EXPECT_EQ(s, c.expected);
  }
  // Later values win; unknown ones keep what was known.
  S s;
  s.apply(makeIoState(3, 3));
  s.apply(makeInputState(0));
  EXPECT_EQ(s.inputs[0], false);
  EXPECT_EQ(s.outputs[1], true);
  S later;
  later.counters[4] = 9;
  s.merge(later);
  EXPECT_EQ(s.counters[4], 9u);
  EXPECT_EQ(s.outputs[0], true);
  EXPECT_TRUE(S{}.empty());
  EXPECT_FALSE(s.empty());
}

// ---- devices on one loop ---------------------------------------------------------------

namespace {

Command cmd(CommandKind k, std::uint16_t n = 0, bool on = false) { return {k, n, on}; }

// A healthy device (the simulator) asked for its inputs every 20 ms on the
// same loop as a faulty one: every answer must come, each within its limit.
struct Healthy {
  test::SimProcess sim;
  Device dev;
  int asked = 0, answered = 0, failed = 0;
  bool stop = false;
  explicit Healthy(EventLoop& loop) : dev(loop, "127.0.0.1", sim.port()) {
    dev.connect();
    ask(loop);
  }
  void ask(EventLoop& loop) {
    if (stop) return;
    ++asked;
    dev.request(cmd(CommandKind::ReadInputs), 1000ms, [this](const Answer& a) { a.ok ? ++answered : ++failed; });
    loop.after(20ms, [this, &loop] { ask(loop); });
  }
};

}  // namespace

TEST(Device, CommandsWaitForTheirOwnAnswerInOrder) {
  EventLoop loop;
  test::SimProcess sim;
  Device dev(loop, "127.0.0.1", sim.port());
  std::vector<std::string> got;
  dev.connect();
  // All at once, before the connection is even open: they go out after the
  // options record.
  dev.request(cmd(CommandKind::SetOutput, 1, true), 2s, [&](const Answer& a) {
    ASSERT_TRUE(a.ok) << a.error;
    got.push_back("set:" + std::to_string(*a.state.outputs[1]));
  });
  dev.request(cmd(CommandKind::ReadCounter, 1), 2s, [&](const Answer& a) {
    ASSERT_TRUE(a.ok) << a.error;
    got.push_back("counter" + std::to_string(std::get<TCounterRecord>(*a.record).counter_no));
  });
  dev.request(cmd(CommandKind::ReadInputs), 2s, [&](const Answer& a) {
    ASSERT_TRUE(a.ok) << a.error;
    got.push_back("inputs");
  });
  dev.request(cmd(CommandKind::ClearCounters), 2s, [&](const Answer& a) {
    ASSERT_TRUE(a.ok) << a.error;
    got.push_back("cleared");
  });
  ASSERT_TRUE(runUntil(loop, [&] { return got.size() == 4; }));
  EXPECT_EQ(got, (std::vector<std::string>{"set:1", "counter1", "inputs", "cleared"}));
  EXPECT_EQ(dev.waiting(), 0u);
  ASSERT_TRUE(sim.waitFor("<- REC_OPTIONS").has_value());
  // The options record came first.
  const std::string& log = sim.output();
  EXPECT_LT(log.find("<- REC_OPTIONS"), log.find("<- REC_SET_OUTPUT"));
}

// onSend sees each record before it leaves; a command sent from there (the
// window's record log could) leaves first, and both go out whole and are
// answered each by its own answer: neither's bytes are the other's.
TEST(Device, ACommandSentWhileAnotherIsBeingSentKeepsBothWhole) {
  EventLoop loop;
  test::SimProcess sim;
  Device dev(loop, "127.0.0.1", sim.port());
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::string> got;
  bool nested = false;
  dev.onSend = [&](std::span<const std::uint8_t> record) {
    sent.emplace_back(record.begin(), record.end());
    if (sent.size() == 2 && !nested) {  // the set's record (after the options)
      nested = true;
      dev.request(cmd(CommandKind::ReadCounter, 7), 2s, [&](const Answer& a) {
        ASSERT_TRUE(a.ok) << a.error;
        got.push_back("counter" + std::to_string(std::get<TCounterRecord>(*a.record).counter_no));
      });
    }
  };
  dev.connect();
  ASSERT_TRUE(runUntil(loop, [&] { return dev.isOpen(); }));
  dev.request(cmd(CommandKind::SetOutput, 0, true), 2s, [&](const Answer& a) {
    ASSERT_TRUE(a.ok) << a.error;
    got.push_back("set:" + std::to_string(*a.state.outputs[0]));
  });
  ASSERT_TRUE(runUntil(loop, [&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{"counter7", "set:1"}));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], toBytes(makeSetOutput(1, true)));
  EXPECT_EQ(sent[2], toBytes(makeCounterRequest(REC_READ_COUNTER, 7)));
  EXPECT_EQ(sent[3], toBytes(makeReadOutputs()));
  // At the device: the counter's request, then the set and its read-back.
  ASSERT_TRUE(sim.waitFor("<- REC_READ_OUTPUTS").has_value());
  const std::string& log = sim.output();
  EXPECT_LT(log.find("<- REC_READ_COUNTER"), log.find("<- REC_SET_OUTPUT"));
  EXPECT_LT(log.find("<- REC_SET_OUTPUT"), log.find("<- REC_READ_OUTPUTS"));
}

TEST(Device, ACommandWithoutAnswerEndsAtItsLimitAndTheConnectionsEndAnswersTheRest) {
  EventLoop loop;
  test::FakeDevice fake;
  Device dev(loop, "127.0.0.1", fake.port());
  dev.connect();
  std::vector<Answer> answers;
  dev.request(cmd(CommandKind::ReadOutputs), 100ms, [&](const Answer& a) { answers.push_back(a); });
  dev.request(cmd(CommandKind::ReadInputs), 10s, [&](const Answer& a) { answers.push_back(a); });
  ASSERT_TRUE(runUntil(loop, [&] { return answers.size() == 1; }));
  EXPECT_FALSE(answers[0].ok);
  EXPECT_TRUE(answers[0].sent);
  EXPECT_EQ(answers[0].error, "no I/O-state record within 100 ms");
  fake.close();
  ASSERT_TRUE(runUntil(loop, [&] { return answers.size() == 2; }));
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].error, "the device closed the connection");
  // A command to a closed device is answered at once, not sent.
  dev.request(cmd(CommandKind::ReadInputs), 10s, [&](const Answer& a) { answers.push_back(a); });
  ASSERT_TRUE(runUntil(loop, [&] { return answers.size() == 3; }, 1s));
  EXPECT_FALSE(answers[2].sent);
}

TEST(Device, EachRequestTimesOutAtItsOwnLimitWhateverWasSentBeforeIt) {
  EventLoop loop;
  test::FakeDevice fake;  // answers nothing
  Device dev(loop, "127.0.0.1", fake.port());
  dev.connect();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, std::chrono::milliseconds>> ended;  // what, after how long
  const auto ask = [&](CommandKind kind, std::chrono::milliseconds limit) {
    dev.request(cmd(kind), limit, [&](const Answer& a) {
      EXPECT_TRUE(a.timedOut) << a.error;
      ended.push_back({a.error, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)});
    });
  };
  ask(CommandKind::ReadInputs, 600ms);
  ask(CommandKind::ReadOutputs, 100ms);
  ask(CommandKind::ReadCounters, 300ms);
  ASSERT_TRUE(runUntil(loop, [&] { return ended.size() == 3; }, 5s));
  // The shortest limit first, each no sooner than its own.
  EXPECT_EQ(ended[0].first, "no I/O-state record within 100 ms");
  EXPECT_EQ(ended[1].first, "no all-counters record within 300 ms");
  EXPECT_EQ(ended[2].first, "no input-state record within 600 ms");
  EXPECT_GE(ended[0].second, 100ms);
  EXPECT_GE(ended[1].second, 300ms);
  EXPECT_GE(ended[2].second, 600ms);
}

TEST(Connection, ARecordIsQueuedWholeOrRefusedAndACloseWaitsForTheQueue) {
  EventLoop loop;
  test::FakeDevice fake(16, true, 4096);
  fake.setReading(false);
  Connection c(loop);
  c.limits.sendQueue = 100000;
  c.limits.write = 0ms;
  bool closed = false;
  const ClientError* closedWith = reinterpret_cast<const ClientError*>(1);
  c.onClosed = [&](const ClientError* e) {
    closed = true;
    closedWith = e;
  };
  c.open("127.0.0.1", fake.port());
  ASSERT_TRUE(runUntil(loop, [&] { return c.isOpen(); }));
  // 1000-byte "records" until the system's buffers and then our queue are
  // full: a refused one leaves the queue as it was.
  const Bytes record(1000, 0x5A);
  std::size_t accepted = 0;
  bool refused = false;
  for (int i = 0; i < 100000 && !refused; ++i) {
    const std::size_t before = c.queued();
    if (c.send(record)) {
      ++accepted;
      EXPECT_LE(c.queued(), c.limits.sendQueue);
    } else {
      refused = true;
      EXPECT_EQ(c.queued(), before);
    }
    if (i % 64 == 0) loop.runOnce(0ms);
  }
  ASSERT_TRUE(refused);
  EXPECT_GT(c.queued(), c.limits.sendQueue - record.size());
  // A close waits for the queue; the device gets every accepted record,
  // then end of stream.
  c.close();
  EXPECT_EQ(c.state(), Connection::State::Closing);
  EXPECT_FALSE(c.send(record));
  fake.setReading(true);
  ASSERT_TRUE(runUntil(loop, [&] { return closed; }, 20s));
  EXPECT_EQ(closedWith, nullptr);
  ASSERT_TRUE(fake.waitReceived(accepted * record.size(), 10s));
  EXPECT_TRUE(fake.waitEndOfStream());
  EXPECT_FALSE(fake.resetByClient());
  EXPECT_EQ(fake.received().size(), accepted * record.size());
}

TEST(Connection, HeldRecordsLeaveInOneWriteAtRelease) {
  EventLoop loop;
  test::FakeDevice fake;
  Connection c(loop);
  c.open("127.0.0.1", fake.port());
  ASSERT_TRUE(runUntil(loop, [&] { return c.isOpen(); }));
  c.hold();
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(c.send(Bytes(8, i)));
  EXPECT_EQ(c.queued(), 24u);  // nothing written while held
  for (int i = 0; i < 5; ++i) loop.runOnce(10ms);
  EXPECT_EQ(fake.received().size(), 0u);
  c.release();
  EXPECT_EQ(c.queued(), 0u);  // all taken by the socket at once
  ASSERT_TRUE(fake.waitReceived(24));
  EXPECT_EQ(fake.received(), test::cat({Bytes(8, 1), Bytes(8, 2), Bytes(8, 3)}));
  ASSERT_TRUE(c.send(Bytes(4, 9)));  // released: a record leaves at once again
  EXPECT_EQ(c.queued(), 0u);
}

// Every fault of one device, on one loop with a healthy device: the fault is
// reported for its device alone, and the healthy one answers throughout.
TEST(Device, OneDevicesFaultNeverStallsAnother) {
  struct Case {
    const char* name;
    // Sets up the faulty device; returns its host and port.
    std::function<std::pair<std::string, std::uint16_t>(test::FakeDevice&)> target;
    // Acts once the faulty device's first command is out.
    std::function<void(test::FakeDevice&)> act;
    const char* error;  // part of the error the faulty device reports (alternatives split by |)
    bool openFirst;
  };
  const Bytes garbage(3000, 0xA5);
  const Case cases[] = {
      {"refused", [](test::FakeDevice&) { return std::pair{std::string("127.0.0.1"), test::freePort()}; }, nullptr,
       "Connection refused", false},
      {"no such name", [](test::FakeDevice& f) { return std::pair{std::string("no-such-device.invalid"), f.port()}; },
       nullptr, "cannot resolve host 'no-such-device.invalid'", false},
      {"reset in the middle of a record", [](test::FakeDevice& f) { return std::pair{std::string("127.0.0.1"), f.port()}; },
       [](test::FakeDevice& f) {
         f.send(test::prefix(test::ioState(1, 1), 9));
         std::this_thread::sleep_for(20ms);
         f.reset();
       },
       "reset|the device closed the connection", true},  // Wine tells a reset as end of stream
      {"half-close", [](test::FakeDevice& f) { return std::pair{std::string("127.0.0.1"), f.port()}; },
       [](test::FakeDevice& f) { f.halfClose(); }, "the device closed the connection", true},
      {"garbage, then silence", [](test::FakeDevice& f) { return std::pair{std::string("127.0.0.1"), f.port()}; },
       [&garbage](test::FakeDevice& f) { f.send(garbage); }, "no input-state record within 300 ms", true},
      {"a length below 8", [](test::FakeDevice& f) { return std::pair{std::string("127.0.0.1"), f.port()}; },
       [](test::FakeDevice& f) { f.send(test::cat({test::header(REC_INPUT_STATE, 3), Bytes(10, 0)})); },
       "no input-state record within 300 ms", true},
      {"never answers", [](test::FakeDevice& f) { return std::pair{std::string("127.0.0.1"), f.port()}; }, nullptr,
       "no input-state record within 300 ms", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    Healthy healthy(loop);
    test::FakeDevice fake;
    const auto [host, port] = c.target(fake);
    Device bad(loop, host, port);
    if (std::string(c.name) == "no such name")
      bad.setLookup([](const std::string&, in_addr&) { return net::kNoSuchName; });
    std::string failure;
    std::string answerError;
    bad.onFailed = [&](const ClientError& e) { failure = e.what(); };
    bad.connect();
    bad.request(cmd(CommandKind::ReadInputs), 300ms, [&](const Answer& a) { answerError = a.ok ? "ok" : a.error; });
    if (c.openFirst) {
      ASSERT_TRUE(runUntil(loop, [&] { return bad.isOpen(); }));
      ASSERT_TRUE(fake.waitReceived(16 + 8));
    }
    if (c.act) c.act(fake);
    ASSERT_TRUE(runUntil(loop, [&] { return !answerError.empty(); }));
    const int before = healthy.answered;
    EXPECT_TRUE(runUntil(loop, [&] { return healthy.answered >= before + 10; }));  // the healthy one goes on
    const std::string reported = failure.empty() ? answerError : failure;
    bool named = false;
    for (std::string rest = c.error; !rest.empty();) {
      const auto bar = rest.find('|');
      named = named || reported.find(rest.substr(0, bar)) != std::string::npos;
      rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
    }
    EXPECT_TRUE(named) << reported;
    healthy.stop = true;
    ASSERT_TRUE(runUntil(loop, [&] { return healthy.answered + healthy.failed == healthy.asked; }));
    EXPECT_EQ(healthy.failed, 0);
  }
}

TEST(Device, SlowFaultsHoldOnlyTheirOwnDeviceForTheirLimit) {
  // A silent connect, a name server that never answers, a device that never
  // reads, and a flood: each against the connect or write limit of 400 ms,
  // all at once with a healthy device.
  EventLoop loop;
  Healthy healthy(loop);
  test::FakeDevice full(0, false);
  test::FilledAcceptQueue filled(full.port());
  test::SilentResolver silent;
  test::FakeDevice deaf(16, true, 4096);
  deaf.setReading(false);
  test::FakeDevice flood;

  Device silentConnect(loop, "127.0.0.1", full.port());
  Device silentName(loop, "device.invalid", 1);
  silentName.setLookup(silent.lookup());
  Device notReading(loop, "127.0.0.1", deaf.port());
  Device flooding(loop, "127.0.0.1", flood.port());
  std::map<std::string, std::string> failures;
  for (Device* d : {&silentConnect, &silentName, &notReading, &flooding}) {
    d->limits().connect = 400ms;
    d->limits().write = 400ms;
    d->onFailed = [&failures, d](const ClientError& e) { failures[d->name()] = e.what(); };
    d->connect();
  }
  ASSERT_TRUE(runUntil(loop, [&] { return notReading.isOpen() && flooding.isOpen(); }));
  // Fill the deaf device's buffers until our queue holds bytes.
  for (int i = 0; i < 1000000 && notReading.isOpen() && notReading.queued() == 0; ++i) {
    notReading.request(cmd(CommandKind::ClearCounters), 60s, [](const Answer&) {});
    if (i % 256 == 0) loop.runOnce(0ms);
  }
  ASSERT_GT(notReading.queued(), 0u);
  std::atomic<bool> flooding_on{true}, flood_done{false};
  std::thread flooder([&] {
    const Bytes burst = [] {
      Bytes b;
      for (int i = 0; i < 1000; ++i) b = test::cat({b, test::counter(0, static_cast<std::uint32_t>(i))});
      return b;
    }();
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (flooding_on && std::chrono::steady_clock::now() < end) flood.send(burst);
    flood_done = true;
  });
  const bool three = runUntil(loop, [&] { return failures.size() == 3; });
  runUntil(loop, [] { return false; }, 500ms);
  flooding_on = false;
  runUntil(loop, [&] { return flood_done.load(); });  // the loop reads what is still on its way
  flooder.join();
  for (const auto& [name, error] : failures) std::printf("%s: %s\n", name.c_str(), error.c_str());
  ASSERT_TRUE(three);
  EXPECT_NE(failures[silentConnect.name()].find("cannot connect to 127.0.0.1"), std::string::npos);
  EXPECT_NE(failures[silentName.name()].find("cannot resolve host 'device.invalid'"), std::string::npos);
  EXPECT_NE(failures[notReading.name()].find("the device takes no data"), std::string::npos);
  EXPECT_EQ(failures.count(flooding.name()), 0u) << "a flooding device is read, not dropped";
  EXPECT_GT(flooding.framerStats().delivered, 1000u);
  healthy.stop = true;
  ASSERT_TRUE(runUntil(loop, [&] { return healthy.answered + healthy.failed == healthy.asked; }));
  EXPECT_EQ(healthy.failed, 0);
  silent.release();
}

TEST(Device, TheSameDeviceTwiceIsTwoConnections) {
  EventLoop loop;
  test::SimProcess sim;
  Device a(loop, "127.0.0.1", sim.port()), b(loop, "127.0.0.1", sim.port());
  int ok = 0;
  for (Device* d : {&a, &b}) {
    d->connect();
    d->request(cmd(CommandKind::SetOutput, 0, true), 2s, [&](const Answer& r) { ok += r.ok; });
  }
  ASSERT_TRUE(runUntil(loop, [&] { return ok == 2; }));
  EXPECT_EQ(a.state().outputs[0], true);
  EXPECT_EQ(b.state().outputs[0], true);
}

TEST(Device, EveryCloseEndsTheStreamCleanlyAfterTheLastRequest) {
  EventLoop loop;
  test::FakeDevice fake;
  auto dev = std::make_unique<Device>(loop, "127.0.0.1", fake.port());
  dev->connect();
  ASSERT_TRUE(runUntil(loop, [&] { return dev->isOpen(); }));
  ASSERT_TRUE(fake.waitConnections(1));
  fake.send(test::ioState(1, 1));  // unread when we close
  ASSERT_TRUE(fake.waitSent());
  dev->request(cmd(CommandKind::ReadInputs), 1s, [](const Answer&) {});
  dev.reset();  // destroyed with the request just written
  ASSERT_TRUE(fake.waitReceived(16 + 8));
  EXPECT_TRUE(fake.waitEndOfStream());
  EXPECT_FALSE(fake.resetByClient());
}
