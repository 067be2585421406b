// The bridge itself: every configured device polled on the loop, its state
// published on the broker, commands from the broker written to it and read
// back, Home Assistant discovery. State, never intent: after a command the
// device is read back and what it says is published.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "poller.h"
#include "event_loop.h"
#include "log_limiter.h"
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
  // Says every device offline on the broker, then the bridge, disconnects
  // cleanly and closes every device cleanly.
  void stop();
  // An exception that escaped a loop handler: logged (repeats summarised),
  // and the bridge goes on.
  void handlerError(const std::string& what);

  // What the bridge shows of itself over HTTP.
  struct DeviceView {
    std::string id, name, address;
    bool online = false;     // by the rule of its availability topic
    bool connected = false;  // its connection is open
    std::optional<std::string> state;  // the state document, once everything was read
    DeviceState known;                 // each value as far as known
    PollStats stats;
  };
  enum CommandResult { kCommandOk, kCommandError, kCommandIgnoredRetained, kCommandResults };
  struct View {
    std::vector<DeviceView> devices;  // as configured
    bool mqttConnected = false;
    std::uint64_t mqttConnects = 0, mqttPublished = 0;
    // With a link topic: whether it last said the link is up (false while
    // not known); without one, empty.
    std::optional<bool> linkUp;
    std::array<std::uint64_t, kCommandResults> commands{};
  };
  View view() const;
  // Called with a device's id when its availability or state changes, by
  // the rules of the broker's topics (counting alone at most once a
  // counter_interval), whether or not the broker is there.
  std::function<void(const std::string& id)> onChange;
  std::optional<DeviceView> device(std::string_view id) const;
  // A command from elsewhere than the broker (HTTP), carried out as the
  // broker's are: Unknown or Offline at once, else `done` gets the answer
  // once the device was read back (what it says is published too).
  enum class Accepted { Yes, Unknown, Offline };
  Accepted command(std::string_view id, const Command& c, std::function<void(const Answer&)> done);
  // Empty while the bridge is connected to its broker, else why not.
  std::string notReady() const;

  // The Home Assistant node id of device `id` under `baseTopic`: the whole
  // base topic is in it unless it is the default, so that bridges never
  // collide on one broker.
  static std::string nodeId(const std::string& baseTopic, const std::string& id);

 private:
  struct Dev;
  using Clock = std::chrono::steady_clock;

  std::string topic(const std::string& id, const std::string& rest) const;
  std::string node(const std::string& id) const;
  void addDevice(const DeviceConfig& c);
  void removeDevice(const std::string& id);
  static Dev& dev(Poller::Member& m) { return *static_cast<Dev*>(m.user); }
  DeviceView viewOf(const Dev& d) const;
  void onBroker();
  void publishAll();
  // Bulk publishing (after a connect, Home Assistant's birth, the link's
  // return) goes a device at a time, as the broker takes it.
  enum { kLaterDiscovery = 1, kLaterEverything = 2, kLaterState = 4 };
  // A tick's news: the device's state published (what changed).
  void handleState(Dev& d);
  void later(Dev& d, int what);
  void pump();
  bool wantedConfig(std::string_view topic) const;
  void publishAllSoon();
  void onLink(std::string_view payload, bool retained);
  void publishDiscovery(const Dev& d);
  std::vector<std::string> discoveryTopics(const std::string& id) const;
  void startSweep();
  void sweepMessage(std::string_view topic, std::string_view payload, bool retained);
  void endSweep();
  void publishAvailability(Dev& d, bool online, bool force = false);
  void publishState(Dev& d, bool force);
  void publishCounters(Dev& d, bool force);
  void show(Dev& d, const std::string& state);
  bool put(Dev& d, std::size_t slot, const std::string& payload, bool force);
  void onMessage(std::string_view topic, std::string_view payload, bool retained);
  void command(Dev& d, const std::string& topic, const Command& c);
  void published(Dev& d, const Command& c);
  void error(const std::string& id, bool knownId, std::string_view topic, const std::string& reason,
             const std::string& what);

  EventLoop& loop_;
  Config config_;
  LogLimiter log_;
  Poller poller_;
  std::unique_ptr<Mqtt> mqtt_;
  std::map<std::string, std::unique_ptr<Dev>, std::less<>> devices_;  // by id
  std::vector<std::string> order_;                      // ids as configured
  EventLoop::TimerId rebirth_ = 0;
  std::optional<bool> linkUp_;  // as the link topic last said
  std::mt19937 random_{std::random_device{}()};
  std::array<std::uint64_t, kCommandResults> commands_{};
  // Reading back the retained discovery configs after a connect: those of
  // this bridge that no configured device publishes any more are cleared.
  bool sweeping_ = false;
  std::string sweepMark_;
  std::vector<std::string> swept_;
  std::deque<std::string> laterIds_;  // devices with work in their `later`
  EventLoop::TimerId sweepLimit_ = 0;
};

}  // namespace ostrak::bridge
