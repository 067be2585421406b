// The standby role's agreement, against a fake broker that hands every
// message of the group back (as the broker does to a subscriber of P/#),
// with short times: two claims at once, a newer epoch, the lease, a
// handover, and what comes from the broker that is not a record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_broker.h"
#include "run_until.h"
#include "standby/coordinator.h"

namespace ostrak::bridge {
namespace {

using namespace std::chrono_literals;
using test::runFor;
using test::runUntil;

const StandbyTimes kFast{20ms, 1000ms, 2000ms, 100ms, 100ms};
const std::string P = "ostrak/bridge/standby/hall1";

// One instance and its broker: what it publishes comes back while `echo`.
struct Instance {
  EventLoop& loop;
  FakeBroker broker;
  StandbyConfig config;
  std::unique_ptr<StandbyCoordinator> c;
  std::size_t handed = 0;
  bool echo = true;
  std::optional<std::uint64_t> activeAt;
  std::optional<std::string> lost;
  EventLoop::TimerId pump = 0;

  Instance(EventLoop& l, const std::string& name, int priority, StandbyTimes times = kFast) : loop(l) {
    config = {true, "hall1", name, priority, false};
    c = std::make_unique<StandbyCoordinator>(loop, broker, config, "ostrak", times);
    c->onActive = [this](std::uint64_t e) { activeAt = e; };
    c->onLost = [this](const std::string& why) { lost = why; };
    broker.connect();
    c->start();
    deliver();
  }
  ~Instance() { loop.cancel(pump); }
  void deliver() {
    pump = loop.after(2ms, [this] {
      for (; handed < broker.sent.size(); ++handed)
        if (echo) broker.deliver(broker.sent[handed].topic, broker.sent[handed].payload, false);
      deliver();
    });
  }
  // Another instance, as the broker would show it.
  void peer(const std::string& name, int priority, std::uint64_t session, const std::string& role) {
    broker.deliver(P + "/member/" + name,
                   "{\"priority\":" + std::to_string(priority) + ",\"preempt\":false,\"role\":\"" + role +
                       "\",\"session\":" + std::to_string(session) + ",\"epoch\":0}",
                   true);
  }
  void beat(const std::string& name, std::uint64_t session) {
    broker.deliver(P + "/beat/" + name, std::to_string(session) + " 1", false);
  }
  void record(const std::string& name, std::uint64_t session, std::uint64_t epoch, int priority, bool handover = false) {
    broker.deliver(P + "/active",
                   "{\"instance\":\"" + name + "\",\"session\":" + std::to_string(session) + ",\"epoch\":" +
                       std::to_string(epoch) + ",\"priority\":" + std::to_string(priority) +
                       ",\"handover\":" + (handover ? "true" : "false") + "}",
                   true);
  }
  std::size_t claims() const { return broker.on(P + "/active").size(); }
};

TEST(Standby, AloneItClaimsTheFirstEpochAfterListeningAndIsActive) {
  EventLoop loop;
  Instance b(loop, "b", 100);
  runFor(loop, 50ms);
  EXPECT_EQ(b.claims(), 0u) << "a claim before the start-up allowance";
  ASSERT_TRUE(runUntil(loop, [&] { return b.activeAt.has_value(); }, 10s));
  EXPECT_EQ(*b.activeAt, 1u);
  EXPECT_TRUE(b.c->acting());
  EXPECT_EQ(b.c->notReady(), "");
  // The will deletes the presence.
  ASSERT_EQ(b.broker.wills.size(), 1u);
  EXPECT_EQ(b.broker.wills[0].topic, P + "/member/b");
  EXPECT_EQ(b.broker.wills[0].payload, "");
  EXPECT_TRUE(b.broker.wills[0].retain);
}

TEST(Standby, OfTwoClaimsAtOnceTheBetterWinsWhicheverCameLast) {
  const struct {
    const char* what;
    int rivalPriority;
    std::string rivalName;
    std::uint64_t rivalEpoch;
    bool bWins;
  } cases[] = {
      {"a higher priority at the same epoch", 200, "a", 1, false},
      {"a lower priority at the same epoch", 50, "a", 1, true},
      {"the same priority, a lower name", 100, "a", 1, false},
      {"the same priority, a higher name", 100, "c", 1, true},
      {"a newer epoch, whatever its priority", 1, "z", 2, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EventLoop loop;
    // A settle long enough that the rival's claim comes within it, however
    // busy the machine.
    StandbyTimes slow = kFast;
    slow.settle = 3000ms;
    Instance b(loop, "b", 100, slow);
    ASSERT_TRUE(runUntil(loop, [&] { return b.c->role() == StandbyCoordinator::Role::Claiming; }, 10s));
    runFor(loop, 50ms);  // our claim back from the broker first, as the broker keeps their order
    // The rival's claim reaches the broker after ours; it beats on.
    b.record(k.rivalName, 77, k.rivalEpoch, k.rivalPriority);
    b.peer(k.rivalName, k.rivalPriority, 77, "claiming");
    for (int i = 0; i < 10; ++i) {
      b.beat(k.rivalName, 77);
      runFor(loop, 20ms);
    }
    EXPECT_FALSE(b.activeAt.has_value()) << "active before its settle time";
    // Its settle time over: active unless beaten.
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < until) {
      b.beat(k.rivalName, 77);
      runFor(loop, 20ms);
    }
    EXPECT_EQ(b.activeAt.has_value(), k.bWins);
    EXPECT_EQ(b.c->role() == StandbyCoordinator::Role::Active, k.bWins);
    if (k.bWins) {
      // Its record once more, so that the retained one is the winner's.
      EXPECT_NE(b.broker.on(P + "/active").back().find("\"instance\":\"b\""), std::string::npos);
    }
  }
}

TEST(Standby, AnActiveInstanceLosesTheRoleOnANewerEpochOrWhenItsLeaseRunsOut) {
  {
    EventLoop loop;
    Instance b(loop, "b", 100);
    ASSERT_TRUE(runUntil(loop, [&] { return b.activeAt.has_value(); }, 10s));
    b.record("a", 77, *b.activeAt + 1, 1);
    ASSERT_TRUE(b.lost.has_value());
    EXPECT_NE(b.lost->find("'a' holds epoch 2"), std::string::npos) << *b.lost;
    EXPECT_FALSE(b.c->acting());
  }
  {
    EventLoop loop;
    Instance b(loop, "b", 100);
    ASSERT_TRUE(runUntil(loop, [&] { return b.activeAt.has_value(); }, 10s));
    b.echo = false;  // cut off: its beats no longer come back
    ASSERT_TRUE(runUntil(loop, [&] { return b.lost.has_value(); }, 10s));
    EXPECT_NE(b.lost->find("no word from the broker"), std::string::npos) << *b.lost;
    EXPECT_FALSE(b.c->acting());
    EXPECT_EQ(b.c->notReady(), "standby");
  }
}

TEST(Standby, AStandbyWaitsForASilentActiveAndTakesAHandoverAtOnce) {
  // The active's beats stop, with or without its will deleting its presence
  // (the broker lost it; cut off, it still acts until its lease ends).
  for (const bool will : {false, true}) {
    SCOPED_TRACE(will ? "its will" : "silence alone");
    EventLoop loop;
    Instance b(loop, "b", 100);
    // "a" is active and beats: b stands by, whatever its time.
    b.peer("a", 200, 5, "active");
    b.record("a", 5, 3, 200);
    const auto end = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < end) {
      b.beat("a", 5);
      runFor(loop, 20ms);
    }
    EXPECT_FALSE(b.activeAt.has_value());
    EXPECT_EQ(b.claims(), 0u);
    // Its beats stop: after the takeover time, b claims the next epoch.
    const auto silent = std::chrono::steady_clock::now();
    if (will) b.broker.deliver(P + "/member/a", "", true);
    ASSERT_TRUE(runUntil(loop, [&] { return b.activeAt.has_value(); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - silent, kFast.takeover);
    EXPECT_EQ(*b.activeAt, 4u);
  }

  // Another standby, named by the active that stops: active at once.
  EventLoop loop2;
  Instance c(loop2, "c", 10);
  c.peer("a", 200, 5, "active");
  c.record("a", 5, 3, 200);
  for (int i = 0; i < 15; ++i) {
    c.beat("a", 5);
    runFor(loop2, 20ms);
  }
  ASSERT_FALSE(c.activeAt.has_value());
  const std::string member = c.broker.on(P + "/member/c").back();
  const auto at = member.find("\"session\":");
  const std::uint64_t session = std::stoull(member.substr(at + 10));
  c.record("c", session, 4, 10, true);
  EXPECT_TRUE(c.activeAt.has_value());
  EXPECT_EQ(*c.activeAt, 4u);
}

TEST(Standby, AHandoverToAnInstanceWhoseNameIsNotUtf8IsStillPublished) {
  EventLoop loop;
  Instance b(loop, "b", 100);
  ASSERT_TRUE(runUntil(loop, [&] { return b.activeAt.has_value(); }, 10s));
  const std::string odd = "x\xff";  // a topic level of the broker's bytes
  b.peer(odd, 50, 9, "standby");
  b.beat(odd, 9);
  bool stopped = false;
  ASSERT_TRUE(b.c->handOver([&] { stopped = true; }));
  EXPECT_TRUE(stopped);
  const auto record = nlohmann::json::parse(b.broker.on(P + "/active").back(), nullptr, false);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["session"], 9);
  EXPECT_EQ(record["handover"], true);
}

TEST(Standby, WhatIsNotARecordOrABeatChangesNothing) {
  EventLoop loop;
  Instance b(loop, "b", 100);
  b.peer("a", 200, 5, "active");
  b.record("a", 5, 3, 200);
  for (const char* payload : {"", "{", "[]", "{\"instance\":1}", "{\"instance\":\"x\",\"epoch\":-1,\"session\":2}",
                              "{\"instance\":\"x\",\"epoch\":\"9\",\"session\":2}", "\xff\xfe"}) {
    b.broker.deliver(P + "/beat/a", payload, false);
    b.broker.deliver(P + "/member/a", payload[0] ? payload : "{}", true);
    if (payload[0]) b.broker.deliver(P + "/active", payload, true);
  }
  b.peer("a", 200, 5, "active");
  for (int i = 0; i < 20; ++i) {
    b.beat("a", 5);
    runFor(loop, 20ms);
  }
  EXPECT_FALSE(b.activeAt.has_value()) << "a record the holder did not write took its place";
  // A stray beat of "b" from another session is not this one's own.
  b.echo = false;
  for (int i = 0; i < 20; ++i) {
    b.beat("b", 1);
    b.beat("a", 5);
    runFor(loop, 20ms);
  }
  EXPECT_FALSE(b.activeAt.has_value());
  EXPECT_EQ(b.claims(), 0u);
}

}  // namespace
}  // namespace ostrak::bridge
