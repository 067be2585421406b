// ostrak-bridge over N simulated devices (one simulator process) at
// interval_ms = 100, against a private mosquitto broker: time until every
// device is online, the bridge's CPU and threads over SECONDS, command to
// state (publish .../output/0/set, see .../output/0 change) over 200
// commands, and an input change at the device to its MQTT message over 50
// changes. Linux only (it reads /proc). Prints one table row per N.
//   bench_bridge BRIDGE SECONDS N...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "broker.h"
#include "proc_stats.h"
#include "sim_process.h"

using namespace ostrak::test;
using namespace ostrak::proc;
using Clock = std::chrono::steady_clock;

namespace {

double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void one(const std::string& bridgePath, int seconds, int n) {
  // Without it, the broker holds the second of two quick messages to us
  // until our delayed ACK (40 ms): the figure would measure the broker.
  Broker broker("set_tcp_nodelay true\n");
  SimProcess sim({"--listen", "127.0.0.1:0", "--devices", std::to_string(n), "--quiet"});
  const auto ports = sim.ports(static_cast<std::size_t>(n));
  Watcher w(broker.port(), "ostrak/#");
  std::string toml = "[mqtt]\nserver = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                     "\"\nclient_id = \"bench\"\n[polling]\ninterval_ms = 100\ntimeout_ms = 1000\ncounter_interval_ms = 1000\n"
                     "[http]\nlisten = \"\"\n";
  for (int i = 0; i < n; ++i)
    toml += "[[device]]\nid = \"d" + std::to_string(i) + "\"\naddress = \"127.0.0.1:" + std::to_string(ports[static_cast<std::size_t>(i)]) + "\"\n";
  const std::string dir = tempDir(), file = dir + "/bench.toml";
  write(file, toml);
  const auto start = Clock::now();
  Process bridge(bridgePath, {"--config", file}, {{}, false, true});
  const int pid = bridge.pid();
  // All online.
  double onlineS = -1;
  while (Clock::now() - start < std::chrono::seconds(60)) {
    int online = 0;
    for (const auto& m : w.all()) online += m.topic.find("/availability") != std::string::npos && m.payload == "online";
    if (online >= n) {
      onlineS = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(20ms);
    sim.drain();
  }
  // CPU and threads while polling.
  const double cpu0 = cpuSeconds(pid);
  const auto t0 = Clock::now();
  int maxThreads = 0;
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    maxThreads = std::max(maxThreads, threads(pid));
    std::this_thread::sleep_for(500ms);
    sim.drain();
  }
  const double cpu = 100.0 * (cpuSeconds(pid) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  // Command to state.
  std::vector<double> command;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "d" + std::to_string(i % n);
    const std::string want = (i / n) % 2 == 0 ? "ON" : "OFF";
    const auto c0 = Clock::now();
    // QoS 0, as Home Assistant sends commands by default: with QoS 1 the
    // broker's PUBACK to us would hold its next message back (Nagle's
    // delay against our delayed ACK) and the figure would measure that.
    w.publish("ostrak/" + id + "/output/0/set", want, false, 0);
    while (w.last("ostrak/" + id + "/output/0") != want && Clock::now() - c0 < 5s) std::this_thread::sleep_for(200us);
    command.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
  }
  // An input change at the device to its message.
  std::vector<double> input;
  std::mt19937 random(7);
  for (int i = 0; i < 50; ++i) {
    // At any point of the polling period, not right after a poll.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100000)(random)));
    const int k = i % n;
    const std::string want = (i / n) % 2 == 0 ? "ON" : "OFF";
    const auto c0 = Clock::now();
    sim.command("@" + std::to_string(k) + " set 0 " + (want == "ON" ? "1" : "0"));
    const std::string t = "ostrak/d" + std::to_string(k) + "/input/0";
    while (w.last(t) != want && Clock::now() - c0 < 5s) std::this_thread::sleep_for(200us);
    input.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
    sim.drain();
  }
  std::printf("| bridge over %d devices at 100 ms | all online after %.2f s; CPU %.1f %% of one core; %d threads | "
              "command to state (200) p50 %.1f ms, p99 %.1f ms | input change to message (50) p50 %.1f ms, p99 %.1f ms |\n",
              n, onlineS, cpu, maxThreads, pct(command, 0.5), pct(command, 0.99), pct(input, 0.5), pct(input, 0.99));
  std::fflush(stdout);
  bridge.signal(SIGTERM);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_bridge BRIDGE SECONDS N...\n");
    return 2;
  }
  for (int i = 3; i < argc; ++i) one(argv[1], std::atoi(argv[2]), std::atoi(argv[i]));
  return 0;
}
