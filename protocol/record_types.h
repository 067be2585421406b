// The type table: every record type's code, layout, direction, name and
// the fields its protocol log line shows. The framer's layout sizes, keep
// limit and plausibility test, the decoders of both sides, the record
// variants and the protocol log all come from it.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "byte_order.h"

namespace ostrak {

// A field a protocol log line shows: its name and its place in the image.
struct LogField {
  const char* name;
  std::size_t offset;
  std::size_t width;
};
template <class R, class M> constexpr LogField logField(const char* name, M R::*member, std::size_t index = 0) {
  const FieldPlace p = fieldPlace(member, index);
  return {name, p.offset, p.width};
}

// The fields of each layout's log line; none unless named here.
template <class R> inline constexpr std::array<LogField, 0> kLogFields{};
template <> inline constexpr std::array kLogFields<TSetOutputRecord>{logField("mask", &TSetOutputRecord::mask),
                                                                     logField("value", &TSetOutputRecord::value)};
template <> inline constexpr std::array kLogFields<TCounterRequestRecord>{
    logField("counter_no", &TCounterRequestRecord::counter_no)};
template <> inline constexpr std::array kLogFields<TOptionsRecord>{logField("option_1", &TOptionsRecord::option_1),
                                                                   logField("option_2", &TOptionsRecord::option_2)};
template <> inline constexpr std::array kLogFields<TInputStateRecord>{
    logField("input_bits", &TInputStateRecord::input_bits)};
template <> inline constexpr std::array kLogFields<TIoStateRecord>{logField("input_bits", &TIoStateRecord::input_bits),
                                                                   logField("output_bits", &TIoStateRecord::output_bits)};
template <> inline constexpr std::array kLogFields<TCounterRecord>{
    logField("counter_no", &TCounterRecord::counter_no), logField("counter_value", &TCounterRecord::counter_value)};
template <> inline constexpr std::array kLogFields<TAllCountersRecord>{
    logField("counter_0", &TAllCountersRecord::counter_values, 0),
    logField("counter_1", &TAllCountersRecord::counter_values, 1)};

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

// The largest layout of any type: what a framer keeps of a record at most.
constexpr std::size_t maxLayoutSize() {
  std::size_t size = 0;
  forEachRecordType([&](auto e) { size = std::max(size, decltype(e)::size); });
  return size;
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
