#include "bridge.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "messages.h"
#include "text.h"

namespace ostrak::bridge {

using nlohmann::ordered_json;
using std::chrono::milliseconds;

namespace {

// The retained burst of discovery configs after a connect is awaited at
// most this long.
constexpr milliseconds kSweepLimit{10000};

std::string onOff(bool on) { return on ? "ON" : "OFF"; }

// A device's topics under B/<id>/, by slot.
enum Slot : std::size_t { kAvailability, kInput0, kOutput0 = kInput0 + 2, kCounter0 = kOutput0 + 2,
                          kState = kCounter0 + kCounterCount, kSlots };

std::string slotTopic(std::size_t slot) {
  if (slot == kAvailability) return "availability";
  if (slot < kOutput0) return "input/" + std::to_string(slot - kInput0);
  if (slot < kCounter0) return "output/" + std::to_string(slot - kOutput0);
  if (slot < kState) return "counter/" + std::to_string(slot - kCounter0);
  return "state";
}

}  // namespace

struct Bridge::Dev {
  Dev(Poller::Member& m, const DeviceConfig& c) : cfg(c), member(m) {}
  DeviceConfig cfg;
  Poller::Member& member;
  // The payload last published on each of its topics (slots below), empty
  // while not known to be out: a few short strings, no map.
  std::array<std::string, kSlots> published;
  bool forceNext = false;  // a get: publish the next complete read whole
  // The state last handed to publishState, and whether anything of it
  // did not go out: a tick that brings the same again has nothing to do.
  std::optional<DeviceState> handled;
  bool unsent = false;
  Clock::time_point lastCounters{};
  EventLoop::TimerId counterTimer = 0;
  // What onChange last told of it.
  std::optional<bool> shownOnline;
  std::array<std::optional<bool>, 4> shownBits;
  std::string shownState;
  int later = 0;  // what waits in the bridge's queue for the broker (kLater...)
};

Bridge::Bridge(EventLoop& loop, Config config, std::function<void(const std::string&)> log)
    : loop_(loop), config_(std::move(config)), log_(loop, std::move(log)), poller_(loop) {
  poller_.offlineAfter = config_.offlineAfter;
  poller_.connectLimit = std::min(config_.timeout * 5, milliseconds(5000));
  poller_.onTick = [this](Poller::Member& m, const Poller::Tick& t) {
    if (!t.complete()) return;
    Dev& d = dev(m);
    const DeviceState& now = m.device().state();
    if (!d.forceNext && !d.unsent && d.handled == now) return;  // most ticks of most devices
    if (mqtt_->connected() && mqtt_->full()) {
      // Its newest state when the broker has taken what waits (at a start
      // of ten thousand devices, all their first states at once).
      later(d, kLaterState);
      return;
    }
    handleState(d);
  };
  poller_.onAvailability = [this](Poller::Member& m, bool online) { publishAvailability(dev(m), online); };
  poller_.onSilent = [this](Poller::Member& m) {
    log_.say("device " + dev(m).cfg.id + ": no answer " + std::to_string(config_.offlineAfter) +
             " times in a row; offline");
  };
  poller_.onFailed = [this](Poller::Member& m, const ClientError& e, bool first) {
    if (first) log_.say("device " + dev(m).cfg.id + " (" + m.device().name() + "): " + e.plain());
  };
}

Bridge::~Bridge() {
  loop_.cancel(rebirth_);
  loop_.cancel(sweepLimit_);
  for (auto& [id, d] : devices_) loop_.cancel(d->counterTimer);
}

std::string Bridge::topic(const std::string& id, const std::string& rest) const {
  return config_.mqtt.baseTopic + "/" + id + (rest.empty() ? "" : "/" + rest);
}

// Every level of a base topic, made safe for a Home Assistant id:
// "siteA/hall1" as "siteA_hall1".
static std::string safeLevels(const std::string& b) {
  std::string safe;
  for (const char c : b) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  return safe;
}

std::string Bridge::nodeId(const std::string& b, const std::string& id) {
  if (b == "ostrak") return "ostrak_" + id;
  // With a hash of the exact base topic, so that two base topics that read
  // alike once made safe ("a/b_c", "a_b/c") still differ.
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : b) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash));
  return "ostrak_" + safeLevels(b) + "_" + hex + "_" + id;
}

std::string Bridge::node(const std::string& id) const { return nodeId(config_.mqtt.baseTopic, id); }

void Bridge::handlerError(const std::string& what) {
  log_.limited("exception", "an error was caught and the bridge goes on: " + what);
}

void Bridge::start() {
  mqtt_ = std::make_unique<Mqtt>(loop_, config_.mqtt, config_.mqtt.baseTopic + "/bridge/state", "offline");
  mqtt_->log = [this](const std::string& line) { log_.say(line); };
  mqtt_->onConnected = [this] { onBroker(); };
  mqtt_->onRoom = [this] { pump(); };
  mqtt_->onMessage = [this](std::string_view t, std::string_view p, bool r) { onMessage(t, p, r); };
  for (const auto& c : config_.devices) addDevice(c);
  mqtt_->start();
}

void Bridge::addDevice(const DeviceConfig& c) {
  // Asked as soon as its connection opens, online with the first complete read.
  Poller::Member& m = poller_.add(c.host, c.port, c.interval, c.timeout);
  auto d = std::make_unique<Dev>(m, c);
  Dev* p = d.get();
  m.user = p;
  devices_[c.id] = std::move(d);
  order_.push_back(c.id);
  later(*p, kLaterDiscovery);
  pump();
  publishAvailability(*p, false, true);
}

void Bridge::removeDevice(const std::string& id) {
  const auto it = devices_.find(id);
  if (it == devices_.end()) return;
  Dev& d = *it->second;
  loop_.cancel(d.counterTimer);
  publishAvailability(d, false, true);
  if (config_.discovery && mqtt_->connected()) {
    // Home Assistant drops the entities whose config is emptied.
    for (const auto& t : discoveryTopics(id)) mqtt_->publish(t, "", true);
  }
  poller_.remove(d.member);
  devices_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

void Bridge::reload(Config next) {
  std::map<std::string, DeviceConfig> wanted;
  for (const auto& c : next.devices) wanted[c.id] = c;
  const std::vector<std::string> ids = order_;
  for (const auto& id : ids) {
    const auto w = wanted.find(id);
    if (w == wanted.end() || !(w->second == devices_[id]->cfg)) {
      log_.say("device " + id + ": removed");
      removeDevice(id);
    }
  }
  const auto mqttBefore = config_.mqtt.host + ":" + std::to_string(config_.mqtt.port) + config_.mqtt.baseTopic;
  const auto mqttAfter = next.mqtt.host + ":" + std::to_string(next.mqtt.port) + next.mqtt.baseTopic;
  if (mqttBefore != mqttAfter) log_.say("the [mqtt] settings changed; they take effect at the next start");
  if (!(next.http == config_.http)) log_.say("the [http] settings changed; they take effect at the next start");
  next.mqtt = config_.mqtt;
  config_ = next;
  poller_.offlineAfter = config_.offlineAfter;
  poller_.connectLimit = std::min(config_.timeout * 5, milliseconds(5000));
  for (const auto& c : config_.devices)
    if (!devices_.count(c.id)) {
      log_.say("device " + c.id + ": added");
      addDevice(c);
    }
  order_.clear();
  for (const auto& c : config_.devices) order_.push_back(c.id);
}

void Bridge::stop() {
  loop_.cancel(sweepLimit_);
  sweepLimit_ = 0;
  log_.flush();
  if (mqtt_) {
    // Nothing stale on the broker: every device offline, then the bridge.
    for (const auto& id : order_) mqtt_->publish(topic(id, "availability"), "offline", true);
    mqtt_->finish(config_.mqtt.baseTopic + "/bridge/state", "offline", milliseconds(2000));
  }
  poller_.closeAll();  // end of stream after the last request
}

bool Bridge::put(Dev& d, std::size_t slot, const std::string& payload, bool force) {
  auto& last = d.published[slot];
  if (!force && last == payload) return false;
  if (!mqtt_->publish(topic(d.cfg.id, slotTopic(slot)), payload, true)) {
    last.clear();  // not out: goes out with everything on the next connect
    d.unsent = true;
    return false;
  }
  last = payload;
  return true;
}

void Bridge::publishAvailability(Dev& d, bool online, bool force) {
  put(d, kAvailability, online ? "online" : "offline", force);
  if (d.shownOnline != online) {
    d.shownOnline = online;
    if (onChange) onChange(d.cfg.id);
  }
}

void Bridge::show(Dev& d, const std::string& state) {
  if (state == d.shownState) return;
  d.shownState = state;
  if (onChange) onChange(d.cfg.id);
}

namespace {

std::string stateDocument(const DeviceState& s) {
  ordered_json state;
  state["input0"] = s.inputs[0].value_or(false);
  state["input1"] = s.inputs[1].value_or(false);
  state["output0"] = s.outputs[0].value_or(false);
  state["output1"] = s.outputs[1].value_or(false);
  auto& counters = state["counters"] = ordered_json::array();
  for (std::size_t i = 0; i < kCounterCount; ++i) counters.push_back(s.counters[i].value_or(0));
  return state.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

void Bridge::publishState(Dev& d, bool force) {
  const DeviceState& s = d.member.device().state();
  if (!s.inputs[0] || !s.outputs[0] || !s.counters[0]) return;  // nothing complete yet
  bool bits = false;
  for (int i = 0; i < 2; ++i) {
    const auto n = static_cast<std::size_t>(i);
    bits |= put(d, kInput0 + n, onOff(*s.inputs[n]), force);
    bits |= put(d, kOutput0 + n, onOff(*s.outputs[n]), force);
  }
  // A switched bit goes out in the state document at once; counting alone
  // waits for the counters' turn.
  const std::array<std::optional<bool>, 4> now{s.inputs[0], s.inputs[1], s.outputs[0], s.outputs[1]};
  if (bits || now != d.shownBits) {
    const std::string doc = stateDocument(s);
    if (bits) put(d, kState, doc, force);
    d.shownBits = now;
    show(d, doc);
  }
  publishCounters(d, force);
}

void Bridge::publishCounters(Dev& d, bool force) {
  // Counters (and the state document with them) go out at most once a
  // counter_interval a device.
  const auto now = Clock::now();
  if (!force && now < d.lastCounters + config_.counterInterval) {
    if (d.counterTimer == 0)
      d.counterTimer = loop_.at(d.lastCounters + config_.counterInterval, [this, &d] {
        d.counterTimer = 0;
        publishCounters(d, false);
      });
    return;
  }
  const DeviceState& s = d.member.device().state();
  bool any = false;
  for (std::size_t i = 0; i < kCounterCount; ++i)
    any |= put(d, kCounter0 + i, std::to_string(s.counters[i].value_or(0)), force);
  const std::string doc = stateDocument(s);
  any |= put(d, kState, doc, force);
  if (any || doc != d.shownState) d.lastCounters = now;  // coalesced while the broker is away too
  show(d, doc);
}

namespace {

struct Entity {
  std::string component, object;  // homeassistant/<component>/<node>/<object>/config
  ordered_json config;
};

}  // namespace

// The buttons that clear one counter or all of them, among the device's settings.
template <class Entity, class Topic> static void addClearButtons(Entity& entity, const Topic& topic) {
  const auto button = [&](const std::string& object, const std::string& name, const std::string& command) {
    ordered_json& b = *entity("button", object, name);
    b["command_topic"] = topic(command);
    b["payload_press"] = "PRESS";
    b["entity_category"] = "config";
  };
  for (std::size_t i = 0; i < kCounterCount; ++i) {
    const std::string k = std::to_string(i);
    button("clear_counter_" + k, "Clear counter " + k, "counter/" + k + "/clear");
  }
  button("clear_counters", "Clear all counters", "counters/clear");
}

// Every entity of a device, in one place for publishing, clearing and the
// sweep of stale configs; without `configs`, only their names (cheap).
static std::vector<Entity> entities(const MqttConfig& mqtt, const DeviceConfig& d, bool configs = true) {
  const std::string& base = mqtt.baseTopic;
  const std::string n = Bridge::nodeId(base, d.id);
  // The entity ids Home Assistant makes from object_id stay readable.
  const std::string readable = base == "ostrak" ? n : "ostrak_" + safeLevels(base) + "_" + d.id;
  const auto topic = [&](const std::string& rest) { return base + "/" + d.id + "/" + rest; };
  const ordered_json origin = {{"name", "ostrak-bridge"}, {"sw_version", OSTRAK_VERSION}};
  const ordered_json device = {{"identifiers", ordered_json::array({n})},
                               {"name", d.name},
                               {"manufacturer", "Ostrak"},
                               {"model", "digital I/O device"},
                               {"sw_version", OSTRAK_VERSION}};
  ordered_json availability =
      ordered_json::array({{{"topic", base + "/bridge/state"}}, {{"topic", topic("availability")}}});
  // Behind a link to a central broker, unavailable there while the link is down.
  if (mqtt.linkTopic)
    availability.push_back({{"topic", *mqtt.linkTopic}, {"payload_available", "1"}, {"payload_not_available", "0"}});
  std::vector<Entity> out;
  out.reserve(2 + 2 + kCounterCount + kCounterCount + 1);  // the references handed out below stay valid
  ordered_json scratch;
  const auto entity = [&](const std::string& component, const std::string& object, const std::string& name) {
    if (!configs) {
      out.push_back({component, object, {}});
      return &scratch;
    }
    ordered_json c;
    c["name"] = name;
    c["unique_id"] = n + "_" + object;
    c["object_id"] = readable + "_" + object;
    c["availability"] = availability;
    c["availability_mode"] = "all";
    c["payload_available"] = "online";
    c["payload_not_available"] = "offline";
    c["device"] = device;
    c["origin"] = origin;
    out.push_back({component, object, std::move(c)});
    return &out.back().config;
  };
  for (int i = 0; i < 2; ++i) {
    const std::string k = std::to_string(i);
    ordered_json& sw = *entity("switch", "output_" + k, "Output " + k);
    sw["state_topic"] = topic("output/" + k);
    sw["command_topic"] = topic("output/" + k + "/set");
    sw["payload_on"] = "ON";
    sw["payload_off"] = "OFF";
    sw["state_on"] = "ON";
    sw["state_off"] = "OFF";
    sw["optimistic"] = false;
    ordered_json& in = *entity("binary_sensor", "input_" + k, "Input " + k);
    in["state_topic"] = topic("input/" + k);
    in["payload_on"] = "ON";
    in["payload_off"] = "OFF";
  }
  for (std::size_t i = 0; i < kCounterCount; ++i) {
    const std::string k = std::to_string(i);
    ordered_json& se = *entity("sensor", "counter_" + k, "Counter " + k);
    se["state_topic"] = topic("counter/" + k);
    se["state_class"] = "total_increasing";
  }
  addClearButtons(entity, topic);
  return out;
}

std::vector<std::string> Bridge::discoveryTopics(const std::string& id) const {
  DeviceConfig c;
  c.id = id;
  std::vector<std::string> out;
  const std::string n = node(id);
  for (const Entity& e : entities(config_.mqtt, c, false))
    out.push_back(config_.discoveryPrefix + "/" + e.component + "/" + n + "/" + e.object + "/config");
  return out;
}

void Bridge::publishDiscovery(const Dev& d) {
  // While the retained configs are read back, ours wait: they would only
  // come back to us. The end of the sweep publishes them all.
  if (!config_.discovery || !mqtt_->connected() || sweeping_) return;
  const std::string n = node(d.cfg.id);
  for (const Entity& e : entities(config_.mqtt, d.cfg))
    mqtt_->publish(config_.discoveryPrefix + "/" + e.component + "/" + n + "/" + e.object + "/config",
                   e.config.dump(-1, ' ', false, ordered_json::error_handler_t::replace), true);
}

void Bridge::startSweep() {
  // Subscribed to the discovery configs, the broker sends the retained ones
  // at once; a mark published after the subscription comes back after the
  // last of them.
  sweeping_ = true;
  swept_.clear();
  sweepMark_ = std::to_string(std::uniform_int_distribution<std::uint64_t>()(random_));
  mqtt_->subscribe(config_.discoveryPrefix + "/+/+/+/config");
  mqtt_->subscribe(config_.mqtt.baseTopic + "/bridge/sweep");
  mqtt_->publish(config_.mqtt.baseTopic + "/bridge/sweep", sweepMark_, false, 1);
  loop_.cancel(sweepLimit_);
  sweepLimit_ = loop_.after(kSweepLimit, [this] {
    sweepLimit_ = 0;
    endSweep();
  });
}

void Bridge::sweepMessage(std::string_view t, std::string_view payload, bool retained) {
  if (t == config_.mqtt.baseTopic + "/bridge/sweep") {
    if (payload == sweepMark_) endSweep();
    return;
  }
  if (!retained || payload.empty()) return;  // live copies of what we publish, and deletions
  if (wantedConfig(t)) return;  // ours, and published again after the sweep
  // Ours: its availability names this bridge's state topic; another
  // bridge's never does.
  const ordered_json c = ordered_json::parse(payload.begin(), payload.end(), nullptr, false);
  if (!c.is_object()) return;
  const auto a = c.find("availability");
  if (a == c.end() || !a->is_array()) return;
  const std::string mine = config_.mqtt.baseTopic + "/bridge/state";
  bool ours = false;
  for (const auto& e : *a) ours = ours || (e.is_object() && e.contains("topic") && e["topic"] == mine);
  if (ours) swept_.emplace_back(t);
}

void Bridge::endSweep() {
  if (!sweeping_) return;
  sweeping_ = false;
  loop_.cancel(sweepLimit_);
  sweepLimit_ = 0;
  mqtt_->unsubscribe(config_.discoveryPrefix + "/+/+/+/config");
  mqtt_->unsubscribe(config_.mqtt.baseTopic + "/bridge/sweep");
  // A device added since the sweep began gets its configs published below,
  // after any of its old ones are cleared.
  std::size_t cleared = 0;
  for (const auto& t : swept_)
    if (!wantedConfig(t) && mqtt_->publish(t, "", true)) ++cleared;
  swept_.clear();
  if (cleared > 0)
    log_.say("cleared " + std::to_string(cleared) + " retained discovery configs that no configured device has any more");
  for (const auto& id : order_) later(*devices_.find(id)->second, kLaterDiscovery);
  pump();
}

bool Bridge::wantedConfig(std::string_view t) const {
  // PREFIX/COMPONENT/NODE/OBJECT/config of a configured device and one of
  // its entities; worked out from the topic rather than looked up among
  // every topic of every device (30 a device).
  std::vector<std::string_view> l;
  for (std::size_t at = 0;;) {
    const auto slash = t.find('/', at);
    l.push_back(t.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (l.size() != 5 || l[0] != config_.discoveryPrefix || l[4] != "config") return false;
  const std::string nodePrefix = node("");
  if (l[2].substr(0, nodePrefix.size()) != nodePrefix || !devices_.count(l[2].substr(nodePrefix.size()))) return false;
  static const std::vector<Entity> names = entities(MqttConfig{}, DeviceConfig{}, false);
  return std::any_of(names.begin(), names.end(),
                     [&](const Entity& e) { return e.component == l[1] && e.object == l[3]; });
}

void Bridge::handleState(Dev& d) {
  const DeviceState& now = d.member.device().state();
  d.unsent = false;
  publishState(d, d.forceNext);
  d.handled = now;
  d.forceNext = false;
}

void Bridge::later(Dev& d, int what) {
  if (d.later == 0) laterIds_.push_back(d.cfg.id);
  d.later |= what;
}

void Bridge::pump() {
  // As fast as the broker takes it, never all at once.
  while (!laterIds_.empty()) {
    if (!mqtt_->connected()) {  // everything again after the next connect
      for (const auto& id : laterIds_)
        if (const auto it = devices_.find(id); it != devices_.end()) it->second->later = 0;
      laterIds_.clear();
      return;
    }
    if (mqtt_->full()) return;  // onRoom brings us back
    const std::string id = std::move(laterIds_.front());
    laterIds_.pop_front();
    const auto it = devices_.find(id);
    if (it == devices_.end()) continue;  // removed since
    Dev& d = *it->second;
    const int what = std::exchange(d.later, 0);
    if (what & kLaterDiscovery) publishDiscovery(d);
    if (what & kLaterEverything) {
      publishAvailability(d, d.member.online(), true);
      d.forceNext = true;  // every topic, changed or not
    }
    if (what & (kLaterEverything | kLaterState)) handleState(d);
  }
}

void Bridge::onBroker() {
  // One pattern a command, never B/#: the bridge does not hear itself.
  const std::string& b = config_.mqtt.baseTopic;
  for (const std::string& p : commandTopics()) mqtt_->subscribe(b + "/+/" + p);
  if (config_.discovery) {
    mqtt_->subscribe(config_.discoveryPrefix + "/status");
    startSweep();
  }
  // Its stored value comes at once with the retain flag; a change comes
  // without it (not as published).
  linkUp_.reset();
  if (config_.mqtt.linkTopic) mqtt_->subscribe(*config_.mqtt.linkTopic, false);
  publishAll();
}

void Bridge::publishAllSoon() {
  if (rebirth_ != 0) return;
  // After a short random delay, so that many bridges do not answer at once.
  const auto delay = milliseconds(std::uniform_int_distribution<int>(200, 1500)(random_));
  rebirth_ = loop_.after(delay, [this] {
    rebirth_ = 0;
    publishAll();
  });
}

void Bridge::onLink(std::string_view payload, bool retained) {
  if (payload != "1" && payload != "0") {
    log_.limited("link topic", "ignored '" + escapeBytes(payload, 64) + "' on the link topic " + *config_.mqtt.linkTopic +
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

void Bridge::publishAll() {
  mqtt_->publish(config_.mqtt.baseTopic + "/bridge/state", "online", true, 1);
  for (const auto& id : order_) later(*devices_[id], kLaterDiscovery | kLaterEverything);
  pump();
}

void Bridge::error(const std::string& id, bool knownId, std::string_view t, const std::string& reason,
                   const std::string& what) {
  // An error goes to the device's error topic when the id could be one;
  // the log says it once and summarises the repeats.
  if (isDeviceIdSyntax(id) && !isReservedId(id)) mqtt_->publish(topic(id, "error"), errorDocument(t, what), false);
  log_.limited(knownId ? "command " + id + " " + reason : "command for an unknown device",
               "command " + escapeBytes(t, 256) + ": " + what);
}

void Bridge::onMessage(std::string_view t, std::string_view payload, bool retained) {
  const bool config = t.size() > 7 && t.substr(t.size() - 7) == "/config" &&
                     t.substr(0, config_.discoveryPrefix.size() + 1) == config_.discoveryPrefix + "/";
  if (config_.mqtt.linkTopic && t == *config_.mqtt.linkTopic) return onLink(payload, retained);
  if (sweeping_ && (config || t == config_.mqtt.baseTopic + "/bridge/sweep")) {
    sweepMessage(t, payload, retained);
    return;
  }
  const Routed r = route({config_.mqtt.baseTopic, config_.discovery ? std::string_view(config_.discoveryPrefix) : ""}, t,
                         payload, retained, [this](std::string_view id) { return devices_.find(id) != devices_.end(); });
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
    case Routed::Kind::Command:
      break;
  }
  Dev& d = *devices_.find(r.id)->second;
  if (!d.member.online() || !d.member.device().isOpen()) {
    ++commands_[kCommandError];
    return error(r.id, true, t, "offline", "the device is offline");
  }
  if (r.kind == Routed::Kind::Get) {
    ++commands_[kCommandOk];
    // Everything now (or at the end of the tick under way), published
    // even where unchanged.
    d.forceNext = true;
    poller_.tickNow(d.member);
    return;
  }
  command(d, std::string(t), r.command);
}

void Bridge::command(Dev& d, const std::string& t, const Command& c) {
  poller_.request(d.member, c, [this, &d, t, c](const Answer& a) {
    ++commands_[a.ok ? kCommandOk : kCommandError];
    if (!a.ok) {
      error(d.cfg.id, true, t, a.timedOut ? "no answer" : "failed",
            a.timedOut ? c.text() + " was sent, but the device did not answer" : escapeBytes(a.error));
      return;
    }
    published(d, c);
  });
}

void Bridge::published(Dev& d, const Command& c) {
  // What the device says, never the value asked for.
  if (c.row().answer == REC_COUNTER || c.row().answer == REC_ALL_COUNTERS)
    publishCounters(d, false);
  else
    publishState(d, false);
}

Bridge::Accepted Bridge::command(std::string_view id, const Command& c, std::function<void(const Answer&)> done) {
  const auto it = devices_.find(id);
  if (it == devices_.end()) return Accepted::Unknown;
  Dev& d = *it->second;
  if (!d.member.online() || !d.member.device().isOpen()) return Accepted::Offline;
  poller_.request(d.member, c, [this, &d, c, done = std::move(done)](const Answer& a) {
    if (a.ok) published(d, c);
    done(a);
  });
  return Accepted::Yes;
}

Bridge::DeviceView Bridge::viewOf(const Dev& d) const {
  DeviceView v;
  v.id = d.cfg.id;
  v.name = d.cfg.name;
  v.address = d.cfg.host + ":" + std::to_string(d.cfg.port);
  v.online = d.member.online();
  v.connected = d.member.device().isOpen();
  const DeviceState& s = d.member.device().state();
  if (s.inputs[0] && s.outputs[0] && s.counters[0]) v.state = stateDocument(s);
  v.known = s;
  v.stats = d.member.stats();
  return v;
}

Bridge::View Bridge::view() const {
  View v;
  for (const auto& id : order_) v.devices.push_back(viewOf(*devices_.find(id)->second));
  if (mqtt_) {
    v.mqttConnected = mqtt_->connected();
    v.mqttConnects = mqtt_->connects();
    v.mqttPublished = mqtt_->published();
  }
  v.commands = commands_;
  if (config_.mqtt.linkTopic) v.linkUp = linkUp_.value_or(false) && v.mqttConnected;
  return v;
}

std::optional<Bridge::DeviceView> Bridge::device(std::string_view id) const {
  const auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return viewOf(*it->second);
}

std::string Bridge::notReady() const {
  if (mqtt_ && mqtt_->connected()) return "";
  return "not connected to the broker " + config_.mqtt.host + ":" + std::to_string(config_.mqtt.port);
}

}  // namespace ostrak::bridge
