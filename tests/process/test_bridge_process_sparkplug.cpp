// The bridge as a Sparkplug B edge node, end to end: a private mosquitto,
// the simulator, the bridge, and a host's view of every message decoded by
// protobuf's own library from a schema of our own (tests/sparkplug/host.py),
// which checks the rules of an edge node over the whole run: seq, bdSeq,
// births before data, aliases, datatypes, deaths.
#include <cstdio>

#include "bridge_process.h"
#include "sparkplug_host.h"

using namespace ostrak;
using namespace ostrak::test;

namespace {

const std::string kSpb = "spBv1.0/plant1/";

std::string sparkplugSection(const std::string& extra = "") {
  return "\n[sparkplug]\ngroup_id = \"plant1\"\nedge_node_id = \"hall1\"\n" + extra;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

TEST(Sparkplug, AHostFollowsAWholeRunOfDevicesCommandsABrokerRestartAndAKilledBridge) {
  Plant p(3, false, "", "", true);
  auto lone = std::make_unique<SimProcess>();  // dev3, which goes away and comes back
  const std::uint16_t lonePort = lone->port();
  auto devices = p.devices();
  devices.push_back({"dev3", lonePort});
  const std::string state = tempDir();
  const std::string toml = config(p.broker.port(), devices, "", "ostrak", "127.0.0.1:0", sparkplugSection());
  const std::map<std::string, std::string> env{{"STATE_DIRECTORY", state}};
  p.bridge = std::make_unique<BridgeProcess>(toml, env);
  const auto seen = [&](const std::string& topic, std::size_t n) {
    return waitUntil([&] { return p.watch.count(topic) >= n; });
  };
  ASSERT_TRUE(seen(kSpb + "NBIRTH/hall1", 1)) << p.bridge->log();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(seen(kSpb + "DBIRTH/hall1/dev" + std::to_string(i), 1)) << p.bridge->log();
  const std::uint16_t httpAt = httpPort(*p.bridge);

  // Counters and an input move; a host writes dev0's output 0 and clears its
  // counter 3 (as a UInt32 in long_value, as some hosts send it); a host
  // tries every kind of bad write on dev2, which must stay as it is.
  p.sim.command("@* pulse 1 5");
  p.sim.command("@1 set 0 1");
  p.watch.publish(kSpb + "DCMD/hall1/dev0",
                  hostPayload(R"({"timestamp": 1, "metrics": [{"name": "Outputs/0", "datatype": 11, "boolean_value": true}]})"));
  ASSERT_TRUE(p.watch.waitFor("ostrak/dev0/output/0", "ON")) << p.bridge->log();
  ASSERT_TRUE(p.watch.waitFor("ostrak/dev0/counter/1", "5")) << p.bridge->log();
  p.watch.publish(kSpb + "DCMD/hall1/dev0",
                  hostPayload(R"({"metrics": [{"name": "Counters/1", "datatype": 7, "long_value": 0}]})"));
  ASSERT_TRUE(p.watch.waitFor("ostrak/dev0/counter/1", "0")) << p.bridge->log();
  for (const char* bad : {R"({"metrics": [{"name": "Inputs/0", "datatype": 11, "boolean_value": true}]})",
                          R"({"metrics": [{"name": "Counters/1", "datatype": 7, "int_value": 5}]})",
                          R"({"metrics": [{"name": "Outputs/1", "datatype": 7, "int_value": 1}]})",
                          R"({"metrics": [{"alias": 32, "datatype": 11, "boolean_value": true}]})"})
    p.watch.publish(kSpb + "DCMD/hall1/dev2", hostPayload(bad));
  p.watch.publish(kSpb + "DCMD/hall1/dev2", std::string("\x12\xff\x01garbage", 10));
  p.watch.publish(kSpb + "DCMD/hall1/dev2",
                  hostPayload(R"({"metrics": [{"name": "Outputs/1", "datatype": 11, "boolean_value": true}]})"), true);
  p.watch.publish(kSpb + "DCMD/hall1/dev2", "");  // the retained one deleted

  // A host asks for a rebirth.
  p.watch.publish(kSpb + "NCMD/hall1",
                  hostPayload(R"({"metrics": [{"name": "Node Control/Rebirth", "datatype": 11, "boolean_value": true}]})"));
  ASSERT_TRUE(seen(kSpb + "NBIRTH/hall1", 2)) << p.bridge->log();
  ASSERT_TRUE(seen(kSpb + "DBIRTH/hall1/dev3", 2)) << p.bridge->log();

  // dev3 goes away and comes back.
  lone.reset();
  ASSERT_TRUE(seen(kSpb + "DDEATH/hall1/dev3", 1)) << p.bridge->log();
  lone = std::make_unique<SimProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(lonePort)});
  ASSERT_TRUE(seen(kSpb + "DBIRTH/hall1/dev3", 3)) << p.bridge->log();

  const std::string metrics = httpAt ? http(httpAt, "GET", "/metrics").body : "";
  EXPECT_EQ(metric(metrics, "ostrak_sparkplug_connected"), 1) << metrics;
  EXPECT_EQ(metric(metrics, "ostrak_sparkplug_born"), 1);
  const std::string scrape = tempDir() + "/metrics.txt";
  write(scrape, metrics);
  EXPECT_EQ(sh("promtool check metrics < " + scrape), 0);
  EXPECT_GE(metric(metrics, "ostrak_sparkplug_commands_total{result=\"refused\"}"), 5);
  EXPECT_EQ(metric(metrics, "ostrak_sparkplug_commands_total{result=\"retained\"}"), 1);
  EXPECT_EQ(metric(metrics, "ostrak_sparkplug_commands_total{result=\"done\"}"), 3);  // two writes, one rebirth

  // The broker restarts: a new session (bdSeq one more), whose birth the
  // watcher may miss while it connects again; a rebirth shows it.
  const int watcherConnects = p.watch.connects();
  p.broker.kill();
  p.broker.start();
  ASSERT_TRUE(waitUntil([&] { return p.watch.connects() > watcherConnects; }));
  ASSERT_TRUE(waitUntil([&] { return p.bridge->log().find("Sparkplug: born", p.bridge->log().find("Sparkplug: lost")) !=
                                     std::string::npos; })) << p.bridge->log();
  const std::size_t births = p.watch.count(kSpb + "NBIRTH/hall1"), dev3 = p.watch.count(kSpb + "DBIRTH/hall1/dev3");
  p.watch.publish(kSpb + "NCMD/hall1",
                  hostPayload(R"({"metrics": [{"name": "Node Control/Rebirth", "datatype": 11, "boolean_value": true}]})"));
  ASSERT_TRUE(seen(kSpb + "NBIRTH/hall1", births + 1)) << p.bridge->log();
  ASSERT_TRUE(seen(kSpb + "DBIRTH/hall1/dev3", dev3 + 1)) << p.bridge->log();

  // Killed: the broker publishes the will; started again: one more bdSeq.
  p.bridge->kill();
  ASSERT_TRUE(seen(kSpb + "NDEATH/hall1", 1));
  p.bridge = std::make_unique<BridgeProcess>(toml, env);
  ASSERT_TRUE(seen(kSpb + "NBIRTH/hall1", births + 2)) << p.bridge->log();
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(waitUntil([&] { return p.watch.last(kSpb + "DBIRTH/hall1/dev" + std::to_string(i)).has_value(); }));
  std::this_thread::sleep_for(500ms);
  // Stopped cleanly: the death published by the bridge itself.
  p.bridge->signal(SIGTERM);
  EXPECT_EQ(p.bridge->wait(), 0);
  ASSERT_TRUE(seen(kSpb + "NDEATH/hall1", 2));

  const HostView v = hostView(p.watch);
  EXPECT_TRUE(v.violations.empty()) << [&] {
    std::string all;
    for (const auto& x : v.violations) all += x + "\n";
    return all;
  }();
  // bdSeq: b at the start (and its rebirth), b+1 after the broker's restart,
  // b+2 after the kill; the will carried b+1, the clean stop b+2.
  std::vector<int> births2, deaths;
  for (const auto& m : v.of("NBIRTH"))
    if (births2.empty() || births2.back() != m["bdseq"].get<int>()) births2.push_back(m["bdseq"].get<int>());
  for (const auto& m : v.of("NDEATH")) deaths.push_back(m["bdseq"].get<int>());
  ASSERT_EQ(births2.size(), 3u);
  EXPECT_EQ(births2[1], (births2[0] + 1) % 256);
  EXPECT_EQ(births2[2], (births2[0] + 2) % 256);
  EXPECT_EQ(deaths, (std::vector<int>{births2[1], births2[2]}));
  // What dev0 was told: its output on, its counter 5 then cleared; dev2's
  // outputs never moved; dev1's input.
  bool out0 = false, counted = false, cleared = false;
  for (const auto& m : v.of("DDATA", "dev0")) {
    out0 = out0 || value(m, "Outputs/0") == true;
    counted = counted || value(m, "Counters/1") == 5;
    cleared = cleared || (counted && value(m, "Counters/1") == 0);
  }
  EXPECT_TRUE(out0 && counted && cleared);
  for (const auto& m : v.of("DDATA", "dev2"))
    for (const auto& x : m["metrics"]) EXPECT_EQ(x.value("name", "").rfind("Outputs/", 0), std::string::npos) << m;
  bool input = false;
  for (const auto& m : v.of("DDATA", "dev1")) input = input || value(m, "Inputs/0") == true;
  EXPECT_TRUE(input);
  // A birth names every metric with its type; the same device keeps its aliases.
  const auto first = v.of("DBIRTH", "dev0").front(), again = v.of("DBIRTH", "dev0")[1];
  EXPECT_EQ(first["metrics"].size(), 19u);
  EXPECT_EQ(value(first, "Properties/Name"), "Device dev0");
  for (std::size_t i = 0; i < first["metrics"].size(); ++i)
    EXPECT_EQ(first["metrics"][i]["alias"], again["metrics"][i]["alias"]);
}

TEST(Sparkplug, TheNodeIsBornOnlyWhileThePrimaryHostSaysItIsOnline) {
  Plant p(1, false, "", "", true);
  const std::string toml =
      config(p.broker.port(), p.devices(), "", "ostrak", "", sparkplugSection("primary_host_id = \"scada\"\n"));
  p.bridge = std::make_unique<BridgeProcess>(toml, std::map<std::string, std::string>{{"STATE_DIRECTORY", tempDir()}});
  ASSERT_TRUE(p.watch.waitFor("ostrak/dev0/availability", "online")) << p.bridge->log();
  ASSERT_TRUE(waitUntil([&] { return p.bridge->log().find("waiting for the primary host scada") != std::string::npos; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(p.watch.count(kSpb + "NBIRTH/hall1"), 0u);
  const std::string host = "spBv1.0/STATE/scada";
  p.watch.publish(host, R"({"online": true, "timestamp": 1000})", true);
  ASSERT_TRUE(waitUntil([&] { return p.watch.count(kSpb + "NBIRTH/hall1") >= 1; })) << p.bridge->log();
  ASSERT_TRUE(waitUntil([&] { return p.watch.count(kSpb + "DBIRTH/hall1/dev0") >= 1; })) << p.bridge->log();
  // An older offline is stale, and garbage is nothing; a newer offline: the
  // node dies, connects again and waits.
  p.watch.publish(host, R"({"online": false, "timestamp": 999})", true);
  p.watch.publish(host, "not json", false);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(p.watch.count(kSpb + "NDEATH/hall1"), 0u);
  p.watch.publish(host, R"({"online": false, "timestamp": 2000})", true);
  ASSERT_TRUE(waitUntil([&] { return p.watch.count(kSpb + "NDEATH/hall1") >= 1; })) << p.bridge->log();
  ASSERT_TRUE(waitUntil([&] {
    const std::string& log = p.bridge->log();
    return log.find("waiting for the primary host", log.find("is offline")) != std::string::npos;
  })) << p.bridge->log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(p.watch.count(kSpb + "NBIRTH/hall1"), 1u);
  p.watch.publish(host, R"({"online": true, "timestamp": 3000})", true);
  ASSERT_TRUE(waitUntil([&] { return p.watch.count(kSpb + "NBIRTH/hall1") >= 2; })) << p.bridge->log();
  ASSERT_TRUE(waitUntil([&] { return p.watch.count(kSpb + "DBIRTH/hall1/dev0") >= 2; })) << p.bridge->log();
  p.watch.publish(host, "", true);  // nothing left on the broker

  const HostView v = hostView(p.watch);
  EXPECT_TRUE(v.violations.empty()) << (v.violations.empty() ? "" : v.violations.front());
  const auto births = v.of("NBIRTH");
  ASSERT_EQ(births.size(), 2u);
  EXPECT_EQ(births[1]["bdseq"], (births[0]["bdseq"].get<int>() + 1) % 256);
  ASSERT_EQ(v.of("NDEATH").size(), 1u);  // once: not sent again after the connect
  EXPECT_EQ(v.of("NDEATH")[0]["bdseq"], births[0]["bdseq"]);
}
