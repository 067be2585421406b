// The event stream's side of the plant: each change of a device that its
// readers have not been shown goes to every open stream as that device's
// object, a device removed by a reload as "removed", and every device's last
// answer and misses every 2 s. Its memory
// of what it showed is its own, kept only while a stream is open.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "event_loop.h"
#include "http/server.h"
#include "core/plant.h"

namespace ostrak::bridge {

// The devices as of at most a second ago, shared by whoever asks within it
// (each holds it as long as it needs it: an answer until it is out);
// forget() ends the sharing at once.
class SharedSnapshot {
 public:
  explicit SharedSnapshot(const Plant& plant) : plant_(plant) {}
  std::shared_ptr<const std::vector<DeviceView>> get();
  void forget() { last_.reset(); }

 private:
  const Plant& plant_;
  std::weak_ptr<const std::vector<DeviceView>> last_;
  std::chrono::steady_clock::time_point at_{};
};

class EventFeed final : public PlantListener {
 public:
  EventFeed(EventLoop& loop, Plant& plant, HttpServer& server);
  ~EventFeed() override;
  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // The devices for a new stream's first events: the snapshot of a stream
  // that opened within the last second, when nothing changed since; else a
  // new one. Shared, never copied: 64 streams that open together over ten
  // thousand devices hold one.
  std::shared_ptr<const std::vector<DeviceView>> snapshot() { return snapshot_.get(); }

  void added(const PlantDevice& d) override { show(d); }
  // An open page drops the device's row.
  void removing(const PlantDevice& d) override;
  void availability(const PlantDevice& d, bool) override { show(d); }
  void changed(const PlantDevice& d, const StateChange&) override { show(d); }
  void reasonChanged(const PlantDevice& d) override { show(d); }

 private:
  struct Shown {
    bool online = false;
    DeviceState state;
    std::string reason;  // why it is offline
  };
  void show(const PlantDevice& d);
  void seen();

  EventLoop& loop_;
  Plant& plant_;
  HttpServer& server_;
  std::unordered_map<std::string, Shown> shown_;  // by id, while a stream is open
  EventLoop::TimerId seen_ = 0;
  SharedSnapshot snapshot_;  // forgotten at every change
};

}  // namespace ostrak::bridge
