// A device's Sparkplug metrics as one table (births, data, aliases and the
// checks of a write all read it), and what a DCMD asks of a device, checked
// whole before anything is carried out: pure, no face, no broker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands.h"
#include "sparkplug/payload.h"

namespace ostrak::bridge::sparkplug {

// One row a metric, in the order of a DBIRTH; a metric's alias is its
// device's number times kAliasesADevice plus its row.
struct DeviceMetric {
  std::string_view name;
  DataType type;
  enum class Part { Input, Output, Counter, Address, Name, Rebirth } part;
  std::size_t index;
  bool writable;
};
const std::vector<DeviceMetric>& deviceMetrics();
constexpr std::uint64_t kAliasesADevice = 32;

// What a valid DCMD asks: the commands, in order, and whether a rebirth.
struct DeviceWrite {
  std::vector<Command> commands;
  bool rebirth = false;
};
// The metrics of a DCMD for the device numbered `number`: every one checked
// (by name or alias, writable, its type and value) before any is taken; a
// message that is not wholly valid gives the reason instead.
std::variant<DeviceWrite, std::string> readDeviceWrite(const Payload& p, std::uint64_t number);

// A datatype's name for the log, or its number.
std::string typeName(std::uint32_t type);

}  // namespace ostrak::bridge::sparkplug
