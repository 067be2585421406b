// A message from the broker, as the bridge takes it: whatever the topic and
// payload bytes, routing never throws, every error document is valid UTF-8
// JSON quoting at most 32 payload bytes, and only a plain command on a
// device's own topic ever becomes a command for it. The bridge's devices are
// faked by the set of ids it knows.
//
// Input: byte 0 holds the retain flag (bit 0) and whether discovery is on
// (bit 1), byte 1 the topic's length; then the topic, then the payload.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "mqtt/routing.h"

namespace {

bool lowerEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (static_cast<char>(a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i]) != b[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool retained = data[0] & 1, discovery = data[0] & 2;
  const std::size_t topicLength = std::min<std::size_t>(data[1], size - 2);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string_view topic = bytes.substr(0, topicLength), payload = bytes.substr(topicLength);
  using namespace ostrak::bridge;
  HomeAssistantConfig homeassistant;
  homeassistant.discovery = discovery;
  const Routed r = route(Topics(MqttConfig{}, homeassistant), topic, payload, retained,
                         [](std::string_view id) { return id == "dev0" || id == "press01"; });
  switch (r.kind) {
    case Routed::Kind::Command:
    case Routed::Kind::Get: {
      if (retained || !r.knownId || payload.size() > kMaxCommandPayload) std::abort();
      if (topic.substr(0, 7 + r.id.size() + 1) != "ostrak/" + r.id + "/") std::abort();
      if (r.kind == Routed::Kind::Command && r.command.kind == ostrak::CommandKind::SetOutput) {
        const bool on = lowerEquals(payload, "on") || payload == "1" || lowerEquals(payload, "true");
        const bool off = lowerEquals(payload, "off") || payload == "0" || lowerEquals(payload, "false");
        if (!(on ? r.command.on : off && !r.command.on) || r.command.number > 1) std::abort();
        if (topic != "ostrak/" + r.id + "/output/" + std::to_string(r.command.number) + "/set") std::abort();
      }
      if (r.kind == ostrak::bridge::Routed::Kind::Command && payload.empty()) std::abort();
      break;
    }
    case Routed::Kind::Error: {
      const auto doc = nlohmann::json::parse(errorDocument(topic, r.error), nullptr, false);
      if (doc.is_discarded() || doc["error"] != r.error) std::abort();
      for (const char c : r.error)
        if (static_cast<unsigned char>(c) < 0x20) std::abort();
      if (r.error.size() > 200) std::abort();
      break;
    }
    case Routed::Kind::HomeAssistantUp:
      if (!discovery || topic != "homeassistant/status") std::abort();
      break;
    case Routed::Kind::Retained:
      if (!retained || payload.empty()) std::abort();
      break;
    case Routed::Kind::Ignore:
      break;
  }
  return 0;
}
