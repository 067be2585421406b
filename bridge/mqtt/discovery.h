// Home Assistant discovery: every entity of a device as one row of a
// constant table (a switch an output, a binary sensor an input, a sensor a
// counter, the buttons that clear counters). Publishing, clearing and the
// sweep of stale configs all read the same rows: a new entity is one row.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "mqtt/topics.h"

namespace ostrak::bridge {

// Calls `f` with each entity's config topic and, unless `namesOnly`, its
// config (JSON); with `namesOnly` the config is empty (cheap, for clearing).
void forEachEntity(const Topics& topics, const DeviceConfig& device, bool namesOnly,
                   const std::function<void(const std::string& topic, const std::string& config)>& f);

// Whether `component` and `object` name an entity of the table.
bool isEntity(std::string_view component, std::string_view object);

// How many entities a device has.
std::size_t entityCount();

}  // namespace ostrak::bridge
