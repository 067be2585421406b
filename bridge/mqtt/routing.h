// What a message from the broker asks of the bridge. Topic and payload are
// untrusted bytes: they are only compared and counted here, never parsed
// beyond a plain decimal, and every text made from them is escaped and
// bounded. Nothing here throws on any input, touches the network or keeps
// state, so the whole path can be fuzzed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "mqtt/topics.h"

namespace ostrak::bridge {

// A command payload longer than this gets an error unread.
inline constexpr std::size_t kMaxCommandPayload = 64;

struct Routed {
  enum class Kind {
    Ignore,          // not ours, or an empty switch or clear (a retained deletion): nothing to say
    Retained,        // a command left on the broker: never carried out
    HomeAssistantUp, // Home Assistant's birth message
    Command,         // `command` for device `id`
    Get,             // everything of device `id` again
    Error,           // `error` for the device's error topic (`id` may be unknown)
  };
  Kind kind = Kind::Ignore;
  std::string id;       // the device's id as it appears in the topic (raw bytes)
  bool knownId = false; // `id` is one of ours
  Command command;
  std::string error;    // escaped, valid UTF-8
  std::string reason;   // a short fixed name of the kind of error, for the log's summaries
};

// With discovery off, Home Assistant's birth message is not ours.
Routed route(const Topics& topics, std::string_view topic, std::string_view payload, bool retained,
             const std::function<bool(std::string_view id)>& known);

// The topics under B/<id>/ that the bridge takes commands on, from the
// command table ('+' for the number), and "get".
inline constexpr std::string_view kGetTopic = "get";
std::vector<std::string> commandTopics();

// {"topic": ..., "error": ...}, valid UTF-8 JSON whatever the bytes; `error`
// is expected escaped already (route() makes it so).
std::string errorDocument(std::string_view topic, std::string_view error);

}  // namespace ostrak::bridge
