#include "device_model.h"

#include <sstream>

namespace ostrak::sim {

namespace {
template <class R> Bytes bytesOf(const R& r) {
  const auto a = encode(r);
  return {a.begin(), a.end()};
}
}  // namespace

Bytes DeviceModel::inputState() const {
  auto r = withHeader<TInputStateRecord>(REC_INPUT_STATE);
  r.input_bits = inputs_;
  return bytesOf(r);
}

Bytes DeviceModel::ioState() const {
  auto r = withHeader<TIoStateRecord>(REC_IO_STATE);
  r.input_bits = inputs_;
  r.output_bits = outputs_;
  return bytesOf(r);
}

Bytes DeviceModel::counterRecord(std::uint16_t n) const {
  auto r = withHeader<TCounterRecord>(REC_COUNTER);
  r.counter_no = n;
  r.counter_value = n < kCounterCount ? counters_[n] : 0;  // no such counter: 0
  return bytesOf(r);
}

Bytes DeviceModel::allCounters() const {
  auto r = withHeader<TAllCountersRecord>(REC_ALL_COUNTERS);
  r.counter_values = counters_;
  return bytesOf(r);
}

std::optional<Bytes> DeviceModel::answer(const RequestRecord& request) {
  struct Visitor {
    DeviceModel& d;
    std::optional<Bytes> operator()(const TReadInputsRecord&) const { return d.inputState(); }
    std::optional<Bytes> operator()(const TReadOutputsRecord&) const { return d.ioState(); }
    std::optional<Bytes> operator()(const TSetOutputRecord& r) const {
      const std::uint16_t mask = r.mask & 3;
      d.outputs_ = static_cast<std::uint16_t>((d.outputs_ & ~mask) | (r.value & mask));
      return d.ioState();
    }
    std::optional<Bytes> operator()(const TCounterRequestRecord& r) const {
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

std::string describeRecord(std::span<const std::uint8_t> bytes) {
  std::ostringstream s;
  if (bytes.size() < kHeaderSize) return "(short)";
  const TRecordHeader h = decodeHeader(bytes);
  const char* name = recordTypeName(h.record_type);
  if (name)
    s << name;
  else
    s << "type 0x" << std::hex << h.record_type << std::dec;
  s << " length " << h.record_length;
  const auto field = [&](const char* n, std::size_t offset, int width) {
    if (bytes.size() < offset + static_cast<std::size_t>(width)) return;
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint32_t{bytes[offset + static_cast<std::size_t>(i)]} << (8 * i);
    s << ' ' << n << '=' << v;
  };
  switch (h.record_type) {
    case REC_SET_OUTPUT: field("mask", 8, 2), field("value", 10, 2); break;
    case REC_READ_COUNTER:
    case REC_CLEAR_COUNTER: field("counter_no", 8, 2); break;
    case REC_OPTIONS: field("option_1", 8, 4), field("option_2", 12, 4); break;
    case REC_INPUT_STATE: field("input_bits", 10, 2); break;
    case REC_IO_STATE: field("input_bits", 10, 2), field("output_bits", 12, 2); break;
    case REC_COUNTER: field("counter_no", 8, 2), field("counter_value", 10, 4); break;
    case REC_ALL_COUNTERS: field("counter_0", 10, 4), field("counter_1", 14, 4); break;
    default: break;
  }
  return s.str();
}

}  // namespace ostrak::sim
