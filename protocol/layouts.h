// Record layouts and type codes of the Ostrak binary protocol.
//
// Every record, in either direction, starts with an 8-byte header naming its
// type and its total length. All multi-byte fields are little-endian and the
// records are packed. The structs below hold the fields in host order; the
// byte image is produced and read field by field (byte_order.h), never by
// casting a struct onto the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrak {


// Type codes.
inline constexpr std::uint16_t REC_READ_INPUTS = 0x0001;
inline constexpr std::uint16_t REC_INPUT_STATE = 0x0008;
inline constexpr std::uint16_t REC_SET_OUTPUT = 0x0009;
inline constexpr std::uint16_t REC_READ_OUTPUTS = 0x0021;
inline constexpr std::uint16_t REC_IO_STATE = 0x0031;
inline constexpr std::uint16_t REC_READ_COUNTER = 0x00B0;
inline constexpr std::uint16_t REC_READ_ALL_COUNTERS = 0x00B1;
inline constexpr std::uint16_t REC_COUNTER = 0x00B4;
inline constexpr std::uint16_t REC_ALL_COUNTERS = 0x00B5;
inline constexpr std::uint16_t REC_CLEAR_COUNTER = 0x00C0;
inline constexpr std::uint16_t REC_CLEAR_ALL_COUNTERS = 0x00C1;
inline constexpr std::uint16_t REC_OPTIONS = 0x01F0;

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kCounterCount = 12;

struct TRecordHeader {
  std::uint16_t lead_1 = 0;
  std::uint16_t lead_2 = 0;
  std::uint16_t record_type = 0;
  std::uint16_t record_length = 0;

  template <class IO> constexpr void io(IO& io) {
    io(lead_1);
    io(lead_2);
    io(record_type);
    io(record_length);
  }
  friend constexpr bool operator==(const TRecordHeader&, const TRecordHeader&) = default;
};

// Each record type names its size (kSize). The io() members list the fields
// in wire order; encode, decode, the compile-time size checks and the
// offsets of the fields a protocol log line shows all walk that one list.

// Header-only requests: read inputs, read outputs, read or clear all counters.
struct THeaderOnlyRecord {
  static constexpr std::size_t kSize = 8;
  TRecordHeader header;
  template <class IO> constexpr void io(IO& io) { header.io(io); }
  friend constexpr bool operator==(const THeaderOnlyRecord&, const THeaderOnlyRecord&) = default;
};
struct TReadInputsRecord : THeaderOnlyRecord {};
struct TReadOutputsRecord : THeaderOnlyRecord {};
struct TAllCountersRequestRecord : THeaderOnlyRecord {};

struct TSetOutputRecord {
  static constexpr std::size_t kSize = 12;
  TRecordHeader header;
  std::uint16_t mask = 0;   // bit 0: output 0, bit 1: output 1
  std::uint16_t value = 0;  // wanted state of the bits in mask
  template <class IO> constexpr void io(IO& io) {
    header.io(io);
    io(mask);
    io(value);
  }
  friend constexpr bool operator==(const TSetOutputRecord&, const TSetOutputRecord&) = default;
};

// Read or clear one counter.
struct TCounterRequestRecord {
  static constexpr std::size_t kSize = 10;
  TRecordHeader header;
  std::uint16_t counter_no = 0;
  template <class IO> constexpr void io(IO& io) {
    header.io(io);
    io(counter_no);
  }
  friend constexpr bool operator==(const TCounterRequestRecord&, const TCounterRequestRecord&) = default;
};

struct TOptionsRecord {
  static constexpr std::size_t kSize = 16;
  TRecordHeader header;
  std::uint32_t option_1 = 0;
  std::uint32_t option_2 = 0;
  template <class IO> constexpr void io(IO& io) {
    header.io(io);
    io(option_1);
    io(option_2);
  }
  friend constexpr bool operator==(const TOptionsRecord&, const TOptionsRecord&) = default;
};

struct TInputStateRecord {
  static constexpr std::size_t kSize = 12;
  TRecordHeader header;
  std::uint16_t aux_word = 0;
  std::uint16_t input_bits = 0;
  template <class IO> constexpr void io(IO& io) {
    header.io(io);
    io(aux_word);
    io(input_bits);
  }
  friend constexpr bool operator==(const TInputStateRecord&, const TInputStateRecord&) = default;
};

struct TIoStateRecord {
  static constexpr std::size_t kSize = 14;
  TRecordHeader header;
  std::uint16_t aux_word = 0;
  std::uint16_t input_bits = 0;
  std::uint16_t output_bits = 0;
  template <class IO> constexpr void io(IO& io) {
    header.io(io);
    io(aux_word);
    io(input_bits);
    io(output_bits);
  }
  friend constexpr bool operator==(const TIoStateRecord&, const TIoStateRecord&) = default;
};

struct TCounterRecord {
  static constexpr std::size_t kSize = 14;
  TRecordHeader header;
  std::uint16_t counter_no = 0;
  std::uint32_t counter_value = 0;  // at offset 10: not 4-byte aligned on the wire
  template <class IO> constexpr void io(IO& io) {
    header.io(io);
    io(counter_no);
    io(counter_value);
  }
  friend constexpr bool operator==(const TCounterRecord&, const TCounterRecord&) = default;
};

struct TAllCountersRecord {
  static constexpr std::size_t kSize = 58;
  TRecordHeader header;
  std::uint16_t aux_word = 0;
  std::array<std::uint32_t, kCounterCount> counter_values{};
  template <class IO> constexpr void io(IO& io) {
    header.io(io);
    io(aux_word);
    for (auto& v : counter_values) io(v);
  }
  friend constexpr bool operator==(const TAllCountersRecord&, const TAllCountersRecord&) = default;
};

template <class R> constexpr R withHeader(std::uint16_t type) {
  R r{};
  r.header = TRecordHeader{0, 0, type, static_cast<std::uint16_t>(R::kSize)};
  return r;
}

// ---- building the records a client sends ----------------------------------

constexpr TOptionsRecord makeOptions() {
  auto r = withHeader<TOptionsRecord>(REC_OPTIONS);
  r.option_1 = 1;
  r.option_2 = 1;
  return r;
}
constexpr TSetOutputRecord makeSetOutput(std::uint16_t mask, bool on) {
  auto r = withHeader<TSetOutputRecord>(REC_SET_OUTPUT);
  r.mask = mask;
  r.value = on ? mask : 0;
  return r;
}
constexpr TReadInputsRecord makeReadInputs() { return withHeader<TReadInputsRecord>(REC_READ_INPUTS); }
constexpr TReadOutputsRecord makeReadOutputs() { return withHeader<TReadOutputsRecord>(REC_READ_OUTPUTS); }
constexpr TCounterRequestRecord makeCounterRequest(std::uint16_t type, std::uint16_t counter_no) {
  auto r = withHeader<TCounterRequestRecord>(type);
  r.counter_no = counter_no;
  return r;
}
constexpr TAllCountersRequestRecord makeAllCountersRequest(std::uint16_t type) {
  return withHeader<TAllCountersRequestRecord>(type);
}

// ---- building the records a device sends -----------------------------------

constexpr TInputStateRecord makeInputState(std::uint16_t input_bits) {
  auto r = withHeader<TInputStateRecord>(REC_INPUT_STATE);
  r.input_bits = input_bits;
  return r;
}
constexpr TIoStateRecord makeIoState(std::uint16_t input_bits, std::uint16_t output_bits) {
  auto r = withHeader<TIoStateRecord>(REC_IO_STATE);
  r.input_bits = input_bits;
  r.output_bits = output_bits;
  return r;
}
constexpr TCounterRecord makeCounter(std::uint16_t counter_no, std::uint32_t counter_value) {
  auto r = withHeader<TCounterRecord>(REC_COUNTER);
  r.counter_no = counter_no;
  r.counter_value = counter_value;
  return r;
}
constexpr TAllCountersRecord makeAllCounters(const std::array<std::uint32_t, kCounterCount>& counter_values) {
  auto r = withHeader<TAllCountersRecord>(REC_ALL_COUNTERS);
  r.counter_values = counter_values;
  return r;
}


}  // namespace ostrak
