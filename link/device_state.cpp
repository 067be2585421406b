/*
 * Folds records into optional values, where an empty slot means not yet told. Both apply() and
 * merge() only fill or overwrite slots, so nothing known becomes unknown again here.
 */
#include "device_state.h"

#include <type_traits>

namespace ostrak {

namespace {
template <class T, std::size_t N> void later(std::array<std::optional<T>, N>& into, const std::array<std::optional<T>, N>& from) {
  // Tests presence, not value: a known false or a counter at 0 still overwrites.
  for (std::size_t i = 0; i < N; ++i)
    if (from[i]) into[i] = from[i];
}
template <class T, std::size_t N> bool none(const std::array<std::optional<T>, N>& values) {
  for (const auto& v : values)
    if (v) return false;
  return true;
}
// For bits 2, n = 0 gives false and n = 1 gives true.
bool bit(std::uint16_t bits, unsigned n) { return ((static_cast<unsigned>(bits) >> n) & 1U) != 0; }
}  // namespace

void DeviceState::apply(const ReceivedRecord& record) {
  std::visit(
      [this](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        // Chosen at compile time, so a record type needs only the fields its own branches read; an
        // I/O-state record takes this branch and the next.
        if constexpr (std::is_same_v<R, TInputStateRecord> || std::is_same_v<R, TIoStateRecord>) {
          inputs[0] = bit(r.input_bits, 0);
          inputs[1] = bit(r.input_bits, 1);
        }
        if constexpr (std::is_same_v<R, TIoStateRecord>) {
          outputs[0] = bit(r.output_bits, 0);
          outputs[1] = bit(r.output_bits, 1);
        }
        if constexpr (std::is_same_v<R, TCounterRecord>) {
          if (r.counter_no < counters.size()) counters[r.counter_no] = r.counter_value;
        }
        if constexpr (std::is_same_v<R, TAllCountersRecord>) {
          // Needs counter_values to hold at least counters.size() entries.
          for (std::size_t n = 0; n < counters.size(); ++n) counters[n] = r.counter_values[n];
        }
      },
      record);
}

void DeviceState::merge(const DeviceState& l) {
  later(inputs, l.inputs);
  later(outputs, l.outputs);
  later(counters, l.counters);
}

bool DeviceState::empty() const { return none(inputs) && none(outputs) && none(counters); }

}  // namespace ostrak
