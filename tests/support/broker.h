// A private mosquitto broker for tests and benchmarks, on a free loopback
// port with a generated configuration (never the system's service), and a
// watcher client that sees every message on it. POSIX only.
#pragma once

#include <mosquitto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "free_port.h"
#include "net.h"
#include "test_process.h"

namespace ostrak::test {

using namespace std::chrono_literals;

inline bool listening(std::uint16_t port) {
  const net::Socket s = net::openStream();
  const sockaddr_in a = loopback(port);
  bool ok = net::connect(s, a) == 0 || (net::waitConnected(s, 200) > 0 && net::pendingError(s) == 0);
  net::close(s);
  return ok;
}

// A folder of its own under /tmp, removed with everything in it when the
// program ends.
inline std::string tempDir() {
  struct Made {
    std::vector<std::string> dirs;
    ~Made() {
      std::error_code ignored;
      for (const auto& d : dirs) std::filesystem::remove_all(d, ignored);
    }
  };
  static Made made;
  static int n = 0;
  const std::string d = "/tmp/ostrak-bridge-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
  ::mkdir(d.c_str(), 0755);  // the broker reads its files as its own user
  made.dirs.push_back(d);
  return d;
}

inline void write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

inline int sh(const std::string& command) { return std::system(command.c_str()); }

// Waits for the process to end, collecting its output: its exit code, or -1.
inline int finish(Process& p, std::string& out, std::string& err, std::chrono::milliseconds limit = 10s) {
  return p.waitEnd(out, err, limit);
}

// A private broker: never the system's service.
class Broker {
 public:
  // `extra` goes after a listener on the port and anonymous access; with
  // `whole`, it is the whole configuration, listener included (on `port`).
  explicit Broker(std::string extra = "", std::uint16_t port = 0, bool whole = false)
      : port_(port ? port : freePort()), chosen_(port == 0), whole_(whole), extra_(std::move(extra)) {
    dir_ = tempDir();
    start();
  }
  std::uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  void start() {
    // The free port may be taken by another process (a test's listener on
    // port 0) before the broker binds it: then the broker exits, and a
    // port of our own choosing is chosen again.
    for (int attempt = 0;; ++attempt) {
      write(dir_ + "/mosquitto.conf", whole_ ? extra_ : "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                                          (extra_.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n" : "") +
                                          "persistence false\n" + extra_);
      p_ = std::make_unique<Process>("/usr/sbin/mosquitto", std::vector<std::string>{"-c", dir_ + "/mosquitto.conf"},
                                     Process::Options{{}, false, true});
      for (int i = 0; i < 100 && !listening(port_); ++i) std::this_thread::sleep_for(50ms);
      std::this_thread::sleep_for(100ms);
      int code = 0;
      if (!p_->finished(code) || !chosen_ || attempt == 4) break;
      port_ = freePort();
    }
    chosen_ = false;  // a restart keeps its port
  }
  void kill() { p_.reset(); }  // SIGKILL

 private:
  std::uint16_t port_;
  bool chosen_;  // the port is ours to choose again (until the first start)
  bool whole_;
  std::string extra_, dir_;
  std::unique_ptr<Process> p_;
};

struct Message {
  std::string topic, payload;
  bool retained;
  int qos = 0;  // as delivered
};

// The mark the watcher keeps where it connected again: what was published
// while it was away is not in its list.
inline constexpr const char* kWatcherGap = "#gap";

// Sees everything on the broker, in order.
class Watcher {
 public:
  // With a login when `user` is not empty.
  explicit Watcher(std::uint16_t port, const std::string& pattern = "#", const std::string& user = "",
                   const std::string& password = "") {
    static const int init = mosquitto_lib_init();
    (void)init;
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* w = static_cast<Watcher*>(self);
      std::lock_guard lock(w->mutex_);
      w->messages_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload),
                                                      static_cast<std::size_t>(msg->payloadlen)),
                              msg->retain, msg->qos});
    });
    mosquitto_publish_callback_set(m_, [](mosquitto*, void* self, int) { --static_cast<Watcher*>(self)->inFlight_; });
    mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int) {
      auto* w = static_cast<Watcher*>(self);
      if (w->connects_++ > 0) {
        std::lock_guard lock(w->mutex_);
        w->messages_.push_back({kWatcherGap, "", false, 0});
      }
      mosquitto_subscribe(m, nullptr, w->pattern_.c_str(), 1);
    });
    pattern_ = pattern;
    if (!user.empty()) mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
    mosquitto_connect(m_, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_);
  }
  ~Watcher() {
    // Our QoS 1 messages acknowledged first, then a disconnect that the
    // network thread sees through: cancelling that thread would leave the
    // library's messages in flight unfreed.
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (inFlight_ > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  void publish(const std::string& topic, const std::string& payload, bool retain = false, int qos = 1) {
    if (qos > 0) ++inFlight_;
    if (mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain) !=
            MOSQ_ERR_SUCCESS &&
        qos > 0)
      --inFlight_;
  }
  std::vector<Message> all() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t count(const std::string& topic, const std::string& payload = "\x01") {
    std::size_t n = 0;
    for (const auto& m : all()) n += m.topic == topic && (payload == "\x01" || m.payload == payload);
    return n;
  }
  std::optional<std::string> last(const std::string& topic) {
    std::optional<std::string> out;
    for (const auto& m : all())
      if (m.topic == topic) out = m.payload;
    return out;
  }
  // Until `topic` has seen more than `seen` messages; their count.
  std::size_t waitCount(const std::string& topic, std::size_t seen, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count(topic) <= seen && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return count(topic);
  }
  // Until the last message on `topic` is `payload`.
  bool waitFor(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (last(topic) == payload) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Connects so far (the first, and each after the broker came back).
  int connects() const { return connects_; }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  mosquitto* m_;
  std::atomic<int> inFlight_{0};  // QoS 1 messages not yet acknowledged
  std::atomic<int> connects_{0};
  std::string pattern_;
  std::mutex mutex_;
  std::vector<Message> messages_;
};


}  // namespace ostrak::test
