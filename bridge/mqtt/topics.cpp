#include "mqtt/topics.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "core/command_words.h"

namespace ostrak::bridge {

namespace {

// Every level of a base topic, made safe for a Home Assistant id:
// "siteA/hall1" as "siteA_hall1".
std::string safeLevels(std::string_view b) {
  std::string safe;
  for (const char c : b) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  return safe;
}

// The ids' stem: "ostrak_" and the base topic made safe, without "ostrak"
// twice ("ostrak/hall1" as "ostrak_hall1", not "ostrak_ostrak_hall1").
std::string stem(std::string_view b) {
  std::string safe = safeLevels(b);
  return safe.rfind("ostrak_", 0) == 0 ? safe : "ostrak_" + safe;
}

}  // namespace

Topics::Topics(const MqttConfig& mqtt, const HomeAssistantConfig& homeassistant, bool pair)
    : base_(mqtt.baseTopic), link_(mqtt.linkTopic), discovery_(homeassistant.discovery), pair_(pair), prefix_(homeassistant.prefix),
      nodePrefix_(nodeId(base_, "")) {}

std::string Topics::device(std::string_view id, std::string_view rest) const {
  std::string t;
  t.reserve(base_.size() + id.size() + rest.size() + 2);
  t.append(base_).append("/").append(id);
  if (!rest.empty()) t.append("/").append(rest);
  return t;
}

std::string Topics::slotName(std::size_t slot) {
  if (slot == kAvailability) return "availability";
  if (slot < kOutput0) return "input/" + std::to_string(slot - kInput0);
  if (slot < kCounter0) return "output/" + std::to_string(slot - kOutput0);
  if (slot < kState) return "counter/" + std::to_string(slot - kCounter0);
  return "state";
}

std::string Topics::config(std::string_view component, std::string_view id, std::string_view object) const {
  return prefix_ + "/" + std::string(component) + "/" + node(id) + "/" + std::string(object) + "/config";
}

std::string Topics::nodeId(std::string_view b, std::string_view id) {
  if (b == "ostrak") return "ostrak_" + std::string(id);
  // With a hash of the exact base topic, so that two base topics that read
  // alike once made safe ("a/b_c", "a_b/c") still differ.
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char c : b) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(hash));
  return stem(b) + "_" + hex + "_" + std::string(id);
}

std::string Topics::readable(std::string_view id) const {
  return base_ == "ostrak" ? node(id) : stem(base_) + "_" + std::string(id);
}

std::optional<Topics::ConfigTopic> Topics::parseConfig(std::string_view topic) const {
  const auto l = levels(topic);
  if (l.size() != 5 || l[0] != prefix_ || l[4] != "config") return std::nullopt;
  if (l[2].substr(0, nodePrefix_.size()) != nodePrefix_) return std::nullopt;
  return ConfigTopic{l[1], l[2].substr(nodePrefix_.size()), l[3]};
}

}  // namespace ostrak::bridge
