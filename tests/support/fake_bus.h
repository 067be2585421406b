// A broker in the test's own loop for several bridge instances at once:
// each connection is a BusBroker, and what one publishes reaches every
// connection subscribed to it (itself too) a round later, as a broker
// would; retained messages are kept and sent at each subscription; a
// connection that ends without a clean disconnect (dropped, or destroyed
// as a process that ends) has its will published.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker.h"
#include "event_loop.h"

namespace ostrak::bridge::test {

// MQTT's topic filters: "+" one level, "#" the rest.
inline bool topicMatches(std::string_view filter, std::string_view topic) {
  while (true) {
    const auto f = filter.find('/'), t = topic.find('/');
    const std::string_view fl = filter.substr(0, f), tl = topic.substr(0, t);
    if (fl == "#") return true;
    if (fl != "+" && fl != tl) return false;
    if (f == std::string_view::npos || t == std::string_view::npos) return f == t;
    filter.remove_prefix(f + 1);
    topic.remove_prefix(t + 1);
  }
}

class FakeBus;

class BusBroker final : public Broker {
 public:
  struct Message {
    std::string topic, payload;
    bool retain;
  };
  BusBroker(FakeBus& bus, std::string name);
  ~BusBroker() override;

  const std::string name;  // the client id
  std::vector<Message> sent;  // what it published, in order
  bool up = false;
  bool deaf = false;  // hears nothing (its subscriptions' messages are lost)
  std::uint64_t connectCount = 0;

  // The connection lost without a clean disconnect: the will is published.
  void drop();

  void start() override { connectSoon(); }
  bool connected() const override { return up; }
  bool publish(const std::string& topic, const std::string& payload, bool retain, int qos) override;
  void subscribe(const std::string& pattern, bool asPublished) override;
  void unsubscribe(const std::string& pattern) override;
  bool full() override { return false; }
  std::uint64_t connects() const override { return connectCount; }
  std::uint64_t published() const override { return sent.size(); }
  void setWill(const Will& w) override { will_ = w; }
  void reconnect() override {
    up = false;
    connectSoon();
  }
  void finish(const std::string& topic, const std::string& payload, std::chrono::milliseconds, bool retain) override {
    publish(topic, payload, retain, 1);
    up = false;
  }

 private:
  friend class FakeBus;
  void connectSoon();
  FakeBus& bus_;
  Will will_;
  std::optional<Will> connectedWith_;  // the will of the connection under way
  std::vector<std::string> filters_;
};

class FakeBus {
 public:
  explicit FakeBus(EventLoop& loop) : loop_(loop) {}
  ~FakeBus() { loop_.cancel(pump_); }

  // A connection for Instance::Setup::makeBroker; the bus keeps a pointer
  // until it is destroyed.
  std::unique_ptr<Broker> make(const std::string& clientId) { return std::make_unique<BusBroker>(*this, clientId); }
  BusBroker* client(const std::string& clientId) const {
    for (BusBroker* b : clients_)
      if (b->name == clientId) return b;
    return nullptr;
  }
  // The retained message of `topic` ("" when none).
  std::string retained(const std::string& topic) const {
    const auto it = retained_.find(topic);
    return it == retained_.end() ? "" : it->second;
  }
  // Every message the bus carried on `topic`, in order.
  std::vector<std::string> on(const std::string& topic) const {
    std::vector<std::string> out;
    for (const auto& m : log_)
      if (m.topic == topic) out.push_back(m.payload);
    return out;
  }

 private:
  friend class BusBroker;
  struct Delivery {
    std::string topic, payload;
    bool retained;
    BusBroker* only;  // a retained message for one new subscription, else null
  };
  void carry(const std::string& topic, const std::string& payload, bool retain) {
    log_.push_back({topic, payload, retain});
    if (retain) {
      if (payload.empty())
        retained_.erase(topic);
      else
        retained_[topic] = payload;
    }
    queue({topic, payload, false, nullptr});
  }
  void queue(Delivery d) {
    queue_.push_back(std::move(d));
    if (!pump_) pump_ = loop_.after(std::chrono::milliseconds(0), [this] { deliver(); });
  }
  void deliver() {
    pump_ = 0;
    std::deque<Delivery> now;
    now.swap(queue_);
    for (const Delivery& d : now)
      for (BusBroker* b : std::vector<BusBroker*>(clients_)) {
        if (!alive(b) || !b->up || b->deaf || (d.only && d.only != b)) continue;
        bool wanted = false;
        for (const auto& f : b->filters_) wanted = wanted || topicMatches(f, d.topic);
        if (wanted && b->onMessage) b->onMessage(d.topic, d.payload, d.retained);
      }
  }
  bool alive(BusBroker* b) const {
    for (BusBroker* c : clients_)
      if (c == b) return true;
    return false;
  }

  EventLoop& loop_;
  std::vector<BusBroker*> clients_;
  std::map<std::string, std::string> retained_;
  std::vector<BusBroker::Message> log_;
  std::deque<Delivery> queue_;
  EventLoop::TimerId pump_ = 0;
};

inline BusBroker::BusBroker(FakeBus& bus, std::string n) : name(std::move(n)), bus_(bus) {
  bus_.clients_.push_back(this);
}

inline BusBroker::~BusBroker() {
  drop();  // as a process that ends: no clean disconnect
  std::erase(bus_.clients_, this);
}

inline void BusBroker::drop() {
  if (up && connectedWith_) bus_.carry(connectedWith_->topic, connectedWith_->payload, connectedWith_->retain);
  up = false;
}

inline void BusBroker::connectSoon() {
  bus_.loop_.post([this, bus = &bus_] {
    if (!bus->alive(this) || up) return;
    up = true;
    connectedWith_.reset();
    if (!will_.topic.empty()) connectedWith_ = will_;
    ++connectCount;
    if (onConnected) onConnected();
  });
}

inline bool BusBroker::publish(const std::string& topic, const std::string& payload, bool retain, int) {
  if (!up) return false;
  sent.push_back({topic, payload, retain});
  bus_.carry(topic, payload, retain);
  return true;
}

inline void BusBroker::subscribe(const std::string& pattern, bool) {
  filters_.push_back(pattern);
  for (const auto& [topic, payload] : bus_.retained_)
    if (topicMatches(pattern, topic)) bus_.queue({topic, payload, true, this});
}

inline void BusBroker::unsubscribe(const std::string& pattern) { std::erase(filters_, pattern); }

}  // namespace ostrak::bridge::test
