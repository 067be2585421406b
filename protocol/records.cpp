#include "records.h"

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

}  // namespace ostrak
