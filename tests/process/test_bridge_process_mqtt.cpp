// The bridge as a process on its broker face: topics, commands, discovery,
// the broker and devices going and coming, signals and reloads.
#include "bridge_process.h"

using namespace ostrak;
using namespace ostrak::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(Bridge, PublishesEveryTopicAndOnlyChanges) {
  Plant p(2);
  ASSERT_TRUE(p.allOnline()) << p.bridge->log();
  auto& w = p.watch;
  EXPECT_TRUE(w.waitFor("ostrak/dev0/input/0", "OFF"));
  EXPECT_TRUE(w.waitFor("ostrak/dev0/output/1", "OFF"));
  EXPECT_TRUE(w.waitFor("ostrak/dev1/counter/11", "0"));
  p.sim.command("@1 set 0 1");
  p.sim.command("@1 pulse 1 5");
  ASSERT_TRUE(w.waitFor("ostrak/dev1/input/0", "ON"));
  ASSERT_TRUE(w.waitFor("ostrak/dev1/counter/1", "5"));
  ASSERT_TRUE(w.waitFor("ostrak/dev1/counter/0", "1"));
  const Json state = Json::parse(*w.last("ostrak/dev1/state"));
  EXPECT_EQ(state, (Json{{"input0", true}, {"input1", false}, {"output0", false}, {"output1", false},
                         {"counters", {1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}));
  EXPECT_EQ(w.last("ostrak/dev0/input/0"), "OFF");  // the other device did not move
  // Retained, for whoever subscribes later.
  Watcher late(p.broker.port(), "ostrak/dev1/#");
  std::this_thread::sleep_for(500ms);
  for (const auto& m : late.all()) EXPECT_TRUE(m.retained) << m.topic;
  EXPECT_EQ(late.last("ostrak/dev1/input/0"), "ON");
  // While nothing changes, nothing is published again.
  const auto before = w.all().size();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(w.all().size(), before);
}

TEST(Bridge, CommandsAreWrittenAndReadBackBadOnesGetAnError) {
  Plant p(1);
  ASSERT_TRUE(p.allOnline()) << p.bridge->log();
  auto& w = p.watch;
  const struct {
    const char* topic;
    const char* payload;
    const char* stateTopic;
    const char* expected;
  } good[] = {
      {"ostrak/dev0/output/0/set", "ON", "ostrak/dev0/output/0", "ON"},
      {"ostrak/dev0/output/0/set", "off", "ostrak/dev0/output/0", "OFF"},
      {"ostrak/dev0/output/1/set", "1", "ostrak/dev0/output/1", "ON"},
      {"ostrak/dev0/output/1/set", "FALSE", "ostrak/dev0/output/1", "OFF"},
      {"ostrak/dev0/output/1/set", "True", "ostrak/dev0/output/1", "ON"},
      {"ostrak/dev0/output/0/set", "0", "ostrak/dev0/output/0", "OFF"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
    w.publish(c.topic, c.payload);
    EXPECT_TRUE(w.waitFor(c.stateTopic, c.expected, 3s));
  }
  p.sim.command("pulse 0 7");
  ASSERT_TRUE(w.waitFor("ostrak/dev0/counter/0", "7"));
  w.publish("ostrak/dev0/counter/0/clear", "PRESS");
  EXPECT_TRUE(w.waitFor("ostrak/dev0/counter/0", "0", 3s));
  p.sim.command("pulse 1 3");
  ASSERT_TRUE(w.waitFor("ostrak/dev0/counter/1", "3"));
  w.publish("ostrak/dev0/counters/clear", "anything");
  EXPECT_TRUE(w.waitFor("ostrak/dev0/counter/1", "0", 3s));
  // get: everything again, even unchanged.
  const auto inputs = w.count("ostrak/dev0/input/0");
  w.publish("ostrak/dev0/get", "");
  EXPECT_EQ(w.waitCount("ostrak/dev0/input/0", inputs), inputs + 1);

  const struct {
    const char* topic;
    const char* payload;
    const char* errorTopic;
    const char* error;
  } bad[] = {
      {"ostrak/dev0/output/0/set", "maybe", "ostrak/dev0/error", "the payload must be ON or OFF"},
      {"ostrak/dev0/output/2/set", "ON", "ostrak/dev0/error", "no output '2'"},
      {"ostrak/dev0/output/00/set", "ON", "ostrak/dev0/error", "no output '00'"},
      {"ostrak/dev0/counter/12/clear", "x", "ostrak/dev0/error", "no counter '12'"},
      {"ostrak/dev0/counter/007/clear", "x", "ostrak/dev0/error", "no counter '007'"},
      {"ostrak/nosuch/output/0/set", "ON", "ostrak/nosuch/error", "no device with the id 'nosuch'"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.topic);
    const auto n = w.count(c.errorTopic);
    w.publish(c.topic, c.payload);
    ASSERT_EQ(w.waitCount(c.errorTopic, n), n + 1);
    const Json e = Json::parse(*w.last(c.errorTopic));
    EXPECT_EQ(e["topic"], c.topic);
    EXPECT_NE(e["error"].get<std::string>().find(c.error), std::string::npos) << e.dump();
  }
  EXPECT_EQ(w.last("ostrak/dev0/output/0"), "OFF");  // no bad command wrote anything
  EXPECT_EQ(w.last("ostrak/dev0/output/1"), "ON");
}

TEST(Bridge, HostileCommandsNeitherStopTheBridgeNorSwitchAnything) {
  Plant p(1);
  ASSERT_TRUE(p.allOnline()) << p.bridge->log();
  auto& w = p.watch;
  const std::string set = "ostrak/dev0/output/0/set";
  std::string random(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& c : random) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const struct {
    std::string topic, payload;
    bool retain;
    bool answered;  // an error comes back
  } hostile[] = {
      {set, "\xff", false, true},
      {set, "\xff\xfe\xc3", false, true},
      {set, std::string("O\0N", 3), false, true},
      {set, "\x1b[2J\x1b]0;pwned\x07", false, true},
      {set, "\xc2\x9b" "31m", false, true},
      {set, random.substr(0, 64), false, true},
      {set, random, false, true},
      {set, "ON" + std::string(100, ' '), false, true},
      {set, "", false, false},  // a deletion passed on without its flag
      {set, "", true, false},   // a deletion of a retained command
      {"ostrak/dev0/output/01/set", "ON", false, true},
      {"ostrak/dev0/output/\xc3\xa9/set", "ON", false, true},
  };
  for (const auto& h : hostile) {
    SCOPED_TRACE(escapeBytes(h.topic) + " " + escapeBytes(h.payload, 40));
    const auto errors = w.count("ostrak/dev0/error");
    w.publish(h.topic, h.payload, h.retain);
    if (h.answered) {
      ASSERT_EQ(w.waitCount("ostrak/dev0/error", errors), errors + 1) << p.bridge->log();
      std::this_thread::sleep_for(150ms);  // within a device's 10 errors a second
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(w.count("ostrak/dev0/error"), errors) << "a deletion is ignored without a word";
    }
  }
  // 20,000 in a burst: the error topic says at most 10 of them a second,
  // the log summarises the rest.
  const auto errors = w.count("ostrak/dev0/error");
  const auto burst = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) w.publish(set, "maybe\x01" + std::to_string(i), false, 0);
  // Still the same process, and still answering (after every one of them:
  // the broker keeps one client's messages in order).
  int code = 0;
  EXPECT_FALSE(p.bridge->finished(code)) << p.bridge->log();
  w.publish("ostrak/dev0/output/1/set", "ON");
  EXPECT_TRUE(w.waitFor("ostrak/dev0/output/1", "ON", 60s)) << p.bridge->log();
  std::this_thread::sleep_for(200ms);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - burst).count();
  const auto said = w.count("ostrak/dev0/error") - errors;
  EXPECT_GE(said, 1u);
  EXPECT_LE(static_cast<double>(said), 10 * (seconds + 1)) << said << " errors in " << seconds << " s";
  // The log's summary comes at the end of its 10 s window.
  for (int i = 0; i < 150 && p.bridge->log().find("more like it") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(p.bridge->log().find("more like it"), std::string::npos) << p.bridge->log();
  // Every error is valid UTF-8 JSON and quotes at most 32 bytes of a payload.
  for (const auto& m : w.all()) {
    if (m.topic != "ostrak/dev0/error") continue;
    const Json e = Json::parse(m.payload, nullptr, false);
    ASSERT_FALSE(e.is_discarded()) << escapeBytes(m.payload, 200);
    const std::string text = e["error"];
    if (const auto q = text.find(", not '"); q != std::string::npos) {
      EXPECT_LE(text.size() - q - 8, 32u * 4 + 3) << text;  // 32 bytes, each at most \xNN, and "..."
    }
    for (const char c : text) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << text;
  }
  // Nothing switched but output 1, which was asked for.
  EXPECT_EQ(w.last("ostrak/dev0/output/0"), "OFF");
  p.sim.drain();
  std::size_t switches = 0;
  for (std::size_t at = 0; (at = p.sim.output().find("<- REC_SET_OUTPUT", at)) != std::string::npos; ++at) ++switches;
  EXPECT_EQ(switches, 1u) << "the device was asked to switch only once";
  // The log stays short: one line a kind, the rest summarised at the end.
  ASSERT_TRUE(p.bridge->signal(SIGTERM));
  EXPECT_EQ(p.bridge->wait(), 0);
  const std::string log = p.bridge->log();
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 20) << log;
  EXPECT_NE(log.find("more like it in the last 10 s"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  for (const char c : log) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "a raw control byte";
}

TEST(Bridge, AStaleRetainedCommandNeverSwitchesAnOutput) {
  Broker broker;
  SimProcess sim;
  Watcher w(broker.port());
  w.publish("ostrak/dev0/output/0/set", "ON", true);  // left on the broker
  std::this_thread::sleep_for(200ms);
  BridgeProcess bridge(config(broker.port(), {{"dev0", sim.port()}}));
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "online")) << bridge.log();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(w.last("ostrak/dev0/output/0"), "OFF");
  EXPECT_NE(bridge.log().find("ignored a retained command on ostrak/dev0/output/0/set"), std::string::npos) << bridge.log();
  // Published retained while the bridge runs: its flag arrives as published
  // (MQTT 5), so it is not carried out either; deleting it says nothing.
  w.publish("ostrak/dev0/output/1/set", "ON", true);
  w.publish("ostrak/dev0/output/1/set", "", true);
  w.publish("ostrak/dev0/output/0/set", "", true);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(w.last("ostrak/dev0/output/1"), "OFF");
  EXPECT_EQ(w.count("ostrak/dev0/error"), 0u);
  sim.drain();
  EXPECT_EQ(sim.output().find("<- REC_SET_OUTPUT"), std::string::npos) << "the device was asked to switch";
  // Within 10 s of the first, it is one of the repeats the log summarises.
  EXPECT_EQ(bridge.log().find("ignored a retained command on ostrak/dev0/output/1/set"), std::string::npos) << bridge.log();
}

TEST(Bridge, HomeAssistantDiscoveryDescribesEveryEntity) {
  Plant p(1);
  ASSERT_TRUE(p.allOnline()) << p.bridge->log();
  auto& w = p.watch;
  std::this_thread::sleep_for(300ms);
  const auto configOf = [&](const std::string& t) {
    w.waitCount(t, 0);
    const auto payload = w.last(t);
    EXPECT_TRUE(payload.has_value()) << t;
    return payload ? Json::parse(*payload) : Json();
  };
  const Json sw = configOf("homeassistant/switch/ostrak_dev0/output_1/config");
  const Json bs = configOf("homeassistant/binary_sensor/ostrak_dev0/input_0/config");
  const Json se = configOf("homeassistant/sensor/ostrak_dev0/counter_11/config");
  EXPECT_EQ(sw["unique_id"], "ostrak_dev0_output_1");
  EXPECT_EQ(sw["state_topic"], "ostrak/dev0/output/1");
  EXPECT_EQ(sw["command_topic"], "ostrak/dev0/output/1/set");
  EXPECT_EQ(sw["payload_on"], "ON");
  EXPECT_EQ(sw["payload_off"], "OFF");
  EXPECT_EQ(sw["optimistic"], false);
  EXPECT_EQ(bs["unique_id"], "ostrak_dev0_input_0");
  EXPECT_EQ(bs["state_topic"], "ostrak/dev0/input/0");
  EXPECT_FALSE(bs.contains("command_topic"));
  EXPECT_EQ(se["unique_id"], "ostrak_dev0_counter_11");
  EXPECT_EQ(se["state_class"], "total_increasing");
  for (const Json* c : {&sw, &bs, &se}) {
    EXPECT_EQ((*c)["availability_mode"], "all");
    EXPECT_EQ((*c)["availability"], (Json{{{"topic", "ostrak/bridge/state"}}, {{"topic", "ostrak/dev0/availability"}}}));
    EXPECT_EQ((*c)["device"], sw["device"]);
  }
  EXPECT_EQ(sw["device"]["identifiers"], Json::array({"ostrak_dev0"}));
  EXPECT_EQ(sw["device"]["name"], "Device dev0");
  EXPECT_EQ(sw["device"]["sw_version"], OSTRAK_VERSION);
  EXPECT_EQ(sw["origin"], (Json{{"name", "ostrak-bridge"}, {"sw_version", OSTRAK_VERSION}}));
  // Clearing counters: one button a counter and one for all, both among
  // the device's settings, publishing to the clear topics.
  const Json one = configOf("homeassistant/button/ostrak_dev0/clear_counter_11/config");
  const Json all = configOf("homeassistant/button/ostrak_dev0/clear_counters/config");
  EXPECT_EQ(one["command_topic"], "ostrak/dev0/counter/11/clear");
  EXPECT_EQ(all["command_topic"], "ostrak/dev0/counters/clear");
  for (const Json* b : {&one, &all}) {
    EXPECT_EQ((*b)["entity_category"], "config");
    EXPECT_EQ((*b)["device"], sw["device"]);
    EXPECT_EQ((*b)["origin"], sw["origin"]);
    EXPECT_FALSE(b->contains("state_topic"));
  }
  // Pressed, the button clears.
  p.sim.command("pulse 1 4");
  ASSERT_TRUE(w.waitFor("ostrak/dev0/counter/1", "4"));
  w.publish(all["command_topic"], all["payload_press"]);
  EXPECT_TRUE(w.waitFor("ostrak/dev0/counter/1", "0", 3s));
  std::size_t configs = 0;
  for (const auto& m : w.all()) configs += m.topic.rfind("homeassistant/", 0) == 0 && m.retained == false;
  // Home Assistant starts again: everything comes once more.
  const auto before = w.count("homeassistant/sensor/ostrak_dev0/counter_11/config");
  const auto states = w.count("ostrak/dev0/input/0");
  w.publish("homeassistant/status", "online");
  EXPECT_EQ(w.waitCount("ostrak/dev0/input/0", states, 5s), states + 1);
  EXPECT_EQ(w.count("homeassistant/sensor/ostrak_dev0/counter_11/config"), before + 1);
  EXPECT_GT(configs, 0u);
}

TEST(Bridge, TheBrokerGoesAndComesBackAndTheBridgeMayStartFirst) {
  const std::uint16_t port = freePort();
  SimProcess sim;
  // The bridge starts while no broker is there.
  BridgeProcess bridge(config(port, {{"dev0", sim.port()}}));
  std::this_thread::sleep_for(1500ms);
  {
    Broker broker("", port);
    Watcher w(port);
    ASSERT_TRUE(w.waitFor("ostrak/bridge/state", "online", 15s)) << bridge.log();
    ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "online")) << bridge.log();
    broker.kill();
  }
  std::this_thread::sleep_for(500ms);
  sim.command("set 1 1");  // changes while the broker is away
  Broker again("", port);
  Watcher w(port);
  ASSERT_TRUE(w.waitFor("ostrak/bridge/state", "online", 15s)) << bridge.log();
  EXPECT_TRUE(w.waitFor("ostrak/dev0/input/1", "ON"));
  EXPECT_TRUE(w.waitFor("ostrak/dev0/availability", "online"));
  // Discovery follows once the retained configs have been read back.
  EXPECT_GT(w.waitCount("homeassistant/switch/ostrak_dev0/output_0/config", 0), 0u);
  // One line for losing the broker, not one a retry.
  const std::string& log = bridge.log();
  std::size_t lost = 0;
  for (std::size_t at = 0; (at = log.find("lost the broker", at)) != std::string::npos; ++at) ++lost;
  EXPECT_EQ(lost, 1u) << log;
}

TEST(Bridge, ADeviceThatGoesAwayIsOfflineAtOnceAndComesBack) {
  Broker broker;
  auto sim = std::make_unique<SimProcess>();
  const std::uint16_t port = sim->port();
  SimProcess other;
  Watcher w(broker.port());
  BridgeProcess bridge(config(broker.port(), {{"dev0", port}, {"dev1", other.port()}}));
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "online")) << bridge.log();
  ASSERT_TRUE(w.waitFor("ostrak/dev1/availability", "online")) << bridge.log();
  // Counted from here: whether the watcher saw dev1's first "offline" at
  // the start depends on when its subscription was in.
  const auto dev1Offline = w.count("ostrak/dev1/availability", "offline");
  sim->kill();
  sim.reset();
  EXPECT_TRUE(w.waitFor("ostrak/dev0/availability", "offline", 2s));
  EXPECT_EQ(w.last("ostrak/dev1/availability"), "online");
  sim = std::make_unique<SimProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)});
  EXPECT_TRUE(w.waitFor("ostrak/dev0/availability", "online", 10s)) << bridge.log();
  EXPECT_EQ(w.count("ostrak/dev1/availability", "offline"), dev1Offline) << "the other device never went offline";
}

TEST(Bridge, ASilentDeviceIsOfflineAfterItsMisses) {
  Broker broker;
  SimProcess sim;
  Watcher w(broker.port());
  // A listener that takes connections and never answers.
  const net::Socket silent = net::openListener(test::loopback(), 16);
  const auto silentPort = ntohs(net::localAddress(silent).sin_port);
  BridgeProcess bridge(config(broker.port(), {{"dev0", sim.port()}, {"quiet", silentPort}}));
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "online")) << bridge.log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(w.last("ostrak/quiet/availability"), "offline");
  EXPECT_EQ(w.count("ostrak/quiet/availability", "online"), 0u);
  net::close(silent);
}

// A device that answers every read of a tick, except in the ticks it is
// told to keep silent: reads come three a tick (outputs, inputs, counters),
// so the n-th read belongs to tick n / 3.
class TickDevice {
 public:
  explicit TickDevice(std::set<int> silentTicks, int silentFrom = 1 << 30)
      : silent_(std::move(silentTicks)), silentFrom_(silentFrom), thread_([this] { run(); }) {}
  ~TickDevice() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return device_.port(); }
  int ticks() const { return reads_ / 3; }

 private:
  void run() {
    std::size_t at = 16;  // after the options record
    int connections = 0;
    while (!stop_) {
      if (!device_.waitReceived(at + 8, 20ms)) continue;
      const auto bytes = device_.received();
      if (device_.connections() != connections) {  // a new connection starts with its options record
        connections = device_.connections();
        at = 16;
      }
      for (; at + 8 <= bytes.size(); at += 8) {
        const int read = reads_++;
        if (silent_.count(read / 3) || read / 3 >= silentFrom_) continue;
        switch (bytes[at + 4]) {
          case 0x21: device_.send(test::ioState(0, 0)); break;
          case 0x01: device_.send(test::inputState(0)); break;
          case 0xB1: device_.send(test::allCounters(0, 0)); break;
          default: break;
        }
      }
    }
  }
  test::FakeDevice device_;
  std::set<int> silent_;
  int silentFrom_;
  std::atomic<int> reads_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Bridge, ADeviceIsOfflineAfterExactlyOfflineAfterMissedTicks) {
  // offline_after = 3: two silent ticks in a row keep it online; from tick
  // 12 on it is silent, and it goes offline at its third miss, not before.
  Broker broker;
  Watcher w(broker.port());
  TickDevice device({5, 6, 9}, 12);
  std::string t = config(broker.port(), {{"dev0", device.port()}});
  const std::string timing = "interval_ms = 100\ntimeout_ms = 200";
  t.replace(t.find(timing), timing.size(), "interval_ms = 200\ntimeout_ms = 150");
  BridgeProcess bridge(t);
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "online")) << bridge.log();
  const auto offline = w.count("ostrak/dev0/availability", "offline");  // its start, if the watcher saw it
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (device.ticks() < 12 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_GE(device.ticks(), 12);
  EXPECT_EQ(w.count("ostrak/dev0/availability", "offline"), offline) << "two misses in a row are not three" << bridge.log();
  EXPECT_EQ(w.last("ostrak/dev0/availability"), "online");
  EXPECT_TRUE(w.waitFor("ostrak/dev0/availability", "offline", 3s)) << bridge.log();
  // At its third miss, not its fourth.
  EXPECT_NE(bridge.log().find("device dev0: no answer 3 times in a row; offline"), std::string::npos) << bridge.log();
}

TEST(Bridge, TheBrokerIsTriedAgainLessAndLessOften) {
  // A broker that takes every connection and closes it at once: from the
  // first attempt, the next ones 1, 3 and 7 s later, then 15.
  ClosingListener broker;
  SimProcess sim;
  BridgeProcess bridge(config(broker.port(), {{"dev0", sim.port()}}));
  ASSERT_TRUE(broker.watchFromFirstAttempt(9500ms)) << bridge.log();
  SCOPED_TRACE(bridge.log());
  broker.expectGaps({1000, 2000, 4000});
}

TEST(Bridge, ADeviceThatTakesTheConnectionAndClosesItIsTriedLessAndLessOften) {
  // The back-off starts again only after a complete answer, not when a
  // connection opens: 0.5, 1 and 2 s between the first four attempts.
  Broker b;
  ClosingListener device;
  BridgeProcess bridge(config(b.port(), {{"dev0", device.port()}}));
  ASSERT_TRUE(device.watchFromFirstAttempt(4200ms)) << bridge.log();
  {
    SCOPED_TRACE(bridge.log());
    device.expectGaps({500, 1000, 2000});
  }
  // Said once, not once an attempt.
  const std::string log = bridge.log();
  EXPECT_EQ(log.find("closed the connection"), log.rfind("closed the connection")) << log;
}

TEST(Bridge, StaleDiscoveryConfigsOfThisBridgeAreClearedAtStart) {
  Plant p(2, false);
  auto& w = p.watch;
  const auto devices = p.devices();
  {
    BridgeProcess bridge(config(p.broker.port(), devices));
    ASSERT_TRUE(w.waitFor("ostrak/dev1/availability", "online")) << bridge.log();
    ASSERT_GT(w.waitCount("homeassistant/button/ostrak_dev1/clear_counters/config", 0), 0u);
    ASSERT_TRUE(bridge.signal(SIGTERM));
    EXPECT_EQ(bridge.wait(), 0);
  }
  // Another bridge's config whose node id looks like one of ours, and a
  // config that is not JSON: neither is ours to clear.
  const std::string foreign = "homeassistant/switch/ostrak_dev7/output_0/config";
  w.publish(foreign, R"({"availability":[{"topic":"other/bridge/state"}]})", true);
  w.publish("homeassistant/switch/ostrak_dev8/output_0/config", "\xff{", true);
  std::this_thread::sleep_for(200ms);
  // dev1 removed from the file while the bridge was stopped.
  BridgeProcess bridge(config(p.broker.port(), {devices[0]}));
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "online")) << bridge.log();
  const std::string dev1 = "homeassistant/button/ostrak_dev1/clear_counters/config";
  EXPECT_TRUE(w.waitFor(dev1, "", 5s)) << bridge.log();
  std::this_thread::sleep_for(300ms);
  Watcher late(p.broker.port(), "homeassistant/#");
  std::this_thread::sleep_for(500ms);
  std::size_t dev0 = 0;
  for (const auto& m : late.all()) {
    EXPECT_EQ(m.topic.find("ostrak_dev1/"), std::string::npos) << m.topic << " is left";
    dev0 += m.topic.find("ostrak_dev0/") != std::string::npos;
  }
  EXPECT_EQ(dev0, 2u + 2u + 12u + 13u);
  EXPECT_TRUE(late.last(foreign).has_value()) << "another bridge's config was cleared";
  EXPECT_TRUE(late.last("homeassistant/switch/ostrak_dev8/output_0/config").has_value());
  EXPECT_NE(bridge.log().find("cleared 29 retained discovery configs"), std::string::npos) << bridge.log();
}

TEST(Bridge, StopsCleanlyOnSignalsAndReloadsItsDevicesOnHangUp) {
  Plant p(3, false);
  // Start with devices 0 and 1 only.
  auto devices = p.devices();
  BridgeProcess bridge(config(p.broker.port(), {devices[0], devices[1]}));
  auto& w = p.watch;
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "online")) << bridge.log();
  ASSERT_TRUE(w.waitFor("ostrak/dev1/availability", "online")) << bridge.log();
  p.sim.drain();
  const std::size_t dev0Connections = [&] {
    std::size_t n = 0, at = 0;
    while ((at = p.sim.output().find("device 0 client ", at)) != std::string::npos) {
      const auto eol = p.sim.output().find('\n', at);
      if (p.sim.output().substr(at, eol - at).find(" connected") != std::string::npos) ++n;
      at = eol;
    }
    return n;
  }();
  bridge.rewrite(config(p.broker.port(), {devices[0], devices[2]}));
  if (!bridge.signal(SIGHUP)) GTEST_SKIP() << "no signals here";
  EXPECT_TRUE(w.waitFor("ostrak/dev2/availability", "online")) << bridge.log();
  EXPECT_TRUE(w.waitFor("ostrak/dev1/availability", "offline")) << bridge.log();
  p.sim.drain();
  std::size_t after = 0, at = 0;
  while ((at = p.sim.output().find("device 0 client ", at)) != std::string::npos) {
    const auto eol = p.sim.output().find('\n', at);
    if (p.sim.output().substr(at, eol - at).find(" connected") != std::string::npos) ++after;
    at = eol;
  }
  EXPECT_EQ(after, dev0Connections) << "device 0 kept its connection";
  EXPECT_NE(bridge.log().find("device dev1: removed"), std::string::npos) << bridge.log();
  EXPECT_NE(bridge.log().find("device dev2: added"), std::string::npos) << bridge.log();
  // SIGTERM: every device offline, then the bridge, clean closes, exit 0.
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "online"));
  const auto before = w.all().size();
  ASSERT_TRUE(bridge.signal(SIGTERM));
  EXPECT_EQ(bridge.wait(), 0) << bridge.log();
  EXPECT_TRUE(w.waitFor("ostrak/bridge/state", "offline", 3s));
  const auto all = w.all();
  std::vector<std::string> order;
  for (std::size_t i = before; i < all.size(); ++i)
    if (all[i].topic.find("availability") != std::string::npos || all[i].topic == "ostrak/bridge/state")
      order.push_back(all[i].topic + " " + all[i].payload);
  EXPECT_EQ(order, (std::vector<std::string>{"ostrak/dev0/availability offline", "ostrak/dev2/availability offline",
                                             "ostrak/bridge/state offline"}));
  Watcher late(p.broker.port(), "ostrak/+/availability");
  EXPECT_TRUE(late.waitFor("ostrak/dev0/availability", "offline", 3s)) << "retained";
  EXPECT_TRUE(p.sim.waitFor("device 0 client", 2s).has_value());
  EXPECT_TRUE(p.sim.waitFor("disconnected", 2s).has_value());
}

TEST(Bridge, TwoSitesShareOneBrokerWithoutCollidingAndFallAlone) {
  Broker broker;
  SimProcess sim({"--listen", "127.0.0.1:0", "--devices", "2"});
  const auto ports = sim.ports(2);
  Watcher w(broker.port());
  // The same device id under two base topics whose last levels are alike.
  BridgeProcess a(config(broker.port(), {{"dev", ports[0]}}, "", "siteA/hall1"));
  BridgeProcess b(config(broker.port(), {{"dev", ports[1]}}, "", "siteB/hall1"));
  ASSERT_TRUE(w.waitFor("siteA/hall1/dev/availability", "online")) << a.log();
  ASSERT_TRUE(w.waitFor("siteB/hall1/dev/availability", "online")) << b.log();
  // Both bridges' last configs (the clear-all buttons come last).
  const auto end = std::chrono::steady_clock::now() + 5s;
  for (std::size_t buttons = 0; buttons < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    buttons = 0;
    for (const auto& m : w.all()) buttons += m.topic.find("/clear_counters/config") != std::string::npos;
  }
  // Every discovery config, by the bridge whose state topic it names.
  std::map<std::string, std::map<std::string, Json>> configs;  // base -> topic -> config
  for (const auto& m : w.all()) {
    if (m.topic.rfind("homeassistant/", 0) != 0 || m.payload.empty()) continue;
    const Json c = Json::parse(m.payload);
    const std::string bridgeState = c["availability"][0]["topic"];
    configs[bridgeState.substr(0, bridgeState.size() - 13)][m.topic] = c;
  }
  ASSERT_EQ(configs.size(), 2u);
  const auto& ca = configs["siteA/hall1"];
  const auto& cb = configs["siteB/hall1"];
  EXPECT_EQ(ca.size(), 2u + 2u + 12u + 13u);  // switches, binary sensors, sensors, buttons
  EXPECT_EQ(cb.size(), ca.size());
  std::set<std::string> uniqueIds, identifiers;
  for (const auto* site : {&ca, &cb})
    for (const auto& [t, c] : *site) {
      EXPECT_EQ((site == &ca ? cb : ca).count(t), 0u) << t << " is published by both bridges";
      EXPECT_TRUE(uniqueIds.insert(c["unique_id"].get<std::string>()).second) << c["unique_id"];
      identifiers.insert(c["device"]["identifiers"][0].get<std::string>());
      EXPECT_NE(t.find(site == &ca ? "siteA_hall1" : "siteB_hall1"), std::string::npos) << t;
    }
  EXPECT_EQ(identifiers.size(), 2u);
  a.kill();  // no goodbye: the broker publishes its will
  EXPECT_TRUE(w.waitFor("siteA/hall1/bridge/state", "offline", 10s));
  EXPECT_EQ(w.last("siteB/hall1/bridge/state"), "online");
}

