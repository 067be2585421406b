// One run of the bridge on one loop: the plant core, its faces (the broker,
// Sparkplug B, HTTP) and, one of a standby pair, the role agreed through
// the broker. It starts them as the only instance or when the pair makes it
// active, reloads, hands over, stops, and says how the run ended; what the
// process does next (exit, or start its program again as the standby) is
// the caller's. The only place where the faces meet.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "broker/broker.h"
#include "config/config.h"
#include "core/log_limiter.h"
#include "core/plant.h"
#include "event_loop.h"
#include "standby/coordinator.h"

namespace ostrak::bridge {

class MqttFace;
class SparkplugFace;
class HttpFace;

class Instance {
 public:
  enum class Ending {
    Stopped,      // stop() or the loop stopped: the process ends
    Demoted,      // one of a pair, no longer allowed to act: nothing more was sent
    HandingBack,  // handed to a preferred instance (or meant to): starts again as the standby
    Failed,       // could not start as the active instance
  };
  struct End {
    Ending how = Ending::Stopped;
    std::string why;  // a line for the log, but for Stopped
  };
  // A connection to the broker for one face, its callbacks set by the face
  // and started by the instance; `log` prefixes its lines.
  using MakeBroker =
      std::function<std::unique_ptr<Broker>(const MqttConfig& config, std::function<void(const std::string&)> log)>;
  struct Setup {
    std::string stateDir;      // Sparkplug's bdSeq
    MakeBroker makeBroker;     // unset: libmosquitto's
    int listener = -1;         // the HTTP listener handed on from before, if any
    StandbyTimes standbyTimes{};
    std::function<Config()> reread;     // the configuration again (throws ConfigError); unset: no reload
    std::function<bool()> reloadAsked;  // looked at as each round of the loop starts
  };

  Instance(EventLoop& loop, LogLimiter& log, Config config, Setup setup);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Listens for HTTP, then starts as the only instance (the devices and the
  // brokers) or stands by; throws std::exception with the reason.
  void start();
  // The loop until the run ends (stop(), the loop stopped from outside, a
  // demotion, a hand back), then leave() as the ending asks.
  End run();
  // For a loop turned by someone else: whether the run is over, and
  // leaving as its ending asks (bounded: every device connection closed,
  // the faces' last words, the standby role handed over or left).
  bool over() const { return end_ || handBack_ || stopAsked_; }
  End leave();
  // Ends the run as a SIGTERM would (on the loop thread).
  void stop() { stopAsked_ = true; }
  // The configuration read again and what may change applied; a broken
  // file leaves everything as it was (one line says why).
  void reload();

  bool active() const { return active_; }
  int listener() const;
  Plant& plant() { return plant_; }
  const StandbyCoordinator* standby() const { return standby_.get(); }

  // What --check prints: every face's part and every device.
  static std::string describe(const Config& c);
  // The open files a run needs: one a device, the HTTP server's slots, and
  // a few of its own.
  static std::size_t descriptors(const Config& c);
  // Why what outlives a run cannot be kept in `stateDir` (where others may
  // write, they could put a link where the bridge writes); empty if it can.
  static std::string stateProblem(const Config& c, const std::string& stateDir);

 private:
  void finish(End end);  // the run ends here: the loop halts after this handler
  void startDevices();
  void startBrokers();
  void startWhenKnown(EventLoop::Clock::time_point until);
  void activate();
  void onActive();
  bool handOver();
  void closeDevices();

  EventLoop& loop_;
  LogLimiter& log_;
  Config config_;
  Setup setup_;
  Plant plant_;
  std::unique_ptr<Broker> standbyBroker_, broker_, spbBroker_;
  std::unique_ptr<StandbyCoordinator> standby_;
  std::unique_ptr<MqttFace> mqtt_;
  std::unique_ptr<SparkplugFace> sparkplug_;
  std::unique_ptr<HttpFace> http_;
  bool active_ = false;
  bool devicesUp_ = false;
  bool handBack_ = false;
  bool stopAsked_ = false;
  std::optional<End> end_;
  EventLoop::HookId beforeRound_ = 0;
};

}  // namespace ostrak::bridge
