// A device's state as one JSON object, the same for every face:
// {"input0": false, "input1": false, "output0": false, "output1": false,
//  "counters": [12 numbers]}.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "device_state.h"

namespace ostrak::bridge {

// Inputs, outputs and counters have all been read at least once.
bool complete(const DeviceState& s);
nlohmann::ordered_json stateJson(const DeviceState& s);
std::string stateDocument(const DeviceState& s);

}  // namespace ostrak::bridge
