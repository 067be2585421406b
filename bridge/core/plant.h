// The plant: every configured device polled on the loop, and what the faces
// of the bridge (the broker, HTTP) are told of them. The core knows the
// device table, a reload as a difference of it, the change rule, commands
// and snapshots; it names no face. Each face keeps its own memory of what
// it last showed; the core tells every listener of each change and never
// asks which face is listening.
//
// The change rule: a device's state is told once it is complete (inputs,
// outputs and counters read at least once), then whenever an input or
// output changes (at once) or its counters change (at most once a
// counter_interval: counting alone is coalesced). A tick that brings the
// same state again tells nothing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/face_status.h"
#include "core/log_limiter.h"
#include "event_loop.h"
#include "poller.h"

namespace ostrak::bridge {

// One device of the plant, as the faces see it.
class PlantDevice {
 public:
  virtual ~PlantDevice() = default;
  const DeviceConfig& config() const { return config_; }
  const std::string& id() const { return config_.id; }
  // By the poller's rule: a complete answer makes it online, misses or a
  // lost connection offline.
  virtual bool online() const = 0;
  virtual bool open() const = 0;  // its connection is open
  // Each value as far as known (the last values stay while it is offline).
  virtual const DeviceState& state() const = 0;
  virtual PollStats stats() const = 0;
  // When the values were last read (its last answer), if ever.
  virtual std::optional<std::chrono::system_clock::time_point> lastRead() const = 0;
  // While offline: since when (it went, or the bridge first failed to reach
  // it), and why ("refused", "timeout", "lookup", "reset", "closed" as its
  // last failure, or "misses"); nothing while online.
  const std::optional<std::chrono::system_clock::time_point>& offlineSince() const { return offlineSince_; }
  const std::string& offlineReason() const { return offlineReason_; }

 protected:
  explicit PlantDevice(DeviceConfig c) : config_(std::move(c)) {}

 private:
  friend class Plant;  // keeps the two below
  std::optional<std::chrono::system_clock::time_point> offlineSince_;
  std::string offlineReason_;
  DeviceConfig config_;
};

struct StateChange {
  bool bits = false;      // an input or output changed
  bool counters = false;  // the counters changed (their turn has come)
  bool whole = false;     // asked for: everything, changed or not
  StateChange& operator|=(const StateChange& o) {
    bits |= o.bits;
    counters |= o.counters;
    whole |= o.whole;
    return *this;
  }
};

// What a face hears. On the loop thread; a listener may ask the plant for
// anything but must not reload or stop it from here.
class PlantListener {
 public:
  virtual ~PlantListener() = default;
  virtual void added(const PlantDevice&) {}
  virtual void removing(const PlantDevice&) {}  // still there during the call
  virtual void availability(const PlantDevice&, bool /*online*/) {}
  virtual void changed(const PlantDevice&, const StateChange&) {}
  // While it is offline, why changed (it closed, then refused): for views
  // that show why; availability itself did not change.
  virtual void reasonChanged(const PlantDevice&) {}
};

// Who asked for a command, for the audit line and /metrics: the face
// ("mqtt", "http", "sparkplug") and, where it knows more, who ("op at
// 127.0.0.1").
struct CommandSource {
  std::string face;
  std::string who;
};

// A device at one moment, to be shown after the loop has moved on.
struct DeviceView {
  std::string id, name, address;
  bool online = false;
  bool connected = false;
  std::optional<std::chrono::system_clock::time_point> offlineSince;
  std::string offlineReason;  // empty while online
  DeviceState known;
  PollStats stats;
};

class Plant {
 public:
  Plant(EventLoop& loop, const PollingConfig& polling, LogLimiter& log);
  // Its loop, whose now() is the time of everything on it.
  EventLoop& loop() const { return loop_; }
  ~Plant();
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  // Listeners and statuses are told from now on; they outlive the plant's
  // use of them (main() owns them all).
  void listen(PlantListener& l) { listeners_.push_back(&l); }
  void report(const FaceStatus& s) { statuses_.push_back(&s); }

  // Adds the devices (connecting at once).
  void start(const std::vector<DeviceConfig>& devices);
  // A new configuration: the polling settings from now on, devices added
  // or removed (a device whose table changed is removed and added again);
  // the others keep their connections.
  void reload(const PollingConfig& polling, const std::vector<DeviceConfig>& devices);
  // Every device closed cleanly (end of stream after the last request).
  void stop();
  // Devices whose connection still sends its last requests after stop();
  // the loop takes them out.
  std::size_t closing() const;

  // Every device, in the configured order.
  const std::vector<PlantDevice*>& devices() const { return order_; }
  const PlantDevice* find(std::string_view id) const;
  const PollingConfig& polling() const { return polling_; }

  // A command of the command table: Unknown or Offline at once, else `done`
  // gets the answer once the device was read back, and the listeners hear
  // what the device says (by the change rule). Every command, whatever
  // comes of it, is one count in ostrak_commands_total{source,command,
  // result} and one line in the log ("command from http ('op' at
  // 127.0.0.1): dev0 set output 0 on: done"); refusals at once (unknown,
  // offline) are summarised there as floods of them may come.
  // Refused: the plant takes no command now (`refusing` says why).
  enum class Accepted { Yes, Unknown, Offline, Refused };
  Accepted command(std::string_view id, const Command& c, const CommandSource& from,
                   std::function<void(const Answer&)> done);
  // A command a face refused before it reached the plant (no login, a
  // viewer, a foreign page, a body that is not one): counted as "refused"
  // and one line, summarised as floods of them may come. `words` names the
  // command ("set output"), `why` the refusal.
  void refusedByFace(const CommandSource& from, std::string_view id, std::string_view words, const std::string& why);
  // Why the plant takes no command now, or empty (unset: it always does):
  // a standby instance, or an active one that lost the broker.
  std::function<std::string()> refusing;
  // Everything of the device now (or at the end of the tick under way),
  // told as a whole change even where unchanged.
  Accepted readAgain(std::string_view id);

  // Snapshots for views.
  static DeviceView view(const PlantDevice& d);
  std::vector<DeviceView> view() const;
  std::optional<DeviceView> device(std::string_view id) const;
  const std::vector<const FaceStatus*>& statuses() const { return statuses_; }
  // Empty while every face is ready, else the first reason.
  std::string notReady() const;

 private:
  struct Dev;
  using Clock = std::chrono::steady_clock;
  static Dev& dev(Poller::Member& m) { return *static_cast<Dev*>(m.user); }
  void add(const DeviceConfig& c);
  void remove(const std::string& id);
  void apply(const PollingConfig& polling);
  // The change rule, after a complete tick, a command, or the counters' turn.
  void consider(Dev& d);
  void audit(const CommandSource& from, std::string_view id, const Command& c, const char* result,
             const std::string& detail = "");
  // ostrak_commands_total, as a status of the core's own.
  struct Ledger final : FaceStatus {
    std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> counts;  // source, command, result
    void metrics(std::vector<MetricFamily>& out) const override;
  };
  template <class F>
  void tell(F&& f) {
    for (PlantListener* l : listeners_) f(*l);
  }

  EventLoop& loop_;
  PollingConfig polling_;
  LogLimiter& log_;
  Poller poller_;
  std::map<std::string, std::unique_ptr<Dev>, std::less<>> devices_;  // by id
  std::vector<PlantDevice*> order_;                                   // as configured
  std::vector<PlantListener*> listeners_;
  std::vector<const FaceStatus*> statuses_;
  Ledger ledger_;
};

}  // namespace ostrak::bridge
