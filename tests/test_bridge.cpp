// ostrak-bridge as a process, against a real mosquitto broker that each
// fixture starts on a free loopback port with a generated configuration,
// and the real simulator. A watcher client (libmosquitto) sees every
// message on the broker.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "loopback.h"
#include "broker.h"
#include "closing_listener.h"
#include "http_client.h"
#include "bytes.h"
#include "fake_device.h"
#include "net.h"
#include "record_images.h"
#include "sim_process.h"
#include "test_process.h"
#include "text.h"

#ifndef OSTRAK_BRIDGE_PATH
#error "OSTRAK_BRIDGE_PATH must name the bridge executable"
#endif

using namespace ostrak;
using namespace ostrak::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

class BridgeProcess {
 public:
  explicit BridgeProcess(const std::string& toml, std::map<std::string, std::string> env = {}) {
    dir_ = tempDir();
    file_ = dir_ + "/bridge.toml";
    write(file_, toml);
    p_ = std::make_unique<Process>(OSTRAK_BRIDGE_PATH, std::vector<std::string>{"--config", file_},
                                   Process::Options{std::move(env), false, true});
  }
  void rewrite(const std::string& toml) { write(file_, toml); }
  bool signal(int sig) { return p_->signal(sig); }
  void kill() { p_->kill(); }
  bool finished(int& code) { return p_->finished(code); }
  int wait(std::chrono::milliseconds limit = 10s) { return p_->waitEnd(log_, ignored_, limit); }
  const std::string& log() {
    p_->read(log_, ignored_, 0ms);
    return log_;
  }

 private:
  std::string dir_, file_, log_, ignored_;
  std::unique_ptr<Process> p_;
};

// HTTP is off unless a test asks for it (on a free port).
std::string config(std::uint16_t broker, const std::vector<std::pair<std::string, std::uint16_t>>& devices,
                   const std::string& extraMqtt = "", const std::string& base = "ostrak", const std::string& httpListen = "",
                   const std::string& extraHttp = "") {
  std::string t = "[mqtt]\nserver = \"mqtt://127.0.0.1:" + std::to_string(broker) + "\"\nclient_id = \"bridge-" + base +
                  "\"\nbase_topic = \"" + base + "\"\n" + extraMqtt +
                  "\n[polling]\ninterval_ms = 100\ntimeout_ms = 200\noffline_after = 3\ncounter_interval_ms = 300\n"
                  "\n[http]\nlisten = \"" + httpListen + "\"\n" + extraHttp;
  for (const auto& [id, port] : devices)
    t += "\n[[device]]\nid = \"" + id + "\"\nname = \"Device " + id + "\"\naddress = \"127.0.0.1:" + std::to_string(port) + "\"\n";
  return t;
}

// A broker, a simulator with `n` devices and a bridge for all of them.
struct Plant {
  Broker broker;
  SimProcess sim;
  std::vector<std::uint16_t> ports;
  Watcher watch;
  std::unique_ptr<BridgeProcess> bridge;
  // quiet: the simulator logs no records (it would fill its pipe when the
  // test does not read it for seconds).
  explicit Plant(int n, bool withBridge = true, const std::string& httpListen = "", const std::string& extraHttp = "",
                 bool quiet = false)
      : sim(quiet ? std::vector<std::string>{"--listen", "127.0.0.1:0", "--devices", std::to_string(n), "--quiet"}
                  : std::vector<std::string>{"--listen", "127.0.0.1:0", "--devices", std::to_string(n)}),
        ports(sim.ports(static_cast<std::size_t>(n))),
        watch(broker.port()) {
    if (withBridge)
      bridge = std::make_unique<BridgeProcess>(config(broker.port(), devices(), "", "ostrak", httpListen, extraHttp));
  }
  std::vector<std::pair<std::string, std::uint16_t>> devices() const {
    std::vector<std::pair<std::string, std::uint16_t>> d;
    for (std::size_t i = 0; i < ports.size(); ++i) d.push_back({"dev" + std::to_string(i), ports[i]});
    return d;
  }
  // Every device online, and the port the bridge's HTTP server took (0 if none).
  std::uint16_t onlineWithHttp(const std::string& scheme = "http");
  bool allOnline() {
    if (!watch.waitFor("ostrak/bridge/state", "online")) return false;
    for (std::size_t i = 0; i < ports.size(); ++i)
      if (!watch.waitFor("ostrak/dev" + std::to_string(i) + "/availability", "online")) return false;
    return true;
  }
};

}  // namespace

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
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(w.count("ostrak/dev0/error"), errors) << "a deletion is ignored without a word";
    }
  }
  // 20,000 in a burst.
  const auto errors = w.count("ostrak/dev0/error");
  for (int i = 0; i < 20000; ++i) w.publish(set, "maybe\x01" + std::to_string(i), false, 0);
  EXPECT_EQ(w.waitCount("ostrak/dev0/error", errors + 19999, 60s), errors + 20000) << p.bridge->log();
  // Still the same process, and still answering.
  int code = 0;
  EXPECT_FALSE(p.bridge->finished(code)) << p.bridge->log();
  w.publish("ostrak/dev0/output/1/set", "ON");
  EXPECT_TRUE(w.waitFor("ostrak/dev0/output/1", "ON", 5s)) << p.bridge->log();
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

TEST(Bridge, CheckNamesTheLineAndKeyOfABadFile) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[mqtt]\nserver = \"http://x\"\n", ":2: mqtt.server: must be mqtt://HOST[:PORT]"},
      {"[mqtt]\npassword = \"secret\"\n", ":2: mqtt.password: a password never goes into this file"},
      {"[mqtt]\nserver = \"mqtts://x\"\n", ":2: mqtt.server: mqtts:// needs ca_file"},
      {"[polling]\ninterval_ms = 0\n", ":2: polling.interval_ms: must be 10 to"},
      {"[polling]\nintervall_ms = 100\n", ":2: polling.intervall_ms: unknown key"},
      {"[[device]]\nid = \"a b\"\naddress = \"x\"\n", ":2: device[0].id: must be letters, digits"},
      {"[[device]]\nid = \"a\"\naddress = \"x\"\n[[device]]\nid = \"a\"\naddress = \"y\"\n", ":5: device[1].id: 'a' is used twice"},
      {"[[device]]\nid = \"a\"\naddress = \"x:70000\"\n", ":3: device[0].address: must be HOST or HOST:PORT"},
      {"[[device]]\nid = \"a\"\n", ":1: device[0].address: is required"},
      {"[http]\nlisten = \"::1\"\n", ":2: http.listen: cannot be an IPv6 address"},
      {"[http]\nlisten = \"localhost:80\"\n", ":2: http.listen: must be a dotted IPv4 address and a port"},
      {"[http]\nlisten = \"127.0.0.1:99999\"\n", ":2: http.listen: must be HOST or HOST:PORT with a port from 0 to 65535"},
      {"[http]\ncommands = 1\n", ":2: http.commands: must be true or false"},
      {"[http]\ncommands = true\n", ":2: http.commands: commands over HTTP need a login: set username and password_file"},
      {"[http]\nusername = \"op\"\n", ":2: http.username: username and password_file go together"},
      {"[http]\npassword = \"x\"\n", ":2: http.password: a password never goes into this file"},
      {"[http]\ncert_file = \"/etc/hostname\"\n", ":2: http.cert_file: cert_file and key_file go together"},
      {"[http]\nusername = \"op\"\npassword_file = \"/nonexistent/pw\"\n", ":3: http.password_file: cannot be read: No such file or directory"},
      {"[http]\ntls = true\n", ":2: http.tls: unknown key"},
      {"[[device]]\nid = \"a\"\naddress = \"x\"\ninterval_ms = 5\n", ":4: device[0].interval_ms: must be 10 to"},
      {"[[device]]\nid = \"a\"\naddress = \"x\"\ntimeout_ms = \"1\"\n", ":4: device[0].timeout_ms: must be a whole number"},
      {"[mqtt\n", ":1: "},
      {"[[device]]\nid = \"bridge\"\naddress = \"x\"\n", ":2: device[0].id: 'bridge' is a topic level the bridge uses for itself"},
      {"[mqtt]\nbase_topic = \"$SYS/x\"\n", ":2: mqtt.base_topic: must not start with $"},
      {"[mqtt]\nbase_topic = \"a//b\"\n", ":2: mqtt.base_topic: must be topic levels without +, # or empty levels"},
      {"[mqtt]\nbase_topic = \"\"\n", ":2: mqtt.base_topic: must be topic levels without +, # or empty levels"},
      {"[mqtt]\nlink_topic = \"site/+/link\"\n", ":2: mqtt.link_topic: must be topic levels without +, # or empty levels"},
      {"[[device]]\nid = \"a\"\nname = \"\"\naddress = \"x\"\n", ":3: device[0].name: must not be empty"},
      {"[[device]]\nid = \"a\"\naddress = \"[::1]:49153\"\n", ":3: device[0].address: cannot be an IPv6 address: devices are reached over IPv4"},
      {"[[device]]\nid = \"a\"\naddress = \"::1\"\n", ":3: device[0].address: cannot be an IPv6 address"},
      {"[[device]]\nid = \"a\"\naddress = \"10.0.0.7 10.0.0.8\"\n", ":3: device[0].address: must be one host name or IPv4 address, without spaces"},
      {"[mqtt]\nserver = \"mqtts://x\"\nca_file = \"/nonexistent/ca.pem\"\n", ":3: mqtt.ca_file: cannot be read: No such file or directory"},
      {"[mqtt]\nusername = \"u\"\npassword_file = \"/dev/null\"\n", ":3: mqtt.password_file: cannot be read: not a regular file"},
      {"[[device]]\nid = \"a\\u001b[2J\"\naddress = \"x\"\n", ":2: device[0].id: must be letters, digits, _ or -, not 'a\\x1b[2J'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string dir = tempDir(), file = dir + "/bad.toml";
    write(file, c.text);
    Process p(OSTRAK_BRIDGE_PATH, {"--config", file, "--check"}, {{}, false, false});
    std::string out, err;
    const int code = finish(p, out, err);
    EXPECT_EQ(code, 2) << err << out;
    EXPECT_EQ(err.rfind("ostrak-bridge: " + file + std::string(c.message), 0), 0u) << err;
  }
  {
    Process v(OSTRAK_BRIDGE_PATH, {"--version"}, {{}, false, false});
    std::string out, err;
    EXPECT_EQ(finish(v, out, err), 0);
    EXPECT_EQ(out, "ostrak-bridge " OSTRAK_VERSION "\n");
  }
  // A good file: what it would use, exit 0.
  const std::string dir = tempDir(), file = dir + "/good.toml";
  // One device at [polling]'s interval, one at its own.
  write(file, config(1883, {{"press01", 49153}}, "", "ostrak", "127.0.0.1:9999") + "[[device]]\nid = \"slow\"\naddress = \"127.0.0.1:49154\"\ninterval_ms = 5000\n");
  Process p(OSTRAK_BRIDGE_PATH, {"--config", file, "--check"}, {{}, false, false});
  std::string out, err;
  const int code = finish(p, out, err);
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(out.find("device press01 \"Device press01\" at 127.0.0.1:49153, polled every 100 ms, a miss after 200 ms"),
            std::string::npos) << out;
  EXPECT_NE(out.find("device slow \"slow\" at 127.0.0.1:49154, polled every 5000 ms, a miss after 200 ms"),
            std::string::npos) << out;
  EXPECT_NE(out.find("HTTP on http://127.0.0.1:9999/ (the status page, /metrics, /healthz, /readyz, /api/v1/devices, "
                     "/api/v1/events), commands off"),
            std::string::npos) << out;
  EXPECT_NE(out.find("ostrak/press01/output/0-1/set, ostrak/press01/counter/0-11/clear, ostrak/press01/counters/clear, "
                     "ostrak/press01/get"), std::string::npos) << out;
}

// Runs `--check` as an unprivileged user where the tests run as root (as
// the packaged service runs as a user of its own), else as ourselves.
static int checkAsService(const std::string& file, std::string& out, std::string& err,
                          std::map<std::string, std::string> env = {}) {
  std::vector<std::string> args{OSTRAK_BRIDGE_PATH, "--config", file, "--check"};
  std::string path = OSTRAK_BRIDGE_PATH;
  if (::geteuid() == 0) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    path = "/usr/bin/setpriv";
  } else {
    args.erase(args.begin());
  }
  Process p(path, args, {std::move(env), false, false});
  return finish(p, out, err);
}

TEST(Bridge, ARootOnlySecretIsRefusedByCheckAndReadFromTheCredentialsDirectory) {
  const std::string dir = tempDir();
  write(dir + "/mqtt-password", "secret\n", 0600);  // root-only, as an operator is told to make it
  const std::string file = dir + "/bridge.toml";
  write(file, "[mqtt]\nusername = \"bridge\"\npassword_file = \"" + dir + "/mqtt-password\"\n", 0644);
  if (::geteuid() != 0) ::chmod((dir + "/mqtt-password").c_str(), 0);
  std::string out, err;
  EXPECT_EQ(checkAsService(file, out, err), 2) << out << err;
  EXPECT_EQ(err.rfind("ostrak-bridge: " + file + ":3: mqtt.password_file: cannot be read: Permission denied", 0), 0u) << err;
  EXPECT_NE(err.find("LoadCredential="), std::string::npos) << err;
  // Handed over by systemd (LoadCredential=mqtt-password:...): the copy in
  // the credentials directory is the one read.
  ::mkdir((dir + "/credentials").c_str(), 0755);
  write(dir + "/credentials/mqtt-password", "secret\n", 0644);
  out.clear();
  err.clear();
  EXPECT_EQ(checkAsService(file, out, err, {{"CREDENTIALS_DIRECTORY", dir + "/credentials"}}), 0) << out << err;
  // A root-only client key: named by its key, before any TLS set-up.
  write(dir + "/ca.pem", "x", 0644);
  write(dir + "/client.pem", "x", 0644);
  write(dir + "/client.key", "x", 0600);
  if (::geteuid() != 0) ::chmod((dir + "/client.key").c_str(), 0);
  write(file,
        "[mqtt]\nserver = \"mqtts://127.0.0.1\"\nca_file = \"" + dir + "/ca.pem\"\ncert_file = \"" + dir +
            "/client.pem\"\nkey_file = \"" + dir + "/client.key\"\n",
        0644);
  out.clear();
  err.clear();
  EXPECT_EQ(checkAsService(file, out, err), 2) << out << err;
  EXPECT_EQ(err.rfind("ostrak-bridge: " + file + ":5: mqtt.key_file: cannot be read: Permission denied", 0), 0u) << err;
}

TEST(Bridge, APasswordAndACertificateAreChecked) {
  const std::string dir = tempDir();
  // Password: right and wrong.
  ASSERT_EQ(sh("mosquitto_passwd -b -c " + dir + "/passwd bridge right-password >/dev/null 2>&1"), 0);
  ::chmod((dir + "/passwd").c_str(), 0644);  // hashed; the broker reads it as its own user
  SimProcess sim;
  {
    Broker broker("allow_anonymous false\npassword_file " + dir + "/passwd\n");
    // The watcher logs in too.
    ASSERT_EQ(sh("mosquitto_passwd -b " + dir + "/passwd watcher w >/dev/null 2>&1"), 0);
    write(dir + "/right", "right-password\n");
    write(dir + "/wrong", "wrong-password\n");
    for (const char* which : {"right", "wrong"}) {
      SCOPED_TRACE(which);
      BridgeProcess bridge(config(broker.port(), {{"dev0", sim.port()}},
                                  "username = \"bridge\"\npassword_file = \"" + dir + "/" + which + "\"\n"));
      std::this_thread::sleep_for(3500ms);
      const std::string log = bridge.log();
      if (std::string(which) == "right") {
        EXPECT_NE(log.find("connected to the broker"), std::string::npos) << log;
      } else {
        // One clear line, and the back-off rather than a tight loop.
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = log.find("refused the connection", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, 1u) << log;
        EXPECT_EQ(log.find("connected to the broker"), std::string::npos) << log;
      }
      EXPECT_EQ(log.find("right-password"), std::string::npos);
      EXPECT_EQ(log.find("wrong-password"), std::string::npos);
    }
    // From the credentials directory when it holds the file's base name.
    ::mkdir((dir + "/credentials").c_str(), 0755);
    write(dir + "/credentials/mqtt-password", "right-password\n");
    {
      BridgeProcess bridge(config(broker.port(), {{"dev0", sim.port()}},
                                  "username = \"bridge\"\npassword_file = \"/etc/ostrak/mqtt-password\"\n"),
                           {{"CREDENTIALS_DIRECTORY", dir + "/credentials"}});
      std::this_thread::sleep_for(2500ms);
      EXPECT_NE(bridge.log().find("connected to the broker"), std::string::npos) << bridge.log();
      EXPECT_EQ(bridge.log().find("can be read by others"), std::string::npos) << bridge.log();
    }
    // A password file others may read is named.
    write(dir + "/open", "right-password\n", 0644);
    BridgeProcess open(config(broker.port(), {{"dev0", sim.port()}}, "username = \"bridge\"\npassword_file = \"" + dir + "/open\"\n"));
    std::this_thread::sleep_for(800ms);
    EXPECT_NE(open.log().find("can be read by others"), std::string::npos) << open.log();
    EXPECT_NE(open.log().find("LoadCredential=open:" + dir + "/open"), std::string::npos) << open.log();
  }
  // TLS: a CA and a broker certificate made here; the right CA and a wrong one.
  const std::string ssl = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj ";
  ASSERT_EQ(sh(ssl + "/CN=test-ca -keyout " + dir + "/ca.key -out " + dir + "/ca.pem >/dev/null 2>&1"), 0);
  ASSERT_EQ(sh(ssl + "/CN=other-ca -keyout " + dir + "/other.key -out " + dir + "/other.pem >/dev/null 2>&1"), 0);
  ASSERT_EQ(sh("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + dir + "/server.key -out " + dir +
               "/server.csr >/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > " + dir +
               "/ext && openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
               "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/ext -out " + dir + "/server.pem >/dev/null 2>&1"),
            0);
  ::chmod((dir + "/server.key").c_str(), 0644);
  // A CA file as large as a system bundle: text around the certificate is
  // ignored by the reader, and the bridge does not refuse the size.
  ASSERT_EQ(sh("cp " + dir + "/ca.pem " + dir + "/big.pem && for i in $(seq 2000); do echo 'filler line of a large CA bundle'; done >> " +
               dir + "/big.pem"),
            0);
  const std::uint16_t plain = freePort(), secure = freePort();
  Broker broker("listener " + std::to_string(secure) + " 127.0.0.1\ncafile " + dir + "/ca.pem\ncertfile " + dir +
                    "/server.pem\nkeyfile " + dir + "/server.key\n",
                plain);
  for (int i = 0; i < 100 && !listening(secure); ++i) std::this_thread::sleep_for(50ms);
  Watcher w(plain);
  for (const char* ca : {"big", "other"}) {
    SCOPED_TRACE(ca);
    const std::string base = std::string("tls_") + ca;
    std::string t = config(secure, {{"dev0", sim.port()}}, "ca_file = \"" + dir + "/" + ca + ".pem\"\n", base);
    t.replace(t.find("mqtt://"), 7, "mqtts://");
    BridgeProcess bridge(t);
    const bool online = w.waitFor(base + "/bridge/state", "online", 4s);
    if (std::string(ca) == "big") {
      EXPECT_TRUE(online) << bridge.log();
    } else {
      EXPECT_FALSE(online);
      EXPECT_NE(bridge.log().find("cannot reach the broker"), std::string::npos) << bridge.log();
      EXPECT_NE(bridge.log().find("TLS failed"), std::string::npos) << bridge.log();
    }
  }
}

// ---- the bridge over HTTP -----------------------------------------------------------

namespace {

// The port the bridge's HTTP server took (listen = "127.0.0.1:0"), from its log.
std::uint16_t httpPort(BridgeProcess& bridge, const std::string& scheme = "http") {
  const std::string mark = "HTTP on " + scheme + "://127.0.0.1:";
  for (int i = 0; i < 250; ++i) {
    const std::string& log = bridge.log();
    if (const auto at = log.find(mark); at != std::string::npos) return static_cast<std::uint16_t>(std::stoi(log.substr(at + mark.size())));
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

std::uint16_t Plant::onlineWithHttp(const std::string& scheme) {
  if (!allOnline()) return 0;
  return httpPort(*bridge, scheme);
}

// A metric's value in a scrape, or -1 when the line is absent.
double metric(const std::string& scrape, const std::string& series) {
  const auto at = scrape.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(scrape.substr(at + series.size() + 2));
}

}  // namespace

TEST(Http, EveryEndpointAnswersWithItsStatusTypeAndShape) {
  Plant p(2, true, "127.0.0.1:0");
  const std::uint16_t port = p.onlineWithHttp();
  ASSERT_NE(port, 0) << p.bridge->log();
  const struct {
    std::string method, target, body;
    int status;
    std::string type;  // the content type's start
  } cases[] = {
      {"GET", "/healthz", "", 200, "text/plain"},
      {"GET", "/readyz", "", 200, "text/plain"},
      {"GET", "/metrics", "", 200, "text/plain; version=0.0.4"},
      {"GET", "/api/v1/devices", "", 200, "application/json"},
      {"GET", "/api/v1/devices/dev1", "", 200, "application/json"},
      {"GET", "/api/v1/devices/nope%1b", "", 404, "application/json"},
      {"GET", "/nope", "", 404, "text/plain"},
      {"GET", "/../../etc/passwd", "", 404, "text/plain"},
      {"POST", "/metrics", "{}", 405, "text/plain"},
      {"DELETE", "/api/v1/devices/dev0", "", 405, "text/plain"},
      {"GET", "/" + std::string(3000, 'a'), "", 414, "text/plain"},
      {"POST", "/api/v1/devices", std::string(5000, 'x'), 413, "text/plain"},
      {"GET", "/", "", 200, "text/html"},
      {"GET", "/api/v1/devices/dev0/outputs/0", "", 405, "text/plain"},
      {"POST", "/api/v1/devices/dev0/outputs/0", "{\"on\": true}", 403, "text/plain"},  // commands are off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 40));
    HttpAnswer a = http(port, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.headers["content-type"].rfind(c.type, 0), 0u) << a.headers["content-type"];
  }
  // The shapes: an array of every device, one object, an error.
  const Json all = Json::parse(http(port, "GET", "/api/v1/devices").body);
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 2u);
  for (const auto& d : all) {
    for (const char* key : {"id", "name", "address", "online", "connected", "state", "stats"})
      EXPECT_TRUE(d.contains(key)) << key << " in " << d.dump();
    EXPECT_EQ(d["online"], true);
    EXPECT_EQ(d["state"]["counters"].size(), 12u);
    EXPECT_GT(d["stats"]["ticks_answered"].get<int>(), 0);
  }
  EXPECT_EQ(all[1]["id"], "dev1");
  EXPECT_EQ(all[1]["address"], "127.0.0.1:" + std::to_string(p.ports[1]));
  const Json one = Json::parse(http(port, "GET", "/api/v1/devices/dev1").body);
  EXPECT_EQ(one["name"], "Device dev1");
  const Json missing = Json::parse(http(port, "GET", "/api/v1/devices/nope%1b").body);
  EXPECT_EQ(missing["error"], "no device with the id 'nope\\x1b'");
  // Every answer was counted by its code, and the bridge is still well.
  const std::string scrape = http(port, "GET", "/metrics").body;
  EXPECT_GE(metric(scrape, "ostrak_http_requests_total{code=\"404\"}"), 3);
  EXPECT_EQ(metric(scrape, "ostrak_http_requests_total{code=\"414\"}"), 1);
  EXPECT_EQ(http(port, "GET", "/healthz").body, "ok\n");
}

TEST(Http, MetricsFollowTheDevicesAndPassPromtool) {
  Broker broker;
  Watcher w(broker.port());
  auto sim = std::make_unique<SimProcess>();
  const std::uint16_t simPort = sim->port();
  BridgeProcess bridge(config(broker.port(), {{"dev0", simPort}}, "", "ostrak", "127.0.0.1:0"));
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "online")) << bridge.log();
  const std::uint16_t port = httpPort(bridge);
  ASSERT_NE(port, 0) << bridge.log();
  const auto scrape = [&] { return http(port, "GET", "/metrics").body; };
  // A live scrape, as Prometheus's own checker reads it.
  const std::string dir = tempDir();
  write(dir + "/scrape.txt", scrape());
  EXPECT_EQ(sh("promtool check metrics < " + dir + "/scrape.txt"), 0);
  std::string m = scrape();
  EXPECT_EQ(metric(m, "ostrak_device_up{device=\"dev0\"}"), 1);
  EXPECT_EQ(metric(m, "ostrak_device_connects_total{device=\"dev0\"}"), 1);
  EXPECT_EQ(metric(m, "ostrak_device_input{device=\"dev0\",input=\"0\"}"), 0);
  EXPECT_EQ(metric(m, "ostrak_mqtt_connected"), 1);
  EXPECT_GT(metric(m, "ostrak_device_request_duration_seconds_count{device=\"dev0\"}"), 0);
  EXPECT_EQ(metric(m, "ostrak_bridge_build_info{version=\"" OSTRAK_VERSION "\"}"), 1);
  // The device goes away: down, its end counted, then every retry refused.
  sim.reset();
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "offline")) << bridge.log();
  std::this_thread::sleep_for(1s);
  m = scrape();
  EXPECT_EQ(metric(m, "ostrak_device_up{device=\"dev0\"}"), 0);
  EXPECT_EQ(metric(m, "ostrak_device_connected{device=\"dev0\"}"), 0);
  const double ended = metric(m, "ostrak_device_connect_failures_total{device=\"dev0\",reason=\"closed\"}") +
                       metric(m, "ostrak_device_connect_failures_total{device=\"dev0\",reason=\"reset\"}");
  EXPECT_EQ(ended, 1);
  EXPECT_GE(metric(m, "ostrak_device_connect_failures_total{device=\"dev0\",reason=\"refused\"}"), 1);
  // Back on its port: up again, with one more connect.
  sim = std::make_unique<SimProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(simPort)});
  ASSERT_TRUE(w.waitFor("ostrak/dev0/availability", "online", 10s)) << bridge.log();
  m = scrape();
  EXPECT_EQ(metric(m, "ostrak_device_up{device=\"dev0\"}"), 1);
  EXPECT_EQ(metric(m, "ostrak_device_connects_total{device=\"dev0\"}"), 2);
  // Without the broker the bridge is not ready, and says why.
  broker.kill();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(50ms))
      if (http(port, "GET", "/readyz").status == 503) return true;
    return false;
  }());
  EXPECT_EQ(http(port, "GET", "/readyz").body, "not connected to the broker 127.0.0.1:" + std::to_string(broker.port()) + "\n");
  EXPECT_EQ(metric(scrape(), "ostrak_mqtt_connected"), 0);
}

namespace {

// The events of a stream's text, each as its device's object, in order.
std::vector<Json> events(const std::string& raw) {
  const std::string text = HttpStreamClient::decodeBody(raw);
  std::vector<Json> out;
  const std::string mark = "event: device\ndata: ";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    const auto start = at + mark.size();
    const auto end = text.find("\n\n", start);
    if (end == std::string::npos) break;
    out.push_back(Json::parse(text.substr(start, end - start)));
  }
  return out;
}

}  // namespace

TEST(Http, TheEventStreamSendsEveryDeviceThenEachChangeFromTheNextTick) {
  Plant p(2, true, "127.0.0.1:0");
  const std::uint16_t port = p.onlineWithHttp();
  ASSERT_NE(port, 0) << p.bridge->log();
  HttpStreamClient stream(port, "/api/v1/events");
  const auto seen = [](std::size_t n) { return [n](const std::string& t) { return events(t).size() >= n; }; };
  ASSERT_TRUE(stream.readUntil(seen(2))) << stream.text;
  EXPECT_EQ(stream.text.rfind("HTTP/1.1 200", 0), 0u) << stream.text;
  EXPECT_NE(stream.text.find("Content-Type: text/event-stream"), std::string::npos) << stream.text;
  auto e = events(stream.text);
  EXPECT_EQ(e[0]["id"], "dev0");
  EXPECT_EQ(e[1]["id"], "dev1");
  EXPECT_EQ(e[1]["state"]["input0"], false);
  // An input changes: the event comes from the tick under way or the next
  // one, never later.
  const auto asked = Json::parse(http(port, "GET", "/api/v1/devices/dev1").body)["stats"]["ticks_asked"].get<int>();
  p.sim.command("@1 set 0 1");
  const auto changed = [](const std::string& t) {
    for (const auto& x : events(t))
      if (x["id"] == "dev1" && x["state"].is_object() && x["state"]["input0"] == true) return true;
    return false;
  };
  ASSERT_TRUE(stream.readUntil(changed)) << stream.text << p.bridge->log();
  for (const auto& x : events(stream.text)) {
    if (x["id"] == "dev1" && x["state"]["input0"] == true) {
      EXPECT_LE(x["stats"]["ticks_answered"].get<int>(), asked + 2);
    }
  }
  // Nothing more while nothing changes; a killed device is told offline.
  const std::size_t before = events(stream.text).size();
  std::this_thread::sleep_for(500ms);
  stream.readUntil([](const std::string&) { return false; }, 100ms);
  EXPECT_EQ(events(stream.text).size(), before) << stream.text;
  p.sim.kill();
  ASSERT_TRUE(stream.readUntil([&](const std::string& t) {
    auto all = events(t);
    return std::count_if(all.begin(), all.end(), [](const Json& x) { return x["online"] == false; }) == 2;
  })) << stream.text;
}

TEST(Http, CommandsNeedTheLoginJsonAndThePagesOwnOriginAndAnswerWithTheReadBack) {
  const std::string dir = tempDir();
  const std::string withLogin = "commands = true\nusername = \"op\"\npassword_file = \"" + dir + "/http-password\"\n";
  // An empty password is no login: the bridge does not start.
  write(dir + "/http-password", "\n");
  {
    BridgeProcess empty(config(1, {}, "", "ostrak", "127.0.0.1:0", withLogin));
    EXPECT_EQ(empty.wait(), 1);
    EXPECT_NE(empty.log().find("cannot start: http.password_file " + dir + "/http-password holds no password"),
              std::string::npos)
        << empty.log();
  }
  write(dir + "/http-password", "s3cret\n");
  Plant p(2, true, "127.0.0.1:0", withLogin);
  const std::uint16_t port = p.onlineWithHttp();
  ASSERT_NE(port, 0) << p.bridge->log();
  const std::string login = "Authorization: Basic b3A6czNjcmV0\r\n";  // op:s3cret
  const std::string json = "Content-Type: application/json\r\n";
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string on = "{\"on\": true}";
  const std::string out1 = "/api/v1/devices/dev0/outputs/1";
  const struct {
    std::string what, target, headers, body;
    int status;
  } cases[] = {
      {"no login", out1, json, on, 401},
      {"a wrong password", out1, "Authorization: Basic b3A6d3Jvbmch\r\n" + json, on, 401},
      {"a longer password", out1, "Authorization: Basic b3A6czNjcmV0Mg==\r\n" + json, on, 401},
      {"no content type", out1, login, on, 415},
      {"a form", out1, login + "Content-Type: application/x-www-form-urlencoded\r\n", "on=true", 415},
      {"another site's page", out1, login + json + "Origin: http://evil.example\r\n", on, 403},
      {"a body that is no switch", out1, login + json, "{\"on\": \"yes\"}", 400},
      {"a body that is no JSON", "/api/v1/devices/dev0/counters/clear", login + json, "{on", 400},
      {"no such output", "/api/v1/devices/dev0/outputs/2", login + json, on, 400},
      {"no such counter", "/api/v1/devices/dev0/counters/12/clear", login + json, "{}", 400},
      {"no such device", "/api/v1/devices/nope/outputs/0", login + json, on, 404},
      {"no such command", "/api/v1/devices/dev0/outputs/0/toggle", login + json, on, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpAnswer a = http(port, "POST", c.target, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 401) {
      EXPECT_EQ(a.headers.at("www-authenticate"), "Basic realm=\"ostrak-bridge\", charset=\"UTF-8\"");
    }
  }
  // Nothing of that reached the device.
  EXPECT_EQ(p.watch.last("ostrak/dev0/output/1"), "OFF");
  // The page asks for the login, and has its switches with it.
  EXPECT_EQ(http(port, "GET", "/").status, 401);
  const HttpAnswer page = http(port, "GET", "/", "", login);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-commands=\"on\""), std::string::npos);
  // A switch: the answer is the device read back, and the broker hears it.
  HttpAnswer a = http(port, "POST", out1, on, login + json + own);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json::parse(a.body)["state"]["output1"], true) << a.body;
  EXPECT_TRUE(p.watch.waitFor("ostrak/dev0/output/1", "ON"));
  EXPECT_EQ(p.watch.last("ostrak/dev1/output/1"), "OFF");
  // Clearing one counter, then all of them.
  p.sim.command("@0 pulse 0 3");
  p.sim.command("@0 pulse 1 2");
  ASSERT_TRUE(p.watch.waitFor("ostrak/dev0/counter/1", "2"));
  a = http(port, "POST", "/api/v1/devices/dev0/counters/0/clear", "{}", login + json);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json::parse(a.body)["state"]["counters"][0], 0) << a.body;
  EXPECT_EQ(Json::parse(a.body)["state"]["counters"][1], 2) << a.body;
  a = http(port, "POST", "/api/v1/devices/dev0/counters/clear", "", login + "Content-Type: application/json; charset=utf-8\r\n");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json::parse(a.body)["state"]["counters"][1], 0) << a.body;
  // An offline device takes no command.
  p.sim.kill();
  ASSERT_TRUE(p.watch.waitFor("ostrak/dev0/availability", "offline"));
  a = http(port, "POST", out1, "{\"on\": false}", login + json);
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(Json::parse(a.body)["error"], "the device is offline");
}

TEST(Http, ServesHttpsWithTheConfiguredCertificate) {
  const std::string dir = tempDir();
  ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
               "-keyout " + dir + "/http.key -out " + dir + "/http.pem >/dev/null 2>&1"),
            0);
  Plant p(1, true, "127.0.0.1:0", "cert_file = \"" + dir + "/http.pem\"\nkey_file = \"" + dir + "/http.key\"\n");
  const std::uint16_t port = p.onlineWithHttp("https");
  ASSERT_NE(port, 0) << p.bridge->log();
  // A client that trusts the certificate gets the page; plain HTTP gets nothing.
  const std::string get = "python3 -c 'import ssl, sys, urllib.request; "
                          "c = ssl.create_default_context(cafile=sys.argv[1]); "
                          "sys.exit(0 if urllib.request.urlopen(sys.argv[2], context=c).read() == b\"ok\\n\" else 1)' ";
  EXPECT_EQ(sh(get + dir + "/http.pem https://127.0.0.1:" + std::to_string(port) + "/healthz"), 0);
  EXPECT_EQ(http(port, "GET", "/healthz").status, 0);
}

TEST(Http, StuckEventReadersAndIdleConnectionsHoldUpNoDevice) {
  constexpr int kDevices = 100;
  Plant p(kDevices, false, "", "", true);
  // A slower tick and a patient timeout, so that a miss means a held-up
  // loop and not a busy test machine; ASan's quarantine kept small, so
  // that resident memory shows the bridge's own.
  std::string toml = config(p.broker.port(), p.devices(), "", "ostrak", "127.0.0.1:0");
  toml.replace(toml.find("interval_ms = 100\ntimeout_ms = 200"), 34, "interval_ms = 200\ntimeout_ms = 1000");
  const char* asan = std::getenv("ASAN_OPTIONS");
  p.bridge = std::make_unique<BridgeProcess>(
      toml, std::map<std::string, std::string>{{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=1"}});
  const std::uint16_t port = p.onlineWithHttp();
  ASSERT_NE(port, 0) << p.bridge->log();
  const auto scrape = [&] { return http(port, "GET", "/metrics").body; };
  const double residentBefore = metric(scrape(), "process_resident_memory_bytes");
  HttpStreamClient reader(port, "/api/v1/events");
  ASSERT_TRUE(reader.readUntil([](const std::string& t) { return events(t).size() >= kDevices; }, 10s));
  // 20 readers that never read (from two addresses: 16 at most from one),
  // with small receive buffers so that the bridge's side fills soon.
  std::vector<std::unique_ptr<HttpStreamClient>> stuck;
  for (int i = 0; i < 20; ++i)
    stuck.push_back(std::make_unique<HttpStreamClient>(port, "/api/v1/events", i < 10 ? "127.0.0.2" : "127.0.0.3", 4096));
  // 300 connections that say nothing, from two addresses: 16 of each kept
  // until idle for 10 s, the others closed at once. (From many addresses,
  // those past 64 would wait in the system's accept queue for a free slot.)
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000004u + static_cast<std::uint32_t>(i % 2));
    ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    const sockaddr_in to = loopback(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    idle.push_back(fd);
  }
  // Every counter of every device moves for 4 s: the stuck readers fall
  // far behind, the one that reads keeps up.
  for (int i = 0; i < 40; ++i) {
    p.sim.command("@* pulse 0 1");
    reader.readUntil([](const std::string&) { return false; }, 100ms);
    p.sim.drain();  // the console's answers
  }
  ASSERT_TRUE(reader.readUntil([&](const std::string& t) {
    const auto e = events(t);
    return std::count_if(e.begin(), e.end(), [&](const Json& x) { return x["state"]["counters"][0] == 40; }) == kDevices;
  })) << p.bridge->log();
  // Each stuck reader, read at last, gets what was waiting and then its end.
  for (auto& s : stuck) {
    EXPECT_TRUE(s->readUntil([](const std::string&) { return false; }, 5s) == false && s->ended);
    EXPECT_LT(s->text.size(), reader.text.size());
  }
  // The idle connections are closed once idle for 10 s (those past the
  // limits at once), and the server takes requests again.
  for (const int fd : idle) {
    pollfd pf{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&pf, 1, 12000), 1);
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
  const std::string m = scrape();
  ASSERT_NE(m, "");
  // No device missed a tick, and memory stayed within what the readers may hold.
  for (int i = 0; i < kDevices; ++i)
    EXPECT_EQ(metric(m, "ostrak_device_poll_misses_total{device=\"dev" + std::to_string(i) + "\"}"), 0) << i;
  EXPECT_LT(metric(m, "process_resident_memory_bytes") - residentBefore, 32.0 * 1024 * 1024);
  // The reader that kept reading is still there, kept alive by comments.
  EXPECT_TRUE(reader.readUntil([](const std::string& t) { return t.find(": keep-alive") != std::string::npos; }, 16s));
  EXPECT_FALSE(reader.ended);
}

// ---- a site's broker linked to a central one -------------------------------------------

namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `text` with the first line that starts with `start` replaced by `line`.
std::string replaceLine(std::string text, const std::string& start, const std::string& line) {
  const auto at = text.find("\n" + start);
  EXPECT_NE(at, std::string::npos) << start;
  if (at == std::string::npos) return text;
  const auto end = text.find('\n', at + 1);
  return text.replace(at + 1, end - at - 1, line);
}

}  // namespace

TEST(Site, TheExampleHallBrokerCarriesStatesOutAndCommandsInAndTheBridgeFollowsItsLink) {
  // Certificates for the brokers' TLS: the centre's, and the hall's own
  // that the centre asks for.
  const std::string dir = tempDir();
  ASSERT_EQ(sh("(cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem" +
               " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout centre.key -out centre.csr" +
               " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext" +
               " && openssl x509 -req -in centre.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out centre.pem" +
               " && openssl req -newkey rsa:2048 -nodes -subj /CN=hall1 -keyout hall.key -out hall.csr" +
               " && openssl x509 -req -in hall.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out hall.pem" +
               " && chmod 644 centre.key hall.key) >/dev/null 2>&1"),
            0);
  // The centre: a plain listener for the watcher, TLS with client
  // certificates for the hall.
  const std::uint16_t plain = freePort(), secure = freePort(), hallPort = freePort();
  Broker centre("listener " + std::to_string(secure) + " 127.0.0.1\ncafile " + dir + "/ca.pem\ncertfile " + dir +
                    "/centre.pem\nkeyfile " + dir + "/centre.key\nrequire_certificate true\nuse_identity_as_username true\n",
                plain);
  for (int i = 0; i < 100 && !listening(secure); ++i) std::this_thread::sleep_for(50ms);
  // The hall: the example as shipped, with its ports and files replaced.
  std::string site = readText(OSTRAK_SITE_CONF);
  site = replaceLine(site, "listener ", "listener " + std::to_string(hallPort) + " 127.0.0.1");
  site = replaceLine(site, "address ", "address 127.0.0.1:" + std::to_string(secure));
  site = replaceLine(site, "bridge_cafile ", "bridge_cafile " + dir + "/ca.pem");
  site = replaceLine(site, "bridge_certfile ", "bridge_certfile " + dir + "/hall.pem");
  site = replaceLine(site, "bridge_keyfile ", "bridge_keyfile " + dir + "/hall.key");
  Broker hall(site, hallPort, true);
  Watcher atCentre(plain), atHall(hallPort);
  ASSERT_TRUE(atCentre.waitFor("ostrak/hall1/bridge/link", "1")) << "the hall's link did not come up";

  SimProcess sim({"--listen", "127.0.0.1:0", "--devices", "2"});
  const auto ports = sim.ports(2);
  BridgeProcess bridge(config(hallPort, {{"dev0", ports[0]}, {"dev1", ports[1]}},
                              "link_topic = \"ostrak/hall1/bridge/link\"\n", "ostrak/hall1", "127.0.0.1:0"));
  const std::string t = "ostrak/hall1/";
  // State and discovery reach the centre; the entities there follow the link.
  for (const char* id : {"dev0", "dev1"}) {
    ASSERT_TRUE(atCentre.waitFor(t + id + "/availability", "online")) << bridge.log();
    ASSERT_TRUE(atCentre.waitFor(t + id + "/output/0", "OFF")) << bridge.log();
  }
  // dev1's first switch: homeassistant/switch/<node>_dev1/output_0/config.
  const auto switchConfig = [&] {
    for (int i = 0; i < 250; ++i, std::this_thread::sleep_for(20ms))
      for (const auto& m : atCentre.all())
        if (m.topic.rfind("homeassistant/switch/", 0) == 0 && m.topic.find("_dev1/output_0/config") != std::string::npos)
          return m;
    return Message{};
  };
  const Message swMessage = switchConfig();
  ASSERT_FALSE(swMessage.topic.empty()) << "no discovery at the centre";
  const Json sw = Json::parse(swMessage.payload);
  EXPECT_EQ(sw["availability"].back(),
            (Json{{"topic", t + "bridge/link"}, {"payload_available", "1"}, {"payload_not_available", "0"}}));
  EXPECT_EQ(sw["availability_mode"], "all");
  const std::uint16_t httpAt = httpPort(bridge);
  ASSERT_NE(httpAt, 0) << bridge.log();
  EXPECT_EQ(metric(http(httpAt, "GET", "/metrics").body, "ostrak_mqtt_link_up"), 1);

  // A command at the centre reaches the device, and its read-back the centre.
  atCentre.publish(t + "dev1/output/0/set", "ON");
  ASSERT_TRUE(atCentre.waitFor(t + "dev1/output/0", "ON")) << bridge.log();
  EXPECT_EQ(atHall.last(t + "dev1/output/0"), "ON");
  EXPECT_EQ(atCentre.last(t + "dev0/output/0"), "OFF");
  // Then quiet seconds: nothing circulates, on either broker; the command
  // crossed once.
  std::this_thread::sleep_for(1500ms);  // the counters' turn after the switch
  const auto centreBefore = atCentre.all().size(), hallBefore = atHall.all().size();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(atCentre.all().size(), centreBefore);
  EXPECT_EQ(atHall.all().size(), hallBefore);
  EXPECT_EQ(atCentre.count(t + "dev1/output/0/set"), 1u);
  EXPECT_EQ(atHall.count(t + "dev1/output/0/set"), 1u);

  // The centre restarts empty: the hall sees its link go and come back, the
  // bridge publishes everything again, and the centre has every state.
  atHall.clear();
  centre.kill();
  ASSERT_TRUE(atHall.waitFor(t + "bridge/link", "0"));
  EXPECT_EQ(metric(http(httpAt, "GET", "/metrics").body, "ostrak_mqtt_link_up"), 0);
  centre.start();
  Watcher emptyCentre(plain);
  for (const char* id : {"dev0", "dev1"}) {
    EXPECT_TRUE(emptyCentre.waitFor(t + id + "/availability", "online", 15s)) << id;
    EXPECT_TRUE(emptyCentre.waitFor(t + id + "/state", *atCentre.last(t + id + "/state"), 5s)) << id;
  }
  EXPECT_TRUE(emptyCentre.waitFor(swMessage.topic, swMessage.payload, 5s));
  EXPECT_TRUE(atHall.waitFor(t + "bridge/link", "1"));
  // Published again by the bridge, not only handed on by the hall's broker.
  EXPECT_GE(atHall.waitCount(t + "dev0/state", 0, 5s), 1u);
  EXPECT_NE(bridge.log().find("the link to the central broker is up"), std::string::npos) << bridge.log();

  // The hall's broker dies: the centre says its link is down.
  hall.kill();
  EXPECT_TRUE(emptyCentre.waitFor(t + "bridge/link", "0", 5s));
}
