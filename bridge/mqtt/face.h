// The bridge's face on the broker: every device's state, availability and
// counters published retained under B/<id>/, commands from the broker
// carried out through the plant, Home Assistant discovery and the sweep of
// stale configs, and the site's link topic. State, never intent: after a
// command the device is read back and what it says is published. Nothing is
// published twice while values stay the same; everything goes again after
// a connect, Home Assistant's birth message and the link's return, a device
// at a time as the broker takes it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "event_loop.h"
#include "core/log_limiter.h"
#include "broker/broker.h"
#include "broker/paced.h"
#include "mqtt/topics.h"
#include "core/plant.h"

namespace ostrak::bridge {

class MqttFace final : public PlantListener, public FaceStatus {
 public:
  // Listens to the plant and reports to it; `broker` is driven from here
  // (its callbacks are set) and started by the caller.
  MqttFace(EventLoop& loop, Plant& plant, Broker& broker, const Config& config, LogLimiter& log);
  ~MqttFace() override;
  MqttFace(const MqttFace&) = delete;
  MqttFace& operator=(const MqttFace&) = delete;

  // What changes without a new connection: Home Assistant discovery (on,
  // off, its prefix: this bridge's configs under the old prefix are
  // cleared and published under the new one) and the link topic.
  void reload(const Config& next);
  // Says every device offline, then the bridge, and disconnects cleanly.
  void stop();
  // Hands the broker over to another instance of the bridge: says nothing
  // offline (the bridge's state stays online) and disconnects cleanly.
  void leaveOnline();
  // One of a pair of instances: the bridge's state is put back to online
  // when another's will says offline while this one is connected.
  bool holdOnline = false;

  // What --check prints of the broker and of one device's topics.
  static std::string describe(const Config& c);
  static std::string describeDevice(const Config& c, const DeviceConfig& d);

  // PlantListener
  void added(const PlantDevice& d) override;
  void removing(const PlantDevice& d) override;
  void availability(const PlantDevice& d, bool online) override;
  void changed(const PlantDevice& d, const StateChange& change) override;
  // FaceStatus
  void metrics(std::vector<MetricFamily>& out) const override;
  std::string notReady() const override;

 private:
  // What this face last did for a device.
  struct Memory {
    // The payload last published on each topic (by slot), empty while not
    // known to be out: a few short strings, no map.
    std::array<std::string, kSlots> published;
    StateChange pending;  // the state's parts that wait for room (with kLaterState)
  };
  // Bulk publishing (after a connect, Home Assistant's birth, the link's
  // return, a new prefix) goes a device at a time, as the broker takes it.
  enum { kLaterDiscovery = 1, kLaterEverything = 2, kLaterState = 4, kLaterClearOld = 8 };
  enum CommandResult { kCommandOk, kCommandError, kCommandIgnoredRetained, kCommandResults };

  Memory& memory(const PlantDevice& d) { return memory_[d.id()]; }
  bool put(const PlantDevice& d, Memory& m, std::size_t slot, const std::string& payload, bool force);
  void publishState(const PlantDevice& d, Memory& m, const StateChange& change);
  void later(const PlantDevice& d, int what);
  void pump();
  void onBroker();
  void publishAll();
  void publishAllSoon();
  void onLink(std::string_view payload, bool retained);
  void publishDiscovery(const PlantDevice& d);
  void clearDiscovery(const Topics& topics, const PlantDevice& d);
  void startSweep();
  void sweepMessage(std::string_view topic, std::string_view payload, bool retained);
  void endSweep();
  void abortSweep();
  bool wantedConfig(std::string_view topic) const;
  void onMessage(std::string_view topic, std::string_view payload, bool retained);
  void command(const std::string& id, const std::string& topic, const Command& c);
  void error(const std::string& id, bool knownId, std::string_view topic, const std::string& reason,
             const std::string& what);

  EventLoop& loop_;
  Plant& plant_;
  Broker& broker_;
  LogLimiter& log_;
  Topics topics_;
  std::optional<Topics> clearing_;  // the topics whose configs kLaterClearOld clears
  std::unordered_map<std::string, Memory> memory_;  // by device id
  PacedQueue later_;  // devices with work that waits for room (kLater...)
  EventLoop::TimerId rebirth_ = 0;
  std::optional<bool> linkUp_;  // as the link topic last said
  std::mt19937 random_{std::random_device{}()};
  std::array<std::uint64_t, kCommandResults> commands_{};
  // Errors published on error topics in the current second, by device
  // ("" for every unknown id).
  static constexpr int kErrorsASecond = 10;
  struct ErrorPace {
    std::chrono::steady_clock::time_point since{};
    int sent = 0;
  };
  std::unordered_map<std::string, ErrorPace> errorPace_;
  std::uint64_t errorsHeldBack_ = 0;
  // Reading back the retained discovery configs after a connect: those of
  // this bridge that no configured device publishes any more are cleared.
  bool sweeping_ = false;
  std::string sweepMark_;
  std::vector<std::string> swept_;
  EventLoop::TimerId sweepLimit_ = 0;
};

}  // namespace ostrak::bridge
