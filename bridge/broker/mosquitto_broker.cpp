#include "broker/mosquitto_broker.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <stdexcept>

#include "config/secrets.h"

namespace ostrak::bridge {

namespace {

constexpr std::chrono::milliseconds kFirstBackOff{1000};
constexpr std::chrono::milliseconds kLastBackOff{30000};
constexpr std::chrono::milliseconds kMiscEvery{500};
// Bytes handed to the library and not yet out: full above the first, room
// again below the second.
constexpr std::size_t kQueueFull = 1 << 20;
constexpr std::size_t kQueueRoom = 256 << 10;

struct Library {
  Library() { mosquitto_lib_init(); }
  ~Library() { mosquitto_lib_cleanup(); }
};

}  // namespace

MosquittoBroker::MosquittoBroker(EventLoop& loop, const MqttConfig& config) : loop_(loop), config_(config) {
  static Library library;
  m_ = mosquitto_new(config_.clientId.c_str(), true, this);
  if (!m_) throw std::runtime_error("cannot make an MQTT client: " + std::string(std::strerror(errno)));
  // MQTT 5, so that a command's retain flag arrives as it was published
  // (retain as published): a retained command is told apart from a live one
  // even when it is published while the bridge runs. A broker that speaks
  // only 3.1.1 is spoken to in 3.1.1.
  mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // A state follows its command without Nagle's delay.
  mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(m_, connectCallback);
  mosquitto_disconnect_callback_set(m_, disconnectCallback);
  mosquitto_message_callback_set(m_, messageCallback);
  mosquitto_publish_callback_set(m_, publishCallback);
  mosquitto_log_callback_set(m_, logCallback);
}

void MosquittoBroker::setWill(const Will& will) {
  mosquitto_will_set(m_, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(), will.qos,
                     will.retain);
}

void MosquittoBroker::reconnect() {
  if (!started_ || stopping_) return;
  loop_.cancel(retry_);
  if (!connected_) {
    // Nothing to say goodbye on: the next try comes at once.
    retry_ = loop_.after(std::chrono::milliseconds(0), [this] { tryConnect(); });
    return;
  }
  // What waits (a QoS 1 message until the broker acknowledged it, which
  // the library would otherwise send again after the connect) goes first,
  // then the disconnect, whose callback connects again. A connection that
  // cannot do so within 2 s is dropped.
  restarting_ = true;
  disconnectSent_ = false;
  retry_ = loop_.after(std::chrono::milliseconds(2000), [this] { restarted(); });
  disconnectWhenSent();
}

void MosquittoBroker::disconnectWhenSent() {
  if (!restarting_ || disconnectSent_ || queued_ > 0) return;
  disconnectSent_ = true;
  mosquitto_disconnect(m_);
  updateInterest();
}

void MosquittoBroker::restarted() {
  restarting_ = false;
  connected_ = false;
  connecting_ = false;
  forgetQueue();
  if (socket_ >= 0) {
    loop_.unwatch(socket_);
    socket_ = -1;
  }
  loop_.cancel(retry_);
  retry_ = loop_.after(std::chrono::milliseconds(0), [this] { tryConnect(); });
}

void MosquittoBroker::logCallback(mosquitto*, void* self, int level, const char* text) {
  if ((level & MOSQ_LOG_ERR) && text) static_cast<MosquittoBroker*>(self)->libraryError_ = text;
}

std::string MosquittoBroker::failure(int rc) const {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  if (rc == MOSQ_ERR_TLS)
    return "TLS failed (is ca_file the authority that signed the broker's certificate, and is it for this name?)" +
           (libraryError_.empty() ? std::string() : ": " + libraryError_);
  return mosquitto_strerror(rc);
}

MosquittoBroker::~MosquittoBroker() {
  if (socket_ >= 0) loop_.unwatch(socket_);
  loop_.cancel(retry_);
  loop_.cancel(misc_);
  loop_.cancel(room_);
  loop_.cancel(drained_);
  mosquitto_destroy(m_);
}

void MosquittoBroker::start() {
  if (config_.username) {
    if (config_.passwordFile) password_ = readSecret("mqtt.password_file", *config_.passwordFile, log);
    mosquitto_username_pw_set(m_, config_.username->c_str(), config_.passwordFile ? password_.c_str() : nullptr);
  }
  if (config_.tls) {
    // Each file from the credentials directory when it is there; each one
    // opened first, so that a failure names the file and the reason.
    std::string files[3];
    const std::pair<const char*, const std::optional<std::string>*> named[] = {
        {"ca_file", &config_.caFile}, {"cert_file", &config_.certFile}, {"key_file", &config_.keyFile}};
    for (int i = 0; i < 3; ++i) {
      if (!*named[i].second) continue;
      files[i] = credentialPath(**named[i].second);
      try {
        openNamedFile(**named[i].second);  // a CA bundle may be large: opened, not read
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string("TLS set-up: mqtt.") + named[i].first + " " + e.what());
      }
    }
    // The broker's certificate is checked against ca_file and its name; a
    // mismatch fails the connection, with no fall-back to plain text.
    const int rc = mosquitto_tls_set(m_, config_.caFile ? files[0].c_str() : nullptr, nullptr,
                                     config_.certFile ? files[1].c_str() : nullptr,
                                     config_.keyFile ? files[2].c_str() : nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("TLS set-up with ca_file " + files[0] +
                               (config_.certFile ? ", cert_file " + files[1] + " and key_file " + files[2] : "") + ": " +
                               mosquitto_strerror(rc) + (libraryError_.empty() ? "" : ": " + libraryError_));
    mosquitto_tls_opts_set(m_, 1, nullptr, nullptr);
    mosquitto_tls_insecure_set(m_, false);
  }
  started_ = true;
  misc_ = loop_.after(kMiscEvery, [this] { misc(); });
  tryConnect();
}

void MosquittoBroker::tryConnect() {
  retry_ = 0;
  connecting_ = true;
  const int rc = mosquitto_connect_async(m_, config_.host.c_str(), config_.port, config_.keepaliveS);
  if (rc != MOSQ_ERR_SUCCESS) {
    lost(failure(rc));
    return;
  }
  watchSocket();
}

void MosquittoBroker::watchSocket() {
  const int s = mosquitto_socket(m_);
  if (s != socket_ && socket_ >= 0) loop_.unwatch(socket_);
  socket_ = s;
  if (socket_ < 0) return;
  loop_.watch(socket_, static_cast<short>(POLLIN | (mosquitto_want_write(m_) ? POLLOUT : 0)),
              [this](short revents) { onSocket(revents); });
}

void MosquittoBroker::updateInterest() {
  if (socket_ < 0) return;
  if (mosquitto_socket(m_) != socket_) {
    watchSocket();
    return;
  }
  loop_.setEvents(socket_, static_cast<short>(POLLIN | (mosquitto_want_write(m_) ? POLLOUT : 0)));
}

void MosquittoBroker::onSocket(short revents) {
  if (revents & (POLLIN | POLLERR | POLLHUP)) {
    const int rc = mosquitto_loop_read(m_, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      lost(failure(rc));
      return;
    }
  }
  if ((revents & POLLOUT) && socket_ >= 0) {
    const int rc = mosquitto_loop_write(m_, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      lost(failure(rc));
      return;
    }
  }
  updateInterest();
}

void MosquittoBroker::misc() {
  misc_ = loop_.after(kMiscEvery, [this] { misc(); });
  if (socket_ < 0) return;
  // Keep-alive pings, and a connect that takes too long.
  const int rc = mosquitto_loop_misc(m_);
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    lost(mosquitto_strerror(rc));
    return;
  }
  updateInterest();
}

void MosquittoBroker::lost(const std::string& why) {
  const bool was = connected_;
  connected_ = false;
  restarting_ = false;
  forgetQueue();
  connecting_ = false;
  if (socket_ >= 0) {
    loop_.unwatch(socket_);
    socket_ = -1;
  }
  if (stopping_) return;
  // One line a change of state, never one a retry.
  const std::string line = was ? "lost the broker " + config_.host + ":" + std::to_string(config_.port) + ": " + why
                               : "cannot reach the broker " + config_.host + ":" + std::to_string(config_.port) + ": " + why;
  if (was || why != lastError_) {
    if (log) log(line + "; trying again in " + std::to_string(backOff_.count()) + " ms, then less often");
  }
  lastError_ = why;
  if (retry_ == 0) {
    retry_ = loop_.after(backOff_, [this] { tryConnect(); });
    backOff_ = std::min(backOff_ * 2, kLastBackOff);
  }
  mosquitto_disconnect(m_);  // drops the socket if the library still has it
}

// The library's callbacks run inside its C functions: nothing may unwind
// through them.
template <typename F>
void shielded(MosquittoBroker* me, const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    if (me->log) me->log(std::string(what) + ": " + e.what());
  } catch (...) {
    if (me->log) me->log(what);
  }
}

void MosquittoBroker::connectCallback(mosquitto*, void* self, int rc) {
  auto* me = static_cast<MosquittoBroker*>(self);
  shielded(me, "the connect to the broker could not be handled", [&] { me->connected(rc); });
}

void MosquittoBroker::connected(int rc) {
  MosquittoBroker* me = this;
  me->connecting_ = false;
  if (v5_ && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
    v5_ = false;
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (log)
      log("the broker does not speak MQTT 5; speaking 3.1.1, in which a retained command published while the "
          "bridge runs cannot be told from a live one");
    if (socket_ >= 0) {
      loop_.unwatch(socket_);
      socket_ = -1;
    }
    mosquitto_disconnect(m_);
    loop_.cancel(retry_);
    retry_ = loop_.after(std::chrono::milliseconds(0), [this] { tryConnect(); });
    return;
  }
  if (rc != 0) {
    // Refused: a bad login, a client id not allowed. The back-off applies,
    // and the same refusal is told once.
    me->lost(std::string("the broker refused the connection: ") +
             (v5_ ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)));
    return;
  }
  me->connected_ = true;
  ++me->connects_;
  me->backOff_ = kFirstBackOff;
  me->lastError_.clear();
  if (me->log) me->log("connected to the broker " + me->config_.host + ":" + std::to_string(me->config_.port));
  if (me->onConnected) me->onConnected();
}

void MosquittoBroker::disconnectCallback(mosquitto*, void* self, int rc) {
  auto* me = static_cast<MosquittoBroker*>(self);
  if (me->restarting_) {
    shielded(me, "a reconnect could not be handled", [&] { me->restarted(); });
    return;
  }
  if (me->stopping_ || !me->connected_) return;
  shielded(me, "the loss of the broker could not be handled",
           [&] { me->lost(rc == 0 ? "disconnected" : "the connection was lost"); });
}

void MosquittoBroker::messageCallback(mosquitto*, void* self, const mosquitto_message* m) {
  auto* me = static_cast<MosquittoBroker*>(self);
  if (!me->onMessage || !m || !m->topic) return;
  const std::string_view payload(m->payload ? static_cast<const char*>(m->payload) : "",
                                 m->payload && m->payloadlen > 0 ? static_cast<std::size_t>(m->payloadlen) : 0);
  shielded(me, "a message from the broker could not be handled", [&] { me->onMessage(m->topic, payload, m->retain); });
}

bool MosquittoBroker::publish(const std::string& topic, const std::string& payload, bool retain, int qos) {
  if (!connected_) return false;
  int mid = 0;
  inPublish_ = true;
  sentAtOnce_.reset();
  const int rc = mosquitto_publish(m_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  inPublish_ = false;
  if (rc != MOSQ_ERR_SUCCESS) return false;
  if (sentAtOnce_ != mid) {
    const std::size_t size = topic.size() + payload.size() + 16;
    queued_ += size;
    queuedByMid_[mid] += size;
  }
  ++published_;
  updateInterest();
  return true;
}

void MosquittoBroker::publishCallback(mosquitto*, void* self, int mid) {
  // Written (QoS 0) or acknowledged (QoS 1).
  auto* me = static_cast<MosquittoBroker*>(self);
  if (mid == me->finishing_) me->finishing_ = 0;
  const auto it = me->queuedByMid_.find(mid);
  if (it == me->queuedByMid_.end()) {
    // The library may write a message inside mosquitto_publish, before
    // publish() has counted it.
    if (me->inPublish_) me->sentAtOnce_ = mid;
    return;
  }
  me->queued_ -= std::min(me->queued_, it->second);
  me->queuedByMid_.erase(it);
  if (me->restarting_ && me->queued_ == 0 && me->drained_ == 0)
    me->drained_ = me->loop_.after(std::chrono::milliseconds(0), [me] {
      me->drained_ = 0;
      me->disconnectWhenSent();
    });
  if (me->wantRoom_ && me->queued_ <= kQueueRoom && me->room_ == 0) {
    // From the loop, not from inside the library's callback.
    me->room_ = me->loop_.after(std::chrono::milliseconds(0), [me] {
      me->room_ = 0;
      me->wantRoom_ = false;
      if (me->onRoom) me->onRoom();
    });
  }
}

bool MosquittoBroker::full() {
  if (queued_ <= kQueueFull) return false;
  wantRoom_ = true;
  return true;
}

void MosquittoBroker::forgetQueue() {
  // What was queued is gone with the connection; everything is published
  // again after the next connect.
  queuedByMid_.clear();
  queued_ = 0;
  wantRoom_ = false;
  loop_.cancel(room_);
  room_ = 0;
}

void MosquittoBroker::subscribe(const std::string& pattern, bool asPublished) {
  if (!connected_) return;
  if (v5_)
    mosquitto_subscribe_v5(m_, nullptr, pattern.c_str(), 1, asPublished ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED : 0, nullptr);
  else
    mosquitto_subscribe(m_, nullptr, pattern.c_str(), 1);
  updateInterest();
}

void MosquittoBroker::unsubscribe(const std::string& pattern) {
  if (!connected_) return;
  mosquitto_unsubscribe(m_, nullptr, pattern.c_str());
  updateInterest();
}

void MosquittoBroker::finish(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit,
                             bool retain) {
  if (!started_) return;
  if (connected_) {
    // Written, and acknowledged before the disconnect: a broker that has
    // yet to acknowledge it when the connection closes takes that for a
    // loss, and publishes the will.
    int mid = 0;
    finishing_ = 0;
    if (mosquitto_publish(m_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain) ==
        MOSQ_ERR_SUCCESS)
      finishing_ = mid;
    const auto end = loop_.now() + limit;
    while (finishing_ != 0 && loop_.now() < end) {
      pollfd p{mosquitto_socket(m_), static_cast<short>(POLLIN | (mosquitto_want_write(m_) ? POLLOUT : 0)), 0};
      if (p.fd < 0 || ::poll(&p, 1, 50) < 0) break;
      if ((p.revents & POLLOUT) && mosquitto_loop_write(m_, 1) != MOSQ_ERR_SUCCESS) break;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && mosquitto_loop_read(m_, 1) != MOSQ_ERR_SUCCESS) break;
    }
    finishing_ = 0;
  }
  stopping_ = true;
  mosquitto_disconnect(m_);
  if (socket_ >= 0) {
    loop_.unwatch(socket_);
    socket_ = -1;
  }
  connected_ = false;
}

}  // namespace ostrak::bridge
