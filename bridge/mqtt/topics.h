// Every topic the bridge's MQTT face publishes or takes, and the Home
// Assistant node ids, in one place: a new topic is named here. Made from
// the [mqtt] and [homeassistant] settings.
//
//   B/bridge/state                    online/offline, retained (also the will)
//   B/bridge/sweep                    the mark that ends reading back discovery configs
//   B/<id>/availability, state, input/N, output/N, counter/N   retained
//   B/<id>/error                      what was wrong with a command
//   B/<id>/<a command's topic>, B/<id>/get    commands (from the command table)
//   P/<component>/<node>/<object>/config      Home Assistant discovery
//   P/status                          Home Assistant's birth message
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "records.h"

namespace ostrak::bridge {

// A device's retained topics under B/<id>/, by slot.
enum Slot : std::size_t {
  kAvailability,
  kInput0,
  kOutput0 = kInput0 + 2,
  kCounter0 = kOutput0 + 2,
  kState = kCounter0 + kCounterCount,
  kSlots
};

class Topics {
 public:
  // `pair`: one of a standby pair (the bridge's state goes offline for the
  // seconds of a failover; a device's availability does not).
  Topics(const MqttConfig& mqtt, const HomeAssistantConfig& homeassistant, bool pair = false);

  const std::string& base() const { return base_; }
  const std::optional<std::string>& link() const { return link_; }
  bool discovery() const { return discovery_; }
  bool pair() const { return pair_; }
  const std::string& prefix() const { return prefix_; }

  std::string bridgeState() const { return base_ + "/bridge/state"; }
  std::string sweep() const { return base_ + "/bridge/sweep"; }
  // B/<id>/<rest>
  std::string device(std::string_view id, std::string_view rest) const;
  std::string slot(std::string_view id, std::size_t slot) const { return device(id, slotName(slot)); }
  static std::string slotName(std::size_t slot);
  std::string error(std::string_view id) const { return device(id, "error"); }
  // B/+/<rest>: one subscription a command, never B/#.
  std::string commandPattern(std::string_view rest) const { return base_ + "/+/" + std::string(rest); }

  // Home Assistant.
  std::string birth() const { return prefix_ + "/status"; }
  std::string configPattern() const { return prefix_ + "/+/+/+/config"; }
  std::string config(std::string_view component, std::string_view id, std::string_view object) const;
  // The node id of a device: the whole base topic is in it unless it is the
  // default, so that bridges never collide on one broker.
  static std::string nodeId(std::string_view base, std::string_view id);
  std::string node(std::string_view id) const { return nodeId(base_, id); }
  // The start of object_id, so that the entity ids Home Assistant makes
  // stay readable.
  std::string readable(std::string_view id) const;
  // The levels of P/<component>/<node>/<object>/config, when `topic` is one
  // of this bridge's node ids: component, device id, object.
  struct ConfigTopic {
    std::string_view component, id, object;
  };
  std::optional<ConfigTopic> parseConfig(std::string_view topic) const;

 private:
  std::string base_;
  std::optional<std::string> link_;
  bool discovery_;
  bool pair_;
  std::string prefix_;
  std::string nodePrefix_;  // node("")
};

}  // namespace ostrak::bridge
