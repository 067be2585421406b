/*
 * Folds framed records into one optional value per control and hands the result from one thread to
 * another. Bytes go through the framer, each record it yields overwrites just the controls it
 * carries, and the mailbox merges such updates until they are taken. The mailbox alone takes a
 * lock; the decoder keeps its framer between calls and must not be fed from two threads at once.
 */
#include "receive_core.h"

#include <type_traits>

namespace ostrak {

namespace {
template <class T, std::size_t N> void later(std::array<std::optional<T>, N>& into, const std::array<std::optional<T>, N>& from) {
  for (std::size_t i = 0; i < N; ++i)
    if (from[i]) into[i] = from[i];
}
template <class T, std::size_t N> bool none(const std::array<std::optional<T>, N>& values) {
  for (const auto& v : values)
    if (v) return false;
  return true;
}
bool bit(std::uint16_t bits, unsigned n) { return ((static_cast<unsigned>(bits) >> n) & 1U) != 0; }
}  // namespace

bool ControlUpdate::empty() const { return none(boxes) && none(counters); }

void ControlUpdate::merge(const ControlUpdate& u) {
  later(boxes, u.boxes);
  later(counters, u.counters);
}

void ControlUpdate::apply(const ReceivedRecord& record) {
  std::visit(
      [this](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, TInputStateRecord> || std::is_same_v<R, TIoStateRecord>) {
          boxes[kInput0] = bit(r.input_bits, 0);
          boxes[kInput1] = bit(r.input_bits, 1);
        }
        if constexpr (std::is_same_v<R, TIoStateRecord>) {
          boxes[kOutput0] = bit(r.output_bits, 0);
          boxes[kOutput1] = bit(r.output_bits, 1);
        }
        if constexpr (std::is_same_v<R, TCounterRecord>) {
          // The number comes from received data, so it is checked against the array: 0 and 1 are
          // stored, 2 or more is ignored.
          if (r.counter_no < counters.size()) counters[r.counter_no] = r.counter_value;
        }
        if constexpr (std::is_same_v<R, TAllCountersRecord>) {
          counters[0] = r.counter_values[0];
          counters[1] = r.counter_values[1];
        }
      },
      record);
}

ControlUpdate ReceiveDecoder::feed(std::span<const std::uint8_t> bytes,
                                   const std::function<void(const ReceivedRecord&)>& each) {
  ControlUpdate update;
  framer_.feed(bytes, [&](const ReceivedRecord& r) {
    if (each) each(r);
    update.apply(r);
  });
  return update;
}

bool UpdateMailbox::put(const ControlUpdate& update) {
  std::lock_guard lock(mutex_);
  pending_.merge(update);
  const bool first = !posted_;
  // Stays set until take(), so of three puts in a row the first returns true and the other two
  // only merge.
  posted_ = true;
  return first;
}

ControlUpdate UpdateMailbox::take() {
  std::lock_guard lock(mutex_);
  ControlUpdate out = pending_;
  // Value and flag are cleared under one lock: a put() that follows returns true again, so its
  // value is not left without a request to take it.
  pending_ = {};
  posted_ = false;
  return out;
}

}  // namespace ostrak
