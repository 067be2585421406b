#include "records.h"

#include <sstream>

namespace ostrak {

const char* recordTypeName(std::uint16_t type) {
  switch (type) {
    case REC_READ_INPUTS: return "REC_READ_INPUTS";
    case REC_INPUT_STATE: return "REC_INPUT_STATE";
    case REC_SET_OUTPUT: return "REC_SET_OUTPUT";
    case REC_READ_OUTPUTS: return "REC_READ_OUTPUTS";
    case REC_IO_STATE: return "REC_IO_STATE";
    case REC_READ_COUNTER: return "REC_READ_COUNTER";
    case REC_READ_ALL_COUNTERS: return "REC_READ_ALL_COUNTERS";
    case REC_COUNTER: return "REC_COUNTER";
    case REC_ALL_COUNTERS: return "REC_ALL_COUNTERS";
    case REC_CLEAR_COUNTER: return "REC_CLEAR_COUNTER";
    case REC_CLEAR_ALL_COUNTERS: return "REC_CLEAR_ALL_COUNTERS";
    case REC_OPTIONS: return "REC_OPTIONS";
    default: return nullptr;
  }
}

std::string describeRecord(std::span<const std::uint8_t> bytes) {
  std::ostringstream s;
  if (bytes.size() < kHeaderSize) return "(short)";
  const TRecordHeader h = decodeHeader(bytes);
  if (const char* name = recordTypeName(h.record_type))
    s << name;
  else
    s << "type 0x" << std::hex << h.record_type << std::dec;
  s << " length " << h.record_length;
  const auto field = [&](const char* n, std::size_t offset, std::size_t width) {
    if (bytes.size() < offset + width) return;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t{bytes[offset + i]} << (8 * i);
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

}  // namespace ostrak
