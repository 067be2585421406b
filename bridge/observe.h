// What the bridge shows over HTTP, from its own loop: Prometheus metrics,
// health and readiness, and a JSON view of every device.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge.h"
#include "http_server.h"

namespace ostrak::bridge {

// The Prometheus text format (0.0.4): every family with # HELP and # TYPE.
std::string metricsText(const Bridge::View& view, const std::map<int, std::uint64_t>& httpAnswered);
// One device as the JSON API and the event stream show it.
nlohmann::ordered_json deviceObject(const Bridge::DeviceView& d);
// Answers a request: /metrics, /healthz, /readyz, /api/v1/devices[/ID];
// 404 for other paths, 405 for other methods.
HttpReply answerHttp(const Bridge& bridge, const HttpServer& server, const HttpRequest& request);

}  // namespace ostrak::bridge
