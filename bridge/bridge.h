// The bridge itself: every configured device polled on the loop, its state
// published on the broker, commands from the broker written to it and read
// back, Home Assistant discovery. State, never intent: after a command the
// device is read back and what it says is published.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "device.h"
#include "event_loop.h"
#include "mqtt.h"

namespace ostrak::bridge {

class Bridge {
 public:
  Bridge(EventLoop& loop, Config config, std::function<void(const std::string&)> log);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void start();
  // A new configuration (SIGHUP): devices added or removed start or stop,
  // the others keep their connections. The broker settings apply at the
  // next start.
  void reload(Config next);
  // Says offline on the broker, closes every device cleanly.
  void stop();

 private:
  struct Dev;
  using Clock = std::chrono::steady_clock;

  std::string topic(const std::string& id, const std::string& rest) const;
  std::string node(const std::string& id) const;
  void addDevice(const DeviceConfig& c);
  void removeDevice(const std::string& id);
  void tick();
  void poll(Dev& d, bool force);
  void onBroker();
  void publishAll();
  void publishDiscovery(const Dev& d);
  void publishAvailability(Dev& d, bool online, bool force = false);
  void publishState(Dev& d, bool force);
  void publishCounters(Dev& d, bool force);
  bool put(Dev& d, const std::string& topic, const std::string& payload, bool force);
  void failed(Dev& d, const ClientError& e);
  void onMessage(const std::string& topic, const std::string& payload, bool retained);
  void command(Dev& d, const std::string& topic, const Command& c);
  void error(const std::string& id, const std::string& topic, const std::string& what);

  EventLoop& loop_;
  Config config_;
  std::function<void(const std::string&)> log_;
  std::unique_ptr<Mqtt> mqtt_;
  std::map<std::string, std::unique_ptr<Dev>> devices_;  // by id
  std::vector<std::string> order_;                      // ids as configured
  EventLoop::TimerId tick_ = 0;
  EventLoop::TimerId rebirth_ = 0;
  std::mt19937 random_{std::random_device{}()};
};

}  // namespace ostrak::bridge
