/*
 * Keeps the state of one simulated device and turns a decoded request into the bytes of its reply.
 * answer() applies what the request changes before it encodes the state, so the reply shows the
 * result of the change. Input changes come in through setInput() and pulse(), which also move the
 * counters. Nothing here locks, so calls must not overlap between threads.
 */
#include "device_model.h"

#include <sstream>

namespace ostrak::sim {

namespace {
template <class R> Bytes bytesOf(const R& r) {
  const auto a = encode(r);
  return {a.begin(), a.end()};
}
}  // namespace

Bytes DeviceModel::inputState() const { return bytesOf(makeInputState(inputs_)); }

Bytes DeviceModel::ioState() const { return bytesOf(makeIoState(inputs_, outputs_)); }

Bytes DeviceModel::counterRecord(std::uint16_t n) const {
  return bytesOf(makeCounter(n, n < kCounterCount ? counters_[n] : 0));  // no such counter: 0
}

Bytes DeviceModel::allCounters() const { return bytesOf(makeAllCounters(counters_)); }

std::optional<Bytes> DeviceModel::answer(const RequestRecord& request) {
  struct Visitor {
    DeviceModel& d;
    std::optional<Bytes> operator()(const TReadInputsRecord&) const { return d.inputState(); }
    std::optional<Bytes> operator()(const TReadOutputsRecord&) const { return d.ioState(); }
    std::optional<Bytes> operator()(const TSetOutputRecord& r) const {
      // Confines the change to the two output bits: with outputs_ 1, mask 2 and value 2, the next
      // line gives (1 & ~2) | 2 = 3.
      const std::uint16_t mask = r.mask & 3;
      d.outputs_ = static_cast<std::uint16_t>((d.outputs_ & ~mask) | (r.value & mask));
      return d.ioState();
    }
    std::optional<Bytes> operator()(const TCounterRequestRecord& r) const {
      // A counter number out of range clears nothing but is still answered, with the value 0.
      if (r.header.record_type == REC_CLEAR_COUNTER && r.counter_no < kCounterCount) d.counters_[r.counter_no] = 0;
      return d.counterRecord(r.counter_no);
    }
    std::optional<Bytes> operator()(const TAllCountersRequestRecord& r) const {
      if (r.header.record_type == REC_CLEAR_ALL_COUNTERS) d.counters_.fill(0);
      return d.allCounters();
    }
    std::optional<Bytes> operator()(const TOptionsRecord&) const { return std::nullopt; }
  };
  return std::visit(Visitor{*this}, request);
}

void DeviceModel::setInput(int n, bool on) {
  if (n < 0 || n > 1) return;
  const auto bit = static_cast<std::uint16_t>(1U << n);
  // Counts the step from off to on; setting an input that is already on leaves its counter alone.
  if (on && !(inputs_ & bit)) ++counters_[static_cast<std::size_t>(n)];  // unsigned: wraps at 2^32
  inputs_ = on ? (inputs_ | bit) : static_cast<std::uint16_t>(inputs_ & ~bit);
}

void DeviceModel::pulse(int n, std::uint32_t times) {
  if (n < 0 || n > 1) return;
  counters_[static_cast<std::size_t>(n)] += times;  // each pulse is one rising edge
}

std::string DeviceModel::describe() const {
  std::ostringstream s;
  s << "inputs " << (inputs_ & 1) << ' ' << ((inputs_ >> 1) & 1) << ", outputs " << (outputs_ & 1) << ' '
    << ((outputs_ >> 1) & 1) << ", counters " << counters_[0] << ' ' << counters_[1];
  return s.str();
}

}  // namespace ostrak::sim
