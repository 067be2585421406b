#include "framer.h"

namespace ostrak {

ClientSide::Record ClientSide::decode(std::uint16_t type, std::span<const std::uint8_t> bytes) {
  switch (type) {
    case REC_INPUT_STATE: return ostrak::decode<TInputStateRecord>(bytes);
    case REC_IO_STATE: return ostrak::decode<TIoStateRecord>(bytes);
    case REC_COUNTER: return ostrak::decode<TCounterRecord>(bytes);
    case REC_ALL_COUNTERS: return ostrak::decode<TAllCountersRecord>(bytes);
    default: throw std::invalid_argument("not a record the client receives");
  }
}

DeviceSide::Record DeviceSide::decode(std::uint16_t type, std::span<const std::uint8_t> bytes) {
  switch (type) {
    case REC_READ_INPUTS: return ostrak::decode<TReadInputsRecord>(bytes);
    case REC_READ_OUTPUTS: return ostrak::decode<TReadOutputsRecord>(bytes);
    case REC_SET_OUTPUT: return ostrak::decode<TSetOutputRecord>(bytes);
    case REC_READ_COUNTER:
    case REC_CLEAR_COUNTER: return ostrak::decode<TCounterRequestRecord>(bytes);
    case REC_READ_ALL_COUNTERS:
    case REC_CLEAR_ALL_COUNTERS: return ostrak::decode<TAllCountersRequestRecord>(bytes);
    case REC_OPTIONS: return ostrak::decode<TOptionsRecord>(bytes);
    default: throw std::invalid_argument("not a record the device receives");
  }
}

}  // namespace ostrak
