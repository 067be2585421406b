// The standby role's agreement, against a fake broker that hands every
// message of the group back (as the broker does to a subscriber of P/#),
// with short times: two claims at once, a newer epoch, the lease, a
// handover, and what comes from the broker that is not a record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_broker.h"
#include "run_until.h"
#include "standby/coordinator.h"
#include "standby/restart.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>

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
  loop.useVirtualTime();  // no sockets: its timers at once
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
    loop.useVirtualTime();  // no sockets: its timers at once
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
    const auto until = loop.now() + 3500ms;
    while (loop.now() < until) {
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
    loop.useVirtualTime();  // no sockets: its timers at once
    Instance b(loop, "b", 100);
    ASSERT_TRUE(runUntil(loop, [&] { return b.activeAt.has_value(); }, 10s));
    b.record("a", 77, *b.activeAt + 1, 1);
    ASSERT_TRUE(b.lost.has_value());
    EXPECT_NE(b.lost->find("a's record at epoch 2 names another instance"), std::string::npos) << *b.lost;
    EXPECT_FALSE(b.c->acting());
  }
  {
    EventLoop loop;
    loop.useVirtualTime();  // no sockets: its timers at once
    Instance b(loop, "b", 100);
    ASSERT_TRUE(runUntil(loop, [&] { return b.activeAt.has_value(); }, 10s));
    b.echo = false;  // cut off: its beats no longer come back
    const auto cut = loop.now();
    ASSERT_TRUE(runUntil(loop, [&] { return b.lost.has_value(); }, 10s));
    // Within its lease of its last beat that came back (sent before the
    // cut), well before the takeover time the standby waits.
    const auto after = loop.now() - cut;
    EXPECT_LT(after, kFast.lease + (kFast.takeover - kFast.lease) / 2);
    EXPECT_GT(after, kFast.lease - 2 * kFast.beat - 50ms);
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
    loop.useVirtualTime();  // no sockets: its timers at once
    Instance b(loop, "b", 100);
    // "a" is active and beats: b stands by, whatever its time.
    b.peer("a", 200, 5, "active");
    b.record("a", 5, 3, 200);
    const auto end = loop.now() + 600ms;
    while (loop.now() < end) {
      b.beat("a", 5);
      runFor(loop, 20ms);
    }
    EXPECT_FALSE(b.activeAt.has_value());
    EXPECT_EQ(b.claims(), 0u);
    // Its beats stop: after the takeover time, b claims the next epoch.
    const auto silent = loop.now();
    if (will) b.broker.deliver(P + "/member/a", "", true);
    ASSERT_TRUE(runUntil(loop, [&] { return b.activeAt.has_value(); }, 10s));
    EXPECT_GE(loop.now() - silent, kFast.takeover);
    EXPECT_EQ(*b.activeAt, 4u);
  }

  // Another standby, named by the active that stops: active at once.
  EventLoop loop2;
  loop2.useVirtualTime();  // no sockets: its timers at once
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
  // Taken once the instance that held the role has let go: its presence
  // deleted (as it leaves after naming its successor).
  runFor(loop2, 50ms);
  EXPECT_FALSE(c.activeAt.has_value()) << "a handover taken while the active one is still there";
  c.broker.deliver(P + "/member/a", "", true);
  ASSERT_TRUE(runUntil(loop2, [&] { return c.activeAt.has_value(); }, 1s));
  EXPECT_EQ(*c.activeAt, 4u);
}

TEST(Standby, AHandoverToAnInstanceWhoseNameIsNotUtf8IsStillPublished) {
  EventLoop loop;
  loop.useVirtualTime();  // no sockets: its timers at once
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
  EXPECT_EQ(record["epoch"], *b.activeAt + 1) << "a handover is at the next epoch";
}

TEST(Standby, WhatIsNotARecordOrABeatChangesNothing) {
  EventLoop loop;
  loop.useVirtualTime();  // no sockets: its timers at once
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

// Two instances on one fake broker that hands every message to both, in
// the order it took them (as a broker does to subscribers of P/#), and
// keeps the retained ones. An instance that loses the role starts again as
// a new process would: a new coordinator, a new session.
struct Group {
  static constexpr StandbyTimes kTimes{20ms, 300ms, 600ms, 100ms, 100ms};
  EventLoop loop;
  struct Member {
    std::string name;
    int priority;
    FakeBroker broker;
    std::unique_ptr<StandbyCoordinator> c;
    std::size_t handed = 0;
    int restarts = 0;
    bool lost = false;
  };
  Member m[2] = {{"a", 200, {}, nullptr}, {"b", 100, {}, nullptr}};
  std::map<std::string, std::string> retained;
  int overlaps = 0;  // checks that found both acting
  std::string overlapWhat;
  EventLoop::TimerId pump = 0;

  Group() {
    loop.useVirtualTime();  // no sockets: its timers at once
    for (auto& x : m) start(x);
    deliver();
  }
  ~Group() { loop.cancel(pump); }
  void start(Member& x) {
    x.c.reset();
    x.broker = FakeBroker();
    x.handed = 0;
    x.lost = false;
    x.c = std::make_unique<StandbyCoordinator>(loop, x.broker, StandbyConfig{true, "hall1", x.name, x.priority, false},
                                               "ostrak", kTimes);
    x.c->onLost = [this, &x](const std::string&) {
      x.lost = true;
      loop.after(0ms, [this, &x] {
        ++x.restarts;
        start(x);
      });
    };
    x.broker.connect();
    for (const auto& [topic, payload] : retained) x.broker.deliver(topic, payload, true);
    x.c->start();
  }
  int acting() const { return m[0].c->acting() + m[1].c->acting(); }
  void check(const std::string& after) {
    if (acting() > 1) {
      ++overlaps;
      if (overlapWhat.empty()) overlapWhat = "both acting after " + after;
    }
  }
  // One message to both, as the broker would; checked after each delivery.
  void send(const std::string& topic, const std::string& payload, bool retain) {
    if (retain) {
      if (payload.empty())
        retained.erase(topic);
      else
        retained[topic] = payload;
    }
    for (auto& x : m) {
      if (x.c && x.broker.up) x.broker.deliver(topic, payload, false);
      check(topic + " " + payload.substr(0, 80));
    }
  }
  void deliver() {
    pump = loop.after(1ms, [this] {
      for (auto& x : m)
        for (; x.handed < x.broker.sent.size(); ++x.handed) {
          const auto msg = x.broker.sent[x.handed];  // a copy: a delivery may restart the sender
          send(msg.topic, msg.payload, msg.retain);
        }
      check("a turn of the loop");
      deliver();
    });
  }
  Member* active() {
    for (auto& x : m)
      if (x.c->acting()) return &x;
    return nullptr;
  }
  std::uint64_t session(const Member& x) const {
    const auto j = nlohmann::json::parse(x.broker.on(P + "/member/" + x.name).back());
    return j["session"].get<std::uint64_t>();
  }
  // Turns the loop, checking at every turn.
  void run(std::chrono::milliseconds d) {
    const auto end = loop.now() + d;
    while (loop.now() < end) {
      loop.runOnce(5ms);
      check("a turn of the loop");
    }
  }
  bool settled(std::chrono::milliseconds limit) {
    const auto end = loop.now() + limit;
    while (loop.now() < end) {
      loop.runOnce(5ms);
      check("a turn of the loop");
      if (acting() == 1) return true;
    }
    return false;
  }
};

std::string recordText(const std::string& instance, std::uint64_t session, std::uint64_t epoch, bool handover) {
  return "{\"instance\":\"" + instance + "\",\"session\":" + std::to_string(session) + ",\"epoch\":" + std::to_string(epoch) +
         ",\"priority\":1,\"handover\":" + (handover ? "true" : "false") + "}";
}

// Every kind of message on P/active an active instance can see, honest or
// not, while its standby stands by: at no moment both act, and the pair is
// back to one acting instance once the message's effect is over. Whether
// the active one changed is what the rule says of each.
TEST(Standby, NoRecordMakesTwoActiveAndEachKindEndsWithOneActive) {
  enum Failover { kStays, kFails };
  const struct {
    const char* what;
    std::function<std::string(Group&, std::uint64_t epoch)> payload;  // "" deletes
    bool ghostBeats;  // a forged instance "z" beats for 1 s after it
    Failover failover;
  } cases[] = {
      {"another instance, a higher epoch", [](Group&, std::uint64_t e) { return recordText("z", 9, e + 1, false); }, false, kFails},
      {"another instance, the same epoch", [](Group&, std::uint64_t e) { return recordText("z", 9, e, false); }, false, kFails},
      {"another instance, a lower epoch", [](Group&, std::uint64_t e) { return recordText("z", 9, e - 1, false); }, false, kFails},
      {"the standby named at the active's epoch, a handover",
       [](Group& g, std::uint64_t e) { return recordText("b", g.session(g.m[1]), e, true); }, false, kFails},
      {"the standby named at the next epoch, a handover",
       [](Group& g, std::uint64_t e) { return recordText("b", g.session(g.m[1]), e + 1, true); }, false, kFails},
      {"the standby named at the next epoch, no handover",
       [](Group& g, std::uint64_t e) { return recordText("b", g.session(g.m[1]), e + 1, false); }, false, kFails},
      {"a ghost at a higher epoch that beats", [](Group&, std::uint64_t e) { return recordText("z", 9, e + 1, false); }, true, kFails},
      {"the active's name, another session", [](Group&, std::uint64_t e) { return recordText("a", 12345, e, false); }, false, kFails},
      {"the active's own session, another epoch",
       [](Group& g, std::uint64_t e) { return recordText("a", g.session(g.m[0]), e + 1, false); }, false, kFails},
      {"the active's own record, a handover flag",
       [](Group& g, std::uint64_t e) { return recordText("a", g.session(g.m[0]), e, true); }, false, kStays},
      {"deleted", [](Group&, std::uint64_t) { return std::string(); }, false, kStays},
      {"not JSON", [](Group&, std::uint64_t) { return std::string("{\"instance\":"); }, false, kStays},
      {"no session", [](Group&, std::uint64_t e) { return "{\"instance\":\"z\",\"epoch\":" + std::to_string(e + 1) + "}"; }, false, kStays},
      {"an epoch at the end of the numbers",
       [](Group&, std::uint64_t) { return recordText("z", 9, 18446744073709551615ULL, false); }, false, kStays},
      {"over 4 KiB", [](Group&, std::uint64_t e) { return recordText("z", 9, e + 1, false) + std::string(5000, ' '); }, false, kStays},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Group g;
    ASSERT_TRUE(g.settled(5s));
    g.run(300ms);  // both beat, each hears the other
    ASSERT_EQ(g.active(), &g.m[0]) << "the preferred one is active";
    const std::uint64_t epoch = g.m[0].c->epoch();
    const std::uint64_t takeovers = g.m[0].c->takeovers() + g.m[1].c->takeovers();
    g.send(P + "/active", k.payload(g, epoch), true);
    if (k.ghostBeats) {
      // It beats: nobody takes over from it while it does.
      for (int i = 0; i < 50; ++i) {
        g.send(P + "/beat/z", "9 1", false);
        g.run(20ms);
      }
    }
    // The effect is over (a failover takes the takeover time and the settle).
    ASSERT_TRUE(g.settled(3s)) << "no active instance";
    g.run(Group::kTimes.takeover + Group::kTimes.settle + 200ms);
    EXPECT_EQ(g.acting(), 1);
    EXPECT_EQ(g.overlaps, 0) << g.overlapWhat;
    const bool changed = g.m[0].restarts > 0 || g.m[0].c->takeovers() + g.m[1].c->takeovers() != takeovers;
    EXPECT_EQ(changed, k.failover == kFails);
    if (k.failover == kStays) {
      EXPECT_EQ(g.m[0].c->epoch(), epoch);
    }
    // The retained record names the one that acts.
    const auto r = nlohmann::json::parse(g.retained[P + "/active"], nullptr, false);
    ASSERT_TRUE(r.is_object()) << g.retained[P + "/active"];
    EXPECT_EQ(r["instance"], g.active() ? g.active()->name : "?");
  }
}

// A deleted record is no invitation: the standby waits the takeover time
// from the last beat of the record's holder, not from the deletion, and
// not at all while the holder beats.
TEST(Standby, ADeletedRecordMakesNoStandbyClaimWhileItsHolderBeats) {
  EventLoop loop;
  loop.useVirtualTime();  // no sockets: its timers at once
  Instance b(loop, "b", 100);
  b.peer("a", 200, 5, "active");
  b.record("a", 5, 3, 200);
  for (int i = 0; i < 20; ++i) {
    b.beat("a", 5);
    if (i % 5 == 0) b.broker.deliver(P + "/active", "", true);
    runFor(loop, 20ms);
  }
  const auto end = loop.now() + kFast.takeover + 500ms;
  while (loop.now() < end) {
    b.beat("a", 5);
    b.broker.deliver(P + "/active", "", true);
    runFor(loop, 100ms);
  }
  EXPECT_EQ(b.claims(), 0u) << "claimed over a holder that beats";
  // Its beats stop, and its record is deleted: the takeover time from its
  // last beat, then a claim above its epoch.
  const auto silent = loop.now();
  ASSERT_TRUE(runUntil(loop, [&] { return b.activeAt.has_value(); }, 10s));
  EXPECT_GE(loop.now() - silent, kFast.takeover);
  EXPECT_EQ(*b.activeAt, 4u);
}

// What the operator reads: the epoch in force on the standby, the active
// instance and its page in /readyz's text (an address that is not a plain
// http(s) one is not shown), messages refused unread and counted.
TEST(Standby, TheStandbyNamesTheActiveOneAndItsPageAndCountsWhatItRefused) {
  EventLoop loop;
  loop.useVirtualTime();  // no sockets: its timers at once
  Instance b(loop, "b", 100);
  const auto member = [&](const std::string& page) {
    b.broker.deliver(P + "/member/a",
                     "{\"priority\":200,\"preempt\":false,\"role\":\"active\",\"session\":5,\"epoch\":7,\"page\":\"" + page + "\"}",
                     true);
  };
  member("https://bridge-a.plant.example:8443/");
  b.record("a", 5, 7, 200);
  for (int i = 0; i < 20; ++i) {
    b.beat("a", 5);
    runFor(loop, 20ms);
  }
  EXPECT_EQ(b.c->epochInForce(), 7u);
  EXPECT_EQ(b.c->notReady(), "standby\nactive: a\npage: https://bridge-a.plant.example:8443/");
  for (const char* page : {"javascript:alert(1)", "http://x\\\" onclick=\\\"y", "http://a b", "http://"}) {
    member(page);
    EXPECT_EQ(b.c->notReady(), "standby\nactive: a") << page;
  }
  std::vector<MetricFamily> metrics;
  b.c->metrics(metrics);
  const auto value = [&](const std::string& name) {
    for (const auto& f : metrics)
      if (f.name == name) return f.samples.at(0).second;
    return std::string("?");
  };
  EXPECT_EQ(value("ostrak_standby_epoch"), "7");
  EXPECT_EQ(value("ostrak_standby_refused_messages_total"), "0");
  std::string log;
  b.c->logLimited = [&](const std::string& kind, const std::string& line) { log += kind + ": " + line + "\n"; };
  b.broker.deliver(P + "/active", std::string(StandbyCoordinator::kMaxMessage + 1, '9'), true);
  b.broker.deliver(P + "/member/a", "{\"epoch\":" + std::to_string(7 + StandbyCoordinator::kEpochMargin + 1) + "}", true);
  EXPECT_EQ(b.c->refused(), 2u);
  EXPECT_NE(log.find("refused a message of 4097 bytes on ostrak/bridge/standby/hall1/active"), std::string::npos) << log;
  EXPECT_NE(log.find("more than 2^32 above the highest seen (7)"), std::string::npos) << log;
  EXPECT_EQ(b.c->epochInForce(), 7u);
}

}  // namespace
}  // namespace ostrak::bridge

namespace ostrak::bridge {
namespace {

// The active hears at once (not on a timer) when a preferred instance with
// preempt stands by: from its presence and its beats; not from one that is
// not preferred, has no preempt, or is not standing by.
TEST(Standby, TheActiveIsToldAtOnceWhenAPreferredInstanceStandsBy) {
  const struct {
    const char* what;
    int priority;
    bool preempt;
    const char* role;
    bool told;
  } cases[] = {
      {"preferred, preempt, standing by", 200, true, "standby", true},
      {"no preempt", 200, false, "standby", false},
      {"not preferred", 50, true, "standby", false},
      {"not standing by", 200, true, "leaving", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventLoop loop;
    loop.useVirtualTime();  // no sockets: its timers at once
    Instance b(loop, "b", 100);
    ASSERT_TRUE(runUntil(loop, [&] { return b.activeAt.has_value(); }, 10s));
    std::vector<std::string> told;
    b.c->onPreferred = [&](const std::string& who) { told.push_back(who); };
    b.broker.deliver(P + "/member/a",
                     "{\"priority\":" + std::to_string(c.priority) + ",\"preempt\":" + (c.preempt ? "true" : "false") +
                         ",\"role\":\"" + c.role + "\",\"session\":7,\"epoch\":0}",
                     true);
    b.beat("a", 7);
    // Delivered synchronously by the fake broker: told before any timer ran.
    if (c.told) {
      ASSERT_FALSE(told.empty());
      EXPECT_EQ(told.front(), "a");
    } else {
      runFor(loop, 100ms);
      EXPECT_TRUE(told.empty());
    }
  }
}

}  // namespace
}  // namespace ostrak::bridge

// The listener handed to this process in systemd's convention (the image
// before this one, or a unit's socket activation): descriptor 3, named by
// LISTEN_FDS and LISTEN_PID; taken only when it is this process's and a
// listening TCP socket, and the variables never passed on.
TEST(Restart, TheHandedListenerIsDescriptorThreeWhenItIsOursAndListening) {
  const int saved = ::dup(3);  // whatever the test runner has there, put back after
  const auto listener = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  };
  const int listening = listener();
  const int plain = ::socket(AF_INET, SOCK_STREAM, 0);  // not listening
  const std::string me = std::to_string(::getpid());
  const struct {
    const char* what;
    int fd;  // put on descriptor 3
    const char* pid;
    const char* fds;
    bool taken;
  } cases[] = {
      {"ours, listening", listening, me.c_str(), "1", true},
      {"another process's", listening, "1", "1", false},
      {"no descriptors", listening, me.c_str(), "0", false},
      {"a count that is not a number", listening, me.c_str(), "1x", false},
      {"no LISTEN_PID", listening, nullptr, "1", false},
      {"a socket that does not listen", plain, me.c_str(), "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::dup2(c.fd, 3), 3);
    if (c.pid) ::setenv("LISTEN_PID", c.pid, 1);
    else ::unsetenv("LISTEN_PID");
    ::setenv("LISTEN_FDS", c.fds, 1);
    ::setenv("LISTEN_FDNAMES", "http", 1);
    EXPECT_EQ(ostrak::bridge::inheritedListener(), c.taken ? 3 : -1);
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
    if (c.taken) {
      EXPECT_NE(::fcntl(3, F_GETFD) & FD_CLOEXEC, 0) << "handed on again only on purpose";
    }
  }
  ::close(listening);
  ::close(plain);
  if (saved >= 0) {
    ::dup2(saved, 3);
    ::close(saved);
  } else {
    ::close(3);
  }
}
