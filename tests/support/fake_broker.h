// A broker connection for the bridge's faces in tests: every publish, every
// subscription and will kept in order; connects, messages and room as the
// test says.
#pragma once

#include <string>
#include <vector>

#include "broker/broker.h"

namespace ostrak::bridge {

class FakeBroker final : public Broker {
 public:
  struct Message {
    std::string topic, payload;
    bool retain;
    int qos;
  };
  std::vector<Message> sent;
  std::vector<std::string> subscribed, unsubscribed;
  std::vector<Will> wills;  // as set, in order
  int reconnects = 0;
  bool up = false;
  bool isFull = false;  // full() says so until `room()`
  std::uint64_t connectCount = 0;

  void connect() {
    up = true;
    ++connectCount;
    onConnected();
  }
  void deliver(const std::string& topic, const std::string& payload, bool retained) { onMessage(topic, payload, retained); }
  // The payloads published on `topic`, in order.
  std::vector<std::string> on(const std::string& topic) const {
    std::vector<std::string> out;
    for (const auto& m : sent)
      if (m.topic == topic) out.push_back(m.payload);
    return out;
  }
  std::size_t under(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& m : sent) n += m.topic.rfind(prefix, 0) == 0;
    return n;
  }

  void start() override { connect(); }
  bool connected() const override { return up; }
  bool publish(const std::string& topic, const std::string& payload, bool retain, int qos) override {
    if (!up) return false;
    sent.push_back({topic, payload, retain, qos});
    return true;
  }
  void subscribe(const std::string& pattern, bool) override { subscribed.push_back(pattern); }
  void unsubscribe(const std::string& pattern) override { unsubscribed.push_back(pattern); }
  bool full() override { return isFull; }
  void room() {
    isFull = false;
    if (onRoom) onRoom();
  }
  std::uint64_t connects() const override { return connectCount; }
  std::uint64_t published() const override { return sent.size(); }
  void setWill(const Will& w) override { wills.push_back(w); }
  void reconnect() override {
    ++reconnects;
    up = false;
  }
  void finish(const std::string& topic, const std::string& payload, std::chrono::milliseconds, bool retain) override {
    publish(topic, payload, retain, 1);
    up = false;
  }
};

}  // namespace ostrak::bridge
