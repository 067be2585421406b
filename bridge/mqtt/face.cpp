#include "mqtt/face.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "mqtt/discovery.h"
#include "mqtt/routing.h"
#include "core/state_document.h"
#include "text.h"

namespace ostrak::bridge {

using std::chrono::milliseconds;

namespace {

// The retained burst of discovery configs after a connect is awaited at
// most this long.
constexpr milliseconds kSweepLimit{10000};

std::string onOff(bool on) { return on ? "ON" : "OFF"; }

}  // namespace

MqttFace::MqttFace(EventLoop& loop, Plant& plant, Broker& broker, const Config& config, LogLimiter& log)
    : loop_(loop), plant_(plant), broker_(broker), log_(log), topics_(config.mqtt, config.homeassistant, config.standby.enabled),
      later_(broker) {
  // Should the bridge go without a goodbye, the broker says it is offline.
  broker_.setWill({topics_.bridgeState(), "offline", true, 1});
  broker_.onConnected = [this] { onBroker(); };
  broker_.onRoom = [this] { pump(); };
  broker_.onMessage = [this](std::string_view t, std::string_view p, bool r) { onMessage(t, p, r); };
  plant_.listen(*this);
  plant_.report(*this);
}

MqttFace::~MqttFace() {
  loop_.cancel(rebirth_);
  loop_.cancel(sweepLimit_);
  broker_.onConnected = nullptr;
  broker_.onRoom = nullptr;
  broker_.onMessage = nullptr;
}

// ---- what the plant tells -----------------------------------------------------------

void MqttFace::added(const PlantDevice& d) {
  Memory& m = memory(d);
  later(d, kLaterDiscovery);
  pump();
  put(d, m, kAvailability, "offline", true);
}

void MqttFace::removing(const PlantDevice& d) {
  Memory& m = memory(d);
  put(d, m, kAvailability, "offline", true);
  // Home Assistant drops the entities whose config is emptied.
  if (topics_.discovery() && broker_.connected()) clearDiscovery(topics_, d);
  memory_.erase(d.id());  // a queued id finds nothing and is passed over
  errorPace_.erase(d.id());
}

void MqttFace::availability(const PlantDevice& d, bool online) {
  put(d, memory(d), kAvailability, online ? "online" : "offline", false);
}

void MqttFace::changed(const PlantDevice& d, const StateChange& change) {
  Memory& m = memory(d);
  if (broker_.connected() && broker_.full()) {
    // Its newest state when the broker has taken what waits (at a start of
    // ten thousand devices, all their first states at once).
    m.pending |= change;
    later(d, kLaterState);
    return;
  }
  publishState(d, m, change);
}

bool MqttFace::put(const PlantDevice& d, Memory& m, std::size_t slot, const std::string& payload, bool force) {
  auto& last = m.published[slot];
  if (!force && last == payload) return false;
  if (!broker_.publish(topics_.slot(d.id(), slot), payload, true)) {
    last.clear();  // not out: goes out with everything on the next connect
    return false;
  }
  last = payload;
  return true;
}

void MqttFace::publishState(const PlantDevice& d, Memory& m, const StateChange& change) {
  const DeviceState& s = d.state();
  if (!complete(s)) return;  // nothing complete yet
  const bool force = change.whole;
  bool any = false;
  if (change.bits || force)
    for (std::size_t i = 0; i < 2; ++i) {
      any |= put(d, m, kInput0 + i, onOff(*s.inputs[i]), force);
      any |= put(d, m, kOutput0 + i, onOff(*s.outputs[i]), force);
    }
  if (change.counters || force)
    for (std::size_t i = 0; i < kCounterCount; ++i)
      any |= put(d, m, kCounter0 + i, std::to_string(s.counters[i].value_or(0)), force);
  if (any || force || change.counters) put(d, m, kState, stateDocument(s), force);
}

// ---- bulk publishing, as the broker takes it ---------------------------------------------

void MqttFace::later(const PlantDevice& d, int what) { later_.add(d.id(), what); }

void MqttFace::pump() {
  // As fast as the broker takes it, never all at once.
  later_.pump([this](const std::string& id, int what) {
    const PlantDevice* d = plant_.find(id);
    const auto it = memory_.find(id);
    if (!d || it == memory_.end()) return;  // removed since
    Memory& m = it->second;
    if ((what & kLaterClearOld) && clearing_) clearDiscovery(*clearing_, *d);
    if (what & kLaterDiscovery) publishDiscovery(*d);
    StateChange change = std::exchange(m.pending, {});
    if (what & kLaterEverything) {
      put(*d, m, kAvailability, d->online() ? "online" : "offline", true);
      change.whole = true;  // every topic, changed or not
    }
    if (what & (kLaterEverything | kLaterState)) publishState(*d, m, change);
  });
  if (!broker_.connected()) {  // everything again after the next connect
    later_.clear();
    for (auto& [id, m] : memory_) m.pending = {};
    clearing_.reset();
  } else if (later_.empty()) {
    clearing_.reset();
  }
}

void MqttFace::onBroker() {
  // One pattern a command, never B/#: the bridge does not hear itself.
  for (const std::string& p : commandTopics()) broker_.subscribe(topics_.commandPattern(p));
  if (topics_.discovery()) {
    broker_.subscribe(topics_.birth());
    startSweep();
  }
  // Its stored value comes at once with the retain flag; a change comes
  // without it (not as published).
  linkUp_.reset();
  if (topics_.link()) broker_.subscribe(*topics_.link(), false);
  if (holdOnline) broker_.subscribe(topics_.bridgeState());
  publishAll();
}

void MqttFace::publishAll() {
  broker_.publish(topics_.bridgeState(), "online", true, 1);
  for (const PlantDevice* d : plant_.devices()) later(*d, kLaterDiscovery | kLaterEverything);
  pump();
}

void MqttFace::publishAllSoon() {
  if (rebirth_ != 0) return;
  // After a short random delay, so that many bridges do not answer at once.
  const auto delay = milliseconds(std::uniform_int_distribution<int>(200, 1500)(random_));
  rebirth_ = loop_.after(delay, [this] {
    rebirth_ = 0;
    publishAll();
  });
}

void MqttFace::onLink(std::string_view payload, bool retained) {
  if (payload != "1" && payload != "0") {
    log_.limited("link topic", "ignored '" + escapeBytes(payload, 64) + "' on the link topic " + *topics_.link() +
                                   " (1 or 0 expected)");
    return;
  }
  const bool up = payload == "1";
  if (linkUp_ != up) log_.say(up ? "the link to the central broker is up" : "the link to the central broker is down");
  // The stored value after a connect needs nothing: everything was just
  // published. A link that came back may lead to a central broker that
  // restarted empty: everything once more.
  if (up && !retained) publishAllSoon();
  linkUp_ = up;
}

void MqttFace::stop() {
  loop_.cancel(sweepLimit_);
  sweepLimit_ = 0;
  // Our own "offline" comes back while the last messages go out: it is
  // meant this time.
  holdOnline = false;
  // Nothing stale on the broker: every device offline, then the bridge.
  for (const PlantDevice* d : plant_.devices()) broker_.publish(topics_.slot(d->id(), kAvailability), "offline", true);
  broker_.finish(topics_.bridgeState(), "offline", milliseconds(2000));
}

void MqttFace::leaveOnline() {
  loop_.cancel(sweepLimit_);
  sweepLimit_ = 0;
  broker_.finish(topics_.bridgeState(), "online", milliseconds(2000));
}

// ---- Home Assistant discovery ----------------------------------------------------------

void MqttFace::publishDiscovery(const PlantDevice& d) {
  // While the retained configs are read back, ours wait: they would only
  // come back to us. The end of the sweep publishes them all.
  if (!topics_.discovery() || !broker_.connected() || sweeping_) return;
  forEachEntity(topics_, d.config(), false,
                [&](const std::string& topic, const std::string& config) { broker_.publish(topic, config, true); });
}

void MqttFace::clearDiscovery(const Topics& topics, const PlantDevice& d) {
  forEachEntity(topics, d.config(), true, [&](const std::string& topic, const std::string&) { broker_.publish(topic, "", true); });
}

void MqttFace::startSweep() {
  // Subscribed to the discovery configs, the broker sends the retained ones
  // at once; a mark published after the subscription comes back after the
  // last of them.
  sweeping_ = true;
  swept_.clear();
  sweepMark_ = std::to_string(std::uniform_int_distribution<std::uint64_t>()(random_));
  broker_.subscribe(topics_.configPattern());
  broker_.subscribe(topics_.sweep());
  broker_.publish(topics_.sweep(), sweepMark_, false, 1);
  loop_.cancel(sweepLimit_);
  sweepLimit_ = loop_.after(kSweepLimit, [this] {
    sweepLimit_ = 0;
    endSweep();
  });
}

void MqttFace::sweepMessage(std::string_view t, std::string_view payload, bool retained) {
  if (t == topics_.sweep()) {
    if (payload == sweepMark_) endSweep();
    return;
  }
  if (!retained || payload.empty()) return;  // live copies of what we publish, and deletions
  if (wantedConfig(t)) return;  // ours, and published again after the sweep
  // Ours: its availability names this bridge's state topic; another
  // bridge's never does.
  const auto c = nlohmann::ordered_json::parse(payload.begin(), payload.end(), nullptr, false);
  if (!c.is_object()) return;
  const auto a = c.find("availability");
  if (a == c.end() || !a->is_array()) return;
  const std::string mine = topics_.bridgeState();
  bool ours = false;
  for (const auto& e : *a) ours = ours || (e.is_object() && e.contains("topic") && e["topic"] == mine);
  if (ours) swept_.emplace_back(t);
}

void MqttFace::abortSweep() {
  if (!sweeping_) return;
  sweeping_ = false;
  loop_.cancel(sweepLimit_);
  sweepLimit_ = 0;
  swept_.clear();
  broker_.unsubscribe(topics_.configPattern());
  broker_.unsubscribe(topics_.sweep());
}

void MqttFace::endSweep() {
  if (!sweeping_) return;
  std::vector<std::string> swept = std::move(swept_);
  abortSweep();
  // A device added since the sweep began gets its configs published below,
  // after any of its old ones are cleared.
  std::size_t cleared = 0;
  for (const auto& t : swept)
    if (!wantedConfig(t) && broker_.publish(t, "", true)) ++cleared;
  if (cleared > 0)
    log_.say("cleared " + std::to_string(cleared) + " retained discovery configs that no configured device has any more");
  for (const PlantDevice* d : plant_.devices()) later(*d, kLaterDiscovery);
  pump();
}

bool MqttFace::wantedConfig(std::string_view t) const {
  // A configured device and one of its entities; worked out from the topic
  // rather than looked up among every topic of every device.
  const auto c = topics_.parseConfig(t);
  return c && plant_.find(c->id) && isEntity(c->component, c->object);
}

// ---- messages from the broker ---------------------------------------------------------

void MqttFace::error(const std::string& id, bool knownId, std::string_view t, const std::string& reason,
                     const std::string& what) {
  // An error goes to the device's error topic when the id could be one, at
  // most kErrorsASecond a second a device (one allowance for all unknown
  // ids): a flood of bad commands is not echoed back message for message.
  // The log says it once and summarises the repeats.
  if (isDeviceIdSyntax(id) && !isReservedId(id)) {
    ErrorPace& pace = errorPace_[knownId ? id : std::string()];
    const auto now = loop_.now();
    if (now - pace.since >= std::chrono::seconds(1)) {
      pace.since = now;
      pace.sent = 0;
    }
    if (pace.sent < kErrorsASecond) {
      ++pace.sent;
      broker_.publish(topics_.error(id), errorDocument(t, what), false);
    } else {
      ++errorsHeldBack_;
    }
  }
  log_.limited(knownId ? "command " + id + " " + reason : "command for an unknown device",
               "command " + escapeBytes(t, 256) + ": " + what);
}

void MqttFace::onMessage(std::string_view t, std::string_view payload, bool retained) {
  if (topics_.link() && t == *topics_.link()) return onLink(payload, retained);
  if (holdOnline && t == topics_.bridgeState()) {
    // The other instance's will, arriving after this one took over.
    if (payload != "online") broker_.publish(topics_.bridgeState(), "online", true, 1);
    return;
  }
  const std::string_view prefix = topics_.prefix();
  const bool config = t.size() > 7 && t.substr(t.size() - 7) == "/config" && t.size() > prefix.size() &&
                      t.substr(0, prefix.size()) == prefix && t[prefix.size()] == '/';
  if (sweeping_ && (config || t == topics_.sweep())) {
    sweepMessage(t, payload, retained);
    return;
  }
  const Routed r = route(topics_, t, payload, retained, [this](std::string_view id) { return plant_.find(id) != nullptr; });
  switch (r.kind) {
    case Routed::Kind::Ignore:
      return;
    case Routed::Kind::HomeAssistantUp:
      // Home Assistant has started again: everything once more.
      publishAllSoon();
      return;
    case Routed::Kind::Retained:
      ++commands_[kCommandIgnoredRetained];
      // A command left on the broker must never switch an output.
      log_.limited(r.knownId ? "retained " + r.id : "retained", "ignored a retained command on " + escapeBytes(t, 256));
      return;
    case Routed::Kind::Error:
      ++commands_[kCommandError];
      error(r.id, r.knownId, t, r.reason, r.error);
      return;
    case Routed::Kind::Get:
      // Everything now (or at the end of the tick under way), published
      // even where unchanged.
      if (plant_.readAgain(r.id) == Plant::Accepted::Yes) {
        ++commands_[kCommandOk];
        return;
      }
      break;
    case Routed::Kind::Command:
      command(r.id, std::string(t), r.command);
      return;
  }
  ++commands_[kCommandError];
  error(r.id, true, t, "offline", "the device is offline");
}

void MqttFace::command(const std::string& id, const std::string& t, const Command& c) {
  const auto accepted = plant_.command(id, c, {"mqtt", ""}, [this, id, t, c](const Answer& a) {
    ++commands_[a.ok ? kCommandOk : kCommandError];
    if (!a.ok)
      error(id, true, t, a.timedOut ? "no answer" : "failed",
            a.timedOut ? c.text() + " was sent, but the device did not answer" : escapeBytes(a.error));
  });
  if (accepted != Plant::Accepted::Yes) {
    ++commands_[kCommandError];
    error(id, true, t, "offline", "the device is offline");
  }
}

// ---- a reload -----------------------------------------------------------------------

void MqttFace::reload(const Config& next) {
  // The base topic and the broker stay until the next start.
  MqttConfig m;
  m.baseTopic = topics_.base();
  m.linkTopic = next.mqtt.linkTopic;
  const Topics was = topics_;
  const Topics now(m, next.homeassistant, was.pair());
  const bool linkChanged = was.link() != now.link();
  const bool discoveryChanged = was.discovery() != now.discovery() || (now.discovery() && was.prefix() != now.prefix());
  if (!linkChanged && !discoveryChanged) return;
  const bool connected = broker_.connected();
  if (discoveryChanged && was.discovery() && connected) {
    abortSweep();
    broker_.unsubscribe(was.birth());
  }
  topics_ = now;
  if (linkChanged) {
    if (connected && was.link()) broker_.unsubscribe(*was.link());
    linkUp_.reset();
    if (connected && now.link()) broker_.subscribe(*now.link(), false);
    log_.say(now.link() ? "following the link topic " + *now.link() : "following no link topic");
  }
  if (!connected) return;  // everything under the new names at the next connect
  if (discoveryChanged) {
    // This bridge's configs under the old prefix go, a device at a time;
    // the sweep under the new one clears what is stale there and then
    // publishes every config.
    if (was.discovery()) {
      clearing_ = was;
      for (const PlantDevice* d : plant_.devices()) later(*d, kLaterClearOld);
    }
    if (now.discovery()) {
      broker_.subscribe(now.birth());
      startSweep();
    }
    log_.say(now.discovery() ? "Home Assistant discovery under " + now.prefix() + "/" : "Home Assistant discovery off");
  } else if (now.discovery()) {
    // The link is in every entity's availability.
    for (const PlantDevice* d : plant_.devices()) later(*d, kLaterDiscovery);
  }
  pump();
}

// ---- status ---------------------------------------------------------------------------

void MqttFace::metrics(std::vector<MetricFamily>& out) const {
  const bool up = broker_.connected();
  out.push_back({"ostrak_mqtt_connected", "gauge", "1 while connected to the broker, else 0.", {{"", up ? "1" : "0"}}});
  if (topics_.link())
    out.push_back({"ostrak_mqtt_link_up", "gauge",
                   "1 while the broker's link to the central broker is up (its link topic), else 0.",
                   {{"", linkUp_.value_or(false) && up ? "1" : "0"}}});
  out.push_back({"ostrak_mqtt_connects_total", "counter", "Connections to the broker that it accepted.",
                 {{"", std::to_string(broker_.connects())}}});
  out.push_back({"ostrak_mqtt_published_messages_total", "counter", "Messages handed to the broker.",
                 {{"", std::to_string(broker_.published())}}});
  MetricFamily commands{"ostrak_mqtt_commands_total", "counter", "Commands from the broker, by result.", {}};
  const char* results[] = {"ok", "error", "ignored_retained"};
  for (std::size_t i = 0; i < commands_.size(); ++i)
    commands.samples.emplace_back(labels({{"result", results[i]}}), std::to_string(commands_[i]));
  out.push_back(std::move(commands));
  out.push_back({"ostrak_mqtt_command_errors_held_back_total", "counter",
                 "Errors of commands not published on a device's error topic (more than 10 a second).",
                 {{"", std::to_string(errorsHeldBack_)}}});
}

std::string MqttFace::notReady() const {
  // Not where the broker is: anybody may ask (the log says it).
  return broker_.connected() ? "" : "not connected to the broker";
}

// ---- --check ---------------------------------------------------------------------------

std::string MqttFace::describe(const Config& c) {
  const Topics t(c.mqtt, c.homeassistant);
  // One of a pair connects as <client_id>-<instance>: the id the broker sees.
  const std::string client = c.mqtt.clientId + (c.standby.enabled ? "-" + c.standby.instance : "");
  std::string out = std::string("broker ") + (c.mqtt.tls ? "mqtts" : "mqtt") + "://" + c.mqtt.host + ":" +
                    std::to_string(c.mqtt.port) + " as client " + client + ", base topic " + t.base() + "\n";
  out += "bridge state: " + t.bridgeState() + " (online/offline, retained, also the will)\n";
  if (t.link()) out += "link to a central broker: " + *t.link() + " (1/0; everything published again when it comes back)\n";
  if (t.discovery())
    out += "Home Assistant discovery under " + t.prefix() + "/ (" + std::to_string(entityCount()) +
           " entities a device), birth message " + t.birth() + "\n";
  return out;
}

std::string MqttFace::describeDevice(const Config& c, const DeviceConfig& d) {
  const Topics t(c.mqtt, c.homeassistant);
  std::string publishes;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    std::string name = Topics::slotName(slot);
    // Numbered topics once, as a range.
    if (const auto slash = name.find('/'); slash != std::string::npos) {
      if (name.substr(slash + 1) != "0") continue;
      name = name.substr(0, slash + 1) + "0-" + (slot == kCounter0 ? std::to_string(kCounterCount - 1) : "1");
    }
    publishes += (publishes.empty() ? "" : ",") + name;
  }
  std::string takes;
  for (const CommandRow& row : kCommandTable) {
    if (row.topic.empty()) continue;
    std::string topic(row.topic);
    if (const auto plus = topic.find('+'); plus != std::string::npos)
      topic.replace(plus, 1, row.arg == CommandRow::Arg::OutputState ? "0-1" : "0-" + std::to_string(kCounterCount - 1));
    takes += t.device(d.id, topic) + ", ";
  }
  return "  publishes " + t.device(d.id, "") + "/{" + publishes + ",error}\n  takes " + takes +
         t.device(d.id, kGetTopic) + "\n";
}

}  // namespace ostrak::bridge
