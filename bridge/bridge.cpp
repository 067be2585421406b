#include "bridge.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace ostrak::bridge {

using nlohmann::ordered_json;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kFirstBackOff{500};
constexpr milliseconds kLastBackOff{30000};

std::string onOff(bool on) { return on ? "ON" : "OFF"; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A whole decimal number in [0, hi], or -1.
int index(const std::string& s, int hi) {
  if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int v = std::stoi(s);
  return v <= hi ? v : -1;
}

std::vector<std::string> levels(const std::string& t) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto slash = t.find('/', at);
    out.push_back(t.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) return out;
    at = slash + 1;
  }
}

}  // namespace

struct Bridge::Dev {
  Dev(EventLoop& loop, const DeviceConfig& c) : cfg(c), dev(loop, c.host, c.port) {}
  DeviceConfig cfg;
  Device dev;
  std::map<std::string, std::string> published;  // topic -> payload last published
  bool online = false;                           // after the first complete read
  int misses = 0;
  int outstanding = 0;  // reads of the tick in flight
  int answered = 0;
  bool forceNext = false;  // a get: publish the next complete read whole
  milliseconds backOff = kFirstBackOff;
  EventLoop::TimerId reconnect = 0;
  Clock::time_point lastCounters{};
  EventLoop::TimerId counterTimer = 0;
};

Bridge::Bridge(EventLoop& loop, Config config, std::function<void(const std::string&)> log)
    : loop_(loop), config_(std::move(config)), log_(std::move(log)) {}

Bridge::~Bridge() {
  loop_.cancel(tick_);
  loop_.cancel(rebirth_);
  for (auto& [id, d] : devices_) {
    loop_.cancel(d->reconnect);
    loop_.cancel(d->counterTimer);
  }
}

std::string Bridge::topic(const std::string& id, const std::string& rest) const {
  return config_.mqtt.baseTopic + "/" + id + (rest.empty() ? "" : "/" + rest);
}

std::string Bridge::node(const std::string& id) const {
  // A base topic other than the default names its bridge in every
  // discovery id, so that two bridges on one broker never collide.
  const std::string& b = config_.mqtt.baseTopic;
  const std::string last = b.substr(b.rfind('/') == std::string::npos ? 0 : b.rfind('/') + 1);
  return "ostrak_" + (b == "ostrak" ? std::string() : last + "_") + id;
}

void Bridge::start() {
  mqtt_ = std::make_unique<Mqtt>(loop_, config_.mqtt, config_.mqtt.baseTopic + "/bridge/state", "offline");
  mqtt_->log = log_;
  mqtt_->onConnected = [this] { onBroker(); };
  mqtt_->onMessage = [this](const std::string& t, const std::string& p, bool r) { onMessage(t, p, r); };
  for (const auto& c : config_.devices) addDevice(c);
  mqtt_->start();
  tick_ = loop_.after(milliseconds(0), [this] { tick(); });
}

void Bridge::addDevice(const DeviceConfig& c) {
  auto d = std::make_unique<Dev>(loop_, c);
  Dev* p = d.get();
  p->dev.limits().connect = std::min(config_.timeout * 5, milliseconds(5000));
  p->dev.onOpen = [this, p] {
    p->backOff = kFirstBackOff;
    poll(*p, true);  // online as soon as the first complete read is in
  };
  p->dev.onFailed = [this, p](const ClientError& e) { failed(*p, e); };
  devices_[c.id] = std::move(d);
  order_.push_back(c.id);
  publishDiscovery(*p);
  publishAvailability(*p, false, true);
  p->dev.connect();
}

void Bridge::removeDevice(const std::string& id) {
  const auto it = devices_.find(id);
  if (it == devices_.end()) return;
  Dev& d = *it->second;
  loop_.cancel(d.reconnect);
  loop_.cancel(d.counterTimer);
  publishAvailability(d, false, true);
  if (config_.discovery && mqtt_->connected()) {
    // Home Assistant drops the entities whose config is emptied.
    const std::string n = node(id);
    for (int i = 0; i < 2; ++i) {
      mqtt_->publish(config_.discoveryPrefix + "/switch/" + n + "/output_" + std::to_string(i) + "/config", "", true);
      mqtt_->publish(config_.discoveryPrefix + "/binary_sensor/" + n + "/input_" + std::to_string(i) + "/config", "", true);
    }
    for (std::size_t i = 0; i < kCounterCount; ++i)
      mqtt_->publish(config_.discoveryPrefix + "/sensor/" + n + "/counter_" + std::to_string(i) + "/config", "", true);
  }
  d.dev.close();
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
      log_("device " + id + ": removed");
      removeDevice(id);
    }
  }
  const auto mqttBefore = config_.mqtt.host + ":" + std::to_string(config_.mqtt.port) + config_.mqtt.baseTopic;
  const auto mqttAfter = next.mqtt.host + ":" + std::to_string(next.mqtt.port) + next.mqtt.baseTopic;
  if (mqttBefore != mqttAfter) log_("the [mqtt] settings changed; they take effect at the next start");
  next.mqtt = config_.mqtt;
  config_ = next;
  for (const auto& c : config_.devices)
    if (!devices_.count(c.id)) {
      log_("device " + c.id + ": added");
      addDevice(c);
    }
  order_.clear();
  for (const auto& c : config_.devices) order_.push_back(c.id);
}

void Bridge::stop() {
  loop_.cancel(tick_);
  tick_ = 0;
  if (mqtt_) mqtt_->finish(config_.mqtt.baseTopic + "/bridge/state", "offline", milliseconds(2000));
  for (auto& [id, d] : devices_) {
    loop_.cancel(d->reconnect);
    d->dev.close();  // end of stream after the last request
  }
}

void Bridge::tick() {
  const auto start = Clock::now();
  for (auto& [id, d] : devices_) poll(*d, false);
  tick_ = loop_.at(start + config_.interval, [this] { tick(); });
}

void Bridge::poll(Dev& d, bool force) {
  if (!d.dev.isOpen() || d.outstanding > 0) return;  // a slow device is not asked twice
  const Command reads[] = {{Command::Kind::ReadOutputs}, {Command::Kind::ReadInputs}, {Command::Kind::ReadCounters}};
  d.outstanding = 3;
  d.answered = 0;
  for (const Command& c : reads)
    d.dev.request(c, config_.timeout, [this, &d, force](const Answer& a) {
      if (a.ok) ++d.answered;
      if (--d.outstanding > 0) return;
      if (d.answered == 3) {
        d.misses = 0;
        if (!d.online) {
          d.online = true;
          publishAvailability(d, true);
        }
        publishState(d, force || d.forceNext);
        d.forceNext = false;
      } else if (d.dev.isOpen() && ++d.misses >= config_.offlineAfter && d.online) {
        d.online = false;
        log_("device " + d.cfg.id + ": no answer " + std::to_string(d.misses) + " times in a row; offline");
        publishAvailability(d, false);
      }
    });
}

void Bridge::failed(Dev& d, const ClientError& e) {
  if (d.online || d.backOff == kFirstBackOff)
    log_("device " + d.cfg.id + " (" + d.dev.name() + "): " +
         (e.endedByPeer() ? std::string("the device closed the connection") : std::string(e.what())));
  d.online = false;
  d.misses = 0;
  d.outstanding = 0;
  publishAvailability(d, false);
  d.reconnect = loop_.after(d.backOff, [&d] {
    d.reconnect = 0;
    d.dev.connect();
  });
  d.backOff = std::min(d.backOff * 2, kLastBackOff);
}

bool Bridge::put(Dev& d, const std::string& t, const std::string& payload, bool force) {
  auto& last = d.published[t];
  if (!force && last == payload) return false;
  if (!mqtt_->publish(t, payload, true)) {
    last.clear();  // not out: goes out with everything on the next connect
    return false;
  }
  last = payload;
  return true;
}

void Bridge::publishAvailability(Dev& d, bool online, bool force) {
  put(d, topic(d.cfg.id, "availability"), online ? "online" : "offline", force);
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
  return state.dump();
}

}  // namespace

void Bridge::publishState(Dev& d, bool force) {
  const DeviceState& s = d.dev.state();
  if (!s.inputs[0] || !s.outputs[0] || !s.counters[0]) return;  // nothing complete yet
  bool bits = false;
  for (int i = 0; i < 2; ++i) {
    const auto n = static_cast<std::size_t>(i);
    bits |= put(d, topic(d.cfg.id, "input/" + std::to_string(i)), onOff(*s.inputs[n]), force);
    bits |= put(d, topic(d.cfg.id, "output/" + std::to_string(i)), onOff(*s.outputs[n]), force);
  }
  // A switched bit goes out in the state document at once; counting alone
  // waits for the counters' turn.
  if (bits) put(d, topic(d.cfg.id, "state"), stateDocument(s), force);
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
  const DeviceState& s = d.dev.state();
  bool any = false;
  for (std::size_t i = 0; i < kCounterCount; ++i)
    any |= put(d, topic(d.cfg.id, "counter/" + std::to_string(i)), std::to_string(s.counters[i].value_or(0)), force);
  any |= put(d, topic(d.cfg.id, "state"), stateDocument(s), force);
  if (any) d.lastCounters = now;
}

void Bridge::publishDiscovery(const Dev& d) {
  if (!config_.discovery || !mqtt_->connected()) return;
  const std::string& id = d.cfg.id;
  const std::string n = node(id);
  const ordered_json device = {{"identifiers", ordered_json::array({n})},
                               {"name", d.cfg.name},
                               {"manufacturer", "Ostrak"},
                               {"model", "digital I/O device"}};
  const ordered_json availability = ordered_json::array(
      {{{"topic", config_.mqtt.baseTopic + "/bridge/state"}}, {{"topic", topic(id, "availability")}}});
  const auto entity = [&](const std::string& component, const std::string& kind, int i, const std::string& name) {
    ordered_json c;
    c["name"] = name;
    c["unique_id"] = n + "_" + kind + "_" + std::to_string(i);
    c["object_id"] = n + "_" + kind + "_" + std::to_string(i);
    c["state_topic"] = topic(id, kind + "/" + std::to_string(i));
    c["availability"] = availability;
    c["availability_mode"] = "all";
    c["payload_available"] = "online";
    c["payload_not_available"] = "offline";
    c["device"] = device;
    if (component == "switch" || component == "binary_sensor") {
      c["payload_on"] = "ON";
      c["payload_off"] = "OFF";
    }
    if (component == "switch") {
      c["command_topic"] = topic(id, kind + "/" + std::to_string(i) + "/set");
      c["state_on"] = "ON";
      c["state_off"] = "OFF";
      c["optimistic"] = false;
    }
    if (component == "sensor") c["state_class"] = "total_increasing";
    mqtt_->publish(config_.discoveryPrefix + "/" + component + "/" + n + "/" + kind + "_" + std::to_string(i) + "/config",
                   c.dump(), true);
  };
  for (int i = 0; i < 2; ++i) {
    entity("switch", "output", i, "Output " + std::to_string(i));
    entity("binary_sensor", "input", i, "Input " + std::to_string(i));
  }
  for (int i = 0; i < static_cast<int>(kCounterCount); ++i) entity("sensor", "counter", i, "Counter " + std::to_string(i));
}

void Bridge::onBroker() {
  // One pattern a command, never B/#: the bridge does not hear itself.
  const std::string& b = config_.mqtt.baseTopic;
  for (const char* p : {"/+/output/+/set", "/+/counter/+/clear", "/+/counters/clear", "/+/get"})
    mqtt_->subscribe(b + p);
  if (config_.discovery) mqtt_->subscribe(config_.discoveryPrefix + "/status");
  publishAll();
}

void Bridge::publishAll() {
  mqtt_->publish(config_.mqtt.baseTopic + "/bridge/state", "online", true, 1);
  for (const auto& id : order_) {
    Dev& d = *devices_[id];
    publishDiscovery(d);
    publishAvailability(d, d.online, true);
    publishState(d, true);
  }
}

void Bridge::error(const std::string& id, const std::string& t, const std::string& what) {
  ordered_json e;
  e["topic"] = t;
  e["error"] = what;
  mqtt_->publish(topic(id, "error"), e.dump(), false);
  log_("command " + t + ": " + what);
}

void Bridge::onMessage(const std::string& t, const std::string& payload, bool retained) {
  if (config_.discovery && t == config_.discoveryPrefix + "/status") {
    if (lower(payload) != "online" || rebirth_ != 0) return;
    // Home Assistant has started again: everything once more, after a
    // short random delay so that many bridges do not answer at once.
    const auto delay = milliseconds(std::uniform_int_distribution<int>(200, 1500)(random_));
    rebirth_ = loop_.after(delay, [this] {
      rebirth_ = 0;
      publishAll();
    });
    return;
  }
  if (retained) {
    // A command left on the broker must never switch an output.
    log_("ignored a retained command on " + t);
    return;
  }
  const std::string& b = config_.mqtt.baseTopic;
  if (t.rfind(b + "/", 0) != 0) return;
  const auto l = levels(t.substr(b.size() + 1));
  if (l.empty()) return;
  const std::string& id = l[0];
  const auto it = devices_.find(id);
  if (it == devices_.end()) return error(id, t, "no device with the id '" + id + "'");
  Dev& d = *it->second;
  Command c;
  if (l.size() == 4 && l[1] == "output" && l[3] == "set") {
    const int n = index(l[2], 1);
    if (n < 0) return error(id, t, "no output " + l[2] + " (outputs are 0 and 1)");
    const std::string p = lower(payload);
    bool on;
    if (p == "on" || p == "1" || p == "true")
      on = true;
    else if (p == "off" || p == "0" || p == "false")
      on = false;
    else
      return error(id, t, "the payload must be ON or OFF (or 1/0, true/false), not '" + payload.substr(0, 32) + "'");
    c = {Command::Kind::SetOutput, static_cast<std::uint16_t>(n), on};
  } else if (l.size() == 4 && l[1] == "counter" && l[3] == "clear") {
    const int n = index(l[2], static_cast<int>(kCounterCount) - 1);
    if (n < 0) return error(id, t, "no counter " + l[2] + " (counters are 0 to 11)");
    c = {Command::Kind::ClearCounter, static_cast<std::uint16_t>(n)};
  } else if (l.size() == 3 && l[1] == "counters" && l[2] == "clear") {
    c = {Command::Kind::ClearCounters};
  } else if (l.size() == 2 && l[1] == "get") {
    if (!d.online || !d.dev.isOpen()) return error(id, t, "the device is offline");
    // Everything now, published even where unchanged.
    d.forceNext = true;
    poll(d, true);
    return;
  } else {
    return;
  }
  if (!d.online || !d.dev.isOpen()) return error(id, t, "the device is offline");
  command(d, t, c);
}

void Bridge::command(Dev& d, const std::string& t, const Command& c) {
  d.dev.request(c, config_.timeout, [this, &d, t, c](const Answer& a) {
    if (!a.ok) {
      error(d.cfg.id, t, a.timedOut ? c.text() + " was sent, but the device did not answer" : a.error);
      return;
    }
    // What the device says, never the value asked for.
    if (c.kind == Command::Kind::ClearCounter || c.kind == Command::Kind::ClearCounters)
      publishCounters(d, false);
    else
      publishState(d, false);
  });
}

}  // namespace ostrak::bridge
