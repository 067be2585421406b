// One run of the bridge, whole, in the test's loop: the faces and the
// standby role of two instances over one fake broker, a real device
// connection each. Alone, a run starts everything and stops with the bridge
// offline; of a pair, one acts and the other stands by, a stop hands over,
// a lost lease ends the run at once with nothing more sent, and a preferred
// instance gets the role back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "fake_device.h"
#include "instance.h"
#include "run_until.h"

namespace ostrak::bridge {
namespace {

using namespace std::chrono_literals;
using ostrak::test::FakeDevice;
using ostrak::test::runFor;
using ostrak::test::runUntil;
using test::BusBroker;
using test::FakeBus;

const StandbyTimes kFast{20ms, 400ms, 800ms, 150ms, 60ms};
const std::string kState = "ostrak/bridge/state";

std::string configText(std::uint16_t device, const std::string& standby) {
  // A device that never answers: offline after three quick misses.
  return "[mqtt]\nclient_id = \"br\"\n[http]\nlisten = \"\"\n[polling]\ninterval_ms = 40\ntimeout_ms = 20\n" + standby + "[[device]]\nid = \"dev0\"\naddress = \"127.0.0.1:" +
         std::to_string(device) + "\"\n";
}

std::string pairMember(const std::string& name, int priority, bool preempt) {
  return "[standby]\ngroup = \"hall1\"\ninstance = \"" + name + "\"\npriority = " + std::to_string(priority) +
         "\npreempt = " + (preempt ? "true" : "false") + "\n";
}

struct Rig {
  EventLoop loop;
  FakeBus bus{loop};
  FakeDevice device;

  struct Member {
    std::string client;  // its connection for the faces
    std::vector<std::string> lines;
    std::unique_ptr<LogLimiter> log;
    std::unique_ptr<Instance> run;
    BusBroker* faces(const FakeBus& bus) const { return bus.client(client); }
    std::string said() const {
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      return all;
    }
  };

  // An instance started on the bus: alone (`name` empty), or one of the pair.
  std::unique_ptr<Member> start(const std::string& name = "", int priority = 100, bool preempt = false) {
    auto m = std::make_unique<Member>();
    m->client = name.empty() ? "br" : "br-" + name;
    m->log = std::make_unique<LogLimiter>(loop, [l = &m->lines](const std::string& line) { l->push_back(line); });
    Instance::Setup setup;
    setup.makeBroker = [this](const MqttConfig& c, std::function<void(const std::string&)>) { return bus.make(c.clientId); };
    setup.standbyTimes = kFast;
    const std::string standby = name.empty() ? "" : pairMember(name, priority, preempt);
    m->run = std::make_unique<Instance>(loop, *m->log, parseConfig(configText(device.port(), standby), "t.toml"),
                                        std::move(setup));
    m->run->start();
    return m;
  }
  // Active, its faces' connection up and the bridge said online.
  bool activeWithin(const Member& m, std::chrono::milliseconds limit = 5s) {
    return runUntil(
        loop, [&] { return m.run->active() && m.faces(bus) && m.faces(bus)->up && bus.retained(kState) == "online"; }, limit);
  }
  // Runs the loop until `m`'s run is over, then leaves as it asks.
  std::optional<Instance::End> endOf(Member& m, std::chrono::milliseconds limit = 5s) {
    if (!runUntil(loop, [&] { return m.run->over(); }, limit)) return std::nullopt;
    return m.run->leave();
  }
};

TEST(Instance, AloneItStartsEverythingAndAStopSaysTheBridgeAndItsDevicesOffline) {
  Rig rig;
  auto a = rig.start();
  ASSERT_TRUE(rig.activeWithin(*a)) << a->said();
  ASSERT_TRUE(rig.device.waitConnections(1));
  ASSERT_TRUE(runUntil(rig.loop, [&] { return rig.bus.retained("ostrak/dev0/availability") != ""; }));
  EXPECT_EQ(a->run->plant().refusing ? a->run->plant().refusing() : "", "");
  a->run->stop();
  const auto end = rig.endOf(*a);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->how, Instance::Ending::Stopped);
  EXPECT_EQ(rig.bus.retained(kState), "offline");
  EXPECT_EQ(rig.bus.retained("ostrak/dev0/availability"), "offline");
  EXPECT_NE(a->said().find("stopping"), std::string::npos) << a->said();
}

// The preferred one acts; the other reads nothing and publishes nothing
// until a stop hands the role over; the one that stopped leaves the bridge
// online for its successor.
TEST(Instance, OfAPairOneActsAndAStopHandsOverToTheOther) {
  Rig rig;
  auto a = rig.start("a", 200);
  ASSERT_TRUE(rig.activeWithin(*a)) << a->said();
  auto b = rig.start("b", 100);
  runFor(rig.loop, 300ms);
  EXPECT_FALSE(b->run->active());
  EXPECT_EQ(b->faces(rig.bus)->connectCount, 0u) << "a standby's faces publish nothing";
  EXPECT_EQ(b->run->plant().refusing(), "this instance is the standby");
  EXPECT_EQ(rig.device.connections(), 1) << "a cold standby reads no device";

  a->run->stop();
  const auto end = rig.endOf(*a);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->how, Instance::Ending::Stopped);
  ASSERT_TRUE(rig.activeWithin(*b)) << b->said();
  EXPECT_TRUE(rig.device.endOfStream(0)) << "the stopped one closed its device connection";
  EXPECT_EQ(rig.bus.retained(kState), "online");
  for (const auto& s : rig.bus.on(kState)) EXPECT_EQ(s, "online") << "never offline through a handover";
  EXPECT_EQ(b->run->plant().refusing(), "");
}

// Cut off from the broker, the active one's lease runs out as a round
// starts: its run ends in that round, with nothing more sent to the broker
// or the device after the round began (the process starts again then).
TEST(Instance, ALostLeaseEndsTheRunInThatRoundWithNothingMoreSent) {
  Rig rig;
  struct Sent {
    std::size_t published = 0;
    std::uint64_t bytesOut = 0;
    bool operator==(const Sent&) const = default;
  };
  std::unique_ptr<Rig::Member> a;
  const auto sent = [&] {
    return Sent{rig.bus.client("br-a")->sent.size() + rig.bus.client("br-a-standby")->sent.size(),
                a->run->plant().devices().empty() ? 0 : a->run->plant().devices()[0]->stats().bytesOut};
  };
  Sent atRoundStart;
  const auto hook = rig.loop.beforeRound([&] {  // before the instance's own
    if (a) atRoundStart = sent();
  });
  a = rig.start("a", 200);
  ASSERT_TRUE(rig.activeWithin(*a)) << a->said();
  ASSERT_TRUE(runUntil(rig.loop, [&] { return sent().bytesOut > 0; }));
  rig.bus.client("br-a-standby")->deaf = true;  // its beats no longer come back
  ASSERT_TRUE(runUntil(rig.loop, [&] { return a->run->over(); }, 5s)) << a->said();
  EXPECT_EQ(sent(), atRoundStart);
  rig.loop.dropBeforeRound(hook);
  const auto end = a->run->leave();
  EXPECT_EQ(end.how, Instance::Ending::Demoted);
  EXPECT_EQ(end.why.rfind("standby: ", 0), 0u) << end.why;
  EXPECT_EQ(sent(), atRoundStart) << "leaving a demoted run sends nothing";
  EXPECT_NE(a->run->plant().refusing(), "");
}

// A preferred instance with preempt that stands by gets the role: the
// active one hands it over and its run ends to start again as the standby.
TEST(Instance, APreferredInstanceGetsTheRoleBack) {
  Rig rig;
  auto b = rig.start("b", 100);
  ASSERT_TRUE(rig.activeWithin(*b)) << b->said();
  auto a = rig.start("a", 200, true);
  const auto end = rig.endOf(*b);
  ASSERT_TRUE(end) << b->said();
  EXPECT_EQ(end->how, Instance::Ending::HandingBack);
  EXPECT_EQ(end->why, "handed the active role over");
  ASSERT_TRUE(rig.activeWithin(*a)) << a->said();
  for (const auto& s : rig.bus.on(kState)) EXPECT_EQ(s, "online");
}

}  // namespace
}  // namespace ostrak::bridge
