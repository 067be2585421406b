// ostrak-bridge as a process for the end-to-end tests, against a real
// mosquitto broker that each fixture starts on a free loopback port with a
// generated configuration, and the real simulator. A watcher client
// (libmosquitto) sees every message on the broker.
#pragma once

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

namespace ostrak::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;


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
  pid_t pid() const { return p_->pid(); }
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
inline std::string config(std::uint16_t broker, const std::vector<std::pair<std::string, std::uint16_t>>& devices,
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


// The port the bridge's HTTP server took (listen = "127.0.0.1:0"), from its log.
inline std::uint16_t httpPort(BridgeProcess& bridge, const std::string& scheme = "http") {
  const std::string mark = "HTTP on " + scheme + "://127.0.0.1:";
  for (int i = 0; i < 250; ++i) {
    const std::string& log = bridge.log();
    if (const auto at = log.find(mark); at != std::string::npos) return static_cast<std::uint16_t>(std::stoi(log.substr(at + mark.size())));
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

inline std::uint16_t Plant::onlineWithHttp(const std::string& scheme) {
  if (!allOnline()) return 0;
  return httpPort(*bridge, scheme);
}

// A metric's value in a scrape, or -1 when the line is absent.
inline double metric(const std::string& scrape, const std::string& series) {
  const auto at = scrape.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(scrape.substr(at + series.size() + 2));
}


// The events of a stream's text, each as its device's object, in order.
inline std::vector<Json> events(const std::string& raw) {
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


inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `text` with the first line that starts with `start` replaced by `line`.
inline std::string replaceLine(std::string text, const std::string& start, const std::string& line) {
  const auto at = text.find("\n" + start);
  EXPECT_NE(at, std::string::npos) << start;
  if (at == std::string::npos) return text;
  const auto end = text.find('\n', at + 1);
  return text.replace(at + 1, end - at - 1, line);
}


}  // namespace ostrak::test
