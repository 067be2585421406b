// What the bridge's faces that speak MQTT need of a broker connection. The
// real one is MosquittoBroker (libmosquitto on the loop); tests put a fake
// in its place and see every publish in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ostrak::bridge {

// The message the broker publishes when the connection ends without a
// clean disconnect.
struct Will {
  std::string topic, payload;
  bool retain = true;
  int qos = 1;
};

class Broker {
 public:
  virtual ~Broker() = default;

  // Each connect that the broker accepted; subscribe and publish from here.
  std::function<void()> onConnected;
  // Topic and payload are the broker's bytes, unchecked.
  std::function<void(std::string_view topic, std::string_view payload, bool retained)> onMessage;
  // After full() said so, once most of what waited has gone out.
  std::function<void()> onRoom;

  // Connects, and keeps connecting, from now on (the callbacks and the
  // will set first); throws std::runtime_error when it cannot.
  virtual void start() = 0;
  virtual bool connected() const = 0;
  // False when not connected (the caller publishes everything again on the
  // next connect) or when the message was not taken.
  virtual bool publish(const std::string& topic, const std::string& payload, bool retain, int qos = 0) = 0;
  // With MQTT 5, a message's retain flag arrives as published unless
  // `asPublished` is false (then it is set only on stored messages sent at
  // the subscription).
  virtual void subscribe(const std::string& pattern, bool asPublished = true) = 0;
  virtual void unsubscribe(const std::string& pattern) = 0;
  // Whether more is waiting to go out than the bridge should pile up; bulk
  // work waits for onRoom then.
  virtual bool full() = 0;
  // Since the start: connects the broker accepted, messages handed to it.
  virtual std::uint64_t connects() const = 0;
  virtual std::uint64_t published() const = 0;
  // The will of every connect from the next one on (the one under way keeps
  // the will it connected with).
  virtual void setWill(const Will& will) = 0;
  // Sends everything waiting, disconnects cleanly (the broker drops the
  // will) and connects again at once.
  virtual void reconnect() = 0;
  // Publishes `payload` on `topic` at QoS 1 (retained unless told not to),
  // sends everything waiting (what was published before it included), and
  // disconnects cleanly. Bounded by `limit`.
  virtual void finish(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit,
                      bool retain = true) = 0;
};

}  // namespace ostrak::bridge
