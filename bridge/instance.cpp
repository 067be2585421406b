#include "instance.h"

#include <exception>
#include <utility>

#include "broker/mosquitto_broker.h"
#include "http/face.h"
#include "mqtt/face.h"
#include "sparkplug/face.h"

namespace ostrak::bridge {

namespace {

std::unique_ptr<Broker> mosquittoBroker(EventLoop& loop, const MqttConfig& config,
                                        std::function<void(const std::string&)> log) {
  auto b = std::make_unique<MosquittoBroker>(loop, config);
  b->log = std::move(log);
  return b;
}

MqttConfig withClientId(MqttConfig c, const std::string& suffix) {
  c.clientId += suffix;
  return c;
}

}  // namespace

Instance::Instance(EventLoop& loop, LogLimiter& log, Config config, Setup setup)
    : loop_(loop), log_(log), config_(std::move(config)), setup_(std::move(setup)), plant_(loop, config_.polling, log) {
  if (!setup_.makeBroker)
    setup_.makeBroker = [&loop](const MqttConfig& c, std::function<void(const std::string&)> l) {
      return mosquittoBroker(loop, c, std::move(l));
    };
  const auto say = [&log](const std::string& line) { log.say(line); };
  // One of a pair: the role agreed through the broker, on a connection of
  // its own whose will deletes this instance's presence. Reported first, so
  // that /readyz says "standby". Two instances, two clients.
  const MqttConfig mqtt =
      config_.standby.enabled ? withClientId(config_.mqtt, "-" + config_.standby.instance) : config_.mqtt;
  if (config_.standby.enabled) {
    standbyBroker_ = setup_.makeBroker(withClientId(mqtt, "-standby"), [&log](const std::string& l) { log.say("standby: " + l); });
    standby_ = std::make_unique<StandbyCoordinator>(loop, *standbyBroker_, config_.standby, config_.mqtt.baseTopic,
                                                    setup_.standbyTimes);
    standby_->log = say;
    standby_->logLimited = [&log](const std::string& kind, const std::string& line) { log.limited(kind, line); };
    plant_.report(*standby_);
    plant_.refusing = [this]() -> std::string {
      if (standby_->acting()) return "";
      return standby_->role() == StandbyCoordinator::Role::Active ? "this instance has lost the broker"
                                                                   : "this instance is the standby";
    };
    // Nothing more reaches a device or the broker once the role is lost.
    standby_->onLost = [this](const std::string& why) { finish({Ending::Demoted, "standby: " + why}); };
    // A preferred instance with preempt stands by: handed over to it as at
    // a planned stop; this one starts again as the standby.
    standby_->onPreferred = [this](const std::string&) { handBack_ = true; };
    standby_->onActive = [this](std::uint64_t) { onActive(); };
  }
  broker_ = setup_.makeBroker(mqtt, say);
  mqtt_ = std::make_unique<MqttFace>(loop, plant_, *broker_, config_, log);
  mqtt_->holdOnline = config_.standby.enabled;
  // The Sparkplug edge node on a connection of its own, whose will is its death.
  if (config_.sparkplug.enabled) {
    spbBroker_ = setup_.makeBroker(withClientId(mqtt, "-spb"), [&log](const std::string& l) { log.say("Sparkplug: " + l); });
    sparkplug_ = std::make_unique<SparkplugFace>(loop, plant_, *spbBroker_, config_.sparkplug, BdSeqFile(setup_.stateDir), log);
    if (standby_) sparkplug_->onSession = [this](std::uint8_t bdSeq) { standby_->share(bdSeq); };
  }
  http_ = std::make_unique<HttpFace>(loop, plant_, log);
  http_->name(config_.mqtt.baseTopic);
  http_->inherit(setup_.listener);
  // Each time the loop wakes, before anything acts: an instance of a pair
  // that was stopped or cut off finds its lease run out here; a reload
  // asked for is taken up after the round.
  beforeRound_ = loop_.beforeRound([this] {
    if (standby_ && !end_) standby_->check();
    if (setup_.reloadAsked && setup_.reloadAsked()) loop_.post([this] { reload(); });
  });
}

Instance::~Instance() { loop_.dropBeforeRound(beforeRound_); }

int Instance::listener() const { return http_->listener(); }

void Instance::start() {
  http_->start(config_.http, [this](const std::string& line) { log_.say(line); });
  if (standby_) {
    standby_->start();  // its will first: in force from the first connection on
    standbyBroker_->start();
    // A warm standby reads its devices already (the plant takes no command
    // while it stands by); its faces publish nothing, their brokers not started.
    if (config_.standby.warm) startDevices();
  } else {
    activate();
  }
  log_.say("running: " + std::to_string(config_.devices.size()) + " devices, broker " + config_.mqtt.host + ":" +
           std::to_string(config_.mqtt.port) +
           (standby_ ? ", instance " + config_.standby.instance + " of group " + config_.standby.group +
                           " (standing by until active)"
                     : ""));
  for (const std::string& w : configWarnings(config_)) log_.say("warning: " + w);
}

void Instance::startDevices() {
  if (devicesUp_) return;
  devicesUp_ = true;
  plant_.start(config_.devices);
}

void Instance::startBrokers() {
  broker_->start();
  if (spbBroker_) spbBroker_->start();
}

// A standby that takes over waits (up to 5 s) until every device answered
// or failed once, so that what it publishes first is what the devices say,
// never "offline" for a device it has yet to ask.
void Instance::startWhenKnown(EventLoop::Clock::time_point until) {
  bool known = true;
  for (const PlantDevice* d : plant_.devices()) known = known && (d->online() || d->offlineSince());
  if (!known && loop_.now() < until) {
    loop_.after(std::chrono::milliseconds(20), [this, until] { startWhenKnown(until); });
    return;
  }
  try {
    startBrokers();
  } catch (const std::exception& e) {
    finish({Ending::Failed, std::string("cannot start as the active instance: ") + e.what()});
  }
}

void Instance::activate() {
  active_ = true;
  startDevices();
  if (standby_)
    startWhenKnown(loop_.now() + std::chrono::seconds(5));
  else
    startBrokers();
}

void Instance::onActive() {
  try {
    // Sparkplug's bdSeq goes on from the other instance's.
    if (sparkplug_ && standby_->shared()) sparkplug_->continueFrom(static_cast<std::uint8_t>(*standby_->shared()));
    activate();
  } catch (const std::exception& e) {
    finish({Ending::Failed, std::string("cannot start as the active instance: ") + e.what()});
  }
}

void Instance::finish(End end) {
  if (end_) return;
  end_ = std::move(end);
  loop_.halt();
}

void Instance::reload() {
  if (!setup_.reread) return;
  try {
    Config next = setup_.reread();  // the broker and the listening socket stay
    if (const auto keys = keysForTheNextStart(config_, next); !keys.empty()) {
      std::string list;
      for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
      log_.say("changed " + list + ": that waits for the next start");
    }
    config_ = reloadable(config_, std::move(next));
    mqtt_->reload(config_);
    http_->reload(config_.http, [this](const std::string& line) { log_.say(line); });
    if (devicesUp_) plant_.reload(config_.polling, config_.devices);  // a cold standby takes them when it becomes active
  } catch (const ConfigError& e) {
    log_.say(std::string(e.what()) + "; keeping the running configuration");
  }
}

Instance::End Instance::run() {
  while (!over() && !loop_.stopped()) loop_.runOnce(std::chrono::milliseconds(-1));
  return leave();
}

// Every device connection closed, the last requests out first (bounded).
void Instance::closeDevices() {
  plant_.stop();
  const auto until = loop_.now() + std::chrono::seconds(2);
  while (plant_.closing() > 0 && loop_.now() < until) loop_.runOnce(std::chrono::milliseconds(10));
  if (const auto left = plant_.closing()) log_.say(std::to_string(left) + " device connections did not close in 2 s");
}

// An active one hands over to a standby that is there: the devices closed
// before the successor is named, the bridge's state left online,
// Sparkplug's death its own.
bool Instance::handOver() {
  return standby_->handOver([this] {
    closeDevices();
    mqtt_->leaveOnline();
    if (sparkplug_) sparkplug_->stop();
  });
}

Instance::End Instance::leave() {
  if (end_) return *end_;  // demoted or failed: nothing more is sent
  end_ = handBack_ ? End{Ending::HandingBack, "handed the active role over"} : End{};
  log_.say(handBack_ ? "handing the active role back to the preferred instance" : "stopping");
  log_.flush();
  if (standby_ && !active_) {  // a standby leaves without a word on the faces
    plant_.stop();
    standby_->leave(std::chrono::milliseconds(2000));
    end_ = End{};
    return *end_;
  }
  if (standby_ && handOver()) {
    standby_->leave(std::chrono::milliseconds(2000));
    return *end_;
  }
  // No successor: a stop as without a standby (every device and the bridge
  // offline), and the group's record cleared, as the last one leaves.
  mqtt_->stop();
  if (sparkplug_) sparkplug_->stop();
  plant_.stop();
  if (standby_) standby_->leave(std::chrono::milliseconds(2000), !handBack_);
  if (handBack_) end_->why = "the preferred instance did not take the role";
  return *end_;
}

std::string Instance::describe(const Config& c) {
  std::string out = MqttFace::describe(c) + SparkplugFace::describe(c) + StandbyCoordinator::describe(c) +
                    describePolling(c) + HttpFace::describe(c);
  if (!c.devicesPath.empty())
    out += "devices file " + c.devicesPath + ": " + std::to_string(c.devicesFromFile) + " devices (beside " +
           std::to_string(c.devices.size() - c.devicesFromFile) + " [[device]] tables)\n";
  for (const auto& d : c.devices)
    out += describeDevice(d) + MqttFace::describeDevice(c, d) + SparkplugFace::describeDevice(c, d);
  return out;
}

std::size_t Instance::descriptors(const Config& c) {
  const std::size_t slots = c.http.enabled ? HttpServer::kMaxRequests + HttpServer::kMaxStreams : 0;
  return c.devices.size() + slots + 64;
}

std::string Instance::stateProblem(const Config& c, const std::string& stateDir) {
  return c.sparkplug.enabled ? BdSeqFile(stateDir).problem() : "";
}

}  // namespace ostrak::bridge
