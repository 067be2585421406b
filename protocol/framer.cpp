#include "framer.h"

namespace ostrak {

ReceivedRecord decodeReceived(std::uint16_t type, std::span<const std::uint8_t> bytes) {
  switch (type) {
    case REC_INPUT_STATE: return decode<TInputStateRecord>(bytes);
    case REC_IO_STATE: return decode<TIoStateRecord>(bytes);
    case REC_COUNTER: return decode<TCounterRecord>(bytes);
    case REC_ALL_COUNTERS: return decode<TAllCountersRecord>(bytes);
    default: throw std::invalid_argument("not a received record type");
  }
}

void StreamFramer::onHeader() {
  const TRecordHeader h = decodeHeader(std::span<const std::uint8_t>(buf_.data(), kHeaderSize));
  const std::size_t length = h.record_length;
  if (length < kHeaderSize) {
    // No length to frame by: drop the header and look for the next one.
    ++stats_.unframeable;
    fill_ = 0;
    return;
  }
  const std::size_t layout = receivedLayoutSize(h.record_type);
  if (layout == 0 || length < layout) {
    ++stats_.skipped;
    fill_ = 0;
    skip_ = length - kHeaderSize;
    return;
  }
  type_ = h.record_type;
  keep_ = layout;
  rest_ = length - layout;
}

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

}  // namespace ostrak
