// Sparkplug B payloads: the protocol-buffer wire format of the edge node's
// messages, written and read by hand for the few fields the bridge uses.
// Field numbers and data types are those of the Sparkplug B 3.0 payload
// definition (Payload: timestamp 1, metrics 2, seq 3; Metric: name 1,
// alias 2, timestamp 3, datatype 4, is_null 7, properties 9, int_value 10,
// long_value 11, float_value 12, double_value 13, boolean_value 14,
// string_value 15, bytes_value 16; PropertySet: keys 1, values 2;
// PropertyValue: type 1, boolean_value 7).
//
// Reading takes untrusted bytes (NCMD and DCMD from the broker): every
// length is checked against what is left, nesting is one level, the number
// of metrics and the size of texts are capped, nothing throws; a payload
// that breaks a rule is refused with the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrak::bridge::sparkplug {

// Sparkplug B data types (those the bridge writes or reads).
enum class DataType : std::uint32_t {
  Unknown = 0,
  Int8 = 1,
  Int16 = 2,
  Int32 = 3,
  Int64 = 4,
  UInt8 = 5,
  UInt16 = 6,
  UInt32 = 7,
  UInt64 = 8,
  Float = 9,
  Double = 10,
  Boolean = 11,
  String = 12,
};

// Which value field a metric carried.
struct IntValue {  // int_value (uint32 on the wire)
  std::uint32_t v;
  bool operator==(const IntValue&) const = default;
};
struct LongValue {  // long_value (uint64 on the wire)
  std::uint64_t v;
  bool operator==(const LongValue&) const = default;
};
struct OtherValue {  // a value field the bridge never takes (float, double, bytes, data set, ...)
  int field;
  bool operator==(const OtherValue&) const = default;
};
using Value = std::variant<std::monostate, IntValue, LongValue, bool, std::string, OtherValue>;

struct Metric {
  std::optional<std::string> name;
  std::optional<std::uint64_t> alias;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::uint32_t> datatype;
  bool isNull = false;
  Value value;
  // The property "readOnly" (a Boolean): written in a birth, for hosts
  // that tell writable metrics by it; a command's is read and ignored.
  std::optional<bool> readOnly;
  bool operator==(const Metric&) const = default;
};

struct Payload {
  std::optional<std::uint64_t> timestamp;
  std::vector<Metric> metrics;
  std::optional<std::uint64_t> seq;
  bool operator==(const Payload&) const = default;
};

// The wire bytes of `p` (fields in number order, absent ones left out).
std::string encode(const Payload& p);
void encode(const Payload& p, std::string& out);

// Limits of what decode() takes.
inline constexpr std::size_t kMaxMetrics = 256;
inline constexpr std::size_t kMaxText = 1024;

// The payload, or nullopt with `why` ("a length past the end", ...).
std::optional<Payload> decode(std::string_view bytes, std::string* why = nullptr);

}  // namespace ostrak::bridge::sparkplug
