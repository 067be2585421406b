#include "mqtt/routing.h"

#include <nlohmann/json.hpp>

#include "core/command_words.h"
#include "text.h"

namespace ostrak::bridge {

namespace {

Routed error(Routed r, std::string reason, std::string text) {
  r.kind = Routed::Kind::Error;
  r.reason = std::move(reason);
  r.error = std::move(text);
  return r;
}

}  // namespace

Routed route(const Topics& topics, std::string_view topic, std::string_view payload, bool retained,
             const std::function<bool(std::string_view id)>& known) {
  Routed r;
  if (topics.discovery() && topic == topics.birth()) {
    if (equalsNoCase(payload, "online")) r.kind = Routed::Kind::HomeAssistantUp;
    return r;
  }
  const std::string_view base = topics.base();
  if (topic.size() <= base.size() + 1 || topic.substr(0, base.size()) != base || topic[base.size()] != '/') return r;
  const auto l = levels(topic.substr(base.size() + 1));
  if (l[0].empty() || l.size() < 2) return r;
  const bool get = l.size() == 2 && l[1] == kGetTopic;
  std::string_view index;
  const CommandRow* row = matchRow(l, 1, &CommandRow::topic, index);
  if (!row && !get) return r;
  r.id = std::string(l[0]);
  // An empty publish is how a retained command is deleted, and the broker
  // passes the deletion on to us without its retain flag (MQTT 3.1.1): an
  // empty switch or clear is never carried out, and nothing is said. A get
  // asks for nothing that changes the device and may be empty.
  if (payload.empty() && (!get || retained)) return r;
  r.knownId = known && known(l[0]);
  if (retained) {
    // A command left on the broker must never switch an output.
    r.kind = Routed::Kind::Retained;
    r.reason = "retained";
    return r;
  }
  if (!r.knownId) return error(std::move(r), "no such device", "no device with the id '" + escapeBytes(l[0], kMaxQuoted) + "'");
  if (payload.size() > kMaxCommandPayload)
    return error(std::move(r), "payload too long",
                 "the payload is " + std::to_string(payload.size()) + " bytes long; a command takes at most " +
                     std::to_string(kMaxCommandPayload));
  if (get) {
    r.kind = Routed::Kind::Get;
    return r;
  }
  std::string why, reason;
  if (!readArgument(*row, index, payload, r.command, why, reason)) return error(std::move(r), reason, why);
  r.kind = Routed::Kind::Command;
  return r;
}

std::vector<std::string> commandTopics() {
  std::vector<std::string> out;
  for (const CommandRow& c : kCommandTable)
    if (!c.topic.empty()) out.emplace_back(c.topic);
  out.emplace_back(kGetTopic);
  return out;
}

std::string errorDocument(std::string_view topic, std::string_view error) {
  nlohmann::ordered_json e;
  e["topic"] = escapeBytes(topic, 256);
  e["error"] = std::string(error);
  // Both are valid UTF-8 already; replace is the belt to those braces.
  return e.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ostrak::bridge
