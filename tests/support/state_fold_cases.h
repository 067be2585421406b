// The one table of what each record a device sends tells of the device:
// the device state's fold and the window's receive core both walk it.
#pragma once

#include <optional>
#include <vector>

#include "device_state.h"
#include "record_images.h"

namespace ostrak::test {

struct FoldCase {
  const char* what;
  Bytes bytes;
  DeviceState expected;  // folded from nothing
};

inline std::vector<FoldCase> foldCases() {
  const auto state = [](std::optional<bool> in0, std::optional<bool> in1, std::optional<bool> out0,
                        std::optional<bool> out1) {
    DeviceState s;
    s.inputs = {in0, in1};
    s.outputs = {out0, out1};
    return s;
  };
  const auto counters = [](std::initializer_list<std::pair<std::size_t, std::uint32_t>> values) {
    DeviceState s;
    for (const auto& [n, v] : values) s.counters[n] = v;
    return s;
  };
  DeviceState all;  // allCounters(7, 0): 7, 0, then 1 to 10
  all.counters[0] = 7;
  all.counters[1] = 0;
  for (std::size_t n = 2; n < kCounterCount; ++n) all.counters[n] = static_cast<std::uint32_t>(n - 1);
  return {
      {"input bits 2", inputState(2), state(false, true, {}, {})},
      {"input bits beyond bit 1 ignored", inputState(0xFFFE), state(false, true, {}, {})},
      {"I/O inputs 1 outputs 3", ioState(1, 3), state(true, false, true, true)},
      {"I/O bits beyond bit 1 ignored", ioState(0x0005, 0xFFFE), state(true, false, false, true)},
      {"counter 0", counter(0, 12), counters({{0, 12}})},
      {"counter 1, every bit", counter(1, 0xFFFFFFFF), counters({{1, 0xFFFFFFFFu}})},
      {"counter 11 alone", counter(11, 5), counters({{11, 5}})},
      {"counter 12 tells nothing", counter(12, 5), {}},
      {"counter 256 tells nothing", counter(256, 5), {}},
      {"all counters: all twelve", allCounters(7, 0), all},
  };
}

}  // namespace ostrak::test
