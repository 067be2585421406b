// What a device has told about itself: two inputs, two outputs and twelve
// counters, each unknown until a record tells it. The one fold from
// received records to state, for every front end: each shows, prints or publishes
// what it needs of these values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "framer.h"
#include "records.h"

namespace ostrak {

struct DeviceState {
  std::array<std::optional<bool>, 2> inputs;
  std::array<std::optional<bool>, 2> outputs;
  std::array<std::optional<std::uint32_t>, kCounterCount> counters;

  // Sets what the record tells: the input bits of an input-state or I/O-state
  // record, the output bits of an I/O-state record, one counter of a counter
  // record (numbers past the last counter tell nothing), all twelve of an
  // all-counters record. Bits above 1 and aux_word are ignored.
  void apply(const ReceivedRecord& record);
  // Every value `later` knows replaces this one's.
  void merge(const DeviceState& later);
  // Nothing known.
  bool empty() const;
  friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

}  // namespace ostrak
