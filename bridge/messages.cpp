/*
 * Turns the text of an MQTT topic or an HTTP path into a command, or into an error worded for the
 * sender. route() and routeHttp() both split the address into levels, look for the row of
 * kCommandTable that matches, and hand the level under its '+' to readArgument(), so both apply
 * the same limits. No state is kept between calls: the caller carries out what the returned value
 * says.
 */
#include "messages.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "commands.h"

#include "text.h"

namespace ostrak::bridge {

// Folds ASCII letters alone, whatever the locale: 'O' (79) becomes 111, 'o'. Other bytes must be
// equal as they are.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
  }
  return true;
}

namespace {

// The views point into the caller's text, which must outlive them. There is at least one level,
// even for empty text, so l[0] exists; "a//b" gives "a", "" and "b".
std::vector<std::string_view> levels(std::string_view t) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = t.find('/');
    out.push_back(t.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    t.remove_prefix(slash + 1);
  }
}

// Takes `r` whole and gives it back, so an id and knownId filled in earlier stay with the error.
Routed error(Routed r, std::string reason, std::string text) {
  r.kind = Routed::Kind::Error;
  r.reason = std::move(reason);
  r.error = std::move(text);
  return r;
}

// The command whose topic `l` (id first) is, and the level its '+' stands for.
const CommandRow* commandOf(const std::vector<std::string_view>& l, std::string_view& index) {
  for (const CommandRow& c : kCommandTable) {
    // An empty pattern still splits into one empty level and would match an id followed by a bare
    // slash.
    if (c.topic.empty()) continue;
    const auto pattern = levels(c.topic);
    // The pattern leaves out the id, hence the offset of one: output/+/set has 3 levels and fits
    // p1/output/1/set with 4, where '+' is l[2], "1".
    if (pattern.size() + 1 != l.size()) continue;
    bool match = true;
    std::string_view plus;
    for (std::size_t i = 0; match && i < pattern.size(); ++i) {
      if (pattern[i] == "+") plus = l[i + 1];
      else match = pattern[i] == l[i + 1];
    }
    if (match) {
      index = plus;
      return &c;
    }
  }
  return nullptr;
}

bool fail(Routed& r, std::string reason, std::string text) {
  r = error(std::move(r), std::move(reason), std::move(text));
  return false;
}

// The number in the topic and the payload, as the row's argument takes
// them; false with `r` made an error.
bool readArgument(const CommandRow& row, std::string_view index, std::string_view payload, Routed& r) {
  switch (row.arg) {
    case CommandRow::Arg::OutputState: {
      const int n = plainIndex(index, 1);
      if (n < 0) return fail(r, "bad output", "no output '" + escapeBytes(index, kMaxQuoted) + "' (outputs are 0 and 1)");
      if (equalsNoCase(payload, "on") || payload == "1" || equalsNoCase(payload, "true"))
        r.command.on = true;
      else if (equalsNoCase(payload, "off") || payload == "0" || equalsNoCase(payload, "false"))
        r.command.on = false;
      else
        return fail(r, "bad payload",
                     "the payload must be ON or OFF (or 1/0, true/false), not '" + escapeBytes(payload, kMaxQuoted) + "'");
      r.command.number = static_cast<std::uint16_t>(n);
      break;
    }
    case CommandRow::Arg::Counter: {
      const int n = plainIndex(index, static_cast<int>(kCounterCount) - 1);
      // The text spells the range out and has to change together with kCounterCount.
      if (n < 0)
        return fail(r, "bad counter", "no counter '" + escapeBytes(index, kMaxQuoted) + "' (counters are 0 to 11)");
      r.command.number = static_cast<std::uint16_t>(n);
      break;
    }
    case CommandRow::Arg::None:
      break;
  }
  return true;
}

}  // namespace

HttpRouted routeHttp(std::string_view path, std::string_view body) {
  HttpRouted out;
  const auto l = levels(path);
  for (const CommandRow& row : kCommandTable) {
    if (row.path.empty()) continue;
    const auto pattern = levels(row.path);
    if (pattern.size() != l.size()) continue;
    bool match = true;
    std::string_view index;
    for (std::size_t i = 0; match && i < pattern.size(); ++i) {
      if (pattern[i] == "+") index = l[i];
      else match = pattern[i] == l[i];
    }
    if (!match) continue;
    // Set before the body is looked at, so a caller can tell an unknown path from a known one with
    // a bad body or number.
    out.found = true;
    out.command.kind = row.kind;
    const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    // An empty body is also discarded by the parser, but is accepted for a command that needs no
    // state; an output's is refused just below.
    if (!body.empty() && json.is_discarded()) {
      out.error = "the body is not JSON";
      return out;
    }
    // Only an output's argument reads this; for other rows the value has no effect.
    std::string_view state = "OFF";
    if (row.arg == CommandRow::Arg::OutputState) {
      const auto on = json.is_object() ? json.find("on") : json.end();
      if (!json.is_object() || on == json.end() || !on->is_boolean() || json.size() != 1) {
        out.error = "the body must be {\"on\": true} or {\"on\": false}";
        return out;
      }
      state = on->get<bool>() ? "ON" : "OFF";
    }
    Routed r;
    if (!readArgument(row, index, state, r)) out.error = r.error;
    out.command.number = r.command.number;
    out.command.on = r.command.on;
    return out;
  }
  return out;
}

// One spelling a number: "7" is 7, while "07", "+7" and "" give -1. With `hi` 11, "11" passes and
// "12" does not. Two digits at most, so `v` cannot overflow.
int plainIndex(std::string_view s, int hi) {
  if (s.empty() || s.size() > 2 || (s.size() > 1 && s[0] == '0')) return -1;
  int v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= hi ? v : -1;
}

Routed route(const Topics& topics, std::string_view topic, std::string_view payload, bool retained,
             const std::function<bool(std::string_view id)>& known) {
  Routed r;
  // The 7 is the length of "/status"; comparing sizes first keeps both substr calls within the
  // topic.
  if (!topics.discoveryPrefix.empty() && topic.size() == topics.discoveryPrefix.size() + 7 &&
      topic.substr(0, topics.discoveryPrefix.size()) == topics.discoveryPrefix &&
      topic.substr(topics.discoveryPrefix.size()) == "/status") {
    if (equalsNoCase(payload, "online")) r.kind = Routed::Kind::HomeAssistantUp;
    return r;
  }
  // With the base "plant", "plant/" is too short and "plant2/x" fails on the slash.
  if (topic.size() <= topics.base.size() + 1 || topic.substr(0, topics.base.size()) != topics.base ||
      topic[topics.base.size()] != '/')
    return r;
  const auto l = levels(topic.substr(topics.base.size() + 1));
  if (l[0].empty() || l.size() < 2) return r;
  const bool get = l.size() == 2 && l[1] == kGetTopic;
  std::string_view index;
  const CommandRow* row = commandOf(l, index);
  // From here a null `row` means a get, which must therefore return before `row` is dereferenced
  // below.
  if (!row && !get) return r;
  r.id = std::string(l[0]);
  // An empty publish is how a retained command is deleted, and the broker
  // passes the deletion on to us without its retain flag (MQTT 3.1.1): an
  // empty switch or clear is never carried out, and nothing is said. A get
  // asks for nothing that changes the device and may be empty.
  if (payload.empty() && (!get || retained)) return r;
  r.knownId = known && known(l[0]);
  // Settled before the id and the length are checked, so a retained command is reported as
  // retained even for an unknown device.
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
  r.command.kind = row->kind;
  // On failure `r` is already an Error; Command is set only once the argument has been read.
  if (!readArgument(*row, index, payload, r)) return r;
  r.kind = Routed::Kind::Command;
  return r;
}

// Read from the table route() matches against, so a new row is subscribed to and understood alike.
// The get topic has no row and is added by hand.
std::vector<std::string> commandTopics() {
  std::vector<std::string> out;
  for (const CommandRow& c : kCommandTable)
    if (!c.topic.empty()) out.emplace_back(c.topic);
  out.emplace_back(kGetTopic);
  return out;
}

// `error` goes in as it is: bytes quoted from a message must be escaped by whoever words it, as
// readArgument() does.
std::string errorDocument(std::string_view topic, std::string_view error) {
  nlohmann::ordered_json e;
  e["topic"] = escapeBytes(topic, 256);
  e["error"] = std::string(error);
  // Both are valid UTF-8 already; replace is the belt to those braces.
  return e.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ostrak::bridge
