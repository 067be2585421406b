// A device as the JSON API and the event stream show it, and the events of
// the stream.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/plant.h"

namespace ostrak::bridge {

double unixSeconds(std::chrono::system_clock::time_point t);

nlohmann::ordered_json deviceObject(const DeviceView& d);
// One device as an event of the stream ("event: device", its object as data).
std::string deviceEvent(const DeviceView& d);
// Every device's last answer (Unix time, or null) and misses, as one event
// ("event: seen"): they change with every tick, so the stream carries them
// every few seconds rather than as changes.
std::string seenEvent(const std::vector<DeviceView>& devices);

}  // namespace ostrak::bridge
