/*
 * Puts a device's state into one JSON object or its text; a value not read yet comes out as false
 * or 0, so a caller that must tell it from a real one has to ask complete() first.
 */
#include "core/state_document.h"

namespace ostrak::bridge {

bool complete(const DeviceState& s) { return s.inputs[0] && s.outputs[0] && s.counters[0]; }

nlohmann::ordered_json stateJson(const DeviceState& s) {
  nlohmann::ordered_json state;
  state["input0"] = s.inputs[0].value_or(false);
  state["input1"] = s.inputs[1].value_or(false);
  state["output0"] = s.outputs[0].value_or(false);
  state["output1"] = s.outputs[1].value_or(false);
  // ordered_json keeps its members in a vector, so a key added to state while this reference is in
  // use could leave it dangling.
  auto& counters = state["counters"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < kCounterCount; ++i) counters.push_back(s.counters[i].value_or(0));
  return state;
}

std::string stateDocument(const DeviceState& s) {
  return stateJson(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ostrak::bridge
