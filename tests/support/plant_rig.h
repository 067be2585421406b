// What the faces' tests stand their face on: a loop, a log that keeps its
// lines, the plant core with a configuration of the test's TOML and one
// [[device]] a port (dev0, dev1, ...), and a fake broker for the face.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/log_limiter.h"
#include "core/plant.h"
#include "event_loop.h"
#include "fake_broker.h"

namespace ostrak::bridge {

struct PlantRig {
  EventLoop loop;
  std::vector<std::string> lines;
  LogLimiter log{loop, [this](const std::string& l) { lines.push_back(l); }};
  Config config;
  Plant plant;
  FakeBroker broker;

  PlantRig(std::string toml, const std::vector<std::uint16_t>& ports)
      : config(parse(std::move(toml), ports)), plant(loop, config.polling, log) {}
  static Config parse(std::string toml, const std::vector<std::uint16_t>& ports) {
    for (std::size_t i = 0; i < ports.size(); ++i)
      toml += "[[device]]\nid = \"dev" + std::to_string(i) + "\"\naddress = \"127.0.0.1:" + std::to_string(ports[i]) + "\"\n";
    return parseConfig(toml, "test.toml");
  }
  // Every line of the log, for a failure's message.
  std::string said() const {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
};

}  // namespace ostrak::bridge
