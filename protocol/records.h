// Record layouts and type codes of the Ostrak binary protocol.
//
// Every record, in either direction, starts with an 8-byte header naming its
// type and its total length. All multi-byte fields are little-endian and the
// records are packed. The structs below hold the fields in host order; the
// byte image is produced and read field by field (encode/decode), never by
// casting a struct onto the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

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
// in wire order; encode, decode and the compile-time size checks below all
// walk that one list. kLog names the fields a protocol log line shows.

struct LogField {
  const char* name;
  std::size_t offset;
  std::size_t width;
};

// Header-only requests: read inputs, read outputs, read or clear all counters.
struct THeaderOnlyRecord {
  static constexpr std::size_t kSize = 8;
  static constexpr std::array<LogField, 0> kLog{};
  TRecordHeader header;
  template <class IO> constexpr void io(IO& io) { header.io(io); }
  friend constexpr bool operator==(const THeaderOnlyRecord&, const THeaderOnlyRecord&) = default;
};
struct TReadInputsRecord : THeaderOnlyRecord {};
struct TReadOutputsRecord : THeaderOnlyRecord {};
struct TAllCountersRequestRecord : THeaderOnlyRecord {};

struct TSetOutputRecord {
  static constexpr std::size_t kSize = 12;
  static constexpr std::array<LogField, 2> kLog{{{"mask", 8, 2}, {"value", 10, 2}}};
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
  static constexpr std::array<LogField, 1> kLog{{{"counter_no", 8, 2}}};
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
  static constexpr std::array<LogField, 2> kLog{{{"option_1", 8, 4}, {"option_2", 12, 4}}};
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
  static constexpr std::array<LogField, 1> kLog{{{"input_bits", 10, 2}}};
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
  static constexpr std::array<LogField, 2> kLog{{{"input_bits", 10, 2}, {"output_bits", 12, 2}}};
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
  static constexpr std::array<LogField, 2> kLog{{{"counter_no", 8, 2}, {"counter_value", 10, 4}}};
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
  static constexpr std::array<LogField, 2> kLog{{{"counter_0", 10, 4}, {"counter_1", 14, 4}}};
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

// ---- byte order -----------------------------------------------------------

namespace detail {

class Writer {
 public:
  constexpr explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  constexpr void operator()(std::uint16_t v) { put(v, 2); }
  constexpr void operator()(std::uint32_t v) { put(v, 4); }
  constexpr std::size_t written() const { return pos_; }

 private:
  constexpr void put(std::uint32_t v, std::size_t width) {
    if (pos_ + width > out_.size()) throw std::out_of_range("record image too small");
    for (std::size_t i = 0; i < width; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

class Reader {
 public:
  constexpr explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  constexpr void operator()(std::uint16_t& v) { v = static_cast<std::uint16_t>(get(2)); }
  constexpr void operator()(std::uint32_t& v) { v = get(4); }

 private:
  constexpr std::uint32_t get(std::size_t width) {
    if (pos_ + width > in_.size()) throw std::out_of_range("record bytes too short");
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t{in_[pos_++]} << (8 * i);
    return v;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Counts the bytes a record's field list occupies.
struct Sizer {
  std::size_t size = 0;
  constexpr void operator()(std::uint16_t) { size += 2; }
  constexpr void operator()(std::uint32_t) { size += 4; }
};

template <class R> constexpr std::size_t fieldBytes() {
  R r{};
  Sizer s;
  r.io(s);
  return s.size;
}

}  // namespace detail

// The whole in-memory image of a record, kSize bytes, header first.
template <class R> constexpr std::array<std::uint8_t, R::kSize> encode(R r) {
  std::array<std::uint8_t, R::kSize> out{};
  detail::Writer w(out);
  r.io(w);
  return out;
}

// Reads a record from the first R::kSize bytes of `bytes`.
template <class R> constexpr R decode(std::span<const std::uint8_t> bytes) {
  R r{};
  detail::Reader rd(bytes);
  r.io(rd);
  return r;
}

constexpr TRecordHeader decodeHeader(std::span<const std::uint8_t> bytes) {
  TRecordHeader h{};
  detail::Reader rd(bytes);
  h.io(rd);
  return h;
}

// The bytes a sender hands to the connection: exactly record_length bytes of
// the record's image, the count read back from the record's own header.
template <class R> std::vector<std::uint8_t> toBytes(const R& r) {
  const auto image = encode(r);
  const std::size_t n = r.header.record_length < R::kSize ? r.header.record_length : R::kSize;
  return {image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The sizes named above agree with the field lists.
static_assert(detail::fieldBytes<TRecordHeader>() == kHeaderSize);
static_assert(detail::fieldBytes<TReadInputsRecord>() == TReadInputsRecord::kSize);
static_assert(detail::fieldBytes<TReadOutputsRecord>() == TReadOutputsRecord::kSize);
static_assert(detail::fieldBytes<TAllCountersRequestRecord>() == TAllCountersRequestRecord::kSize);
static_assert(detail::fieldBytes<TSetOutputRecord>() == TSetOutputRecord::kSize);
static_assert(detail::fieldBytes<TCounterRequestRecord>() == TCounterRequestRecord::kSize);
static_assert(detail::fieldBytes<TOptionsRecord>() == TOptionsRecord::kSize);
static_assert(detail::fieldBytes<TInputStateRecord>() == TInputStateRecord::kSize);
static_assert(detail::fieldBytes<TIoStateRecord>() == TIoStateRecord::kSize);
static_assert(detail::fieldBytes<TCounterRecord>() == TCounterRecord::kSize);
static_assert(detail::fieldBytes<TAllCountersRecord>() == TAllCountersRecord::kSize);

// ---- building the records a client sends ----------------------------------

template <class R> constexpr R withHeader(std::uint16_t type) {
  R r{};
  r.header = TRecordHeader{0, 0, type, static_cast<std::uint16_t>(R::kSize)};
  return r;
}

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


// ---- the record types -------------------------------------------------------

enum class Direction { ToDevice, FromDevice };

template <std::size_t N> struct TypeName {
  char text[N]{};
  constexpr TypeName(const char (&s)[N]) {  // NOLINT: implicit, for template arguments
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

template <std::uint16_t Code, class R, Direction D, TypeName Name> struct RecordType {
  static constexpr std::uint16_t code = Code;
  using Record = R;
  static constexpr Direction direction = D;
  static constexpr std::size_t size = R::kSize;
  static constexpr const char* name() { return Name.text; }
};

template <class... T> struct TypeList {};

// Every record type, one line each: its code, its layout, who receives it
// and its name. The framer's layout sizes and plausibility test, the
// decoders of both sides, the record variants and the protocol log all
// come from this table.
using RecordTypes = TypeList<
    RecordType<REC_READ_INPUTS, TReadInputsRecord, Direction::ToDevice, "REC_READ_INPUTS">,
    RecordType<REC_INPUT_STATE, TInputStateRecord, Direction::FromDevice, "REC_INPUT_STATE">,
    RecordType<REC_SET_OUTPUT, TSetOutputRecord, Direction::ToDevice, "REC_SET_OUTPUT">,
    RecordType<REC_READ_OUTPUTS, TReadOutputsRecord, Direction::ToDevice, "REC_READ_OUTPUTS">,
    RecordType<REC_IO_STATE, TIoStateRecord, Direction::FromDevice, "REC_IO_STATE">,
    RecordType<REC_READ_COUNTER, TCounterRequestRecord, Direction::ToDevice, "REC_READ_COUNTER">,
    RecordType<REC_READ_ALL_COUNTERS, TAllCountersRequestRecord, Direction::ToDevice, "REC_READ_ALL_COUNTERS">,
    RecordType<REC_COUNTER, TCounterRecord, Direction::FromDevice, "REC_COUNTER">,
    RecordType<REC_ALL_COUNTERS, TAllCountersRecord, Direction::FromDevice, "REC_ALL_COUNTERS">,
    RecordType<REC_CLEAR_COUNTER, TCounterRequestRecord, Direction::ToDevice, "REC_CLEAR_COUNTER">,
    RecordType<REC_CLEAR_ALL_COUNTERS, TAllCountersRequestRecord, Direction::ToDevice, "REC_CLEAR_ALL_COUNTERS">,
    RecordType<REC_OPTIONS, TOptionsRecord, Direction::ToDevice, "REC_OPTIONS">>;

// Calls f(RecordType<...>{}) for every line of the table, in order.
template <class F> constexpr void forEachRecordType(F&& f) {
  [&]<class... E>(TypeList<E...>) { (f(E{}), ...); }(RecordTypes{});
}

// The layout size of a type that `direction` carries, 0 for any other code.
constexpr std::size_t layoutSize(Direction direction, std::uint16_t code) {
  std::size_t size = 0;
  forEachRecordType([&](auto e) {
    if (decltype(e)::direction == direction && decltype(e)::code == code) size = decltype(e)::size;
  });
  return size;
}

namespace detail {
// The distinct record structs that `D` carries, in table order, as a variant.
template <Direction D, class Taken, class Rest> struct RecordsOf;
template <Direction D, class... Taken> struct RecordsOf<D, TypeList<Taken...>, TypeList<>> {
  using type = std::variant<Taken...>;
};
template <Direction D, class... Taken, class E, class... Rest>
struct RecordsOf<D, TypeList<Taken...>, TypeList<E, Rest...>> {
  static constexpr bool kTake = E::direction == D && !(std::is_same_v<typename E::Record, Taken> || ...);
  using type = typename RecordsOf<D, std::conditional_t<kTake, TypeList<Taken..., typename E::Record>, TypeList<Taken...>>,
                                  TypeList<Rest...>>::type;
};
}  // namespace detail

template <Direction D> using RecordVariant = typename detail::RecordsOf<D, TypeList<>, RecordTypes>::type;

// Decodes a record of a type that `D` carries from its layout's bytes.
template <Direction D> RecordVariant<D> decodeRecord(std::uint16_t code, std::span<const std::uint8_t> bytes) {
  std::optional<RecordVariant<D>> out;
  forEachRecordType([&](auto e) {
    using E = decltype(e);
    if constexpr (E::direction == D)
      if (E::code == code && !out) out.emplace(decode<typename E::Record>(bytes));
  });
  if (!out) throw std::invalid_argument("not a record this side receives");
  return *out;
}

// The readable name of a type code ("REC_IO_STATE"), or nullptr if unknown.
const char* recordTypeName(std::uint16_t type);

// One line for a record in a protocol log: its type name, its length and
// the fields that carry meaning, e.g. "REC_SET_OUTPUT length 12 mask=2 value=2".
// Fields beyond the bytes given are left out.
std::string describeRecord(std::span<const std::uint8_t> bytes);

}  // namespace ostrak
