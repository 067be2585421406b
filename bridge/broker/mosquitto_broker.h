// The bridge's connection to the MQTT broker: libmosquitto, driven from our
// event loop (its socket watched by the loop, mosquitto_loop_read, _write
// and _misc called from it), so the bridge needs no thread of its own for
// it. Connects, and connects again after any loss with a back-off of 1 s
// doubling to 30 s; the will says the bridge is offline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.h"
#include "event_loop.h"
#include "broker/broker.h"

struct mosquitto;
struct mosquitto_message;

namespace ostrak::bridge {

class MosquittoBroker final : public Broker {
 public:
  // The client id, login and TLS of `config`; the will is set by the face
  // that owns the connection (setWill) before start().
  MosquittoBroker(EventLoop& loop, const MqttConfig& config);
  ~MosquittoBroker() override;
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // An exception from onMessage is caught before it reaches the library
  // and handed to `log`. One line for the log.
  std::function<void(const std::string& line)> log;

  // Reads the password (a secret file) and the TLS files, and connects;
  // throws std::runtime_error when a file cannot be used.
  void start() override;
  bool connected() const override { return connected_; }
  std::uint64_t connects() const override { return connects_; }
  std::uint64_t published() const override { return published_; }
  bool publish(const std::string& topic, const std::string& payload, bool retain, int qos = 0) override;
  void subscribe(const std::string& pattern, bool asPublished = true) override;
  // Whether the messages handed over and not yet written (or, at QoS 1,
  // not yet acknowledged) are more than the bridge should pile up; when it
  // says so, onRoom follows once most of them have gone out. Bulk work
  // (everything again, discovery) waits for it, so that ten thousand
  // devices' configs are never all in memory at once.
  bool full() override;
  std::size_t queuedBytes() const { return queued_; }
  void unsubscribe(const std::string& pattern) override;
  void setWill(const Will& will) override;
  void reconnect() override;
  void finish(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit,
              bool retain = true) override;

 private:
  std::uint64_t connects_ = 0, published_ = 0;
  static void connectCallback(mosquitto*, void* self, int rc);
  static void disconnectCallback(mosquitto*, void* self, int rc);
  static void messageCallback(mosquitto*, void* self, const mosquitto_message* m);
  static void publishCallback(mosquitto*, void* self, int mid);
  void forgetQueue();
  static void logCallback(mosquitto*, void* self, int level, const char* text);
  void connected(int rc);
  std::string failure(int rc) const;
  void tryConnect();
  void lost(const std::string& why);
  void restarted();
  void disconnectWhenSent();
  void watchSocket();
  void onSocket(short revents);
  void misc();
  void updateInterest();

  EventLoop& loop_;
  MqttConfig config_;
  mosquitto* m_ = nullptr;
  std::string password_;
  int socket_ = -1;
  bool connected_ = false;
  bool connecting_ = false;
  bool stopping_ = false;
  bool started_ = false;
  bool restarting_ = false;  // a clean disconnect on its way, then a connect
  bool disconnectSent_ = false;
  bool v5_ = true;  // MQTT 5 until the broker refuses it
  std::chrono::milliseconds backOff_{1000};
  EventLoop::TimerId retry_ = 0;
  EventLoop::TimerId misc_ = 0;
  std::unordered_map<int, std::size_t> queuedByMid_;
  std::size_t queued_ = 0;
  bool wantRoom_ = false;
  bool inPublish_ = false;
  int finishing_ = 0;  // the mid finish() waits to see acknowledged
  std::optional<int> sentAtOnce_;
  EventLoop::TimerId room_ = 0;
  EventLoop::TimerId drained_ = 0;
  std::string lastError_;
  std::string libraryError_;  // the library's last error line (OpenSSL's, for TLS)
};

}  // namespace ostrak::bridge
