#include "receive_core.h"

#include <type_traits>

namespace ostrak {

namespace {
template <class T> void later(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}
bool bit(std::uint16_t bits, int n) { return (bits >> n) & 1U; }
}  // namespace

void ControlUpdate::merge(const ControlUpdate& u) {
  later(input0, u.input0);
  later(input1, u.input1);
  later(output0, u.output0);
  later(output1, u.output1);
  later(counter0, u.counter0);
  later(counter1, u.counter1);
}

void ControlUpdate::apply(const ReceivedRecord& record) {
  std::visit(
      [this](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, TInputStateRecord> || std::is_same_v<R, TIoStateRecord>) {
          input0 = bit(r.input_bits, 0);
          input1 = bit(r.input_bits, 1);
        }
        if constexpr (std::is_same_v<R, TIoStateRecord>) {
          output0 = bit(r.output_bits, 0);
          output1 = bit(r.output_bits, 1);
        }
        if constexpr (std::is_same_v<R, TCounterRecord>) {
          if (r.counter_no == 0) counter0 = r.counter_value;
          if (r.counter_no == 1) counter1 = r.counter_value;
        }
        if constexpr (std::is_same_v<R, TAllCountersRecord>) {
          counter0 = r.counter_values[0];
          counter1 = r.counter_values[1];
        }
      },
      record);
}

ControlUpdate ReceiveDecoder::feed(std::span<const std::uint8_t> bytes) {
  ControlUpdate update;
  framer_.feed(bytes, [&update](const ReceivedRecord& r) { update.apply(r); });
  return update;
}

bool UpdateMailbox::put(const ControlUpdate& update) {
  std::lock_guard lock(mutex_);
  pending_.merge(update);
  const bool first = !posted_;
  posted_ = true;
  return first;
}

ControlUpdate UpdateMailbox::take() {
  std::lock_guard lock(mutex_);
  ControlUpdate out = pending_;
  pending_ = {};
  posted_ = false;
  return out;
}

}  // namespace ostrak
