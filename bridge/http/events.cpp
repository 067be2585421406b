#include "http/events.h"

#include <chrono>

#include "http/device_json.h"

#include <nlohmann/json.hpp>

namespace ostrak::bridge {

EventFeed::EventFeed(EventLoop& loop, Plant& plant, HttpServer& server)
    : loop_(loop), plant_(plant), server_(server), snapshot_(plant) {
  plant_.listen(*this);
  seen_ = loop_.after(std::chrono::seconds(2), [this] { seen(); });
}

EventFeed::~EventFeed() { loop_.cancel(seen_); }

void EventFeed::show(const PlantDevice& d) {
  // A snapshot from before this change is not handed to a new stream any
  // more, whether or not a stream is open now (one that is being written
  // out still holds it).
  snapshot_.forget();
  if (server_.streams() == 0) {
    shown_.clear();  // a new stream starts with every device anyway
    return;
  }
  const Shown now{d.online(), d.state(), d.online() ? std::string() : d.offlineReason()};
  const auto it = shown_.find(d.id());
  if (it != shown_.end() && it->second.online == now.online && it->second.state == now.state && it->second.reason == now.reason)
    return;
  shown_[d.id()] = now;
  server_.broadcast(deviceEvent(Plant::view(d)));
}

void EventFeed::removing(const PlantDevice& d) {
  shown_.erase(d.id());
  snapshot_.forget();
  if (server_.streams() > 0)
    server_.broadcast("event: removed\ndata: " +
                      nlohmann::ordered_json{{"id", d.id()}}.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                      "\n\n");
}

std::shared_ptr<const std::vector<DeviceView>> SharedSnapshot::get() {
  const auto now = plant_.loop().now();
  if (auto shared = last_.lock(); shared && now - at_ < std::chrono::seconds(1)) return shared;
  auto fresh = std::make_shared<const std::vector<DeviceView>>(plant_.view());
  last_ = fresh;
  at_ = now;
  return fresh;
}

void EventFeed::seen() {
  seen_ = loop_.after(std::chrono::seconds(2), [this] { seen(); });
  if (server_.streams() > 0) server_.broadcast(seenEvent(plant_.view()));
}

}  // namespace ostrak::bridge
