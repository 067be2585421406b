// What the bridge shows over HTTP, from its own loop: Prometheus metrics,
// health and readiness, and a JSON view of every device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge.h"
#include "http_server.h"

namespace ostrak::bridge {

// The metrics in Prometheus's text format (0.0.4), every family with # HELP
// and # TYPE, in parts of about 64 KiB made as they are asked for, from a
// snapshot taken now; an empty part ends it.
std::function<std::string()> metricsParts(Bridge::View view, const std::map<int, std::uint64_t>& httpAnswered);
// One device as the JSON API and the event stream show it.
nlohmann::ordered_json deviceObject(const Bridge::DeviceView& d);
// One device as an event of the stream ("event: device", its object as data).
std::string deviceEvent(const Bridge::DeviceView& d);

// Every device's last answer (Unix time, or null) and misses, as one event
// ("event: seen"): they change with every tick, so the stream carries them
// every few seconds rather than as changes.
std::string seenEvent(const Bridge::View& v);

// Who may command devices over HTTP.
struct HttpAccess {
  bool commands = false;          // else 403
  std::string username, password; // the HTTP Basic login commands need
};

// Answers a request: /metrics, /healthz, /readyz, /api/v1/devices[/ID],
// /api/v1/events, the commands under /api/v1/devices/ID/ and the status
// page /; 404 for other paths, 405 for other methods.
HttpReply answerHttp(Bridge& bridge, const HttpServer& server, const HttpAccess& access, const HttpRequest& request);

// Equal, in a time that tells nothing of where two texts of the same
// length differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace ostrak::bridge
