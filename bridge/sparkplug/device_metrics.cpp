/*
 * Keeps one table of a device's metrics and checks incoming writes against it. A decoded payload
 * goes in with the device's number. Each metric is resolved to a table row by name, alias or both,
 * then tested for permission, datatype and value before it adds a command or sets the rebirth
 * flag. The first failure returns a reason as text and discards what was gathered, so a caller
 * never sees half a message.
 */
#include "sparkplug/device_metrics.h"

#include <iterator>

#include "text.h"

namespace ostrak::bridge::sparkplug {

// A row's position is part of its alias, so inserting or reordering rows changes the aliases of
// those after it. The 19 rows must not outgrow kAliasesADevice (32), or one device's aliases would
// run into the next one's.
const std::vector<DeviceMetric>& deviceMetrics() {
  using P = DeviceMetric::Part;
  // Built once, on the first call; the returned reference stays valid afterwards. The names are
  // views, so they must point at string literals or other static storage.
  static const std::vector<DeviceMetric> rows = [] {
    std::vector<DeviceMetric> r = {
        {"Inputs/0", DataType::Boolean, P::Input, 0, false},   {"Inputs/1", DataType::Boolean, P::Input, 1, false},
        {"Outputs/0", DataType::Boolean, P::Output, 0, true},  {"Outputs/1", DataType::Boolean, P::Output, 1, true},
    };
    static const char* const counters[] = {"Counters/0", "Counters/1", "Counters/2",  "Counters/3",
                                           "Counters/4", "Counters/5", "Counters/6",  "Counters/7",
                                           "Counters/8", "Counters/9", "Counters/10", "Counters/11"};
    static_assert(std::size(counters) == kCounterCount);
    // The device's counters are 32-bit; they go as UInt64 in long_value, the
    // one way the Sparkplug B standard's table, the reference payload libraries
    // (which read a UInt32 from long_value) and protobuf decoders of the
    // schema all read alike.
    for (std::size_t i = 0; i < kCounterCount; ++i) r.push_back({counters[i], DataType::UInt64, P::Counter, i, true});
    r.push_back({"Properties/Address", DataType::String, P::Address, 0, false});
    r.push_back({"Properties/Name", DataType::String, P::Name, 0, false});
    r.push_back({"Device Control/Rebirth", DataType::Boolean, P::Rebirth, 0, true});
    return r;
  }();
  return rows;
}

std::string typeName(std::uint32_t type) {
  static const char* const names[] = {"Unknown", "Int8",   "Int16",  "Int32",   "Int64",  "UInt8",  "UInt16",
                                      "UInt32",  "UInt64", "Float",  "Double",  "Boolean", "String", "DateTime",
                                      "Text",    "UUID",   "DataSet", "Bytes",  "File",   "Template"};
  // The number is the index, so the order of the names matters: 11 gives "Boolean", while 20 is
  // past the end and gives "datatype 20".
  return type < std::size(names) ? names[type] : "datatype " + std::to_string(type);
}

std::variant<DeviceWrite, std::string> readDeviceWrite(const Payload& p, std::uint64_t number) {
  if (p.metrics.empty()) return std::string("no metric");
  const auto& rows = deviceMetrics();
  DeviceWrite out;
  for (const Metric& m : p.metrics) {
    std::optional<std::size_t> row;
    if (m.name) {
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].name == *m.name) row = i;
      if (!row) return "no metric " + escapeBytes(*m.name, 100);
    }
    // For device 2 the base is 64 and its aliases run from 64 to 82; alias 68 is row 4,
    // Counters/0.
    if (m.alias) {
      const std::uint64_t base = number * kAliasesADevice;
      if (*m.alias < base || *m.alias >= base + rows.size())
        return "alias " + std::to_string(*m.alias) + " is not one of this device's";
      if (row && *row != *m.alias - base) return std::string("the name and the alias of a metric do not match");
      row = static_cast<std::size_t>(*m.alias - base);
    }
    if (!row) return std::string("a metric with neither a name nor an alias");
    const DeviceMetric& r = rows[*row];
    if (!r.writable) return std::string(r.name) + " cannot be written";
    // A counter's clear is taken as the UInt64 it is born as, or as a UInt32.
    const bool counterAsUInt32 = r.part == DeviceMetric::Part::Counter && m.datatype &&
                                 *m.datatype == static_cast<std::uint32_t>(DataType::UInt32);
    // A metric without a datatype passes here; the kind of value it holds is still checked below.
    if (m.datatype && *m.datatype != static_cast<std::uint32_t>(r.type) && !counterAsUInt32)
      return std::string(r.name) + " is a " + typeName(static_cast<std::uint32_t>(r.type)) + ", not a " +
             typeName(*m.datatype);
    if (m.isNull) return std::string(r.name) + " cannot be written null";
    // The std::get<bool> calls below rely on this check; they would throw on another kind of
    // value.
    if (r.type == DataType::Boolean && !std::holds_alternative<bool>(m.value))
      return std::string(r.name) + " takes a Boolean value";
    switch (r.part) {
      case DeviceMetric::Part::Output:
        out.commands.push_back({CommandKind::SetOutput, static_cast<std::uint16_t>(r.index), std::get<bool>(m.value)});
        break;
      case DeviceMetric::Part::Counter: {
        // In long_value (as it is born) or int_value (as some hosts send a
        // UInt32; more than 32 bits there is refused by the decoder); only
        // 0, which clears the counter.
        std::optional<std::uint64_t> v;
        if (const auto* i = std::get_if<IntValue>(&m.value)) v = i->v;
        if (const auto* l = std::get_if<LongValue>(&m.value)) v = l->v;
        if (!v) return std::string(r.name) + " takes a whole number";
        if (*v != 0) return std::string(r.name) + " can only be written 0 (cleared), not " + std::to_string(*v);
        out.commands.push_back({CommandKind::ClearCounter, static_cast<std::uint16_t>(r.index), false});
        break;
      }
      case DeviceMetric::Part::Rebirth:
        // One true is enough: a later false in the same message does not cancel it.
        out.rebirth = out.rebirth || std::get<bool>(m.value);
        break;
      // Read-only parts were refused above; this catches a row made writable without a case of its
      // own.
      default:
        return std::string(r.name) + " cannot be written";
    }
  }
  return out;
}

}  // namespace ostrak::bridge::sparkplug
