// The bridge as a Sparkplug B edge node: every device of the plant as a
// Sparkplug device of typed metrics under spBv1.0/<group>/.../<edge node>,
// on a broker connection of its own whose will is the node's death.
//
// A session: the connect (its will the NDEATH with this session's bdSeq),
// the subscriptions (NCMD, DCMD, the primary host's STATE), then, at once
// or once the primary host says it is online, the NBIRTH (seq 0) and a
// DBIRTH for every online device, as the broker takes them. After a birth a
// device's changes go out as DDATA (bits at once, counters by the plant's
// change rule), its going offline as DDEATH; every message of the session
// carries the next seq (mod 256). State, never intent: a write (DCMD) goes
// through the plant's command table and what the device says afterwards is
// published.
//
// bdSeq goes up by one every new MQTT session (mod 256) and is kept in the
// state directory, so that it goes on from where the last run left it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/broker.h"
#include "broker/paced.h"
#include "config/config.h"
#include "event_loop.h"
#include "core/log_limiter.h"
#include "core/plant.h"
#include "sparkplug/bdseq_file.h"
#include "sparkplug/device_metrics.h"
#include "sparkplug/payload.h"

namespace ostrak::bridge {

class SparkplugFace final : public PlantListener, public FaceStatus {
 public:
  // Listens to the plant and reports to it; sets `broker`'s will and
  // callbacks; the caller starts the broker afterwards.
  SparkplugFace(EventLoop& loop, Plant& plant, Broker& broker, const SparkplugConfig& config, BdSeqFile bdSeq,
                LogLimiter& log);
  ~SparkplugFace() override;
  SparkplugFace(const SparkplugFace&) = delete;
  SparkplugFace& operator=(const SparkplugFace&) = delete;

  // Publishes the node's death and disconnects cleanly.
  void stop();
  // One of a pair of instances taking over the node: its next session's
  // bdSeq follows `last`, the other instance's (before the broker starts).
  void continueFrom(std::uint8_t last);
  // Each session's bdSeq, as it connects (for the other instance of a pair).
  std::function<void(std::uint8_t bdSeq)> onSession;

  // What --check prints of the edge node and of one device.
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

  // The device metrics (sparkplug/device_metrics.h).
  using DeviceMetric = sparkplug::DeviceMetric;
  static const std::vector<DeviceMetric>& deviceMetrics() { return sparkplug::deviceMetrics(); }
  static constexpr std::uint64_t kAliasesADevice = sparkplug::kAliasesADevice;

  enum class Message { NBIRTH, NDEATH, NDATA, DBIRTH, DDATA, DDEATH, kCount };
  enum class Result { Done, Failed, Offline, Refused, Retained, kCount };

 private:
  // What this face last showed of a device.
  struct Memory {
    std::uint64_t number = 0;  // its aliases' base, never reused while the bridge runs
    bool born = false;         // a DBIRTH went out in this session, no DDEATH since
    StateChange pending;       // the parts of a DDATA that wait for room (with kLaterData)
    DeviceState shown;         // the values last published
    // When the values waiting to go were read (Unix ms; 0: not yet known):
    // their metrics carry that time, not when they went out.
    std::uint64_t bitsRead = 0, countersRead = 0;
    // A device's rebirth requests are answered at most once a second, as
    // the node's are (the rest of a burst: one more, a second later).
    std::chrono::steady_clock::time_point lastRebirth{};
    EventLoop::TimerId rebirthLater = 0;
  };
  enum { kLaterBirth = 1, kLaterData = 2 };

  std::string topic(std::string_view type) const;
  std::string deviceTopic(std::string_view type, std::string_view id) const;
  sparkplug::Payload ndeath(std::uint8_t bdSeq) const;
  bool send(const std::string& topic, const sparkplug::Payload& p, Message type, int qos = 0);
  std::uint64_t nextSeq();
  void onConnected();
  void onMessage(std::string_view topic, std::string_view payload, bool retained);
  void onState(std::string_view payload);
  void onNodeCommand(std::string_view payload);
  void onDeviceCommand(std::string_view id, std::string_view payload);
  void refuse(std::string_view what, const std::string& why);
  void birth();
  void rebirth();
  void deviceBirth(const PlantDevice& d, Memory& m);
  void deviceData(const PlantDevice& d, Memory& m, const StateChange& change);
  void deviceDeath(const PlantDevice& d, Memory& m);
  void later(const PlantDevice& d, int what);
  void deviceRebirth(const std::string& id);
  void pump();
  void devicesChanged();
  void count(Result r) { ++commands_[static_cast<std::size_t>(r)]; }

  EventLoop& loop_;
  Plant& plant_;
  Broker& broker_;
  SparkplugConfig config_;
  BdSeqFile bdSeqFile_;
  LogLimiter& log_;
  std::unordered_map<std::string, Memory> memory_;  // by device id
  PacedQueue later_;  // devices with work that waits for room (kLater...)
  std::uint64_t numbers_ = 0;
  // The session: bdSeq of this connection's will, the next one's, the seq of
  // the last message, whether the node is born.
  std::uint8_t bdSeq_ = 0, nextBdSeq_ = 0;
  std::uint8_t seq_ = 0;
  bool live_ = false;
  // The primary host as its STATE last said (timestamp in ms).
  std::optional<bool> hostOnline_;
  std::uint64_t hostTimestamp_ = 0;
  std::chrono::steady_clock::time_point lastRebirth_{};
  EventLoop::TimerId rebirthLater_ = 0;
  EventLoop::TimerId devicesLater_ = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(Message::kCount)> messages_{};
  std::array<std::uint64_t, static_cast<std::size_t>(Result::kCount)> commands_{};
};

}  // namespace ostrak::bridge
