#include "mqtt/discovery.h"

#include <nlohmann/json.hpp>

#include "core/command_words.h"
#include "records.h"

namespace ostrak::bridge {

using nlohmann::ordered_json;

namespace {

// What a row's fill sees: the device's topic of `rest`, and its number.
struct Entity {
  const Topics& topics;
  std::string_view id;
  std::string n;  // "0", "1", ...; empty for a row without a number
  std::string topic(const std::string& rest) const { return topics.device(id, rest); }
};

// One row an entity kind. '#' in object and name stands for the number
// (0 to count - 1); a row with count 0 is one entity without a number.
struct EntityRow {
  std::string_view component;
  std::string_view object;
  std::string_view name;
  std::size_t count;
  void (*fill)(ordered_json& c, const Entity& e);
};

void button(ordered_json& c, const std::string& commandTopic) {
  c["command_topic"] = commandTopic;
  c["payload_press"] = "PRESS";
  c["entity_category"] = "config";
}

constexpr EntityRow kEntities[] = {
    {"switch", "output_#", "Output #", 2,
     [](ordered_json& c, const Entity& e) {
       c["state_topic"] = e.topic("output/" + e.n);
       c["command_topic"] = e.topic("output/" + e.n + "/set");
       c["payload_on"] = "ON";
       c["payload_off"] = "OFF";
       c["state_on"] = "ON";
       c["state_off"] = "OFF";
       c["optimistic"] = false;
     }},
    {"binary_sensor", "input_#", "Input #", 2,
     [](ordered_json& c, const Entity& e) {
       c["state_topic"] = e.topic("input/" + e.n);
       c["payload_on"] = "ON";
       c["payload_off"] = "OFF";
     }},
    {"sensor", "counter_#", "Counter #", kCounterCount,
     [](ordered_json& c, const Entity& e) {
       c["state_topic"] = e.topic("counter/" + e.n);
       c["state_class"] = "total_increasing";
     }},
    // The buttons that clear one counter or all of them, among the device's settings.
    {"button", "clear_counter_#", "Clear counter #", kCounterCount,
     [](ordered_json& c, const Entity& e) { button(c, e.topic("counter/" + e.n + "/clear")); }},
    {"button", "clear_counters", "Clear all counters", 0,
     [](ordered_json& c, const Entity& e) { button(c, e.topic("counters/clear")); }},
};

std::string numbered(std::string_view pattern, const std::string& n) {
  std::string out(pattern);
  if (const auto at = out.find('#'); at != std::string::npos) out.replace(at, 1, n);
  return out;
}

}  // namespace

void forEachEntity(const Topics& topics, const DeviceConfig& d, bool namesOnly,
                   const std::function<void(const std::string& topic, const std::string& config)>& f) {
  ordered_json common;
  if (!namesOnly) {
    const std::string node = topics.node(d.id);
    // One of a standby pair: a device is available while its own topic says
    // so. The bridge's state goes offline with the active instance's will
    // for the seconds of a failover, and the whole plant would go with it;
    // a device's availability changes only when an instance has read it.
    ordered_json availability = topics.pair() ? ordered_json::array({{{"topic", topics.slot(d.id, kAvailability)}}})
                                              : ordered_json::array({{{"topic", topics.bridgeState()}},
                                                                     {{"topic", topics.slot(d.id, kAvailability)}}});
    // Behind a link to a central broker, unavailable there while the link is down.
    if (topics.link())
      availability.push_back({{"topic", *topics.link()}, {"payload_available", "1"}, {"payload_not_available", "0"}});
    common["availability"] = std::move(availability);
    common["availability_mode"] = "all";
    common["payload_available"] = "online";
    common["payload_not_available"] = "offline";
    common["device"] = {{"identifiers", ordered_json::array({node})},
                        {"name", d.name},
                        {"manufacturer", "Ostrak"},
                        {"model", "digital I/O device"},
                        {"sw_version", OSTRAK_VERSION}};
    common["origin"] = {{"name", "ostrak-bridge"}, {"sw_version", OSTRAK_VERSION}};
  }
  for (const EntityRow& row : kEntities) {
    for (std::size_t i = 0; i < (row.count == 0 ? 1 : row.count); ++i) {
      const Entity e{topics, d.id, row.count == 0 ? std::string() : std::to_string(i)};
      const std::string object = numbered(row.object, e.n);
      const std::string topic = topics.config(row.component, d.id, object);
      if (namesOnly) {
        f(topic, {});
        continue;
      }
      ordered_json c;
      c["name"] = numbered(row.name, e.n);
      c["unique_id"] = topics.node(d.id) + "_" + object;
      c["object_id"] = topics.readable(d.id) + "_" + object;
      for (const auto& [k, v] : common.items()) c[k] = v;
      row.fill(c, e);
      f(topic, c.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    }
  }
}

bool isEntity(std::string_view component, std::string_view object) {
  for (const EntityRow& row : kEntities) {
    if (row.component != component) continue;
    if (row.count == 0) {
      if (row.object == object) return true;
      continue;
    }
    const auto hash = row.object.find('#');
    const std::string_view head = row.object.substr(0, hash), tail = row.object.substr(hash + 1);
    if (object.size() <= head.size() + tail.size() || object.substr(0, head.size()) != head ||
        object.substr(object.size() - tail.size()) != tail)
      continue;
    const std::string_view n = object.substr(head.size(), object.size() - head.size() - tail.size());
    if (plainIndex(n, static_cast<int>(row.count) - 1) >= 0) return true;
  }
  return false;
}

std::size_t entityCount() {
  std::size_t n = 0;
  for (const EntityRow& row : kEntities) n += row.count == 0 ? 1 : row.count;
  return n;
}

}  // namespace ostrak::bridge
